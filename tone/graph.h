// Playing inside PipeWire's graph: the output's stream then runs in the graph's own cycle, as a
// JACK client through PipeWire's JACK library, instead of filling the ring of PipeWire's ALSA
// plugin on a timer of its own. PortAudio reaches JACK through whichever JACK library the
// dynamic loader found when the process started (Debian's own, of the JACK server, unless told
// otherwise), so the choice is made before anything else: the program starts itself over with
// PipeWire's library in front, as `pw-jack` does. Where that cannot be, the output plays through
// ALSA's default device as it always could; nothing here ever stops the program.
//
// Thread safety: call graph_reachable and put_graph_library_in_front first thing in main, before
// any other thread exists: they read and set the process's environment. graph_library_in_front
// may be called from any thread.
#pragma once

namespace tone {

// True where this user's PipeWire socket is there (the default one, or the one PIPEWIRE_REMOTE
// names), and PipeWire's JACK library (Debian package pipewire-jack) is installed.
bool graph_reachable();

// Puts PipeWire's JACK library in front of the dynamic loader's search and starts the program
// over with the same arguments (execv of this executable), unless it is in front already or not
// installed; returns if it does not start over. Either way, where the library is in front, asks
// the graph (unless the environment asks otherwise) for a quantum of at most 128 frames, which
// others may make smaller, and for our rate, 44100 Hz, where the server allows it.
void put_graph_library_in_front(char** argv);

// Whether the process started with PipeWire's JACK library in front.
bool graph_library_in_front();

}  // namespace tone
