// Waiting for the event loop to bring something about, in a GoogleTest test.
#pragma once

#include <QTest>
#include <chrono>

namespace support {

// Runs the event loop until `done()` holds or `timeout` has passed; returns `done()`. Qt's own
// QTRY_ macros report to Qt Test's log, which a GoogleTest run never reads, so a failed one
// passes silently: assert on this instead.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    QTest::qWait(5);
  }
  return true;
}

}  // namespace support
