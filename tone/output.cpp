#include "tone/output.h"

#include <pa_linux_alsa.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "tone/dropouts.h"
#include "tone/graph.h"
#include "tone/resampler.h"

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

  // Through ALSA's default device.
  PaError open(PaDeviceIndex device) {
    if (const PaError error = open_output_stream(device, &Stream::on_audio, this, &pa_); error != paNoError) {
      pa_ = nullptr;
      return error;
    }
    // Where the system refuses real-time priority, the stream runs at normal priority: no error.
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr; host && host->type == paALSA)
      PaAlsa_EnableRealtimeScheduling(pa_, 1);
    return watch_finish();
  }

  // In the graph's cycle: at our rate where the graph runs at it, else at the graph's with the
  // mix converted. Mono goes to the sink's first two channels (left and right), as the graph
  // itself spreads a mono stream; a mono sink gets one.
  PaError open_in_graph(PaDeviceIndex device) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) return paInvalidDevice;
    in_graph_ = true;
    channels_ = std::clamp(info->maxOutputChannels, 1, 2);
    // PortAudio opens a JACK stream only at the graph's rate, and tells it only as PipeWire's JACK
    // library first reported it, which need not be the graph's (44100 here, with the graph held
    // at 48000): ours is tried first (nothing to convert), then the rates graphs run at. A wrong
    // one is refused at once.
    PaError error = paInvalidSampleRate;
    for (const double rate : {static_cast<double>(SAMPLE_RATE), 48000.0, info->defaultSampleRate, 96000.0, 88200.0,
                              192000.0, 176400.0, 32000.0}) {
      error = open_graph_stream(device, rate, channels_, &Stream::on_audio, this, &pa_);
      if (error == paNoError) {
        rate_ = rate;
        break;
      }
      pa_ = nullptr;
      if (error != paInvalidSampleRate) return error;
    }
    if (error != paNoError) return error;
    watch_ = DropoutWatch(rate_);
    // Made even at our rate: the graph may change its rate under a running stream (see
    // follow_graph_rate), and the callback cannot allocate one then.
    try {
      resampler_ = std::make_unique<Resampler>(rate_);
    } catch (const std::runtime_error&) {
      return paInternalError;  // the destructor closes the stream, which never started
    }
    return watch_finish();
  }

  // The server ending the stream is told by PortAudio's finished callback.
  PaError watch_finish() { return Pa_SetStreamFinishedCallback(pa_, &Stream::on_finished); }

  // Through ALSA, voices queued before start() go out in the first buffers, which PortAudio
  // fills at once when the stream starts: a note queued after would wait behind them, a whole
  // buffering later. In the graph, the first cycle after the start takes them either way.
  void queue(Voice& voice) { mixer_.queue(voice); }

  PaError start() {
    const PaStreamInfo* info = Pa_GetStreamInfo(pa_);
    // What PortAudio reports of a JACK stream's latency is meaningless (days): the graph's
    // latency is its quantum.
    if (in_graph_)
      stats_.stream_opened(0, 0, 0, true, rate_);
    else
      stats_.stream_opened(info ? info->outputLatency : 0, BUFFERING.frames_per_buffer, BUFFERING.buffers, false,
                           SAMPLE_RATE);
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
    // Stopping a JACK stream waits for the graph's thread to let it go, for ten minutes once the
    // graph has shut the client down: the handle is left to the library, which must then never
    // be ended (AudioOutput::library_poisoned_). No callback can come: PortAudio marked the
    // stream inactive as the client was shut down.
    if (shut_down_) {
      pa_ = nullptr;
      mixer_.fail_all_queued();
      return true;
    }
    // A stopped stream plays out what it holds; a stuck one would never get there.
    if (started_) stuck() ? Pa_AbortStream(pa_) : Pa_StopStream(pa_);
    if (Pa_CloseStream(pa_) != paNoError) return false;
    pa_ = nullptr;
    mixer_.fail_all_queued();
    return true;
  }

  // The server ended the stream (it went away, or reported an error).
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // The owner's look at it. PortAudio tells that the graph shut its JACK client down (the server
  // went away) only by the stream's being no longer active.
  void look() {
    if (!in_graph_ || !started_ || !pa_ || Pa_IsStreamActive(pa_) != 0) return;
    shut_down_ = true;
    finished_.store(true, std::memory_order_release);
  }
  bool shut_down() const { return shut_down_; }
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
    // PortAudio starts its ALSA thread at the lowest real-time priority, where it gets one at
    // all: one system call, once per stream, lifts it above the note workers. The graph's
    // thread is the graph's, ranked by PipeWire, far above.
    if (!stream.raised_) {
      stream.raised_ = true;
      if (!stream.in_graph_) make_realtime(pthread_self(), Urgency::carry);
    }
    const std::int64_t began = steady_now_ns();
    // The output keeps time on a clock of its own; our reading of it now converts. A host that
    // does not know (0) or reports nonsense is taken as playing the buffer at once.
    const double lead_s = time->outputBufferDacTime - time->currentTime;
    const std::int64_t dac_ns = began + (lead_s > 0 && lead_s < 1 ? static_cast<std::int64_t>(lead_s * 1e9) : 0);
    const bool underflow = flags & paOutputUnderflow;
    if (stream.in_graph_) stream.follow_graph_rate();
    const bool dropout = stream.watch_.on_callback(began, frames);
    stream.render(static_cast<float*>(output), frames, dac_ns);
    stream.stats_.callback(began, steady_now_ns(), underflow, dropout, stream.arrived_);
    stream.last_callback_ns_.store(began, std::memory_order_relaxed);
    return paContinue;
  }

  // Audio thread. An idle graph follows the rate its clients ask for, and PipeWire may switch it
  // while our stream runs (another client asked, or the graph left a rate we could not open at):
  // PortAudio then tells the stream, and from the next cycle on the mix is converted to the new
  // rate, or no longer converted. What the converter held, a millisecond at most, is lost once.
  void follow_graph_rate() noexcept {
    const PaStreamInfo* info = Pa_GetStreamInfo(pa_);
    if (!info || info->sampleRate == rate_ || info->sampleRate <= 0) return;
    rate_ = info->sampleRate;
    watch_ = DropoutWatch(rate_);
    resampler_->restart(rate_);
    stats_.rate_changed(rate_);
  }

  // Audio thread: the mix at our rate, converted where the stream plays at another, copied to
  // each channel.
  void render(float* out, std::size_t frames, std::int64_t dac_ns) noexcept {
    const bool converting = rate_ != SAMPLE_RATE;
    if (!converting && channels_ == 1) {
      mixer_.render(out, frames, dac_ns);
      arrived_ = mixer_.arrived();
      return;
    }
    arrived_ = 0;
    for (std::size_t done = 0; done < frames;) {
      const std::size_t chunk = std::min(frames - done, std::size(mono_));
      const std::int64_t chunk_dac_ns = dac_ns + static_cast<std::int64_t>(1e9 * static_cast<double>(done) / rate_);
      if (converting) {
        pulled_ = 0;
        pull_dac_ns_ = chunk_dac_ns;
        resampler_->render(mono_, chunk, &Stream::pull, this);
      } else {
        mixer_.render(mono_, chunk, chunk_dac_ns);
        arrived_ += mixer_.arrived();
      }
      // The converter's filter may ring past full scale on a mix clamped to it.
      for (std::size_t i = 0; i < chunk; ++i)
        for (int c = 0; c < channels_; ++c) out[(done + i) * channels_ + c] = std::clamp(mono_[i], -1.0f, 1.0f);
      done += chunk;
    }
  }

  // Audio thread: the converter asking for the mix at our rate.
  static void pull(float* in, std::size_t frames, void* self) {
    auto& stream = *static_cast<Stream*>(self);
    stream.mixer_.render(in, frames, stream.pull_dac_ns_ + static_cast<std::int64_t>(1e9 * stream.pulled_ / SAMPLE_RATE));
    stream.pulled_ += frames;
    stream.arrived_ += stream.mixer_.arrived();
  }

  static void on_finished(void* self) {
    // Runs when the stream goes inactive: after an error of the sound server, or our own stop.
    static_cast<Stream*>(self)->finished_.store(true, std::memory_order_release);
  }

  // Set before the stream starts, then only read (rate_: then the audio thread's).
  Stats& stats_;
  PaStream* pa_ = nullptr;
  bool started_ = false;
  bool in_graph_ = false;
  bool shut_down_ = false;  // the owner's
  int channels_ = 1;
  double rate_ = SAMPLE_RATE;
  std::unique_ptr<Resampler> resampler_;  // in the graph, for whenever rate_ is not ours
  Mixer mixer_;
  // The audio thread's.
  DropoutWatch watch_;
  bool raised_ = false;
  std::size_t arrived_ = 0;  // voices the mixer took in during this callback
  float mono_[256] = {};     // the mix before it is converted or spread over the channels
  std::size_t pulled_ = 0;   // frames the converter asked for in this chunk
  std::int64_t pull_dac_ns_ = 0;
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
  // The last call into the library; nothing to do on an error. A library that lost the graph
  // would wait ten minutes here (Stream::close): the process's end takes it instead.
  if (library_up_ && !library_poisoned_) Pa_Terminate();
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
  if (stream_) stream_->look();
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
  if (!library_up_ && !left_graph_) {  // it could not start: the program is on its way out
    error = "no sound: the audio library is not running";
    return Start::failed;
  }
  if (!library_up_) {  // put down with the last stream (see leave_graph): started again
    if (error = initialise_library(); !error.empty()) return Start::failed;
    library_up_ = true;
  }
  const Start started = start_any_stream(requests, error);
  if (started == Start::failed) leave_graph();  // the graph may be back for the next note
  return started;
}

AudioOutput::Start AudioOutput::start_any_stream(const std::vector<std::shared_ptr<Request>>& requests,
                                                 std::string& error) {
  std::unique_ptr<Stream> stream = start_in_graph();
  if (stream) {
    queue_requests(*stream, requests);
  } else {
    PaDeviceIndex device = paNoDevice;
    if (error = find_output_device(device); !error.empty()) return Start::failed;
    stream = std::make_unique<Stream>(stats_);
    if (const PaError opened = stream->open(device); opened != paNoError) {
      error = no_sound("the audio output cannot be opened", opened);
      return Start::failed;
    }
    queue_requests(*stream, requests);
    if (const PaError started = stream->start(); started != paNoError) {
      error = no_sound("the audio output cannot be started", started);
      // Closing fails the voices queued above, whose workers then say why.
      return close_or_keep(std::move(stream)) ? Start::failed : Start::lost;
    }
    raise_sound_server_client_thread();
  }
  stream_ = std::move(stream);
  current_.store(stream_.get());
  touch();
  return Start::started;
}

// Nothing is queued on it before it runs: where it cannot start, the notes go the other way,
// whole, and the player never knows.
std::unique_ptr<Stream> AudioOutput::start_in_graph() {
  const PaDeviceIndex device = library_poisoned_ ? paNoDevice : graph_output_device();
  if (device == paNoDevice) return nullptr;
  auto stream = std::make_unique<Stream>(stats_);
  if (stream->open_in_graph(device) != paNoError) return nullptr;
  if (stream->start() == paNoError) return stream;
  close_or_keep(std::move(stream));
  return nullptr;
}

bool AudioOutput::close_or_keep(std::unique_ptr<Stream> stream) {
  if (stream->close()) return true;
  stream->give_up();
  lost_.push_back(std::move(stream));
  return false;
}

std::string AudioOutput::find_output_device(PaDeviceIndex& device) {
  device = Pa_GetDefaultOutputDevice();
  if (device != paNoDevice) return {};
  if (library_poisoned_) return "no sound: no sound server or audio device is reachable";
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
  stream_->look();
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
  library_poisoned_ = library_poisoned_ || stream_->shut_down();
  close_or_keep(std::move(stream_));
  leave_graph();
}

// PortAudio's JACK client stays in the graph as long as the library is up, and keeps the graph
// at our quantum (the server's CPU from 0.5 % of a core to 3.3 % here); a client the graph ended
// or lost cannot join again; and a library started while the graph was away never looks for it
// again. So with PipeWire's JACK library in front, the library goes down with the last stream
// and with a stream that could not start, and the next stream starts it again (25 ms), joining
// the graph afresh, or through ALSA where the graph is not there.
void AudioOutput::leave_graph() {
  if (!library_up_ || library_poisoned_ || !graph_library_in_front()) return;
  Pa_Terminate();  // closes the lost streams too; nothing to do on an error
  library_up_ = false;
  left_graph_ = true;
}

}  // namespace tone
