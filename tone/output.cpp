#include "tone/output.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pa_linux_alsa.h>
#include <sched.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <utility>

namespace tone {
namespace {

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

// ALSA and JACK print dozens of lines while PortAudio probes for devices, and one per underrun.
// Their own error hooks silence them; standard error itself stays open for our own lines.
void silence_audio_back_ends() {
  snd_lib_error_set_handler(ignore_alsa_message);
  // PortAudio loads JACK itself when built with it; look the hooks up rather than depend on it.
  using JackHook = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto hook = reinterpret_cast<JackHook>(dlsym(RTLD_DEFAULT, name))) hook(ignore_jack_message);
  }
}

sched_param realtime_priority(Urgency urgency) {
  return sched_param{sched_get_priority_min(SCHED_FIFO) + static_cast<int>(urgency)};
}

// PulseAudio's ALSA plugin moves our samples to the server on a thread of its own ("threaded-ml"),
// at normal priority: on a busy machine it is the thread that starves, behind our real-time
// callback thread, and the server plays silence in the middle of a note. It carries samples as
// the callback does, and ranks so. (PipeWire's plugin moves them on the PipeWire client's data
// thread, which PipeWire's own real-time module ranks, through rtkit on a desktop; the plugin's
// own thread, "alsa-pipewire", only runs the stream's control and is left as it is.)
void raise_sound_server_client_thread() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  const sched_param priority = realtime_priority(Urgency::carry);
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "threaded-ml")  // refused: fine
      sched_setscheduler(static_cast<pid_t>(std::atoi(task->d_name)), SCHED_FIFO, &priority);
  }
  closedir(tasks);
}

// Opening and closing streams is long, blocking work (device probing, the server's handshake),
// not urgent computing, and the threads it starts inherit the caller's scheduling: a note worker
// that has to do it does it at normal priority, and its real-time rank comes back after.
class AtNormalPriority {
 public:
  AtNormalPriority() {
    pthread_getschedparam(pthread_self(), &policy_, &priority_);
    const sched_param normal{0};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }
  ~AtNormalPriority() { pthread_setschedparam(pthread_self(), policy_, &priority_); }
  AtNormalPriority(const AtNormalPriority&) = delete;
  AtNormalPriority& operator=(const AtNormalPriority&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param priority_{};
};

// What a user can act on first, the audio library's own words after it for a bug report.
std::string no_sound(const char* what, PaError error) {
  return std::string("no sound: ") + what + ", most likely because no sound server or audio device is reachable (" +
         Pa_GetErrorText(error) + ")";
}

// ALSA's first complaint while its configuration is checked; only the checking thread writes
// it, and only while no stream (and so no other ALSA user of ours) runs.
std::string alsa_complaint;

void keep_alsa_complaint(const char*, int, const char*, int, const char* format, ...) {
  if (!alsa_complaint.empty()) return;
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  alsa_complaint = text;
}

// A broken ALSA configuration (unreadable, or with no default device at all) makes the audio
// library abort inside its initialisation, core dump and all. ALSA's own loading of it, done
// first, tells the same fault as an error.
std::string check_alsa_configuration() {
  alsa_complaint.clear();
  snd_lib_error_set_handler(keep_alsa_complaint);
  const int error = snd_config_update();
  snd_config_t* device = nullptr;
  const bool has_default = error >= 0 && snd_config && snd_config_search(snd_config, "pcm.default", &device) == 0;
  snd_lib_error_set_handler(ignore_alsa_message);
  if (has_default) return {};
  const std::string why = !alsa_complaint.empty() ? alsa_complaint
                          : error < 0             ? snd_strerror(error)
                                                  : "no default device defined";
  return "no sound: the ALSA configuration cannot be read; check ALSA_CONFIG_PATH and ~/.asoundrc (ALSA: " + why +
         ")";
}

std::string initialise_library() {
  if (std::string error = check_alsa_configuration(); !error.empty()) return error;
  if (const PaError error = Pa_Initialize(); error != paNoError)
    return std::string("no sound: the audio library (PortAudio) cannot start; check that the system's sound "
                       "packages are installed and configured (") +
           Pa_GetErrorText(error) + ")";
  return {};
}

}  // namespace

void make_realtime(pthread_t thread, Urgency urgency) {
  const sched_param priority = realtime_priority(urgency);
  pthread_setschedparam(thread, SCHED_FIFO, &priority);  // refused: fine
}

bool DeadlineMutex::try_lock_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!released_.wait_until(lock, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void DeadlineMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

AudioOutput::Ticket::Ticket(AudioOutput* output, std::string error) : output_(output), error_(std::move(error)) {}

AudioOutput::Ticket::Ticket(Ticket&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)), error_(std::move(other.error_)) {}

AudioOutput::Ticket::~Ticket() {
  if (output_) output_->note_ended();
}

AudioOutput::AudioOutput(std::chrono::milliseconds idle_close) : idle_close_(idle_close) {
  silence_audio_back_ends();
  control_.try_lock_until(Clock::time_point::max());  // released by the initialising thread
  initialising_ = std::thread([this] {
    init_error_ = initialise_library();
    initialised_ = init_error_.empty();
    control_.unlock();
  });
}

AudioOutput::~AudioOutput() {
  join_initialising();
}

void AudioOutput::join_initialising() {
  std::call_once(initialised_joined_, [this] { initialising_.join(); });
}

const std::string& AudioOutput::init_error() {
  join_initialising();
  return init_error_;
}

int AudioOutput::on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                          PaStreamCallbackFlags flags, void* self) {
  // Audio thread: no allocation, no lock, no I/O. (The mixer may release a finished voice's
  // semaphore: a futex wake, which never blocks.)
  auto& out = *static_cast<AudioOutput*>(self);
  // PortAudio starts the thread at the lowest real-time priority, where it gets one at all: one
  // system call, once per stream, lifts it above the note workers.
  if (!out.callback_raised_) {
    out.callback_raised_ = true;
    make_realtime(pthread_self(), Urgency::carry);
  }
  const std::int64_t began = steady_now_ns();
  // The output keeps time on a clock of its own; our reading of it now converts. A host that
  // does not know (0) or reports nonsense is taken as playing the buffer at once.
  const double lead_s = time->outputBufferDacTime - time->currentTime;
  const std::int64_t dac_ns = began + (lead_s > 0 && lead_s < 1 ? static_cast<std::int64_t>(lead_s * 1e9) : 0);
  const bool underflow = flags & paOutputUnderflow;
  const bool dropout = out.watch_.on_callback(began, frames);
  if (dropout || underflow) out.dropped_out_.store(true, std::memory_order_relaxed);
  out.start_delay_.on_callback(began, dac_ns, dropout || underflow);
  if (out.starting_) out.check_start(began, dac_ns, frames, dropout || underflow);
  out.mixer_.render(static_cast<float*>(output), frames, began, dac_ns, out.start_delay_.delay_ns());
  out.stats_.callback(began, steady_now_ns(), underflow, dropout, out.start_delay_.delay_ns());
  out.last_callback_ns_.store(began, std::memory_order_relaxed);
  return paContinue;
}

void AudioOutput::check_start(std::int64_t began, std::int64_t dac_ns, unsigned long frames, bool ran_dry) noexcept {
  const auto length_ns = static_cast<std::int64_t>(frames) * 1'000'000'000 / SAMPLE_RATE;
  if (first_callback_ns_ == 0) {
    first_callback_ns_ = began;
  } else if (began - first_callback_ns_ > length_ns) {
    // The first callback the server paces, after the start's burst. Its buffer follows the
    // burst's last one on the DAC, so any distance between them is how late those were played.
    starting_ = false;
    if (const std::int64_t late_ns = dac_ns - next_dac_ns_; !ran_dry && late_ns > LATE_START_NS)
      mixer_.restate_started(late_ns);
  }
  next_dac_ns_ = dac_ns + length_ns;
}

void AudioOutput::on_stream_finished(void* self) {
  // Runs when the stream goes inactive: after an error of the sound server, or a deliberate stop.
  static_cast<AudioOutput*>(self)->stream_died_.store(true, std::memory_order_release);
}

AudioOutput::Ticket AudioOutput::submit(Voice& voice, Clock::time_point give_up_at) {
  std::unique_lock lock(control_, std::defer_lock);
  if (!lock.try_lock_until(give_up_at)) return Ticket(nullptr, "no sound: the audio output is busy starting, or the sound server is not responding");
  reap_buried();
  // Counted before the voice is queued, so the keeper never sees a queued note as idle time.
  notes_in_flight_.fetch_add(1, std::memory_order_relaxed);
  bool queued = false;
  if (std::string error = ensure_stream(&voice, &queued); !error.empty()) {
    notes_in_flight_.fetch_sub(1, std::memory_order_relaxed);
    return Ticket(nullptr, std::move(error));
  }
  if (!queued) mixer_.queue(voice);
  return Ticket(this);
}

void AudioOutput::prepare(Clock::time_point give_up_at) {
  std::unique_lock lock(control_, std::defer_lock);
  if (!lock.try_lock_until(give_up_at)) return;
  if (!ensure_stream().empty()) return;
  restart_idle_countdown();
}

bool AudioOutput::keep_open() {
  if (!stream_open() || stream_died()) return false;
  restart_idle_countdown();
  return true;
}

std::string AudioOutput::ensure_stream(Voice* first, bool* queued) {
  const bool dead = stream_ && (stream_died() || stream_stuck());
  if (stream_ && !dead) return {};
  const AtNormalPriority normal;
  if (dead) discard_dead_stream();
  return open_stream(first, queued);
}

void AudioOutput::restart_idle_countdown() {
  last_note_end_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void AudioOutput::note_ended() {
  restart_idle_countdown();
  if (notes_in_flight_.fetch_sub(1, std::memory_order_relaxed) == 1) {
    // The last sounding note is over: the keeper may now swap the stream for a larger one, and
    // watches for a dropout from here on.
    { std::lock_guard keeper(keeper_mutex_); }  // so that the keeper cannot miss the wake below
    keeper_wake_.notify_all();
  }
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

std::string AudioOutput::open_stream(Voice* first, bool* queued) {
  if (!initialised_) return "no sound: the audio library is not running";
  PaDeviceIndex device = paNoDevice;
  if (std::string error = find_output_device(device); !error.empty()) return error;
  ladder_.settle();
  if (std::string error = start_stream(device, first, queued); !error.empty()) return error;
  start_keeper();
  return {};
}

PaError open_output_stream(PaDeviceIndex device, const Buffering& buffering, PaStreamCallback* callback, void* user,
                           PaStream** stream) {
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = 1;
  parameters.sampleFormat = paFloat32;
  parameters.suggestedLatency = buffering.suggested_latency_s();
  // paClipOff: the mixer already keeps the sum within full scale.
  return Pa_OpenStream(stream, nullptr, &parameters, SAMPLE_RATE, buffering.frames_per_buffer, paClipOff, callback,
                       user);
}

std::string AudioOutput::find_output_device(PaDeviceIndex& device) {
  device = Pa_GetDefaultOutputDevice();
  if (device != paNoDevice) return {};
  // PortAudio lists devices once, at initialisation: a sound server that was not running then
  // is only found by starting over.
  Pa_Terminate();  // its only error is "not initialised", which it is
  initialised_ = false;
  if (std::string error = initialise_library(); !error.empty()) return error;
  initialised_ = true;
  device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) return "no sound: no sound server or audio device is reachable";
  return {};
}

std::string AudioOutput::start_stream(PaDeviceIndex device, Voice* first, bool* queued) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (!info) return "no sound: the default audio device vanished while it was being opened";
  const Buffering buffering = ladder_.current();
  PaStream* stream = nullptr;
  if (const PaError error = open_output_stream(device, buffering, &AudioOutput::on_audio, this, &stream);
      error != paNoError)
    return no_sound("the audio output cannot be opened", error);
  if (const PaError error = Pa_SetStreamFinishedCallback(stream, &AudioOutput::on_stream_finished);
      error != paNoError) {
    Pa_CloseStream(stream);  // never started: closing cannot block
    return no_sound("the audio output cannot be watched", error);
  }
  // Where the system refuses real-time priority, the stream runs at normal priority: no error.
  if (const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi); host && host->type == paALSA)
    PaAlsa_EnableRealtimeScheduling(stream, 1);
  // Before the first callback, whose thread starts with the stream.
  stream_died_.store(false, std::memory_order_release);
  dropped_out_.store(false, std::memory_order_relaxed);
  callback_raised_ = false;
  starting_ = true;
  first_callback_ns_ = 0;
  watch_ = DropoutWatch();
  start_delay_.restart();
  last_callback_ns_.store(steady_now_ns(), std::memory_order_relaxed);  // the first one is on its way
  const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream);
  stats_.stream_opened(stream_info ? stream_info->outputLatency : 0, buffering.frames_per_buffer, buffering.buffers);
  if (first) mixer_.queue(*first);
  if (const PaError error = Pa_StartStream(stream); error != paNoError) {
    Pa_CloseStream(stream);
    // No callback runs any more: the mixer lets go of the note, whose worker says why.
    if (first) mixer_.fail_all_queued();
    return no_sound("the audio output cannot be started", error);
  }
  if (queued) *queued = first != nullptr;
  raise_sound_server_client_thread();
  stream_ = stream;
  stream_open_.store(true, std::memory_order_relaxed);
  stream_started_ = Clock::now();
  return {};
}

bool AudioOutput::stream_stuck() const {
  return steady_now_ns() - last_callback_ns_.load(std::memory_order_relaxed) > STUCK_AFTER_NS;
}

void AudioOutput::discard_dead_stream() {
  stop_keeper();
  // A dead stream's callback thread has ended already; a stuck one's is cut short (closing an
  // active stream aborts it, which does not wait for the thread). Nothing to do on an error.
  Pa_CloseStream(stream_);
  stream_ = nullptr;
  stream_open_.store(false, std::memory_order_relaxed);
  mixer_.fail_all_queued();
}

void AudioOutput::close_stream() {
  if (!dropped_out_.load(std::memory_order_relaxed)) ladder_.played_cleanly(Clock::now() - stream_started_);
  // On an error the stream is as stopped as it will get: close it all the same. A stopped one
  // plays out what it holds; a stuck one would never get there.
  if (stream_stuck())
    Pa_AbortStream(stream_);
  else
    Pa_StopStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
  stream_open_.store(false, std::memory_order_relaxed);
  mixer_.fail_all_queued();
}

void AudioOutput::rebuffer() {
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (!ladder_.dropout() || device == paNoDevice) {
    dropped_out_.store(false, std::memory_order_relaxed);  // nowhere to go: keep this stream
    return;
  }
  close_stream();
  // On a failure the next note opens a stream as after any other, and says so if it cannot.
  start_stream(device);
}

void AudioOutput::start_keeper() {
  stop_keeper();  // one that closed the last stream has ended already: this only joins it
  keeper_stop_ = false;  // no keeper runs, so no one else touches it
  restart_idle_countdown();
  keeper_ = std::thread(&AudioOutput::keep_until_idle, this);
}

void AudioOutput::keep_until_idle() {
  const auto rebuffer_due = [this] {
    return dropped_out_.load(std::memory_order_relaxed) && notes_in_flight_.load(std::memory_order_relaxed) == 0;
  };
  std::unique_lock keeper(keeper_mutex_);
  for (;;) {
    // Sleeps until the stream would have been idle long enough. A note that ends meanwhile
    // moves that moment; one still sounding means looking again a whole idle span later. While
    // none sounds, it looks for a dropout every DROPOUT_LOOK as well: the watch tells of one a
    // window or two after it happened, often once the last note has ended, and the audio
    // thread that finds it may not wake anyone.
    const bool sounding = notes_in_flight_.load(std::memory_order_relaxed) > 0;
    const auto now = Clock::now();
    const auto idle_at =
        sounding ? now + idle_close_
                 : Clock::time_point(Clock::duration(last_note_end_.load(std::memory_order_relaxed))) + idle_close_;
    const auto look_at = sounding ? idle_at : std::min(idle_at, now + DROPOUT_LOOK);
    keeper_wake_.wait_until(keeper, look_at, [&] {
      return keeper_stop_ || rebuffer_due() || (sounding && notes_in_flight_.load(std::memory_order_relaxed) == 0);
    });
    if (keeper_stop_) return;
    const bool rebuffering = rebuffer_due();
    if (!rebuffering && Clock::now() < idle_at) continue;  // woken early: look again
    keeper.unlock();
    bool closed = false;
    {
      // Short: a note being submitted holds control_, and then the stream is not idle anyway.
      std::unique_lock control(control_, std::defer_lock);
      const auto idle_since = Clock::time_point(Clock::duration(last_note_end_.load(std::memory_order_relaxed)));
      if (control.try_lock_until(Clock::now() + std::chrono::milliseconds(100)) && stream_ &&
          notes_in_flight_.load(std::memory_order_relaxed) == 0) {
        if (rebuffering) {
          rebuffer();
          closed = !stream_;
        } else if (Clock::now() - idle_since >= idle_close_) {
          close_stream();
          closed = true;
        }
      }
    }
    if (closed) return;  // the next stream starts a keeper of its own
    keeper.lock();
  }
}

void AudioOutput::stop_keeper() {
  if (!keeper_.joinable()) return;
  {
    std::lock_guard keeper(keeper_mutex_);
    keeper_stop_ = true;
  }
  keeper_wake_.notify_all();
  keeper_.join();
}

bool AudioOutput::close(std::chrono::milliseconds bound) {
  // PortAudio blocks for as long as a stalled sound server stays stalled, so the closing runs
  // on a thread of its own and is given up on after `bound`.
  auto closing = std::make_shared<std::promise<void>>();
  std::future<void> closed = closing->get_future();
  std::thread([this, closing, bound] {
    {
      std::unique_lock lock(control_, std::defer_lock);
      if (!lock.try_lock_until(Clock::now() + bound)) return;
      join_initialising();  // it has let go of the lock, so it has ended
      stop_keeper();
      if (stream_) close_stream();
      reap_buried();
      if (initialised_) Pa_Terminate();  // last call into the library; nothing to do on an error
      initialised_ = false;
    }
    closing->set_value();  // the last touch of `this`: the owner may destroy it right after
  }).detach();
  return closed.wait_for(bound) == std::future_status::ready;
}

}  // namespace tone
