// What the output needs from the system beneath it: PortAudio's start, the stream's opening (on
// ALSA's default device, or in PipeWire's graph) and its buffering, real-time scheduling and
// quiet back ends. Internal to tone/: the rest of the program goes through output.h and tone.h.
//
// Thread safety: initialise_library, open_output_stream, graph_output_device and
// open_graph_stream make library calls that must not race other calls into the same library: the
// output makes them on its owner thread only (a test may make them while no output is open).
// make_realtime and no_sound may be called from any thread.
#pragma once

#include <portaudio.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "tone/core.h"

namespace tone {

struct Buffering {
  unsigned long frames_per_buffer;  // per callback, and the host's period
  int buffers;                      // in flight towards the server
};

// What the output buffers towards the sound server: four periods of 128 frames, 11.6 ms. Latency
// comes first: a smaller period puts less of a wait in front of every key (on PipeWire the whole
// graph runs at it), and four periods are the fewest that both servers sustained in every full
// benchmark run. A fifth period made the dropouts no fewer, and notes came later; past this a
// rare click is the lesser evil. The measurements: docs/performance.md.
inline constexpr Buffering BUFFERING{128, 4};

// Real-time scheduling, where the system grants it (SCHED_FIFO, counted up from its lowest
// priority); elsewhere the thread keeps its normal priority, without a word. On a machine busy
// with other work, a thread at normal priority waits its turn for milliseconds. The threads that
// carry samples to the server (the audio callback's, the server plugin's) rank above the note
// workers, which only prepare a note, so that however many notes start at once none of them
// ever holds up the sound.
enum class Urgency { prepare = 0, carry = 1 };
void make_realtime(pthread_t thread, Urgency urgency);

// A thread of this process as the kernel lists it now (/proc/self/task): its id and name.
struct ThreadOfThisProcess {
  int tid;
  std::string name;
};
std::vector<ThreadOfThisProcess> threads_of_this_process();

// The thread of PulseAudio's ALSA plugin that carries a started stream's samples, at
// Urgency::carry. Call after a stream starts (the plugin starts the thread with it).
void raise_sound_server_client_thread();

// Silences ALSA's and JACK's own console chatter; our error lines stay.
void silence_audio_back_ends();

// Checks ALSA's configuration, then starts PortAudio (whose JACK client joins PipeWire's graph
// where it can, graph.h): "" on success, else one line saying why not.
std::string initialise_library();

// Opens a stream of mono float samples on `device` that buffers as BUFFERING says, for
// `callback`; PortAudio's own error otherwise. Not started.
PaError open_output_stream(PaDeviceIndex device, PaStreamCallback* callback, void* user, PaStream** stream);

// What our JACK client is called in the graph: the graph shows the program by its name.
inline constexpr const char* JACK_CLIENT_NAME = "keldravon";

// The default sink of the graph PortAudio's JACK client joined as the library started, as its
// JACK host API lists it: PipeWire's graph, where PipeWire's JACK library is in front (graph.h),
// or a JACK server's that runs (Debian's own JACK library finds it). paNoDevice elsewhere:
// PortAudio then lists no JACK host API.
PaDeviceIndex graph_output_device();

// Whether PortAudio's JACK client is in a graph, or would look for PipeWire's as the library
// starts: then the library goes down with the last stream (output.cpp, leave_graph).
bool library_joins_a_graph();

// Opens a stream on the graph's `device` at `rate`, `channels` float channels, for `callback`:
// one callback in each graph cycle, of the graph's quantum, which the graph's clients choose
// (graph.h). PortAudio connects its ports to the device's first ones as it starts. Not started.
PaError open_graph_stream(PaDeviceIndex device, double rate, int channels, PaStreamCallback* callback, void* user,
                          PaStream** stream);

// Whether the graph shut PortAudio's JACK client down (its server went away). Any thread.
bool graph_client_gone();

// Stops (or aborts) a started graph stream. Where the graph shuts the client down before or
// during the stop, this stands in for the graph's cycle that PortAudio's stop waits for (minutes,
// jack.cpp); the stream then closes, and the library ends, as any other. Owner thread only.
PaError stop_graph_stream(PaStream* stream, bool abort);

// An error line's text: what failed and its likely cause, the audio library's own words after
// it in parentheses for a bug report.
std::string no_sound(const char* what, PaError error);

}  // namespace tone
