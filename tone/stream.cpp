#include "tone/stream.h"

#include <pa_linux_alsa.h>
#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "tone/host.h"

namespace tone {

Stream::Stream(std::shared_ptr<Stats> stats) : stats_(std::move(stats)), mixer_(*stats_) {}

Stream::~Stream() {
  if (pa_ && !started_) Pa_CloseStream(pa_);  // opened, never started: closing cannot block
}

// The owner's side.

PaError Stream::open(PaDeviceIndex device) {
  if (const PaError error = open_output_stream(device, &Stream::on_audio, this, &pa_); error != paNoError) {
    pa_ = nullptr;
    return error;
  }
  // Where the system refuses real-time priority, the stream runs at normal priority: no error.
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr; host && host->type == paALSA)
    PaAlsa_EnableRealtimeScheduling(pa_, 1);
  return Pa_SetStreamFinishedCallback(pa_, &Stream::on_finished);
}

PaError Stream::open_in_graph(PaDeviceIndex device) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (!info) return paInvalidDevice;
  in_graph_ = true;
  // As the graph itself spreads a mono stream; a mono sink gets one.
  channels_ = std::clamp(info->maxOutputChannels, 1, 2);
  // PortAudio opens a JACK stream only at the graph's rate, and tells it only as PipeWire's JACK
  // library first reported it, which need not be the graph's: ours is tried first (nothing to
  // convert), then the rates graphs run at. A wrong one is refused at once.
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
  // Made even at our rate: the graph may change its rate under a running stream
  // (follow_graph_rate), and the callback cannot make one then.
  try {
    resampler_ = std::make_unique<Resampler>(rate_);
  } catch (const std::runtime_error&) {
    return paInternalError;  // the destructor closes the stream, which never started
  }
  return Pa_SetStreamFinishedCallback(pa_, &Stream::on_finished);
}

PaError Stream::start() {
  if (in_graph_) {
    // What PortAudio reports of a JACK stream's latency is meaningless (days): the graph's
    // latency is its quantum.
    stats_->stream_opened(0, 0, true, rate_);
  } else {
    stats_->stream_opened(BUFFERING.frames_per_buffer, BUFFERING.buffers, false, SAMPLE_RATE);
  }
  if (in_graph_) info_ = Pa_GetStreamInfo(pa_);  // lives as long as the stream
  last_callback_ns_.store(steady_now_ns(), std::memory_order_relaxed);  // the first is on its way
  const PaError error = Pa_StartStream(pa_);
  started_ = error == paNoError;
  return error;
}

bool Stream::close() {
  if (!pa_) return true;
  // A stopped stream plays out what it holds; a stuck one, or one whose server went away, would
  // never get there.
  if (started_) {
    const bool abort = stuck() || (in_graph_ && graph_client_gone());
    if (in_graph_)
      stop_graph_stream(pa_, abort);
    else
      abort ? Pa_AbortStream(pa_) : Pa_StopStream(pa_);
  }
  if (Pa_CloseStream(pa_) != paNoError) return false;
  pa_ = nullptr;
  mixer_.fail_all_queued();
  return true;
}

void Stream::look() {
  if (!in_graph_ || !started_ || !pa_) return;
  // PortAudio tells that the graph shut its JACK client down only by the stream's being no
  // longer active; the client's own shutdown callback tells it too.
  if (Pa_IsStreamActive(pa_) == 0 || graph_client_gone()) finished_.store(true, std::memory_order_release);
}

bool Stream::stuck() const {
  return steady_now_ns() - last_callback_ns_.load(std::memory_order_relaxed) > 1'000'000'000;
}

void Stream::on_finished(void* self) {
  // Runs when the stream goes inactive: after an error of the sound server, or our own stop.
  static_cast<Stream*>(self)->finished_.store(true, std::memory_order_release);
}

// The audio thread.

int Stream::on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     PaStreamCallbackFlags flags, void* self) {
  auto& stream = *static_cast<Stream*>(self);
  // PortAudio starts its ALSA thread at the lowest real-time priority, where it gets one at all:
  // one system call, once per stream, lifts it above the note workers. The graph's thread is the
  // graph's, ranked by PipeWire, far above.
  // And PortAudio's code on this thread prints lines of its own when the server goes away.
  if (!stream.raised_) {
    stream.raised_ = true;
    if (!stream.in_graph_) make_realtime(pthread_self(), Urgency::carry);
    quiet_standard_error_on_this_thread();
    stream.ran_.store(true, std::memory_order_relaxed);
  }
  const std::int64_t began = steady_now_ns();
  // The output keeps time on a clock of its own; our reading of it now converts. A host that
  // does not know (0) or reports nonsense is taken as playing the buffer at once.
  const double lead_s = time->outputBufferDacTime - time->currentTime;
  const std::int64_t dac_ns = began + (lead_s > 0 && lead_s < 1 ? static_cast<std::int64_t>(lead_s * 1e9) : 0);
  if (stream.info_) stream.follow_graph_rate();
  const bool dropout = stream.watch_.on_callback(began, frames);
  stream.render(static_cast<float*>(output), frames, dac_ns);
  stream.stats_->callback(began, steady_now_ns(), flags & paOutputUnderflow, dropout);
  stream.last_callback_ns_.store(began, std::memory_order_relaxed);
  return paContinue;
}

// An idle graph follows the rate its clients ask for, and PipeWire may switch it while our stream
// runs (a client joined, or a user held the graph at another rate): PortAudio's JACK code then
// sets the stream's rate in its stream info, on the thread that JACK tells the change on. From
// the next cycle on the mix is converted to the new rate, or no longer converted; what the
// converter held, at most a CHUNK of input, is lost once. A plain load of PortAudio's field, made
// atomic: a call to ask for it is what this thread may not make.
void Stream::follow_graph_rate() noexcept {
  double rate = 0;
  __atomic_load(&info_->sampleRate, &rate, __ATOMIC_RELAXED);
  if (rate <= 0 || rate == rate_) return;
  rate_ = rate;
  watch_ = DropoutWatch(rate_);
  resampler_->restart(rate_);
  stats_->rate_changed(rate_);
}

// The mix at our rate, converted where the stream plays at another, copied to each channel.
void Stream::render(float* out, std::size_t frames, std::int64_t dac_ns) noexcept {
  const bool converting = rate_ != SAMPLE_RATE;
  if (!converting && channels_ == 1) {
    mixer_.render(out, frames, dac_ns);
    return;
  }
  for (std::size_t done = 0; done < frames;) {
    const std::size_t chunk = std::min(frames - done, std::size(mono_));
    const std::int64_t chunk_dac_ns = dac_ns + static_cast<std::int64_t>(1e9 * static_cast<double>(done) / rate_);
    if (converting) {
      pulled_ = 0;
      pull_dac_ns_ = chunk_dac_ns;
      resampler_->render(mono_, chunk, &Stream::pull, this);
    } else {
      mixer_.render(mono_, chunk, chunk_dac_ns);
    }
    // The converter's filter may ring past full scale on a mix clamped to it.
    for (std::size_t i = 0; i < chunk; ++i)
      for (int c = 0; c < channels_; ++c) out[(done + i) * channels_ + c] = std::clamp(mono_[i], -1.0f, 1.0f);
    done += chunk;
  }
}

// The converter asking for the mix at our rate.
void Stream::pull(float* in, std::size_t frames, void* self) noexcept {
  auto& stream = *static_cast<Stream*>(self);
  stream.mixer_.render(in, frames, stream.pull_dac_ns_ + static_cast<std::int64_t>(1e9 * stream.pulled_ / SAMPLE_RATE));
  stream.pulled_ += frames;
}

}  // namespace tone
