// Notes played through the real audio path into a private sound server, and what the server
// actually played, read back sample by sample. Every test runs on each server.
#include <errno.h>  // program_invocation_short_name
#include <gtest/gtest.h>
#include <pthread.h>

#include <QProperty>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/libc_overrides.h"
#include "tests/support/process.h"
#include "tests/support/sound_server.h"
#include "tests/support/sound_test.h"
#include "tone/buffering.h"
#include "tone/host.h"
#include "tone/memory.h"
#include "tone/output.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;
using support::Heard;
using support::hold_new_threads_ms;

class Audio : public support::SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(player.error(), "");
    settle(player);
  }

  // `note_frames`: the length of the one note `play` sounds, if it sounds one (see play_and_hear_note).
  Heard hear(const std::function<void()>& play, std::size_t note_frames = 0) {
    const Heard heard = note_frames ? support::play_and_hear_note(*server, player, play, note_frames)
                                    : support::play_and_hear(*server, player, play);
    if (heard.inserted_gaps) RecordProperty("inserted_gaps", static_cast<int>(heard.inserted_gaps));
    if (heard.captures_disagreed) RecordProperty("captures_disagreed", 1);
    if (heard.missed_cycles) RecordProperty("missed_cycles", static_cast<int>(heard.missed_cycles));
    if (heard.cut_short) RecordProperty("cut_short", 1);
    return heard;
  }

  // Returns once the output has kept one running stream for 300 ms (or after 6 s): a dropout in
  // a note makes it swap its stream for one that buffers more once the note is over.
  void wait_for_steady_stream() {
    std::int64_t first_callback = player.stats().snapshot().first_callback_ns;
    for (int look = 0; look < 20; ++look) {
      std::this_thread::sleep_for(300ms);
      const std::int64_t before = std::exchange(first_callback, player.stats().snapshot().first_callback_ns);
      if (first_callback == before && first_callback != 0) return;
    }
  }

  tone::Player player;
};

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

// Where the output's buffering stands among its notches.
std::size_t notch_of(const tone::Stats::Snapshot& stats) {
  const auto at = std::find_if(tone::BUFFERINGS.begin(), tone::BUFFERINGS.end(), [&](const tone::Buffering& b) {
    return b.frames_per_buffer == stats.frames_per_buffer && b.buffers == stats.buffers;
  });
  EXPECT_NE(at, tone::BUFFERINGS.end()) << stats.frames_per_buffer << " x " << stats.buffers;
  return static_cast<std::size_t>(at - tone::BUFFERINGS.begin());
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

TEST_P(Audio, EveryNotchIsTheBufferingTheServerRuns) {
  // PortAudio's ALSA code picks a period of its own from the latency asked for: three notches once
  // ran at twice the period they were named for, their callbacks in back-to-back pairs, and a
  // notch of 4 buffers or more would again. What the server's side runs shows in both.
  ASSERT_EQ(player.error(), "");          // its owner has made its calls into the library
  ASSERT_EQ(Pa_Initialize(), paNoError);  // counted: the player's stays
  for (const tone::Buffering& b : tone::BUFFERINGS) {
    SCOPED_TRACE(std::to_string(b.frames_per_buffer) + " x " + std::to_string(b.buffers));
    auto times = std::make_unique<CallbackTimes>();
    PaStream* stream = nullptr;
    ASSERT_EQ(tone::open_output_stream(Pa_GetDefaultOutputDevice(), b, &CallbackTimes::record, times.get(), &stream),
              paNoError);
    EXPECT_NEAR(Pa_GetStreamInfo(stream)->outputLatency, b.latency_s(), 1e-4);
    ASSERT_EQ(Pa_StartStream(stream), paNoError);
    // 100 callbacks past the start, however late the server starts the stream.
    within(3s, [&] {
      const std::size_t count = std::min(times->count.load(std::memory_order_acquire), times->at.size());
      return count > 0 && times->at[count - 1] - times->at[0] > 100'000'000 +
                                                                     static_cast<std::int64_t>(100 * b.latency_s() / b.buffers * 1e9);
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

TEST_P(Audio, ANoteIsPlayedWholeAndExactly) {
  const Heard heard = hear([this] { player.start_note(440.0, 0.4); }, tone::NOTE_FRAMES);
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES) << "no lost head or tail";
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
  EXPECT_EQ(heard.samples[0], 0.0f) << "starts at phase 0";
  EXPECT_NEAR(support::estimate_frequency(heard.samples.data(), heard.samples.size()), 440.0, 0.5);
  EXPECT_NEAR(*std::max_element(heard.samples.begin(), heard.samples.end()), 0.4, 1e-3);
}

TEST_P(Audio, NotesInARowAreEachPlayedWholeAndMostlyWithoutDropouts) {
  // Too little buffering towards the sound server shows as dropouts: silence inserted inside
  // notes (PulseAudio), or whole quanta of them lost (PipeWire). Once the output has settled, a
  // shared machine may still stall the server once in a while, so one note in eight may meet
  // one; so may one more for each notch the output then climbs, since a dropout it sees is what
  // moves it up. At the ceiling it cannot climb: there the dropouts of a machine that stalls for
  // longer than everything buffered (a sanitizer build on a busy virtual machine) are the price
  // of the latency, and only an output that starves itself, disturbing most notes, fails. Every
  // other note is heard whole and exactly.
  const std::size_t notch_before = notch_of(player.stats().snapshot());
  int disturbed = 0;
  for (double freq : {261.6256, 293.6648, 329.6276, 349.2282, 391.9954, 440.0, 493.8833, 523.2511}) {
    int dropouts = 0;
    const Heard heard = support::play_and_hear(
        *server, player, [this, freq] { player.start_note(freq, 0.4); }, 0, &dropouts);
    if (heard.inserted_gaps > 0 || heard.samples.size() != tone::NOTE_FRAMES) {
      ++disturbed;
      std::printf("%.1f Hz met a dropout: %zu runs of silence inserted, %zd samples lost; the output saw %d\n", freq,
                  heard.inserted_gaps,
                  static_cast<std::ptrdiff_t>(tone::NOTE_FRAMES) - static_cast<std::ptrdiff_t>(heard.samples.size()),
                  dropouts);
      continue;
    }
    ASSERT_EQ(support::differs(heard, 0, tone::make_samples(freq, 0.4)), "") << freq << " Hz";
    ASSERT_EQ(heard.samples.size(), tone::NOTE_FRAMES) << freq << " Hz";
  }
  const tone::Stats::Snapshot stats = player.stats().snapshot();
  const std::size_t notch_after = notch_of(stats);
  ASSERT_TRUE(notch_after >= notch_before || notch_before == tone::FIRST_LEVEL)
      << "it never steps down within seconds, though it leaves the start notch";
  const int climbed = static_cast<int>(notch_after - notch_before);
  std::printf("notes that met a dropout: %d of 8; buffering %lu x %d, %d notches up\n", disturbed,
              stats.frames_per_buffer, stats.buffers, climbed);
  const bool at_ceiling = notch_after >= tone::HIGHEST_CLIMB;
  EXPECT_LE(disturbed, at_ceiling ? 4 : 1 + climbed) << "buffering " << stats.frames_per_buffer << " x " << stats.buffers
                                    << ", longest callback gap " << stats.max_callback_gap_s * 1000 << " ms";
}

// A player that goes to `level` after a short start, as one would that had settled there on an
// earlier run.
std::unique_ptr<tone::Player> player_remembering(std::size_t level, tone::Clock::duration calm = tone::BufferingPolicy::FIRST_CALM) {
  const std::string route = tone::default_route();
  EXPECT_NE(route, "") << "the private ALSA configuration names the server's plugin";
  tone::remember_level(tone::state_file_path(), route, level);
  return std::make_unique<tone::Player>(tone::IDLE_CLOSE, calm, 300ms);
}

// The buffering of the stream a note opened, read while the note sounds (a stream is replaced
// only between notes).
tone::Buffering first_stream_of(tone::Player& player) {
  player.start_note(440.0, 0.1);
  EXPECT_TRUE(within(5s, [&] { return player.stats().snapshot().first_callback_ns != 0; }));
  const tone::Stats::Snapshot stats = player.stats().snapshot();
  player.wait_for_notes();
  return {stats.frames_per_buffer, stats.buffers};
}

// Plays a note now and then until the player has left the start notch (a move made between
// notes), for 5 s at most: the notch it then runs.
std::size_t notch_after_start(tone::Player& player) {
  std::size_t notch = tone::FIRST_LEVEL;
  within(5s, [&] {
    player.start_note(440.0, 0.1);
    player.wait_for_notes();
    std::this_thread::sleep_for(200ms);
    notch = notch_of(player.stats().snapshot());
    return notch != tone::FIRST_LEVEL;
  });
  return notch;
}

TEST_P(Audio, StartsAboveTheCeilingThenGoesWhereThisServerSettledLastTimeAndRemembersWhereItEnds) {
  EXPECT_EQ(first_stream_of(player), tone::BUFFERINGS[tone::FIRST_LEVEL]) << "nothing remembered yet";
  for (std::size_t level = 0; level <= tone::HIGHEST_CLIMB; ++level) {
    SCOPED_TRACE(level);
    auto remembering = player_remembering(level, 1s);
    ASSERT_EQ(remembering->error(), "");
    EXPECT_EQ(first_stream_of(*remembering), tone::BUFFERINGS[tone::FIRST_LEVEL]) << "every start";
    const std::size_t after_start = notch_after_start(*remembering);
    const tone::Stats::Snapshot then = remembering->stats().snapshot();
    // Or a notch up from it, if a dropout moved it on before the test looked.
    EXPECT_TRUE(after_start == level || (after_start > level && after_start <= tone::HIGHEST_CLIMB &&
                                         then.dropouts + then.underflows > 0))
        << "after the start: " << then.frames_per_buffer << " x " << then.buffers;
    std::this_thread::sleep_for(1500ms);  // clean, past its calm: sustained
    const tone::Stats::Snapshot last = remembering->stats().snapshot();
    remembering.reset();
    const auto recalled = tone::recall_level(tone::state_file_path(), tone::default_route());
    const auto ran = tone::level_of({last.frames_per_buffer, last.buffers});
    // A dropout may have moved it: then the notch it left, which it had sustained, stays.
    EXPECT_TRUE(recalled == ran || recalled == level) << "the next start finds what it sustained";
  }
}

TEST_P(Audio, CleanPlayingStepsTheBufferingDownBetweenNotes) {
  auto calm = player_remembering(tone::HIGHEST_CLIMB, 1s);
  ASSERT_EQ(calm->error(), "");
  ASSERT_NE(notch_after_start(*calm), tone::FIRST_LEVEL);
  // Notes with pauses between them, longer than the output takes to look: each pause is a
  // moment between notes. Clean playing is the condition: a busy machine (the sanitizer builds
  // beside this suite) can keep the ceiling dropping out for seconds, and every dropout rightly
  // restarts the calm. So it plays until the output steps down, or until it has played clean for
  // five calms without doing so, which is the fault.
  constexpr auto CLEAN_ENOUGH = 5s;
  auto clean_since = std::chrono::steady_clock::now();
  std::uint64_t dropouts = 0;
  bool stepped_down = false;
  within(40s, [&] {
    calm->start_note(440.0, 0.1);
    calm->wait_for_notes();
    std::this_thread::sleep_for(300ms);
    const tone::Stats::Snapshot stats = calm->stats().snapshot();
    stepped_down = notch_of(stats) < tone::HIGHEST_CLIMB;
    if (stats.dropouts + stats.underflows != dropouts) {
      dropouts = stats.dropouts + stats.underflows;
      clean_since = std::chrono::steady_clock::now();
    }
    return stepped_down || std::chrono::steady_clock::now() - clean_since >= CLEAN_ENOUGH;
  });
  const tone::Stats::Snapshot last = calm->stats().snapshot();
  if (!stepped_down && std::chrono::steady_clock::now() - clean_since < CLEAN_ENOUGH)
    GTEST_SKIP() << "the machine never let the output play clean for " << CLEAN_ENOUGH.count() << " s in 40 s ("
                 << dropouts << " dropouts)";
  EXPECT_TRUE(stepped_down) << "still " << last.frames_per_buffer << " x " << last.buffers << " after "
                            << CLEAN_ENOUGH.count() << " s of clean playing (" << dropouts << " dropouts before)";
}

TEST_P(Audio, ADropoutAfterTheLastNoteMovesTheBufferingUpBeforeTheNextNote) {
  // The output sees a dropout only a window or two after it happened, so one in a note's last
  // moments, or in the pause after it, shows once nothing sounds any more; it must still be
  // acted on then, not a note later. A stalled server makes one at a moment of the test's choosing.
  // From a notch below the ceiling with nothing on trial: a player whose first note met a dropout has
  // stepped up already, and a step up on trial is judged on its own terms, so such a player is
  // replaced by a fresh one. A busy machine (the sanitizer builds beside this suite) may not keep
  // the smallest notch clean for a whole note, and its busy phases can outlast a few players:
  // the two smallest notches take turns, and each fresh player waits longer than the last.
  std::unique_ptr<tone::Player> low;
  tone::Stats::Snapshot before;
  std::size_t asked = 0;
  bool clean = false;
  constexpr int FRESH_PLAYERS = 10;
  for (int fresh = 0; fresh < FRESH_PLAYERS && !clean; ++fresh) {
    support::wait_out_busy_phase(fresh);
    asked = fresh % 2;
    low.reset();
    low = player_remembering(asked);
    ASSERT_EQ(low->error(), "");
    if (notch_after_start(*low) != asked) continue;  // it met a dropout on its way there
    support::play_and_hear(*server, *low, [&] { low->start_note(440.0, 0.2); }, /*retries=*/0);
    const tone::Stats::Snapshot heard = low->stats().snapshot();
    // A stream ignores what it does in its first 200 ms, while its buffers fill: the stall must
    // come after them to be seen at all.
    std::this_thread::sleep_for(500ms);
    before = low->stats().snapshot();
    // A dropout in the pause would move the output at its next look, after the stall too: only a
    // player still clean here shows what the stall does.
    clean = notch_of(before) == asked && before.dropouts + before.underflows == heard.dropouts + heard.underflows;
  }
  // Then this machine cannot play below the ceiling cleanly for a second now: a stall's dropout
  // cannot be told from its own. What the policy does with a dropout is tested on a simulated
  // server in the unit tier; this test is about the real output acting on one in time.
  if (!clean)
    GTEST_SKIP() << FRESH_PLAYERS << " fresh players each met a dropout in their first note or the pause after it";
  const std::size_t notch = notch_of(before);
  static_assert(tone::HIGHEST_CLIMB >= 2, "a notch above the one asked is left to climb to");

  server->pause();
  std::this_thread::sleep_for(150ms);
  server->resume();
  const auto moved = [&] {
    const tone::Stats::Snapshot now = low->stats().snapshot();
    return now.frames_per_buffer != before.frames_per_buffer || now.buffers != before.buffers;
  };
  const auto resumed = std::chrono::steady_clock::now();
  while (!moved() && std::chrono::steady_clock::now() - resumed < 1500ms) std::this_thread::sleep_for(5ms);
  std::printf("buffering moved %.0f ms after the server went on\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resumed).count());
  const tone::Stats::Snapshot after = low->stats().snapshot();
  const bool seen = after.dropouts + after.underflows > before.dropouts + before.underflows;
  // PulseAudio's sink runs on the system clock and plays silence while the server stalls, so the
  // stream always falls behind it. PipeWire's whole graph stalls with its server, its sink too;
  // now and then the output sees nothing after the stall, most likely because the graph ran the
  // missed cycles back to back and our stream caught up with it. Either way the output must act
  // on what it sees: a dropout moves it, and nothing else does.
  if (GetParam() == support::Server::pulse) {
    ASSERT_TRUE(seen) << "the stall was seen";
  }
  EXPECT_EQ(notch_of(after), seen ? notch + 1 : notch)
      << (seen ? "a dropout seen: one notch up" : "none seen: no move") << "; now " << after.frames_per_buffer << " x "
      << after.buffers;
}

TEST_P(Audio, TheThreadsThatCarryTheSoundRankAboveTheNotesBeingPrepared) {
  // However many notes start at once, their workers must never hold up the callback or the
  // server plugin's thread that takes its samples on.
  if (!realtime_granted()) GTEST_SKIP() << "the system grants no real-time scheduling here";
  hear([this] { player.start_note(440.0, 0.2); });  // the stream's threads are up
  // A swapped-in stream's callback thread starts at the lowest rank until its first callback
  // lifts it; so a look during which a dropout swapped the stream is taken again.
  std::vector<Scheduled> before, threads;
  for (int look = 0; look < 3; ++look) {
    wait_for_steady_stream();
    const std::int64_t stream = player.stats().snapshot().first_callback_ns;
    before = threads_now();
    hold_new_threads_ms = 200;  // the worker is seen before it has done anything
    player.start_note(440.0, 0.2);
    hold_new_threads_ms = 0;
    threads = threads_now();
    player.wait_for_notes();
    if (player.stats().snapshot().first_callback_ns == stream) break;
  }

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
  if (GetParam() == support::Server::pulse) {
    EXPECT_EQ(ranked("threaded-ml", lowest + 1), 1) << "the server plugin's thread\n" << listed(threads);
  }
}

TEST_P(Audio, OverlappingNotesAreHeardTogether) {
  const Heard heard = hear([this] {
    player.start_note(261.6256, 0.3);
    std::this_thread::sleep_for(100ms);
    player.start_note(392.0, 0.3);
  });
  const std::size_t length = heard.samples.size();
  ASSERT_GT(length, tone::NOTE_FRAMES + 2000) << "the second note started well after the first";
  ASSERT_LT(length, 2 * tone::NOTE_FRAMES) << "the notes overlap";
  const std::size_t offset = length - tone::NOTE_FRAMES;
  std::vector<double> sum(length, 0.0);
  const auto low = tone::make_samples(261.6256, 0.3), high = tone::make_samples(392.0, 0.3);
  for (std::size_t k = 0; k < low.size(); ++k) sum[k] += low[k];
  for (std::size_t k = 0; k < high.size(); ++k) sum[offset + k] += high[k];
  EXPECT_EQ(support::differs(heard, 0, sum, 2e-6), "");
}

TEST_P(Audio, TheVolumeIsTheOneSetWhenTheNoteWasPlayed) {
  // The worker is held back before it runs, so it could only see the volume moved after the
  // note was asked for; then the volume moves again while the note sounds.
  QProperty<double> current_volume;
  const Heard heard = hear([&] {
    current_volume = 0.4;
    hold_new_threads_ms = 200;
    tone::play_note(player, current_volume, 440.0);
    hold_new_threads_ms = 0;
    current_volume = 0.9;
    std::this_thread::sleep_for(400ms);
    current_volume = 1.0;
  });
  EXPECT_EQ(heard.samples.size(), tone::NOTE_FRAMES);
  EXPECT_EQ(support::differs(heard, 0, tone::make_samples(440.0, 0.4)), "");
}

TEST_P(Audio, AChordAtFullVolumeStaysWithinFullScale) {
  const Heard heard = hear([this] {
    for (double freq : {261.6256, 329.6276, 391.9954, 523.2511, 659.2551, 783.9909, 1046.5023, 130.8128})
      player.start_note(freq, 1.0);
  });
  ASSERT_FALSE(heard.samples.empty());
  const auto [low, high] = std::minmax_element(heard.samples.begin(), heard.samples.end());
  EXPECT_GE(*low, -1.0f);
  EXPECT_LE(*high, 1.0f);
  EXPECT_EQ(*high, 1.0f) << "eight full-scale sines do add past full scale somewhere";
}

TEST_P(Audio, ClosingLetsASoundingNoteFinish) {
  // The closing player's stream is new and at its smallest buffering: on a busy machine PipeWire
  // may play silence in place of its first or last quantum, which shows nowhere but in a note
  // heard one quantum short, and the fixture's player, whose
  // dropouts make a hearing be redone, is not the one playing. So a note heard short is heard
  // again; a note cut by the close would be short every time.
  double took = 0;
  const Heard heard = hear([&] {
    const auto started = std::chrono::steady_clock::now();
    {
      tone::Player closing;
      ASSERT_EQ(closing.error(), "");
      closing.start_note(523.2511, 0.5);
    }
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }, tone::NOTE_FRAMES);
  // From its first sample to its last: the note was not cut when its player closed.
  EXPECT_GE(heard.end - heard.begin, tone::NOTE_FRAMES);
  EXPECT_GE(took, tone::DURATION);
  EXPECT_LT(took, tone::DURATION + 1.0) << "closing waits for the note, then not much longer";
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
  for (int i = 0; i < 20; ++i) player.start_note(440.0, 0.1);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server->resume();
  player.wait_for_notes();
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 1.0) << "20 notes started in " << took << " s";
  EXPECT_EQ(player.running_notes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, Audio, ::testing::ValuesIn(support::SERVERS), ::testing::PrintToStringParamName());

}  // namespace
