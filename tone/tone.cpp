#include "tone/tone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "tone/output.h"

namespace tone {
namespace {

// A worker gives up on an output that has stopped consuming this long past the note's end.
constexpr auto GIVE_UP_AFTER = std::chrono::milliseconds(1500);
// How often a waiting worker looks whether the stream has died under it.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(20);
// The tail of a note is on its way to the device once mixed; never wait longer than this for it.
constexpr double MAX_DAC_WAIT_S = 1.0;

void report(const std::string& what) {
  std::fprintf(stderr, "keldravon: %s\n", what.c_str());
  std::fflush(stderr);
}

}  // namespace

bool _play(AudioOutput& output, double freq, double volume, NoteTiming& timing) {
  const auto started = Clock::now();
  const auto give_up_at =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(DURATION)) + GIVE_UP_AFTER;
  auto voice = std::make_unique<Voice>(make_samples(freq, volume));

  if (std::string error = output.submit(*voice, give_up_at); !error.empty()) {
    report(error);
    return false;
  }
  struct Ended {
    AudioOutput& output;
    ~Ended() { output.note_ended(); }
  } ended{output};

  while (!voice->done.try_acquire_for(WAIT_SLICE)) {
    const bool died = output.stream_died();
    if (!died && Clock::now() < give_up_at) continue;
    if (Mixer::abandon(*voice)) {
      output.bury(std::move(voice));
      report(died ? "the audio output stopped while a note was playing"
                  : "the audio output stalled; a note was dropped");
      return false;
    }
    voice->done.acquire();  // it finished or failed first: the release is on its way
    break;
  }
  if (voice->state.load(std::memory_order_acquire) == Voice::FAILED) {
    report("the audio output stopped while a note was playing");
    return false;
  }
  timing.picked_up_ns = voice->picked_up_at_ns;
  timing.first_sample_dac_ns = voice->picked_up_at_ns + static_cast<std::int64_t>(voice->first_sample_to_dac * 1e9);

  // Mixed is not yet heard: wait for the output's own estimate of the last sample at the DAC.
  const double to_dac = std::clamp(voice->seconds_to_dac, 0.0, MAX_DAC_WAIT_S);
  std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(voice->finished_at_ns)) +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(to_dac)));
  return true;
}

Player::Player(std::chrono::milliseconds idle_close) : output_(std::make_unique<AudioOutput>(idle_close)) {}

const std::string& Player::error() {
  return output_->init_error();
}

Player::~Player() {
  if (!close()) {
    report("the audio output did not close in time; leaving it open");
    std::_Exit(0);
  }
}

bool Player::close() {
  wait_for_notes();
  return output_->close(AudioOutput::CLOSE_BOUND);
}

void Player::reap_ended_workers() {
  // An ended worker has nothing left to do but return, so joining it takes microseconds.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended.load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Player::start_note(double freq, double volume) {
  std::lock_guard lock(workers_mutex_);
  reap_ended_workers();
  Worker& worker = workers_.emplace_back();
  NoteTiming timing{steady_now_ns()};
  worker.thread = std::thread([this, &worker, freq, volume, timing]() mutable {
    // Whatever goes wrong in a note ends that note only.
    try {
      if (_play(*output_, freq, volume, timing) && recording_.load(std::memory_order_relaxed)) {
        std::lock_guard lock(timings_mutex_);
        timings_.push_back(timing);
      }
    } catch (const std::exception& error) {
      report(std::string("a note failed: ") + error.what());
    }
    worker.ended.store(true, std::memory_order_release);
  });
}

void Player::wait_for_notes() {
  std::lock_guard lock(workers_mutex_);
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
}

std::size_t Player::running_notes() {
  std::lock_guard lock(workers_mutex_);
  reap_ended_workers();
  return workers_.size();
}

void Player::record_timings(bool on) {
  recording_.store(on, std::memory_order_relaxed);
}

std::vector<NoteTiming> Player::take_timings() {
  std::lock_guard lock(timings_mutex_);
  return std::exchange(timings_, {});
}

void play_note(Player& player, const QProperty<double>& current_volume, double freq) {
  player.start_note(freq, current_volume.value());
}

}  // namespace tone
