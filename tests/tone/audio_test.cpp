// Notes played through the real audio path into a private sound server, and what the server
// actually played, read back sample by sample: first on every route a note can take
// (tests/support/routes.h), then what only the ALSA routes have. What only the graph routes have
// is in graph_test.cpp.
#include <errno.h>  // program_invocation_short_name
#include <gtest/gtest.h>
#include <pthread.h>

#include <QProperty>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/libc_overrides.h"
#include "tests/support/process.h"
#include "tests/support/routes.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/core.h"
#include "tone/host.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;
using support::Heard;
using support::hold_new_threads_ms;
using support::Route;
using support::ScoredNote;

class Audio : public support::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (IsSkipped()) return;
    // The graph held at our rate, as it would run for our stream alone.
    if (GetParam() == Route::pipewire_graph) server->force_graph_rate(tone::SAMPLE_RATE);
    player.emplace();
    ASSERT_EQ(player->error(), "");
    settle(*player);
  }

  double rate() const { return server->capture_format().rate; }
  // Where the stream does not play at our rate, the program converts: its notes are then judged
  // as converted notes, not sample for sample.
  bool converted() const { return support::stream_rate(GetParam()) != tone::SAMPLE_RATE; }

  // What `play` sounded (`one_note`: one note, see play_and_hear_note), and that it took the
  // route: in the graph or not, at the route's rate, and on a sink of two channels on both.
  Heard hear(const std::function<void()>& play, bool one_note = false) {
    const Heard heard = one_note ? support::play_and_hear_note(*server, *player, play, support::note_frames_at(rate()))
                                 : support::play_and_hear(*server, *player, play);
    if (heard.inserted_gaps) RecordProperty("inserted_gaps", static_cast<int>(heard.inserted_gaps));
    if (heard.captures_disagreed) RecordProperty("captures_disagreed", 1);
    if (heard.missed_cycles) RecordProperty("missed_cycles", static_cast<int>(heard.missed_cycles));
    if (heard.cut_short) RecordProperty("cut_short", 1);
    expect_route_taken(heard);
    return heard;
  }

  void expect_route_taken(const Heard& heard) {
    const tone::Stats::Snapshot stats = player->stats().snapshot();
    EXPECT_EQ(stats.in_graph, support::in_graph(GetParam())) << "the route taken";
    EXPECT_EQ(stats.rate, support::stream_rate(GetParam()));
    EXPECT_EQ(support::channels_differ(heard, *server), "") << "both channels carry the notes";
  }

  // "" if `heard` holds the notes of `score` as this route plays them: sample for sample from the
  // first, as computed, where nothing converts them; else as converted notes
  // (support::differs_converted, later notes' starts give or take `uncertain_at`).
  std::string differs(const Heard& heard, const std::vector<ScoredNote>& score, double uncertain_at = 0) const {
    if (converted()) return support::differs_converted(heard, rate(), score, uncertain_at);
    std::vector<double> sum;
    for (const ScoredNote& note : score) {
      const std::vector<double> samples = tone::make_samples(note.freq, note.volume);
      const auto at = static_cast<std::size_t>(note.at);
      sum.resize(std::max(sum.size(), at + samples.size()), 0.0);
      for (std::size_t k = 0; k < samples.size(); ++k) sum[at + k] += samples[k];
    }
    return support::differs(heard, 0, sum, score.size() > 1 ? 2e-6 : 1e-6);
  }

  std::optional<tone::Player> player;
};

TEST_P(Audio, ANoteIsPlayedWholeAndExactly) {
  const Heard heard = hear([this] { player->start_note(440.0, 0.4); }, true);
  // Converted, its length, pitch, level and start are the judge's (support::differs_converted).
  EXPECT_EQ(differs(heard, {{440.0, 0.4}}), "");
  if (converted()) return;
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES) << "no lost head or tail";
  EXPECT_EQ(heard.samples[0], 0.0f) << "starts at phase 0";
  EXPECT_NEAR(support::estimate_frequency(heard.samples.data(), heard.samples.size()), 440.0, 0.5);
  EXPECT_NEAR(*std::max_element(heard.samples.begin(), heard.samples.end()), 0.4, 1e-3);
}

TEST_P(Audio, NotesInARowAreEachPlayedWholeAndMostlyWithoutDropouts) {
  // Too little buffering towards the sound server shows as dropouts: silence inserted inside
  // notes (PulseAudio), or whole quanta of them lost (PipeWire). The dropouts of a machine that
  // stalls for longer than everything buffered (a sanitizer build on a busy virtual machine) are
  // the price of the latency, so only an output that starves itself, disturbing most notes,
  // fails. Every other note is heard whole and exactly.
  const std::size_t frames = support::note_frames_at(rate());
  int disturbed = 0;
  for (double freq : {261.6256, 293.6648, 329.6276, 349.2282, 391.9954, 440.0, 493.8833, 523.2511}) {
    int dropouts = 0;
    const Heard heard = support::play_and_hear(
        *server, *player, [this, freq] { player->start_note(freq, 0.4); }, 0, &dropouts);
    const bool whole = converted() ? heard.samples.size() >= frames : heard.samples.size() == frames;
    if (heard.inserted_gaps > 0 || !whole) {
      ++disturbed;
      std::printf("%.1f Hz met a dropout: %zu runs of silence inserted, %zd samples lost; the output saw %d\n", freq,
                  heard.inserted_gaps,
                  static_cast<std::ptrdiff_t>(frames) - static_cast<std::ptrdiff_t>(heard.samples.size()), dropouts);
      continue;
    }
    ASSERT_EQ(differs(heard, {{freq, 0.4}}), "") << freq << " Hz";
    expect_route_taken(heard);
  }
  const tone::Stats::Snapshot stats = player->stats().snapshot();
  std::printf("notes that met a dropout: %d of 8\n", disturbed);
  EXPECT_LE(disturbed, 4) << "longest callback gap " << stats.max_callback_gap_s * 1000 << " ms";
}

TEST_P(Audio, OverlappingNotesAreHeardTogether) {
  const Heard heard = hear([this] {
    player->start_note(261.6256, 0.3);
    std::this_thread::sleep_for(100ms);
    player->start_note(392.0, 0.3);
  });
  const std::size_t length = heard.samples.size(), note = support::note_frames_at(rate());
  const double step = rate() / tone::SAMPLE_RATE;
  ASSERT_GT(length, note + 2000 * step) << "the second note started well after the first";
  ASSERT_LT(length, 2 * note) << "the notes overlap";
  // Where the second note starts, from where the sound ends; converted, the filter's reach on
  // either side makes that uncertain.
  const double ring = support::ring_frames(rate());
  const double second = converted() ? (static_cast<double>(length) - 1 - static_cast<double>(note) - 2 * ring) / step
                                    : static_cast<double>(length - tone::NOTE_FRAMES);
  EXPECT_EQ(differs(heard, {{261.6256, 0.3}, {392.0, 0.3, second}}, support::ring_frames(tone::SAMPLE_RATE)), "");
}

TEST_P(Audio, TheVolumeIsTheOneSetWhenTheNoteWasPlayed) {
  // The worker is held back before it runs, so it could only see the volume moved after the
  // note was asked for; then the volume moves again while the note sounds.
  QProperty<double> current_volume;
  const Heard heard = hear([&] {
    current_volume = 0.4;
    hold_new_threads_ms = 200;
    tone::play_note(*player, current_volume, 440.0);
    hold_new_threads_ms = 0;
    current_volume = 0.9;
    std::this_thread::sleep_for(400ms);
    current_volume = 1.0;
  });
  if (!converted()) {
    EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES);
  }
  EXPECT_EQ(differs(heard, {{440.0, 0.4}}), "");
}

TEST_P(Audio, AChordAtFullVolumeStaysWithinFullScale) {
  // Converted, the filter rings past full scale on a mix that reaches it: what the sink gets is
  // clamped still.
  const Heard heard = hear([this] {
    for (double freq : {261.6256, 329.6276, 391.9954, 523.2511, 659.2551, 783.9909, 1046.5023, 130.8128})
      player->start_note(freq, 1.0);
  });
  ASSERT_FALSE(heard.samples.empty());
  EXPECT_EQ(heard.inserted_gaps, 0u);
  const auto [low, high] = std::minmax_element(heard.samples.begin(), heard.samples.end());
  EXPECT_GE(*low, -1.0f);
  EXPECT_LE(*high, 1.0f);
  EXPECT_EQ(*high, 1.0f) << "eight full-scale sines do add past full scale somewhere";
}

TEST_P(Audio, ClosingLetsASoundingNoteFinish) {
  // The closing player's stream is new: on a busy machine PipeWire may play silence in place of
  // its first or last quantum, which shows nowhere but in a note heard one quantum short, and the
  // fixture's player, whose dropouts make a hearing be redone, is not the one playing. So a note
  // heard short is heard again; a note cut by the close would be short every time.
  double took = 0;
  const Heard heard = hear([&] {
    const auto started = std::chrono::steady_clock::now();
    {
      tone::Player closing;
      ASSERT_EQ(closing.error(), "");
      closing.start_note(523.2511, 0.5);
    }
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }, true);
  EXPECT_EQ(differs(heard, {{523.2511, 0.5}}), "") << "not cut when its player closed";
  EXPECT_GE(took, tone::DURATION);
  EXPECT_LT(took, tone::DURATION + 1.0) << "closing waits for the note, then not much longer";
}

TEST_P(Audio, PlayingKeepsNothingOnDisk) {
  // Nothing is kept between runs: no state, data or cache of ours where the desktop keeps them.
  std::string home = "/tmp/keldravon-home-XXXXXX";
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  const char* kinds[] = {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  for (const char* kind : kinds) setenv(kind, (home + "/" + kind).c_str(), 1);
  {
    tone::Player fresh;
    ASSERT_EQ(fresh.error(), "");
    for (int i = 0; i < 3; ++i) fresh.start_note(440.0, 0.1);
  }
  for (const char* kind : kinds) unsetenv(kind);
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) written.push_back(entry.path());
  EXPECT_EQ(written, std::vector<std::string>{});
  std::filesystem::remove_all(home);
}

TEST_P(Audio, NormalPlayingPrintsNothing) {
  ::testing::internal::CaptureStderr();
  {
    tone::Player quiet;
    quiet.start_note(440.0, 0.2);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_P(Audio, StartingNotesNeverWaitsOnAStalledOutput) {
  // A stalled server blocks every call into the audio library; starting a note must not care.
  server->pause();
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) player->start_note(440.0, 0.1);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server->resume();
  player->wait_for_notes();
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 1.0) << "20 notes started in " << took << " s";
  EXPECT_EQ(player->running_notes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, Audio, ::testing::ValuesIn(support::ROUTES), ::testing::PrintToStringParamName());

// The ALSA routes alone: what PortAudio's ALSA code makes of the buffering asked for, and the
// threads that carry the sound, which in the graph are PipeWire's.
class AlsaRoute : public Audio {};

// A thread of this process as the scheduler sees it.
struct Scheduled {
  int tid;
  std::string name;
  int policy;
  int priority;
};

std::vector<Scheduled> threads_now() {
  std::vector<Scheduled> threads;
  for (const support::ThreadOfThisProcess& thread : support::threads_of_this_process()) {
    sched_param param{};
    const int priority = sched_getparam(thread.tid, &param) == 0 ? param.sched_priority : 0;
    threads.push_back({thread.tid, thread.name, sched_getscheduler(thread.tid), priority});
  }
  return threads;
}

std::string listed(const std::vector<Scheduled>& threads) {
  std::string list;
  for (const Scheduled& thread : threads)
    list += std::to_string(thread.tid) + " " + thread.name + (thread.policy == SCHED_FIFO ? " fifo " : " other ") +
            std::to_string(thread.priority) + "\n";
  return list;
}

bool realtime_granted() {
  bool granted = false;
  std::thread([&] {
    const sched_param lowest{sched_get_priority_min(SCHED_FIFO)};
    granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &lowest) == 0;
  }).join();
  return granted;
}

// True once `done()` holds, looking every 5 ms; false if it did not within `timeout`.
template <typename Done>
bool within(std::chrono::milliseconds timeout, Done done) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every callback's start on one stream, in steady-clock nanoseconds.
struct CallbackTimes {
  std::array<std::int64_t, 4096> at{};
  std::atomic<std::size_t> count{0};

  static int record(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* self) {
    auto& times = *static_cast<CallbackTimes*>(self);
    const std::size_t i = times.count.load(std::memory_order_relaxed);
    if (i < times.at.size()) times.at[i] = tone::steady_now_ns();
    times.count.store(i + 1, std::memory_order_release);
    std::fill_n(static_cast<float*>(output), frames, 0.0f);
    return paContinue;
  }
};

TEST_P(AlsaRoute, TheBufferingIsTheOneTheServerRuns) {
  // PortAudio's ALSA code picks a period of its own from the latency asked for: asked the wrong
  // way, 4 buffers run at twice the period they are named for, their callbacks in back-to-back
  // pairs. What the server's side runs shows in both.
  ASSERT_EQ(player->error(), "");         // its owner has made its calls into the library
  ASSERT_EQ(Pa_Initialize(), paNoError);  // counted: the player's stays
  {
    const tone::Buffering& b = tone::BUFFERING;
    auto times = std::make_unique<CallbackTimes>();
    PaStream* stream = nullptr;
    ASSERT_EQ(tone::open_output_stream(Pa_GetDefaultOutputDevice(), &CallbackTimes::record, times.get(), &stream),
              paNoError);
    // As PortAudio reports it: the buffers queued beyond the period being handed over.
    const double latency_s = static_cast<double>(b.frames_per_buffer * b.buffers) / tone::SAMPLE_RATE;
    EXPECT_NEAR(Pa_GetStreamInfo(stream)->outputLatency, latency_s, 1e-4);
    ASSERT_EQ(Pa_StartStream(stream), paNoError);
    // 100 callbacks past the start, however late the server starts the stream.
    within(3s, [&] {
      const std::size_t count = std::min(times->count.load(std::memory_order_acquire), times->at.size());
      return count > 0 && times->at[count - 1] - times->at[0] > 100'000'000 +
                                                                     static_cast<std::int64_t>(100 * latency_s / b.buffers * 1e9);
    });
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    // Past the start's filling of every buffer at once: pairs, if any, are half of all callbacks.
    // A server that now and then asks for two periods at once makes some pairs too, never half.
    const std::size_t count = std::min(times->count.load(std::memory_order_acquire), times->at.size());
    std::size_t steady = 0, back_to_back = 0;
    for (std::size_t i = 1; i < count; ++i) {
      if (times->at[i] - times->at[0] < 100'000'000) continue;
      ++steady;
      if (times->at[i] - times->at[i - 1] < 300'000) ++back_to_back;
    }
    ASSERT_GT(steady, 50u);
    EXPECT_LT(back_to_back * 5, steady * 2) << back_to_back << " of " << steady << " back to back";
    // One callback a buffer: the latency alone is the same for fewer, larger periods.
    const double steady_s = static_cast<double>(times->at[count - 1] - times->at[0]) / 1e9 - 0.1;
    EXPECT_NEAR(static_cast<double>(steady), steady_s * tone::SAMPLE_RATE / b.frames_per_buffer, 0.1 * steady);
  }
  Pa_Terminate();
}

TEST_P(AlsaRoute, TheThreadsThatCarryTheSoundRankAboveTheNotesBeingPrepared) {
  // However many notes start at once, their workers must never hold up the callback or the
  // server plugin's thread that takes its samples on.
  if (!realtime_granted()) GTEST_SKIP() << "the system grants no real-time scheduling here";
  hear([this] { player->start_note(440.0, 0.2); });  // the stream's threads are up
  const std::vector<Scheduled> before = threads_now();
  hold_new_threads_ms = 200;  // the worker is seen before it has done anything
  player->start_note(440.0, 0.2);
  hold_new_threads_ms = 0;
  const std::vector<Scheduled> threads = threads_now();
  player->wait_for_notes();

  const int lowest = sched_get_priority_min(SCHED_FIFO);
  const auto ranked = [&](const std::string& name, int priority) {
    return std::count_if(threads.begin(), threads.end(), [&](const Scheduled& thread) {
      return thread.name == name && thread.policy == SCHED_FIFO && thread.priority == priority;
    });
  };
  std::vector<Scheduled> started;  // by the note: its worker
  std::copy_if(threads.begin(), threads.end(), std::back_inserter(started), [&](const Scheduled& thread) {
    return std::none_of(before.begin(), before.end(), [&](const Scheduled& old) { return old.tid == thread.tid; });
  });
  const std::string process = std::string(program_invocation_short_name).substr(0, 15);
  ASSERT_EQ(started.size(), 1u) << "the note's worker alone\nbefore:\n" << listed(before) << "after:\n" << listed(threads);
  EXPECT_EQ(started[0].name, process);
  EXPECT_EQ(started[0].policy, SCHED_FIFO) << "the note's worker";
  EXPECT_EQ(started[0].priority, lowest) << "the note's worker";
  EXPECT_EQ(ranked(process, lowest + 1), 1) << "the audio callback\n" << listed(threads);
  // PipeWire's plugin carries the samples on the PipeWire client's data thread, which PipeWire
  // ranks itself.
  if (GetParam() == Route::pulse) {
    EXPECT_EQ(ranked("threaded-ml", lowest + 1), 1) << "the server plugin's thread\n" << listed(threads);
  }
}

INSTANTIATE_TEST_SUITE_P(AlsaRoutes, AlsaRoute, ::testing::ValuesIn(support::ALSA_ROUTES),
                         ::testing::PrintToStringParamName());

}  // namespace
