// Preloaded into the program by the slow-audio tests: an audio library that takes
// PA_INIT_DELAY_MS to start, as a slow device probe does, and then starts (the real one), or,
// built with THEN_FAILS, cannot start after all.
#include <dlfcn.h>
#include <portaudio.h>

#include <chrono>
#include <thread>

extern "C" PaError Pa_Initialize(void) {
  std::this_thread::sleep_for(std::chrono::milliseconds(PA_INIT_DELAY_MS));
#ifdef THEN_FAILS
  return paInternalError;
#else
  static const auto real = reinterpret_cast<PaError (*)(void)>(dlsym(RTLD_NEXT, "Pa_Initialize"));
  return real ? real() : paInternalError;
#endif
}
