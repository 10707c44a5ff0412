#include "tone/tone.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "tone/host.h"
#include "tone/output.h"

namespace tone {
namespace {

// A worker gives up on an output that has stopped consuming this long past the note's end.
constexpr auto GIVE_UP_AFTER = std::chrono::milliseconds(1500);
// The tail of a note is on its way to the device once mixed; never wait longer than this for it.
constexpr auto MAX_DAC_WAIT = std::chrono::seconds(1);

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The note worker: compute, hand to the output, wait until the last sample has been played.
// Reports a failure as one line.
void play(AudioOutput& output, double freq, double volume) {
  auto voice = std::make_unique<Voice>(make_samples(freq, volume));

  const AudioOutput::Ticket ticket = output.submit(*voice, Clock::now() + seconds(DURATION) + GIVE_UP_AFTER);
  if (!ticket) {
    report(ticket.error());
    return;
  }
  // Counted from here: getting the stream may have taken long (opening one while the server was
  // slow to answer, or the audio library starting over after it came back), and the output has
  // only now had a chance to play the note.
  if (!voice->done.try_acquire_until(Clock::now() + seconds(DURATION) + GIVE_UP_AFTER)) {
    if (output.abandon(voice)) {
      report("no sound: the sound server stalled; a note was dropped");
      return;
    }
    voice->done.acquire();  // it finished or failed first: the release is on its way
  }
  if (voice->state.load(std::memory_order_acquire) == Voice::FAILED) {
    report("no sound: the sound server went away, or the default output changed, while a note was playing");
    return;
  }
  // Mixed is not yet heard: wait for the output's own estimate of the last sample at the DAC.
  const auto heard_at = Clock::time_point(std::chrono::nanoseconds(voice->last_sample_dac_ns));
  std::this_thread::sleep_until(std::min(heard_at, Clock::now() + MAX_DAC_WAIT));
}

}  // namespace

// The running note workers. A worker's thread is joined by whoever next looks at the list after
// it has ended (an ended worker has nothing left to do but return, so that takes microseconds).
struct Player::Workers {
  struct Worker {
    std::thread thread;
    std::atomic<bool> ended{false};  // release by the worker, acquire before joining
  };
  std::mutex mutex;  // UI thread and owner only; workers just set `ended`
  std::list<Worker> list;

  template <typename Job>
  void launch(Job job) {
    std::lock_guard lock(mutex);
    reap_ended();
    Worker& worker = list.emplace_back();
    worker.thread = std::thread([&worker, job = std::move(job)] {
      job();
      worker.ended.store(true, std::memory_order_release);
    });
    // Every note is prepared while its player waits: at once, even on a busy machine.
    make_realtime(worker.thread.native_handle(), Urgency::prepare);
  }

  void reap_ended() {  // REQUIRES: mutex held
    std::erase_if(list, [](Worker& worker) {
      if (!worker.ended.load(std::memory_order_acquire)) return false;
      worker.thread.join();
      return true;
    });
  }
};

Player::Player(const Options& options)
    : output_(std::make_unique<AudioOutput>(options.idle_close)), workers_(std::make_unique<Workers>()) {}

Player::~Player() {
  if (close()) return;
  // A library still starting (a slow device probe, a stalled server) holds nothing of ours: the
  // player just leaves before it, and nothing failed. Past its start, PortAudio held a stream
  // that could not be closed: a failure, said in a line and in the exit status.
  if (!output_->initialised()) std::_Exit(0);
  report("the sound server did not let go of the audio output in time; leaving without closing it");
  std::_Exit(1);
}

const std::string& Player::error() {
  return output_->init_error();
}

void Player::when_started(std::function<void(const std::string& error)> call) {
  output_->when_initialised(std::move(call));
}

Stats& Player::stats() {
  return output_->stats();
}

bool Player::stream_open() {
  return output_->stream_open();
}

bool Player::close() {
  wait_for_notes();
  return output_->close(AudioOutput::CLOSE_BOUND);
}

void Player::start_note(double freq, double volume) {
  workers_->launch([output = output_.get(), freq, volume] {
    // Whatever goes wrong in a note ends that note only.
    try {
      play(*output, freq, volume);
    } catch (const std::exception& error) {
      report(std::string("a note could not be played and was skipped (") + error.what() + ")");
    }
  });
}

void Player::prepare() {
  if (!output_->keep_open()) output_->prepare();
}

void Player::hold_open(bool held) {
  output_->hold(held);
}

void Player::wait_for_notes() {
  std::lock_guard lock(workers_->mutex);
  for (Workers::Worker& worker : workers_->list) worker.thread.join();
  workers_->list.clear();
}

std::size_t Player::running_notes() {
  std::lock_guard lock(workers_->mutex);
  workers_->reap_ended();
  return workers_->list.size();
}

void play_note(Player& player, const QProperty<double>& current_volume, double freq) {
  player.start_note(freq, current_volume.value());
}

}  // namespace tone
