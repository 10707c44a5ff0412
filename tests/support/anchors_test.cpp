// The capture's timing after its old anchors are let go: samples not yet taken are timed as
// before, so that an hour-long capture can drop what it has judged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/sound_server.h"

namespace {

constexpr std::size_t QUANTUM = 128;
constexpr std::int64_t CYCLE_NS = 2'902'494;  // 128 frames at 44100 Hz

// A server that plays what the test says: no process, only the capture and its anchors.
class Scripted final : public support::SoundServer {
 public:
  // One cycle of silence, played at `played_ns`; anchored only if `anchored` (PulseAudio's
  // capture anchors far fewer samples than it takes in).
  void cycle(std::int64_t played_ns, bool anchored) {
    const std::vector<float> samples(QUANTUM, 0.0f);
    const std::uint64_t first = captured(samples.data(), samples.size());
    if (anchored) anchor(first, played_ns);
  }
  void start() override {}
  void kill() override {}
  void pause() override {}
  void resume() override {}
  std::vector<pid_t> processes() const override { return {}; }
  std::vector<pid_t> capture_threads() const override { return {}; }
};

TEST(Anchors, SamplesNotYetTakenAreTimedAsBeforeOnceTheTakenOnesAnchorsGo) {
  Scripted server;
  // 50 cycles, every fourth anchored; the 45th comes 5 ms late, as a busy server's may.
  std::int64_t at = 1'000'000'000;
  for (int i = 0; i < 50; ++i, at += CYCLE_NS) {
    if (i == 44) at += 5'000'000;
    server.cycle(at, i % 4 == 0);
    if (i == 41) server.take_capture();  // judged up to here: sample 5376, between two anchors
  }
  const std::uint64_t untaken = 42 * QUANTUM, end = 50 * QUANTUM;
  const auto times = [&] {
    std::vector<std::int64_t> played;
    for (std::uint64_t i = untaken; i < end; i += 37) played.push_back(server.played_ns(i));
    return played;
  };
  const std::vector<std::int64_t> before = times();

  server.forget_taken_anchors();
  EXPECT_EQ(times(), before);
  EXPECT_EQ(server.anchors(0, untaken).size(), 1u) << "the one anchor the first untaken sample is timed from";
  EXPECT_EQ(server.anchors(untaken, end).size(), 2u);  // cycles 44 and 48
}

}  // namespace
