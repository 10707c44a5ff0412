// The mixer alone, driven by hand as the audio callback would drive it.
#include "tone/mixer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The test owns the voice through the returned pointer, while the mixer is handed only a
// reference, so the voice has to stay alive for as long as the mixer may still touch it.
std::unique_ptr<tone::Voice> voice_of(std::vector<double> samples) {
  return std::make_unique<tone::Voice>(std::move(samples));
}

// The buffer reaches the DAC at 10 s.
constexpr std::int64_t DAC_NS = 10'000'000'000;

// The cast drops any fraction of a nanosecond, so an expected time is rounded down for a positive
// frame count.
std::int64_t frames_ns(double frames) {
  return static_cast<std::int64_t>(frames * 1e9 / tone::SAMPLE_RATE);
}

std::vector<float> render(tone::Mixer& mixer, std::size_t frames, std::int64_t dac_ns = DAC_NS) {
  // 99 lies far outside full scale, so a frame the mixer left unwritten fails the comparison
  // instead of passing for silence.
  std::vector<float> out(frames, 99.0f);
  mixer.render(out.data(), frames, dac_ns);
  return out;
}

TEST(Mixer, SilenceWithoutVoices) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  for (float s : render(mixer, 256)) EXPECT_EQ(s, 0.0f);
}

TEST(Mixer, PlaysEverySampleOnceAcrossBuffersThenSignals) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  auto voice = voice_of({0.1, 0.2, 0.3, 0.4, 0.5});
  mixer.queue(*voice);
  const auto first = render(mixer, 3);
  EXPECT_EQ(first, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // Three of five samples are out, so the end must not be signalled yet; try_acquire reports that
  // without blocking the test.
  EXPECT_FALSE(voice->done.try_acquire());
  const auto second = render(mixer, 4);
  EXPECT_EQ(second, (std::vector<float>{0.4f, 0.5f, 0.0f, 0.0f}));
  EXPECT_TRUE(voice->done.try_acquire());
  EXPECT_EQ(voice->state, tone::Voice::DONE);
  // Seven frames were rendered, 3 + 4, but the two silent ones after the voice's end are not
  // counted.
  EXPECT_EQ(stats.snapshot().frames_mixed, 5u);
  EXPECT_EQ(stats.snapshot().voices_finished, 1u);
  // The last sample reaches the DAC 2 frames into the second buffer; the end is after it.
  EXPECT_EQ(voice->last_sample_dac_ns, DAC_NS + frames_ns(2));
}

// A voice queued while a buffer is being played starts at the first frame of the next one: the
// soonest it can be heard, whatever moment inside that buffer it was asked for.
TEST(Mixer, AVoiceQueuedBetweenBuffersStartsAtTheNextOnesFirstFrame) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  // 100 samples outlast the 8 frames rendered here, so this voice sounds under both buffers and
  // the sum shows exactly where the second one enters.
  auto sounding = voice_of(std::vector<double>(100, 0.25));
  mixer.queue(*sounding);
  EXPECT_EQ(render(mixer, 4), std::vector<float>(4, 0.25f));
  auto next = voice_of({0.5, 0.5});
  mixer.queue(*next);
  EXPECT_EQ(render(mixer, 4), (std::vector<float>{0.75f, 0.75f, 0.25f, 0.25f}));
}

TEST(Mixer, OverlappingVoicesAreSummedAndClampedToFullScale) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  auto a = voice_of({0.5, 0.75, -0.75, 0.25});
  auto b = voice_of({0.25, 0.75, -0.75});
  mixer.queue(*a);
  mixer.queue(*b);
  // Frame by frame: 0.5 + 0.25 = 0.75; 1.5 is clamped to 1; -1.5 is clamped to -1; then b has
  // ended and a's 0.25 stands alone; the fifth frame is past both.
  EXPECT_EQ(render(mixer, 5), (std::vector<float>{0.75f, 1.0f, -1.0f, 0.25f, 0.0f}));
}

TEST(Mixer, RequestsLargerThanItsScratchAreSplit) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  auto voice = voice_of(tone::make_samples(440.0, 0.5));
  mixer.queue(*voice);
  const auto out = render(mixer, tone::NOTE_FRAMES + 100);
  // Comparing each frame exactly would reveal a sample lost or repeated where the request is
  // split.
  for (std::size_t k = 0; k < tone::NOTE_FRAMES; ++k) ASSERT_EQ(out[k], static_cast<float>(voice->samples[k])) << k;
  EXPECT_EQ(out[tone::NOTE_FRAMES], 0.0f);
  EXPECT_TRUE(voice->done.try_acquire());
}

TEST(Mixer, AbandonedVoiceIsDroppedAndReleased) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  auto voice = voice_of({0.5, 0.5, 0.5, 0.5});
  mixer.queue(*voice);
  render(mixer, 2);
  ASSERT_TRUE(tone::Mixer::abandon(*voice));
  // Two samples were still unplayed at the abandonment, and neither may be heard.
  EXPECT_EQ(render(mixer, 2), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(voice->state, tone::Voice::RELEASED);
  // An abandoned voice ends without a signal on its semaphore, unlike a finished or failed one.
  EXPECT_FALSE(voice->done.try_acquire());
}

TEST(Mixer, AFinishedVoiceCannotBeAbandoned) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  auto voice = voice_of({0.5});
  mixer.queue(*voice);
  // One sample in a four-frame buffer: the voice has ended before abandon is tried, which then
  // returns false and leaves the end signal to be taken.
  render(mixer, 4);
  EXPECT_FALSE(tone::Mixer::abandon(*voice));
  EXPECT_TRUE(voice->done.try_acquire());
}

TEST(Mixer, FailAllWakesQueuedAndPlayingVoices) {
  tone::Stats stats;
  tone::Mixer mixer{stats};
  auto playing = voice_of({0.1, 0.1, 0.1});
  auto queued = voice_of({0.2, 0.2});
  auto abandoned = voice_of({0.3, 0.3});
  mixer.queue(*playing);
  mixer.queue(*abandoned);
  // This render comes before the third voice is queued, so one voice is partly played while the
  // other still waits when both are failed.
  render(mixer, 1);
  mixer.queue(*queued);
  ASSERT_TRUE(tone::Mixer::abandon(*abandoned));
  // No render comes between this call and the checks, so the call itself must settle all three
  // states; the voice already abandoned ends as RELEASED, not FAILED.
  mixer.fail_all_queued();
  EXPECT_EQ(playing->state, tone::Voice::FAILED);
  EXPECT_TRUE(playing->done.try_acquire());
  EXPECT_EQ(queued->state, tone::Voice::FAILED);
  EXPECT_TRUE(queued->done.try_acquire());
  EXPECT_EQ(abandoned->state, tone::Voice::RELEASED);
  EXPECT_EQ(render(mixer, 2), (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
