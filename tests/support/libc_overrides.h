// Replacements of C library functions, for the test executables that link
// support/libc_overrides.cpp (the sound tier and the Wayland test: see tests/CMakeLists.txt).
// They take the place of the C library's own for the whole process, the audio library and the
// sound servers' client libraries included, so no other executable links them: the program and
// the benchmark run with the C library as it is.
#pragma once

#include <atomic>

namespace support {

// Threads created while this is non-zero begin that many milliseconds late (pthread_create is
// replaced). A test sets it to change what a note worker could read before the worker has run at
// all, however the scheduler goes; 0, threads start as they would.
extern std::atomic<int> hold_new_threads_ms;

}  // namespace support
