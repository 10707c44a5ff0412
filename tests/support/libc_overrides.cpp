// Replacements of C library functions for the sound tests and the Wayland test (see libc_overrides.h).
#include "tests/support/libc_overrides.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <thread>

namespace support {
std::atomic<int> hold_new_threads_ms{0};
}

namespace {

struct HeldStart {
  void* (*routine)(void*);
  void* arg;
  int hold_ms;
};

void* start_held(void* held_start) {
  const HeldStart held = *static_cast<HeldStart*>(held_start);
  delete static_cast<HeldStart*>(held_start);
  std::this_thread::sleep_for(std::chrono::milliseconds(held.hold_ms));
  return held.routine(held.arg);
}

}  // namespace

// The hold is in the new thread, not in the caller: the caller, a note's start on the UI thread,
// must go on as it would.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int hold_ms = support::hold_new_threads_ms.load();
  if (hold_ms == 0) return real(thread, attr, routine, arg);
  return real(thread, attr, start_held, new HeldStart{routine, arg, hold_ms});
}

// ALSA loads its plugins (the sound servers' client libraries with them) each time it reads its
// configuration, and unloads them after; Mesa's EGL does the same with its driver. In a test
// process nothing is unloaded: ThreadSanitizer stops the process when a library that its
// suppressions name (tests/sanitizers/tsan.supp) is unloaded, and a leak report could name only
// "<unknown module>" for what an unloaded library allocated.
extern "C" int dlclose(void*) {
  return 0;
}
