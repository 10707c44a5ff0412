#include "bench/switch.h"

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "bench/matching.h"
#include "bench/statistics.h"
#include "bench/timed.h"
#include "tone/core.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr int SWITCHES = 10;
// A player's pace while the default moves: some note sounds at every moment of the switch, so the
// first sound on the new sink is the move of our links, not the next key after it.
constexpr auto KEY_INTERVAL = 50ms;
// Nothing heard on the new sink by then (and the switch made): the switch was not followed.
constexpr auto GIVE_UP = 3s;
// The judged note comes no sooner after the switch: by then a player takes the change as done.
constexpr auto SETTLED = 500ms;

struct Switched {
  double heard_ms = -1;  // from the switch asked for to its first sound on the new sink; -1: none by GIVE_UP
  bool whole = false;    // the note after it, heard whole on the new sink
  std::string error;     // the session manager's failure to make the switch
};

std::chrono::nanoseconds since(std::int64_t start_ns) {
  return std::chrono::nanoseconds(tone::steady_now_ns() - start_ns);
}

// One switch of the default to the sink named `name`, whose capture is `sink`.
Switched switch_to(Bench& bench, support::SoundServer& sink, const char* name) {
  std::uint64_t next = 0;
  const std::size_t before = sink.take_capture(&next).size();
  next += before;
  sink.take_witness();
  Switched result;
  const std::int64_t start_ns = tone::steady_now_ns();
  // Asked on a thread of its own (sound_server.h allows it), so that keys keep coming while the
  // session manager decides.
  std::future<void> asked = std::async(std::launch::async, [&] { bench.server->make_default_sink(name); });
  std::vector<float> heard;
  for (;;) {
    bench.press_random_key();
    QTest::qWait(static_cast<int>(KEY_INTERVAL.count()));
    const std::vector<float> more = sink.take_capture();
    heard.insert(heard.end(), more.begin(), more.end());
    const auto sound = std::find_if(heard.begin(), heard.end(), [](float sample) { return sample != 0; });
    if (result.heard_ms < 0 && sound != heard.end()) {
      const std::uint64_t index = next + static_cast<std::uint64_t>(sound - heard.begin());
      result.heard_ms = static_cast<double>(sink.played_ns(index) - start_ns) / 1e6;
    }
    if (asked.wait_for(0s) == std::future_status::ready && (result.heard_ms >= 0 || since(start_ns) >= GIVE_UP))
      break;
  }
  try {
    asked.get();
  } catch (const std::exception& failure) {
    result.error = failure.what();
  }
  bench.player->wait_for_notes();
  QTest::qWait(200);  // the last of them reaches the capture: the judged note starts from silence
  while (since(start_ns) < SETTLED) QTest::qWait(10);
  const int rate = sink.capture_format().rate;
  const double volume = bench.in->current_volume.value();
  const support::Heard note = support::play_and_hear_note(
      sink, *bench.player, [&] { bench.press_key(TIMED_KEY); }, support::note_frames_at(rate));
  result.whole = (rate == tone::SAMPLE_RATE ? support::differs(note, 0, tone::make_samples(TIMED_FREQ, volume))
                                            : support::differs_converted(note, rate, {{TIMED_FREQ, volume}}))
                     .empty();
  return result;
}

}  // namespace

void default_switch(Bench& bench) {
  const char* prefix = bench.prefix.c_str();
  std::printf(
      "# %sdefault_switch: the default sink switched %d times between the test's sink and a second one "
      "(\"headphones\"), the window active, keys every %lld ms from the switch asked for until the new sink "
      "sounds; then a timed note at least %lld ms after the switch, judged there\n",
      prefix, SWITCHES, static_cast<long long>(KEY_INTERVAL.count()), static_cast<long long>(SETTLED.count()));
  support::settle(*bench.server, *bench.player);
  if (!bench.stats().in_graph) std::printf("# %sdefault_switch: the output's stream went through ALSA\n", prefix);
  std::vector<double> heard_ms;
  std::string each;  // every switch's time, in order
  int missed = 0, silent = 0;
  for (int i = 0; i < SWITCHES; ++i) {
    const bool away = i % 2 == 0;
    const Switched switched =
        switch_to(bench, away ? *bench.server->headphones() : *bench.server, away ? "headphones" : "capture");
    if (!switched.error.empty()) std::printf("# %sdefault_switch %d: %s\n", prefix, i + 1, switched.error.c_str());
    if (switched.heard_ms >= 0)
      heard_ms.push_back(switched.heard_ms);
    else
      ++silent;
    missed += !switched.whole;
    char one[32] = " -";
    if (switched.heard_ms >= 0) std::snprintf(one, sizeof one, " %.1f", switched.heard_ms);
    each += switched.whole ? one : std::string(one) + " (then missed)";
    QTest::qWait(200 + static_cast<int>(bench.random() % 100));  // uneven: no one phase against the graph's cycle
  }
  std::printf("# %sdefault_switch: each switch to its first sound, in ms:%s\n", prefix, each.c_str());
  if (silent)
    std::printf("# %sdefault_switch: %d of %d switches not heard on the new sink within %lld s (not timed)\n", prefix,
                silent, SWITCHES, static_cast<long long>(GIVE_UP.count()));
  if (!heard_ms.empty()) {
    bench.print("default_switch_ms", percentile(heard_ms, 0.5));
    bench.print("default_switch_ms_max", *std::max_element(heard_ms.begin(), heard_ms.end()));
  }
  bench.print("default_switch_missed", missed);
}

}  // namespace bench
