#include <optional>

#include "app/shell.h"
#include "tone/graph.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status = app::read_command_line(argc, argv)) return *status;
  // On PipeWire, the notes play inside its graph where they can: the program may start over here.
  if (tone::graph_reachable()) tone::put_graph_library_in_front(argv);
  auto application = app::open_display(argc, argv);
  // The audio library comes up alongside the window.
  const app::Program program;
  return application->exec();
}
