// Hearing notes on a private server's capture, done again where the machine disturbed the
// hearing, and judging what was heard against what was computed.
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/sound_server.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace support {
namespace {

Heard hear_once(SoundServer& server, tone::Player* player, const std::function<void()>& play) {
  server.take_capture();
  server.take_witness();
  const std::uint64_t missed = server.missed_cycles();
  play();
  if (player) player->wait_for_notes();
  server.capture_for(0.2);
  Heard result = take_heard(server);
  result.missed_cycles = server.missed_cycles() - missed;
  return result;
}

// `player`: whose notes `play` starts, or null where it waits for its note itself.
// `note_frames`: the length of the one note `play` sounds, or 0 where it sounds several.
Heard hear_until_undisturbed(SoundServer& server, tone::Player* player, const std::function<void()>& play,
                             int retries, int* dropouts_seen, std::size_t note_frames) {
  for (int attempt = 1;; ++attempt) {
    const tone::Stats::Snapshot before = player ? player->stats().snapshot() : tone::Stats::Snapshot{};
    Heard result = hear_once(server, player, play);
    const tone::Stats::Snapshot after = player ? player->stats().snapshot() : tone::Stats::Snapshot{};
    const bool dropout = after.dropouts != before.dropouts || after.underflows != before.underflows;
    if (dropouts_seen) *dropouts_seen += dropout;
    // Silence inside the sound is a dropout the output cannot see on its clock: PipeWire plays
    // silence in place of a late quantum and drops the quantum. Two captures that disagree mean
    // the machine stalled the graph's threads: each may have missed a cycle. Both may miss the
    // same one (they run in this one process), which then shows only in the graph's own count.
    const bool disturbed = dropout || result.inserted_gaps > 0 || result.captures_disagreed || result.cut_short ||
                           result.missed_cycles > 0 || result.samples.size() < note_frames;
    if (!disturbed || attempt > retries) return result;
    wait_out_busy_phase(attempt);
  }
}

// The signs of a disturbed hearing, for a failure message: a hearing still disturbed after every
// retry fails for the machine, not for the note.
std::string disturbances(const Heard& heard) {
  std::ostringstream signs;
  if (heard.inserted_gaps) signs << "; " << heard.inserted_gaps << " runs of silence inserted";
  if (heard.captures_disagreed) signs << "; the captures disagreed";
  if (heard.cut_short) signs << "; the capture ended in sound";
  if (heard.missed_cycles) signs << "; the graph missed " << heard.missed_cycles << " cycles";
  return signs.str();
}

}  // namespace

Heard take_heard(SoundServer& server) {
  Heard result = heard(server.take_capture());
  const std::vector<float> witness_capture = server.take_witness();
  if (witness_capture.empty()) return result;
  // The witness started and stopped a moment apart from the capture, so only the sound counts.
  Heard witness = heard(witness_capture);
  if (witness.samples == result.samples) return result;
  if (witness.samples.size() > result.samples.size()) std::swap(result, witness);
  result.captures_disagreed = true;
  return result;
}

void wait_out_busy_phase(int retry) {
  std::this_thread::sleep_for(retry * std::chrono::milliseconds(300));
}

Heard play_and_hear(SoundServer& server, tone::Player& player, const std::function<void()>& play, int retries,
                    int* dropouts_seen) {
  return hear_until_undisturbed(server, &player, play, retries, dropouts_seen, 0);
}

Heard play_and_hear_note(SoundServer& server, tone::Player& player, const std::function<void()>& play,
                         std::size_t frames, int retries) {
  return hear_until_undisturbed(server, &player, play, retries, nullptr, frames);
}

Heard hear_note(SoundServer& server, const std::function<void()>& play, std::size_t frames, int retries) {
  return hear_until_undisturbed(server, nullptr, play, retries, nullptr, frames);
}

int settle(SoundServer& server, tone::Player& player, int tries) {
  constexpr int CLEAN_IN_A_ROW = 3;
  int clean = 0, note = 1;
  for (; note <= tries && clean < CLEAN_IN_A_ROW; ++note) {
    const std::uint64_t dropouts = player.stats().snapshot().dropouts;
    const Heard heard = play_and_hear(server, player, [&] { player.start_note(440.0, 0.05); }, 0);
    const bool whole = player.stats().snapshot().dropouts == dropouts && heard.inserted_gaps == 0 &&
                       heard.samples.size() == tone::NOTE_FRAMES;
    clean = whole ? clean + 1 : 0;
  }
  return note - 1;
}

std::string differs(const Heard& heard, std::size_t at, const std::vector<double>& expected, double tolerance) {
  std::ostringstream why;
  if (at + expected.size() > heard.samples.size()) {
    why << "heard " << heard.samples.size() << " samples, expected " << expected.size() << " from " << at
        << disturbances(heard);
    return why.str();
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (std::abs(heard.samples[at + k] - expected[k]) > tolerance) {
      why << "sample " << k << ": heard " << heard.samples[at + k] << ", computed " << expected[k]
          << disturbances(heard);
      return why.str();
    }
  }
  return "";
}

double estimate_frequency(const float* samples, std::size_t count, double rate) {
  // Linear interpolation of the first and last upward zero crossings.
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

}  // namespace support
