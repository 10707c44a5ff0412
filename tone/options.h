// What may differ from one player to another. The program runs on the defaults; tests shorten
// the waits to see what comes after them.
#pragma once

#include <chrono>

namespace tone {

// Once no one is at the instrument (its window not active), the output stream is closed after
// this long without notes, so that an idle instrument costs no CPU and lets the audio device
// sleep. While the window is active it stays open: the first note after a pause is as quick as
// any other.
inline constexpr std::chrono::milliseconds IDLE_CLOSE{30000};

struct Options {
  std::chrono::milliseconds idle_close = IDLE_CLOSE;
};

}  // namespace tone
