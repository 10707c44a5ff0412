#include "tone/output.h"

#include <pa_linux_alsa.h>

#include <algorithm>
#include <utility>

#include "tone/memory.h"

namespace tone {

// One open PortAudio stream and everything that belongs to it alone: its mixer and the voices
// queued on it, its dropout watch, its callback thread's rank. A new
// stream is a new object, so nothing of an old one carries over by mistake.
//
// Thread safety: open, start and close are the owner's; queue and the looks (fit, finished,
// dropouts) any thread's while the object lives; the rest is the audio callback's.
class Stream {
 public:
  Stream(const Buffering& buffering, Stats& stats)
      : buffering_(buffering),
        stats_(stats),
        mixer_(stats) {}
  // A stream that was started must have been closed (close() returned true) first.
  ~Stream() {
    if (pa_) Pa_CloseStream(pa_);  // never started: closing cannot block
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const Buffering& buffering() const { return buffering_; }

  PaError open(PaDeviceIndex device) {
    if (const PaError error = open_output_stream(device, buffering_, &Stream::on_audio, this, &pa_);
        error != paNoError) {
      pa_ = nullptr;
      return error;
    }
    if (const PaError error = Pa_SetStreamFinishedCallback(pa_, &Stream::on_finished); error != paNoError)
      return error;
    // Where the system refuses real-time priority, the stream runs at normal priority: no error.
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr; host && host->type == paALSA)
      PaAlsa_EnableRealtimeScheduling(pa_, 1);
    return paNoError;
  }

  // Voices queued before start() go out in the first buffers, which PortAudio fills at once
  // when the stream starts: a note queued after would wait behind them, a whole buffering later.
  void queue(Voice& voice) { mixer_.queue(voice); }

  PaError start() {
    const PaStreamInfo* info = Pa_GetStreamInfo(pa_);
    stats_.stream_opened(info ? info->outputLatency : 0, buffering_.frames_per_buffer, buffering_.buffers);
    last_callback_ns_.store(steady_now_ns(), std::memory_order_relaxed);  // the first is on its way
    const PaError error = Pa_StartStream(pa_);
    started_ = error == paNoError;
    return error;
  }

  // Stops and closes the stream; true once no callback can run any more, and then every voice
  // still queued is failed (its worker woken). False if PortAudio would not let go: the stream's
  // callback may still run, so the object must live on and its voices with it.
  bool close() {
    if (!pa_) return true;
    // A stopped stream plays out what it holds; a stuck one would never get there.
    if (started_) stuck() ? Pa_AbortStream(pa_) : Pa_StopStream(pa_);
    if (Pa_CloseStream(pa_) != paNoError) return false;
    pa_ = nullptr;
    mixer_.fail_all_queued();
    return true;
  }

  // The server ended the stream (it went away, or reported an error).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // No callback for this long, while the server neither ended the stream nor reported an error:
  // a PipeWire stream whose node the graph never starts, or a stalled server. Far longer than
  // any period or a server's hiccup.
  bool stuck() const {
    return steady_now_ns() - last_callback_ns_.load(std::memory_order_relaxed) > 1'000'000'000;
  }
  bool fit() const { return !finished() && !stuck(); }

  // Times the output ran dry: the watch's finding or the host's flag, those within
  // DROPOUT_SPAN_NS of each other counted as one (PortAudio's ALSA code restarts the stream after
  // an underrun, which both then report).
  std::uint64_t dropouts() const { return dropouts_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t DROPOUT_SPAN_NS = 250'000'000;

  static int on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags flags, void* self) {
    // Audio thread: no allocation, no lock, no I/O. (The mixer may release a finished voice's
    // semaphore: a futex wake, which never blocks.)
    auto& stream = *static_cast<Stream*>(self);
    // PortAudio starts the thread at the lowest real-time priority, where it gets one at all:
    // one system call, once per stream, lifts it above the note workers.
    if (!stream.raised_) {
      stream.raised_ = true;
      make_realtime(pthread_self(), Urgency::carry);
    }
    const std::int64_t began = steady_now_ns();
    // The output keeps time on a clock of its own; our reading of it now converts. A host that
    // does not know (0) or reports nonsense is taken as playing the buffer at once.
    const double lead_s = time->outputBufferDacTime - time->currentTime;
    const std::int64_t dac_ns = began + (lead_s > 0 && lead_s < 1 ? static_cast<std::int64_t>(lead_s * 1e9) : 0);
    const bool underflow = flags & paOutputUnderflow;
    const bool dropout = stream.watch_.on_callback(began, frames);
    if ((dropout || underflow) && began - stream.last_dropout_ns_ > DROPOUT_SPAN_NS) {
      stream.last_dropout_ns_ = began;
      stream.dropouts_.fetch_add(1, std::memory_order_relaxed);
    }
    stream.mixer_.render(static_cast<float*>(output), frames, dac_ns);
    stream.stats_.callback(began, steady_now_ns(), underflow, dropout, stream.mixer_.arrived());
    stream.last_callback_ns_.store(began, std::memory_order_relaxed);
    return paContinue;
  }

  static void on_finished(void* self) {
    // Runs when the stream goes inactive: after an error of the sound server, or our own stop.
    static_cast<Stream*>(self)->finished_.store(true, std::memory_order_release);
  }

  const Buffering buffering_;
  Stats& stats_;
  PaStream* pa_ = nullptr;
  bool started_ = false;
  Mixer mixer_;
  // The audio thread's.
  DropoutWatch watch_;
  bool raised_ = false;
  std::int64_t last_dropout_ns_ = 0;
  // Relaxed: figures looked at on their own.
  std::atomic<std::uint64_t> dropouts_{0};
  std::atomic<std::int64_t> last_callback_ns_{0};
  // Acquire/release: whoever sees the stream finished also sees the callback's last writes.
  std::atomic<bool> finished_{false};
};

AudioOutput::Ticket::Ticket(AudioOutput* output, std::string error) : output_(output), error_(std::move(error)) {}

AudioOutput::Ticket::Ticket(Ticket&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)), error_(std::move(other.error_)) {}

AudioOutput::Ticket::~Ticket() {
  if (output_) output_->note_ended();
}

AudioOutput::AudioOutput(std::chrono::milliseconds idle_close, Clock::duration calm, Clock::duration start_span)
    : idle_close_(idle_close),
      calm_(calm),
      start_span_(start_span),
      policy_(FIRST_LEVEL, calm, HIGHEST_CLIMB, start_span) {
  silence_audio_back_ends();
  touch();
  owner_ = std::thread(&AudioOutput::own, this);
}

AudioOutput::~AudioOutput() {
  close(std::chrono::milliseconds::max());
  if (owner_.joinable()) owner_.join();
}

const std::string& AudioOutput::init_error() {
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [this] { return initialised_; });
  return init_error_;
}

void AudioOutput::when_started(std::function<void(const std::string& error)> call) {
  {
    std::lock_guard lock(mutex_);
    if (!initialised_) {
      when_started_.push_back(std::move(call));
      return;
    }
  }
  call(init_error_);  // set once, before initialised_
}

void AudioOutput::touch() {
  last_activity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void AudioOutput::note_ended() {
  touch();
  in_flight_.fetch_sub(1);
}

bool AudioOutput::queue_on_live_stream(Voice* voice) {
  entering_.fetch_add(1);
  Stream* stream = current_.load();
  const bool fit = stream && stream->fit();
  if (fit && voice) stream->queue(*voice);
  entering_.fetch_sub(1);
  return fit;
}

AudioOutput::Ticket AudioOutput::submit(Voice& voice, Clock::time_point give_up_at) {
  // Counted before the stream is looked at, so the owner never takes it away from under us.
  in_flight_.fetch_add(1);
  touch();
  if (queue_on_live_stream(&voice)) return Ticket(this);

  const auto request = std::make_shared<Request>();
  request->voice = &voice;
  std::unique_lock lock(mutex_);
  if (close_asked_) {
    in_flight_.fetch_sub(1);
    return Ticket(nullptr, "no sound: the audio output is closing");
  }
  requests_.push_back(request);
  wake_.notify_one();
  if (!answered_.wait_until(lock, give_up_at, [&] { return request->answered; })) {
    request->withdrawn = true;
    // Queued on a stream that is still starting: the note is waited for like any other.
    if (request->queued) return Ticket(this);
    in_flight_.fetch_sub(1);
    return Ticket(nullptr, "no sound: the audio output is busy starting, or the sound server is not responding");
  }
  if (!request->error.empty()) {
    in_flight_.fetch_sub(1);
    return Ticket(nullptr, request->error);
  }
  return Ticket(this);
}

void AudioOutput::prepare() {
  touch();
  {
    std::lock_guard lock(mutex_);
    prepare_asked_ = true;
  }
  wake_.notify_one();
}

bool AudioOutput::keep_open() {
  const bool fit = queue_on_live_stream(nullptr);
  if (fit) touch();
  return fit;
}

bool AudioOutput::abandon(std::unique_ptr<Voice>& voice) {
  if (!Mixer::abandon(*voice)) return false;
  std::lock_guard lock(buried_mutex_);
  buried_.push_back(std::move(voice));
  return true;
}

void AudioOutput::reap_buried() {
  std::lock_guard lock(buried_mutex_);
  std::erase_if(buried_, [](const std::unique_ptr<Voice>& voice) {
    return voice->state.load(std::memory_order_acquire) == Voice::RELEASED;
  });
}

bool AudioOutput::close(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  close_asked_ = true;
  wake_.notify_one();
  // PortAudio blocks for as long as a stalled sound server stays stalled: the owner is given
  // up on after `bound`.
  const auto done = [this] { return owner_done_; };
  if (bound == std::chrono::milliseconds::max()) {
    answered_.wait(lock, done);
    return true;
  }
  if (answered_.wait_for(lock, bound, done)) return true;
  owner_.detach();  // given up on: it ends, if ever, on its own, and this object must then live on
  return false;
}

// The owner thread.

void AudioOutput::own() {
  std::string error = initialise_library();
  library_up_ = error.empty();
  if (library_up_) {
    route_ = default_route();
    state_path_ = state_file_path();
    if (const auto level = recall_level(state_path_, route_)) {
      policy_ = BufferingPolicy(FIRST_LEVEL, calm_, *level, start_span_);
      remembered_ = *level;
    }
  }
  std::vector<std::function<void(const std::string&)>> calls;
  {
    std::lock_guard lock(mutex_);
    init_error_ = std::move(error);
    initialised_ = true;
    calls.swap(when_started_);
  }
  answered_.notify_all();
  for (const auto& call : calls) call(init_error_);

  std::unique_lock lock(mutex_);
  for (;;) {
    const auto asked = [this] { return !requests_.empty() || prepare_asked_ || close_asked_; };
    if (stream_)
      wake_.wait_for(lock, LOOK, asked);
    else
      wake_.wait(lock, asked);
    if (close_asked_) break;
    std::vector<std::shared_ptr<Request>> requests(requests_.begin(), requests_.end());
    requests_.clear();
    const bool prepare = std::exchange(prepare_asked_, false);
    lock.unlock();
    if (!requests.empty() || prepare) serve(requests);
    if (stream_) look_after_stream();
    reap_buried();
    lock.lock();
  }
  // Whoever still asks now is told the output is closing (the player waits for its notes
  // before closing, so this is a note started during the close).
  for (const auto& request : requests_) {
    request->answered = true;
    request->error = "no sound: the audio output is closing";
  }
  requests_.clear();
  lock.unlock();
  answered_.notify_all();

  if (stream_) retire_stream();
  remember();
  reap_buried();
  if (library_up_) Pa_Terminate();  // last call into the library; nothing to do on an error
  {
    std::lock_guard done(mutex_);
    owner_done_ = true;  // the last touch of `this` but the notify: the owner of the object may go on
  }
  answered_.notify_all();
}

void AudioOutput::answer(Request& request, std::string error) {
  {
    std::lock_guard lock(mutex_);
    request.answered = true;
    request.error = std::move(error);
  }
  answered_.notify_all();
}

void AudioOutput::queue_requests(Stream& stream, const std::vector<std::shared_ptr<Request>>& requests) {
  std::lock_guard lock(mutex_);  // a worker withdraws under it: its voice is queued or left whole
  for (const auto& request : requests) {
    if (request->withdrawn) continue;
    request->queued = true;
    stream.queue(*request->voice);
  }
}

void AudioOutput::serve(std::vector<std::shared_ptr<Request>>& requests) {
  if (stream_ && !stream_->fit()) retire_stream();
  std::string error;
  if (!stream_) {
    error = start_stream(&requests);
  } else {
    queue_requests(*stream_, requests);
  }
  for (const auto& request : requests) answer(*request, error);
}

std::string AudioOutput::start_stream(std::vector<std::shared_ptr<Request>>* requests) {
  if (!library_up_) return "no sound: the audio library is not running";
  PaDeviceIndex device = paNoDevice;
  if (std::string error = find_output_device(device); !error.empty()) return error;
  auto stream = std::make_unique<Stream>(policy_.current(), stats_);
  if (const PaError error = stream->open(device); error != paNoError)
    return no_sound("the audio output cannot be opened", error);
  if (requests) queue_requests(*stream, *requests);
  if (const PaError error = stream->start(); error != paNoError) {
    // Closing fails the voices queued above, whose workers then say why. Where PortAudio would
    // not let go, they stay on the stream and their workers give up on them as on a stall.
    if (stream->close()) return no_sound("the audio output cannot be started", error);
    lost_.push_back(std::move(stream));
    return {};
  }
  raise_sound_server_client_thread();
  stream_ = std::move(stream);
  dropouts_seen_ = 0;
  looked_at_ = Clock::now();
  current_.store(stream_.get());
  touch();
  return {};
}

std::string AudioOutput::find_output_device(PaDeviceIndex& device) {
  device = Pa_GetDefaultOutputDevice();
  if (device != paNoDevice) return {};
  // PortAudio lists devices once, at initialisation: a sound server that was not running then
  // is only found by starting over.
  Pa_Terminate();  // its only error is "not initialised", which it is
  library_up_ = false;
  if (std::string error = initialise_library(); !error.empty()) return error;
  library_up_ = true;
  route_ = default_route();
  device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) return "no sound: no sound server or audio device is reachable";
  return {};
}

void AudioOutput::look_after_stream() {
  const auto now = Clock::now();
  played_ += now - looked_at_;
  looked_at_ = now;
  if (stream_->finished()) {  // the server went away: its notes fail, the next note opens anew
    retire_stream();
    return;
  }
  for (const std::uint64_t seen = stream_->dropouts(); dropouts_seen_ < seen; ++dropouts_seen_)
    policy_.dropout(played_);
  // Everything below happens between notes only.
  if (in_flight_.load() != 0) return;
  const Buffering& wanted = BUFFERINGS[policy_.between_notes(played_)];
  remember();
  const bool idle = now - Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_relaxed))) >= idle_close_;
  if (!idle && wanted == stream_->buffering()) return;
  if (!take_stream_if_idle()) return;
  retire_stream();
  // On a failure the next note opens a stream as after any other, and says so if it cannot.
  if (!idle) start_stream(nullptr);
}

bool AudioOutput::take_stream_if_idle() {
  current_.store(nullptr);
  if (in_flight_.load() != 0) {  // a note came in meanwhile: it may be on this stream
    current_.store(stream_.get());
    return false;
  }
  return true;
}

void AudioOutput::retire_stream() {
  current_.store(nullptr);
  // A worker that read the stream before it was cleared is done with it within microseconds.
  while (entering_.load() != 0) std::this_thread::yield();
  if (!stream_->close()) lost_.push_back(std::move(stream_));
  stream_.reset();
}

void AudioOutput::remember() {
  // Only a notch seen sustained: the next start must not begin on one that was not.
  if (route_.empty() || !policy_.sustained(played_) || remembered_ == policy_.level()) return;
  remember_level(state_path_, route_, policy_.level());
  remembered_ = policy_.level();
}

}  // namespace tone
