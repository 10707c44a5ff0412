#include "tone/output.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pa_linux_alsa.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "tone/tone.h"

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

// The PulseAudio client library moves our samples to the sound server on a thread of its own
// ("threaded-ml"), at normal priority: on a busy machine it is the thread that starves, and the
// server plays silence in the middle of a note. It gets the real-time priority PortAudio asked
// for the callback thread, where the system grants it; elsewhere nothing changes.
void raise_sound_server_client_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "threaded-ml")
      sched_setscheduler(static_cast<pid_t>(std::atoi(task->d_name)), SCHED_FIFO, &priority);
  }
  closedir(tasks);
}

std::string pa_error(const char* what, PaError error) {
  return std::string(what) + ": " + Pa_GetErrorText(error);
}

}  // namespace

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

AudioOutput::AudioOutput(std::chrono::milliseconds idle_close) : idle_close_(idle_close) {
  silence_audio_back_ends();
  control_.try_lock_until(Clock::time_point::max());  // released by the initialising thread
  initialising_ = std::thread([this] {
    if (const PaError error = Pa_Initialize(); error != paNoError)
      init_error_ = pa_error("cannot initialise the audio library", error);
    else
      initialised_ = true;
    control_.unlock();
  });
}

void AudioOutput::join_initialising() {
  std::call_once(initialised_joined_, [this] { initialising_.join(); });
}

const std::string& AudioOutput::init_error() {
  join_initialising();
  return init_error_;
}

AudioOutput::~AudioOutput() {
  // Normally already closed by its owner; this is the last resort for one that was not.
  if (!close(CLOSE_BOUND)) std::_Exit(0);
}

int AudioOutput::on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                          PaStreamCallbackFlags flags, void* self) {
  // Audio thread: no allocation, no lock, no I/O.
  auto& out = *static_cast<AudioOutput*>(self);
  if (flags & paOutputUnderflow) out.underflows_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = steady_now_ns();
  const std::int64_t last = out.last_callback_ns_.exchange(now, std::memory_order_relaxed);
  if (last != 0 && now - last > out.max_callback_gap_ns_.load(std::memory_order_relaxed))
    out.max_callback_gap_ns_.store(now - last, std::memory_order_relaxed);
  out.mixer_.render(static_cast<float*>(output), frames, time->outputBufferDacTime, time->currentTime);
  out.busy_ns_.fetch_add(steady_now_ns() - now, std::memory_order_relaxed);
  out.callbacks_.fetch_add(1, std::memory_order_relaxed);
  return paContinue;
}

void AudioOutput::on_stream_finished(void* self) {
  // Runs when the stream goes inactive: after an error of the sound server, or a deliberate stop.
  static_cast<AudioOutput*>(self)->stream_died_.store(true, std::memory_order_release);
}

std::string AudioOutput::submit(Voice& voice, Clock::time_point give_up_at) {
  std::unique_lock lock(control_, std::defer_lock);
  if (!lock.try_lock_until(give_up_at)) return "the audio output is not responding";
  reap_buried();
  if (stream_ && stream_died_.load(std::memory_order_acquire)) discard_dead_stream();
  if (!stream_) {
    if (std::string error = open_stream(); !error.empty()) return error;
  }
  notes_in_flight_.fetch_add(1, std::memory_order_acq_rel);
  mixer_.queue(voice);
  return {};
}

void AudioOutput::discard_dead_stream() {
  stop_keeper();
  Pa_CloseStream(stream_);  // its callback thread has already ended
  stream_ = nullptr;
  mixer_.fail_all_queued();
}

void AudioOutput::close_stream() {
  Pa_StopStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
  mixer_.fail_all_queued();
}

void AudioOutput::note_ended() {
  last_note_end_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  notes_in_flight_.fetch_sub(1, std::memory_order_release);
}

bool AudioOutput::stream_open() {
  std::unique_lock lock(control_, std::defer_lock);
  return lock.try_lock_until(Clock::now() + CLOSE_BOUND) && stream_ != nullptr;
}

void AudioOutput::keep_until_idle() {
  std::unique_lock keeper(keeper_mutex_);
  while (!keeper_stop_) {
    keeper_wake_.wait_for(keeper, std::chrono::seconds(1));
    if (keeper_stop_) return;
    const auto idle_since = Clock::time_point(Clock::duration(last_note_end_.load(std::memory_order_relaxed)));
    if (notes_in_flight_.load(std::memory_order_acquire) > 0 || Clock::now() - idle_since < idle_close_) continue;
    keeper.unlock();
    bool closed = false;
    {
      // Short: a note being submitted holds the lock, and then the stream is not idle anyway.
      std::unique_lock control(control_, std::defer_lock);
      if (control.try_lock_until(Clock::now() + std::chrono::milliseconds(100)) && stream_ &&
          notes_in_flight_.load(std::memory_order_acquire) == 0) {
        close_stream();
        closed = true;
      }
    }
    keeper.lock();
    if (closed) return;  // the next stream starts a keeper of its own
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

std::string AudioOutput::open_stream() {
  if (!initialised_) return "the audio library is not initialised";
  if (Pa_GetDefaultOutputDevice() == paNoDevice) {
    // PortAudio lists devices once, at initialisation: a sound server that was not running
    // then is only found by starting over.
    Pa_Terminate();
    initialised_ = false;
    if (const PaError error = Pa_Initialize(); error != paNoError)
      return pa_error("cannot initialise the audio library", error);
    initialised_ = true;
    if (Pa_GetDefaultOutputDevice() == paNoDevice) return "no audio output device";
  }
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = 1;
  parameters.sampleFormat = paFloat32;
  parameters.suggestedLatency = SUGGESTED_LATENCY_S;

  PaStream* stream = nullptr;
  // paClipOff: the mixer already keeps the sum within full scale.
  if (const PaError error = Pa_OpenStream(&stream, nullptr, &parameters, SAMPLE_RATE, FRAMES_PER_BUFFER, paClipOff,
                                          &AudioOutput::on_audio, this);
      error != paNoError)
    return pa_error("cannot open the audio output", error);
  Pa_SetStreamFinishedCallback(stream, &AudioOutput::on_stream_finished);
  if (const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi); host && host->type == paALSA)
    PaAlsa_EnableRealtimeScheduling(stream, 1);  // falls back to normal priority where not granted
  stream_died_.store(false, std::memory_order_release);
  last_callback_ns_.store(0, std::memory_order_relaxed);
  if (const PaError error = Pa_StartStream(stream); error != paNoError) {
    Pa_CloseStream(stream);
    return pa_error("cannot start the audio output", error);
  }
  raise_sound_server_client_threads();
  if (const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream))
    output_latency_.store(stream_info->outputLatency, std::memory_order_relaxed);
  stream_ = stream;

  stop_keeper();  // one that closed the last stream has ended already: this only joins it
  keeper_stop_ = false;
  last_note_end_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  keeper_ = std::thread(&AudioOutput::keep_until_idle, this);
  return {};
}

void AudioOutput::bury(std::unique_ptr<Voice> voice) {
  std::lock_guard lock(buried_mutex_);
  buried_.push_back(std::move(voice));
}

void AudioOutput::reap_buried() {
  std::lock_guard lock(buried_mutex_);
  std::erase_if(buried_, [](const std::unique_ptr<Voice>& voice) {
    return voice->state.load(std::memory_order_acquire) == Voice::RELEASED;
  });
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
      if (initialised_) Pa_Terminate();
      initialised_ = false;
    }
    closing->set_value();  // the last touch of `this`: the owner may destroy it right after
  }).detach();
  return closed.wait_for(bound) == std::future_status::ready;
}

}  // namespace tone
