// The roads a note takes from the program to a private sound server, each a case of the sound
// tests that judge what was played on every road (tests/tone/audio_test.cpp):
//
//   pulse             PulseAudio, through ALSA's default device;
//   pipewire          PipeWire, through its ALSA plugin, as where its JACK library is not
//                     installed;
//   pipewire_graph    PipeWire's graph through its JACK library, at our rate on a sink of one
//                     channel: nothing converts the notes;
//   pipewire_graph48  PipeWire's graph as a stock desktop runs it (Sink::desktop): 48000 Hz
//                     only, left and right, so the program converts the mix and spreads it.
//
// Which JACK library a process uses is settled as it starts (tone/graph.h), so the graph routes
// and the ALSA ones cannot share a process: a test program of routes has route_main.cpp as its
// main, which starts it over with PipeWire's JACK library in front where the tests selected
// take graph routes only, as CTest runs them, one a process. Run by hand, select them apart:
// --gtest_filter='*/pipewire_graph*'.
//
// Thread safety: any thread.
#pragma once

#include <iosfwd>
#include <string>

#include "tests/support/sound_server.h"

namespace support {

enum class Route { pulse, pipewire, pipewire_graph, pipewire_graph48 };
inline constexpr Route ROUTES[] = {Route::pulse, Route::pipewire, Route::pipewire_graph, Route::pipewire_graph48};
inline constexpr Route ALSA_ROUTES[] = {Route::pulse, Route::pipewire};
const char* name_of(Route route);              // as above
void PrintTo(Route route, std::ostream* out);  // for test names

Server server_of(Route route);
Sink sink_of(Route route);
bool in_graph(Route route);
// The rate the program's stream plays at on `route`: where it is not ours, the program converts.
int stream_rate(Route route);

// "" if the server of `route` can be run on this machine (and the build can follow the route's
// threads), else why not.
std::string why_unavailable(Route route);
// "" if `route` can be taken in this process (see above), else why not; ask once its server runs.
std::string why_not_in_this_process(Route route);

// Whether the tests the command line (or GTEST_FILTER) selects take graph routes only: then a
// test program of routes starts over with PipeWire's JACK library in front (route_main.cpp).
bool selects_graph_routes_only(int argc, char** argv);

}  // namespace support
