#include "bench/soak.h"

#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/harness.h"
#include "bench/proc.h"
#include "bench/statistics.h"
#include "bench/timed.h"
#include "tone/core.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the process holds: resident memory, threads, open descriptors.
struct Holdings {
  double rss_mb = 0;
  int threads = 0, fds = 0;
};

Holdings holdings() {
  Holdings now;
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  now.rss_mb = resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
  now.threads = static_cast<int>(entries_in("/proc/self/task").size());
  now.fds = static_cast<int>(entries_in("/proc/self/fd").size()) - 1;  // less the one that reads the folder
  return now;
}

// The untimed keys: every one but TIMED_KEY, whose note only the timed notes may play, so that
// each timed note is told by its pitch alone.
constexpr std::string_view RUN_UP = "xcvbn,.wertyui";                // C4 to C6 on the naturals, A4 left out
constexpr std::string_view CHORDS[] = {"xvn", "n,w", "qet", "ryi"};  // C4, G4, C5 and F5 major
constexpr std::string_view SINGLES = "xcvbn,.qwertyuidfhjk23567";

// A phrase's untimed part: a run up and down at 8 notes a second, chords, single notes at a calm
// pace. Each key comes while the note before still sounds (a note lasts 0.5 s), so that silence
// inside the phrase can only be silence the server inserted. Returns what the process held while
// the chords sounded.
Holdings play_untimed(Bench& bench) {
  std::string run(RUN_UP);
  run.append(RUN_UP.rbegin() + 1, RUN_UP.rend());
  for (char key : run) {
    bench.press_key(key);
    QTest::qWait(125);
  }
  Holdings sounding;
  for (std::string_view chord : CHORDS) {
    for (char key : chord) bench.press_key(key);  // at once, as three fingers come down
    QTest::qWait(200);
    sounding = holdings();
    QTest::qWait(200);
  }
  for (int i = 0; i < 8; ++i) {
    bench.press_key(SINGLES[bench.random() % SINGLES.size()]);
    QTest::qWait(250 + static_cast<int>(bench.random() % 150));
  }
  bench.player->wait_for_notes();
  return sounding;
}

struct Phrase {
  double minute = 0;  // when it began, from the soak's start
  std::vector<double> heard_ms;
  std::size_t inserted_gaps = 0, notes_missing = 0;
  Holdings sounding;  // while its chords sounded
};

// The phrases that began in [from, to) minutes.
struct Window {
  std::vector<double> heard_ms;
  std::size_t inserted_gaps = 0, notes_missing = 0;
  int threads_max = 0, fds_max = 0;
};
Window window_of(const std::vector<Phrase>& phrases, double from, double to) {
  Window window;
  for (const Phrase& phrase : phrases) {
    if (phrase.minute < from || phrase.minute >= to) continue;
    window.heard_ms.insert(window.heard_ms.end(), phrase.heard_ms.begin(), phrase.heard_ms.end());
    window.inserted_gaps += phrase.inserted_gaps;
    window.notes_missing += phrase.notes_missing;
    window.threads_max = std::max(window.threads_max, phrase.sounding.threads);
    window.fds_max = std::max(window.fds_max, phrase.sounding.fds);
  }
  return window;
}

}  // namespace

void soak(support::Server kind, bool in_graph, std::chrono::seconds length, int argc, char** argv) {
  // A fixed threshold keeps every large block (each phrase's capture, megabytes) in memory of its
  // own, given back when freed; glibc's moving threshold would take them from the heap instead
  // once one had been freed, and the heap's fragments would look like the program's growth.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  QApplication application(argc, argv);
  Bench bench(kind, "");
  if (in_graph && !bench.join_graph("pipewire_graph_", tone::SAMPLE_RATE)) return;
  const std::string name = bench.prefix + "soak";
  const double minutes = std::chrono::duration<double, std::ratio<60>>(length).count();
  const double window = std::min(10.0, minutes / 3);
  std::printf(
      "# %s: %.0f minutes of phrases (a run up and down at 8 notes a second, four chords, eight single "
      "notes, then four timed notes); the first and last %.1f minutes compared\n",
      name.c_str(), minutes, window);
  const Clock::time_point start = Clock::now();
  const auto minute_now = [&] { return std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count(); };
  std::vector<Phrase> phrases;
  Holdings after_first_minute;
  double next_report = window;
  while (minute_now() < minutes) {
    Phrase phrase;
    phrase.minute = minute_now();
    const Stretch stretch(bench);
    phrase.sounding = play_untimed(bench);
    phrase.inserted_gaps = stretch.heard(bench).inserted_gaps;
    std::vector<TimedNote> notes = play_timed(bench, 4, nullptr);
    hear_timed(bench, notes);
    bench.server->forget_taken_anchors();
    const NotesHeard heard = heard_of(notes, false);
    phrase.heard_ms = heard.ms;
    phrase.inserted_gaps += heard.inserted_gaps;
    phrase.notes_missing = heard.notes - heard.ms.size();
    phrases.push_back(std::move(phrase));
    if (after_first_minute.rss_mb == 0 && minute_now() >= 1) after_first_minute = holdings();
    if (minute_now() >= next_report) {
      const Window recent = window_of(phrases, next_report - window, next_report);
      std::printf(
          "# %s: minute %.0f: resident %.1f MB; the last %.1f minutes: at most %d threads and %d "
          "descriptors, heard p99 %.2f ms, %zu gaps inserted, %zu timed notes not heard from their start\n",
          name.c_str(), next_report, holdings().rss_mb, window, recent.threads_max, recent.fds_max,
          percentile(recent.heard_ms, 0.99), recent.inserted_gaps, recent.notes_missing);
      std::fflush(stdout);
      next_report += window;
    }
  }
  const double played = minute_now();
  const Window first = window_of(phrases, 0, window), last = window_of(phrases, played - window, played),
               whole = window_of(phrases, 0, played);
  const auto figure = [&](const std::string& part, double value) { bench.print("soak_" + part, value); };
  figure("minutes", played);
  figure("rss_growth_mb", holdings().rss_mb - after_first_minute.rss_mb);
  figure("heard_ms_p99_first", percentile(first.heard_ms, 0.99));
  figure("heard_ms_p99_last", percentile(last.heard_ms, 0.99));
  figure("inserted_gaps_first", static_cast<double>(first.inserted_gaps));
  figure("inserted_gaps_last", static_cast<double>(last.inserted_gaps));
  figure("threads_max", whole.threads_max);
  figure("fds_max", whole.fds_max);
  std::printf(
      "# %s: %zu phrases; timed notes heard: %zu in the first window, %zu in the last; at most %d "
      "threads and %d descriptors in the first window, %d and %d in the last; dropouts seen by the output "
      "%llu\n",
      name.c_str(), phrases.size(), first.heard_ms.size(), last.heard_ms.size(), first.threads_max, first.fds_max,
      last.threads_max, last.fds_max, static_cast<unsigned long long>(bench.stats().dropouts));
}

}  // namespace bench
