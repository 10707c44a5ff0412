// The dropout watch fed the callbacks of simulated sound servers.
#include "tone/dropouts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tone/core.h"

namespace {

// A server that takes `block` frames at a time from a stream of `period`-frame callbacks, on a
// clock running `ppm` fast; `inserted(t)` says how much silence it had inserted by time t
// (seconds), which shifts every later callback. Returns the dropouts the watch saw in `seconds`.
struct Server {
  std::size_t period = 128;
  std::size_t block = 1024;
  double ppm = 0;
  double jitter_s = 0;  // each callback late by up to this, deterministically
  std::function<double(double)> inserted = [](double) { return 0.0; };
};

int dropouts_seen(const Server& server, double seconds) {
  tone::DropoutWatch watch;
  int dropouts = 0;
  const double rate = tone::SAMPLE_RATE * (1 + server.ppm * 1e-6);
  std::size_t handed = 0;
  for (std::size_t taken = 0; taken / rate < seconds; taken += server.block) {
    const double at = taken / rate;  // the server takes a block: callbacks refill the space
    const double shift = server.inserted(at);
    for (std::size_t k = 0; handed < taken + server.block; ++k, handed += server.period) {
      const double late = server.jitter_s * std::fmod(handed * 0.618, 1.0);
      const auto now_ns = static_cast<std::int64_t>((1.0 + at + shift + late) * 1e9) + static_cast<std::int64_t>(k);
      dropouts += watch.on_callback(now_ns, server.period);
    }
  }
  return dropouts;
}

TEST(DropoutWatch, AStreamThatKeepsUpHasNone) {
  struct Case {
    const char* what;
    Server server;
  } cases[] = {
      {"callback by callback", {128, 128, 0, 0}},
      {"whole server blocks", {128, 1024, 0, 0}},
      {"large blocks, large buffers", {512, 2048, 0, 0}},
      {"a device clock 200 ppm fast", {256, 1024, 200, 0}},
      {"callbacks up to 3 ms late", {128, 1024, 0, 0.003}},
  };
  for (const Case& c : cases) EXPECT_EQ(dropouts_seen(c.server, 60), 0) << c.what;
}

TEST(DropoutWatch, EachRunOfInsertedSilenceIsOneDropout) {
  Server server;
  // 5 ms of silence at 2 s, and 20 ms more at 7 s.
  server.inserted = [](double t) { return (t >= 2 ? 0.005 : 0.0) + (t >= 7 ? 0.020 : 0.0); };
  EXPECT_EQ(dropouts_seen(server, 10), 2);
  server.jitter_s = 0.003;
  EXPECT_EQ(dropouts_seen(server, 10), 2) << "through late callbacks too";
}

TEST(DropoutWatch, SilenceTooShortToHearIsNotReported) {
  Server server;
  server.inserted = [](double t) { return t >= 2 ? 0.0005 : 0.0; };
  EXPECT_EQ(dropouts_seen(server, 10), 0);
}

}  // namespace
