#include "tests/support/routes.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include "tone/core.h"
#include "tone/graph.h"

namespace support {

const char* name_of(Route route) {
  switch (route) {
    case Route::pulse:
      return "pulse";
    case Route::pipewire:
      return "pipewire";
    case Route::pipewire_graph:
      return "pipewire_graph";
    case Route::pipewire_graph48:
      return "pipewire_graph48";
  }
  return "?";
}

void PrintTo(Route route, std::ostream* out) {
  *out << name_of(route);
}

Server server_of(Route route) {
  return route == Route::pulse ? Server::pulse : Server::pipewire;
}

Sink sink_of(Route route) {
  return route == Route::pipewire_graph48 ? Sink::desktop : Sink::test;
}

bool in_graph(Route route) {
  return route == Route::pipewire_graph || route == Route::pipewire_graph48;
}

int stream_rate(Route route) {
  return route == Route::pipewire_graph48 ? format_of(Sink::desktop).rate : tone::SAMPLE_RATE;
}

std::string why_unavailable(Route route) {
#ifdef __SANITIZE_THREAD__
  // The graph's data thread starts and ends inside PipeWire's library, which ThreadSanitizer is
  // told to ignore (tests/sanitizers/tsan.supp), and it reports the thread's end as one with
  // ignores left on, whatever the thread did. The code these routes reach below the callback is
  // the ALSA routes', which run under ThreadSanitizer.
  if (in_graph(route)) return "the graph's thread cannot be followed by ThreadSanitizer";
#endif
  return why_unavailable(server_of(route));
}

std::string why_not_in_this_process(Route route) {
  if (!in_graph(route)) {
    if (!tone::graph_library_in_front()) return "";
    return "this process started with PipeWire's JACK library in front, which the ALSA routes are run without, "
           "as the program is where the graph cannot be reached: select them apart from the graph routes";
  }
  if (tone::graph_library_in_front()) return "";
  // With the test's server running, its socket is there: only the library can be missing.
  if (!tone::graph_reachable()) return "PipeWire's JACK library (pipewire-jack) is not installed";
  return "the graph routes run in a process started with PipeWire's JACK library in front: select them alone "
         "(--gtest_filter='*/pipewire_graph*')";
}

bool selects_graph_routes_only(int argc, char** argv) {
  // Each pattern before a '-' names a route after its last '/'.
  const char* from_environment = std::getenv("GTEST_FILTER");
  std::string_view filter = from_environment ? from_environment : "";
  constexpr std::string_view FLAG = "--gtest_filter=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view argument = argv[i]; argument.starts_with(FLAG)) filter = argument.substr(FLAG.size());
  const std::string_view selected = filter.substr(0, filter.find('-'));
  if (selected.empty()) return false;
  for (std::size_t begin = 0; begin <= selected.size();) {
    const std::size_t end = std::min(selected.find(':', begin), selected.size());
    const std::string_view pattern = selected.substr(begin, end - begin);
    const std::size_t slash = pattern.rfind('/');
    if (slash == std::string_view::npos || !pattern.substr(slash + 1).starts_with("pipewire_graph")) return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace support
