// Hearing notes on a private server's capture, done again where the machine disturbed the
// hearing, and judging what was heard against what was computed.
#include <chrono>
#include <cmath>
#include <numbers>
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
  std::vector<float> second_channel;
  Heard result = heard(server.take_capture(nullptr, &second_channel));
  const std::vector<float> witness_capture = server.take_witness();
  // The witness started and stopped a moment apart from the capture, so only the sound counts.
  if (Heard witness = heard(witness_capture); !witness_capture.empty() && witness.samples != result.samples) {
    if (witness.samples.size() > result.samples.size()) std::swap(result, witness);
    result.captures_disagreed = true;
  }
  if (server.capture_format().channels > 1) result.second_channel = heard(second_channel).samples;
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
  const double rate = server.capture_format().rate;
  const std::size_t frames = note_frames_at(rate);
  const std::size_t most =
      rate == tone::SAMPLE_RATE ? frames : frames + static_cast<std::size_t>(2 * ring_frames(rate)) + 1;
  int clean = 0, note = 1;
  for (; note <= tries && clean < CLEAN_IN_A_ROW; ++note) {
    const std::uint64_t dropouts = player.stats().snapshot().dropouts;
    const Heard heard = play_and_hear(server, player, [&] { player.start_note(440.0, 0.05); }, 0);
    const bool whole = player.stats().snapshot().dropouts == dropouts && heard.inserted_gaps == 0 &&
                       heard.samples.size() >= frames && heard.samples.size() <= most;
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

double ring_frames(double rate) {
  return 0.5e-3 * rate;
}

std::size_t note_frames_at(double rate) {
  return rate == tone::SAMPLE_RATE ? tone::NOTE_FRAMES : static_cast<std::size_t>(std::lround(tone::DURATION * rate));
}

namespace {

// Solves `a` x = `b` (n by n, row by row) by Gaussian elimination; false if it is singular.
bool solve(std::vector<double>& a, std::vector<double>& b) {
  const std::size_t n = b.size();
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t row = col + 1; row < n; ++row)
      if (std::abs(a[row * n + col]) > std::abs(a[pivot * n + col])) pivot = row;
    if (std::abs(a[pivot * n + col]) < 1e-12) return false;
    for (std::size_t k = 0; k < n; ++k) std::swap(a[col * n + k], a[pivot * n + k]);
    std::swap(b[col], b[pivot]);
    for (std::size_t row = 0; row < n; ++row) {
      if (row == col) continue;
      const double factor = a[row * n + col] / a[col * n + col];
      for (std::size_t k = col; k < n; ++k) a[row * n + k] -= factor * a[col * n + k];
      b[row] -= factor * b[col];
    }
  }
  for (std::size_t i = 0; i < n; ++i) b[i] /= a[i * n + i];
  return true;
}

}  // namespace

std::string differs_converted(const Heard& heard, double rate, const std::vector<ScoredNote>& score,
                              double uncertain_at, double tolerance) {
  const std::vector<float>& y = heard.samples;
  std::size_t first = 0, last = y.size();
  while (first < y.size() && y[first] == 0.0f) ++first;
  while (last > first && y[last - 1] == 0.0f) --last;
  std::ostringstream why;
  if (first == last || score.empty()) {
    why << "heard nothing" << disturbances(heard);
    return why.str();
  }
  // Where each note should start and end, in capture frames, and how far from those edges the
  // sound is judged: past the filter's reach and the uncertainty of the start.
  const double ring = ring_frames(rate), step = rate / tone::SAMPLE_RATE, length = tone::DURATION * rate;
  const std::size_t notes = score.size();
  std::vector<double> expected(notes), margin(notes);
  for (std::size_t n = 0; n < notes; ++n) {
    expected[n] = static_cast<double>(first) + ring + score[n].at * step;
    margin[n] = 2 * ring + (n == 0 ? 0 : uncertain_at * step);
  }
  const auto judged = [&](std::size_t i) {
    for (std::size_t n = 0; n < notes; ++n)
      if (std::abs(i - expected[n]) <= margin[n] || std::abs(i - expected[n] - length) <= margin[n]) return false;
    return true;
  };
  const auto sounding = [&](std::size_t n, std::size_t i) { return i >= expected[n] && i < expected[n] + length; };
  const auto omega = [&](std::size_t n) { return 2 * std::numbers::pi * score[n].freq / rate; };

  // Each note's sine, its phase and level free, fitted to the judged samples at once.
  const std::size_t unknowns = 2 * notes;
  std::vector<double> normal(unknowns * unknowns, 0.0), right(unknowns, 0.0), basis(unknowns);
  std::size_t count = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (!judged(i)) continue;
    ++count;
    for (std::size_t n = 0; n < notes; ++n) {
      const bool on = sounding(n, i);
      basis[2 * n] = on ? std::sin(omega(n) * static_cast<double>(i)) : 0.0;
      basis[2 * n + 1] = on ? std::cos(omega(n) * static_cast<double>(i)) : 0.0;
    }
    for (std::size_t r = 0; r < unknowns; ++r) {
      right[r] += basis[r] * y[i];
      for (std::size_t c = 0; c < unknowns; ++c) normal[r * unknowns + c] += basis[r] * basis[c];
    }
  }
  if (count < length / 2 || !solve(normal, right)) {
    why << "too little of the notes heard: " << last - first << " samples of sound" << disturbances(heard);
    return why.str();
  }
  for (std::size_t n = 0; n < notes; ++n) {
    const double level = std::hypot(right[2 * n], right[2 * n + 1]);
    // v sin(w (i - start)) = x sin(w i) + y cos(w i): the start is where the phase is 0, within
    // a period of where it should be.
    const double period = rate / score[n].freq;
    double start = -std::atan2(right[2 * n + 1], right[2 * n]) / omega(n);
    start += period * std::round((expected[n] - start) / period);
    const double slack = n == 0 ? ring : uncertain_at * step + 1;
    if (std::abs(level - score[n].volume) > tolerance) {
      why << "note " << n << " (" << score[n].freq << " Hz): level " << level << ", computed " << score[n].volume;
    } else if (std::abs(start - expected[n]) > slack) {
      why << "note " << n << " (" << score[n].freq << " Hz) starts at phase 0 at " << start << ", expected at "
          << expected[n] << " +- " << slack << " (the sound starts at " << first << ")";
    } else if (n == notes - 1 && std::abs(static_cast<double>(last) - (start + length + ring)) > ring) {
      why << "the sound ends at " << last << ", the last note at " << start + length;
    }
    if (!why.str().empty()) {
      why << disturbances(heard);
      return why.str();
    }
  }
  for (std::size_t i = first; i < last; ++i) {
    if (!judged(i)) continue;
    double model = 0;
    for (std::size_t n = 0; n < notes; ++n)
      if (sounding(n, i))
        model += right[2 * n] * std::sin(omega(n) * static_cast<double>(i)) +
                 right[2 * n + 1] * std::cos(omega(n) * static_cast<double>(i));
    if (std::abs(y[i] - model) > tolerance) {
      why << "sample " << i - first << " of the sound: heard " << y[i] << ", the notes' sines " << model
          << disturbances(heard);
      return why.str();
    }
  }
  return "";
}

std::string channels_differ(const Heard& heard, const SoundServer& server) {
  if (server.capture_format().channels < 2) return "";
  const std::vector<float>& first = heard.samples;
  const std::vector<float>& second = heard.second_channel;
  std::ostringstream why;
  if (second.empty() && !first.empty()) return "the second channel was silent";
  if (second.size() != first.size()) {
    why << "the second channel held " << second.size() << " samples of sound, the first " << first.size();
    return why.str();
  }
  for (std::size_t k = 0; k < first.size(); ++k) {
    if (second[k] != first[k]) {
      why << "sample " << k << ": the second channel held " << second[k] << ", the first " << first[k];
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
