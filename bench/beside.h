// Processes of ours beside the measurement: busy loops as a player's other programs, and another
// client of the sound server.
#pragma once

#include <sys/types.h>

#include <functional>

#include "tests/support/sound_server.h"

namespace bench {

// A process of ours beside the measurement, running `body` (which does not return) in a process
// group of its own; ended with that group, and waited for, when this goes.
class Beside {
 public:
  explicit Beside(const std::function<void()>& body);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  pid_t pid_;
};

// The cores this process may run on, as `nproc` counts them.
int cores();

// `count` busy loops at normal priority, one process each, as a player's other programs would
// keep that many cores busy.
Beside busy_cores(int count);

// Another client of the same server holding it at a 64-frame quantum (sound_server.h).
Beside small_quantum_client(support::Server kind);

}  // namespace bench
