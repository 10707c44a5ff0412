#include "bench/beside.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

Beside::Beside(const std::function<void()>& body) : pid_(fork()) {
  if (pid_ < 0) throw std::runtime_error("fork failed");
  setpgid(pid_, 0);  // on both sides (pid 0 in the child), so that it holds before either goes on
  if (pid_ != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Without our descriptors: a copy of a sound-server connection kept open here would keep a
  // closed stream's node alive in the server's graph, and new streams would never start.
  close_range(3, ~0U, 0);
  body();
  _exit(127);
}

Beside::~Beside() {
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

int cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

Beside busy_cores(int count) {
  return Beside([count] {
    // The loops after the first are its children, in its process group, so that they end with it.
    for (int i = 1; i < count; ++i)
      if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        break;
      }
    volatile unsigned long spin = 0;  // volatile: a loop without side effects may be dropped
    for (;;) spin = spin + 1;
  });
}

Beside small_quantum_client(support::Server kind) {
  return Beside([kind] { support::become_small_quantum_client(kind); });
}

}  // namespace bench
