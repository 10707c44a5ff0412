// What a user changes in the desktop's sound settings, done to the private PipeWire server with
// its own tools, as the desktop's settings do it.
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/sound_server.h"

namespace support {

void force_graph_rate(int rate) {
  run_process({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)}, {}, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the graph switches at its next cycles
}

}  // namespace support
