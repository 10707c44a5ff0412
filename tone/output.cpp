#include "tone/output.h"

#include <pa_linux_alsa.h>

#include <algorithm>
#include <utility>

#include "tone/dropouts.h"

namespace tone {

// One open PortAudio stream and everything that belongs to it alone: its mixer and the voices
// queued on it, its dropout watch, its callback thread's rank. A new stream is a new object, so
// nothing of an old one carries over by mistake.
//
// Thread safety: open, start and close are the owner's; queue and the looks (fit, finished)
// any thread's while the object lives; the rest is the audio callback's.
class Stream {
 public:
  explicit Stream(Stats& stats) : stats_(stats), mixer_(stats) {}
  // REQUIRES: no callback can run: the stream never started, close() returned true, or it was
  // given up and the library has ended since.
  ~Stream() {
    if (pa_ && !started_) Pa_CloseStream(pa_);  // opened, never started: closing cannot block
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  PaError open(PaDeviceIndex device) {
    if (const PaError error = open_output_stream(device, &Stream::on_audio, this, &pa_);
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
    stats_.stream_opened(info ? info->outputLatency : 0, BUFFERING.frames_per_buffer, BUFFERING.buffers);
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

  // After close() returned false: the handle is the library's now, closed by its end
  // (Pa_Terminate closes every stream it still has), never again by us. Until then the callback
  // may still run.
  void give_up() { pa_ = nullptr; }

 private:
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
    stream.mixer_.render(static_cast<float*>(output), frames, dac_ns);
    stream.stats_.callback(began, steady_now_ns(), underflow, dropout, stream.mixer_.arrived());
    stream.last_callback_ns_.store(began, std::memory_order_relaxed);
    return paContinue;
  }

  static void on_finished(void* self) {
    // Runs when the stream goes inactive: after an error of the sound server, or our own stop.
    static_cast<Stream*>(self)->finished_.store(true, std::memory_order_release);
  }

  Stats& stats_;
  PaStream* pa_ = nullptr;
  bool started_ = false;
  Mixer mixer_;
  // The audio thread's.
  DropoutWatch watch_;
  bool raised_ = false;
  // Relaxed: looked at on its own.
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

AudioOutput::AudioOutput(std::chrono::milliseconds idle_close) : idle_close_(idle_close) {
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

bool AudioOutput::initialised() {
  std::lock_guard lock(mutex_);
  return initialised_;
}

void AudioOutput::when_initialised(std::function<void(const std::string&)> call) {
  {
    std::lock_guard lock(mutex_);
    if (!initialised_) {
      on_initialised_.push_back(std::move(call));
      return;
    }
  }
  call(init_error_);  // written once, before initialised_ was set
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

void AudioOutput::hold(bool held) {
  held_.store(held, std::memory_order_relaxed);
  touch();
  // Asked of the owner even with a stream open: it may be closing that one as idle right now,
  // having looked before the hold, and then opens the next.
  if (held) prepare();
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
  std::vector<std::function<void(const std::string&)>> waiting;
  {
    std::lock_guard lock(mutex_);
    init_error_ = std::move(error);
    initialised_ = true;
    waiting.swap(on_initialised_);
  }
  answered_.notify_all();
  for (const auto& call : waiting) call(init_error_);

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
  reap_buried();
  if (library_up_) Pa_Terminate();  // last call into the library; nothing to do on an error
  // Every stream was closed by the library's end (here, or where it was started over), so none
  // of the lost ones has a callback to run any more.
  lost_.clear();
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
  if (stream_) {
    queue_requests(*stream_, requests);
  } else if (start_stream(requests, error) == Start::lost) {
    // Their voices are on the lost stream: the workers are answered as queued, so that they wait
    // for the voices and give them up to this object, which keeps them, as on any stall.
    error.clear();
  }
  for (const auto& request : requests) answer(*request, error);
}

AudioOutput::Start AudioOutput::start_stream(const std::vector<std::shared_ptr<Request>>& requests,
                                             std::string& error) {
  if (!library_up_) {
    error = "no sound: the audio library is not running";
    return Start::failed;
  }
  PaDeviceIndex device = paNoDevice;
  if (error = find_output_device(device); !error.empty()) return Start::failed;
  auto stream = std::make_unique<Stream>(stats_);
  if (const PaError opened = stream->open(device); opened != paNoError) {
    error = no_sound("the audio output cannot be opened", opened);
    return Start::failed;
  }
  queue_requests(*stream, requests);
  if (const PaError started = stream->start(); started != paNoError) {
    error = no_sound("the audio output cannot be started", started);
    // Closing fails the voices queued above, whose workers then say why.
    if (stream->close()) return Start::failed;
    stream->give_up();
    lost_.push_back(std::move(stream));
    return Start::lost;
  }
  raise_sound_server_client_thread();
  stream_ = std::move(stream);
  current_.store(stream_.get());
  touch();
  return Start::started;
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
  device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) return "no sound: no sound server or audio device is reachable";
  return {};
}

void AudioOutput::look_after_stream() {
  if (stream_->finished()) {  // the server went away: its notes fail, the next note opens anew
    retire_stream();
    return;
  }
  if (in_flight_.load() != 0 || held_.load(std::memory_order_relaxed)) return;
  const auto last_activity = Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_relaxed)));
  if (Clock::now() - last_activity < idle_close_) return;
  if (take_stream_if_idle()) retire_stream();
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
  if (!stream_->close()) {
    stream_->give_up();
    lost_.push_back(std::move(stream_));
  }
  stream_.reset();
}

}  // namespace tone
