// keldravon_bench_reference: the reference stream's own process (see reference.h for why it is
// one, and for the lines it answers on its standard input and output).
// Usage: keldravon_bench_reference [graph]
// With `graph`, the stream is the plainest JACK client inside PipeWire's graph instead: PortAudio's
// JACK host API (PipeWire's JACK library in front, as the benchmark's process has it), its default
// output, the graph's quantum (which the process's PIPEWIRE_LATENCY asks to be 128 frames), and
// the graph's rate where it will not run at ours (a JACK client plays at the graph's rate only):
// the notes are then computed at that rate.
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/matching.h"
#include "tone/core.h"

namespace {

constexpr unsigned long FRAMES_PER_BUFFER = 256;

class Stream {
 public:
  Stream() = default;
  ~Stream() {
    if (!stream_) return;
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool is_open() const { return stream_ != nullptr; }

  // Opens and starts the stream on the default output device; with `first_note`, the note handed
  // over first, so that its first callback plays it. PortAudio's error otherwise.
  PaError open(bool first_note, bool in_graph) {
    PaStreamParameters parameters{};
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    parameters.device = !in_graph ? Pa_GetDefaultOutputDevice()
                        : jack >= 0 ? Pa_GetHostApiInfo(jack)->defaultOutputDevice
                                    : paNoDevice;
    if (parameters.device == paNoDevice) return paDeviceUnavailable;
    parameters.channelCount = 1;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = in_graph ? 0 : 2.0 * FRAMES_PER_BUFFER / tone::SAMPLE_RATE;
    const auto open_at = [&](double rate) {
      rate_ = static_cast<int>(rate);
      return Pa_OpenStream(&stream_, nullptr, &parameters, rate,
                           in_graph ? paFramesPerBufferUnspecified : FRAMES_PER_BUFFER, paNoFlag, &Stream::on_audio,
                           this);
    };
    // The rate PortAudio lists for the JACK device may be the one the graph ran at first.
    PaError error = open_at(tone::SAMPLE_RATE);
    for (const double rate : {Pa_GetDeviceInfo(parameters.device)->defaultSampleRate, 48000.0})
      if (error == paInvalidSampleRate && in_graph) error = open_at(rate);
    if (error != paNoError) {
      stream_ = nullptr;
      return error;
    }
    if (first_note) hand_over();
    if ((error = Pa_StartStream(stream_)) != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    return error;
  }

  // Computes the note, as the program's worker does from the key, and has the next callback start
  // it. The notes take turns between two buffers: the callback finished the one written now a
  // note ago (notes last 0.5 s and the benchmark asks for them at least 0.6 s apart).
  void hand_over() {
    const int next = 1 - handed_.load(std::memory_order_relaxed);
    notes_[static_cast<std::size_t>(next)] = bench::note_samples(bench::REFERENCE_VOLUME, rate_);
    handed_.store(next, std::memory_order_relaxed);
    start_.store(true, std::memory_order_release);  // the callback sees the note and `handed_`
  }

  // When the callback that started the last note handed over began (steady clock); 0 if none did
  // within a second.
  std::int64_t wait_for_start() const {
    for (int i = 0; i < 1000 && start_.load(std::memory_order_acquire); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return start_.load(std::memory_order_acquire) ? 0 : started_ns_.load(std::memory_order_acquire);
  }

  std::uint64_t underflows() const { return underflows_.load(std::memory_order_relaxed); }

 private:
  // Audio thread: no allocation, no lock, no I/O.
  static int on_audio(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto& self = *static_cast<Stream*>(user);
    auto* out = static_cast<float*>(output);
    if (flags & paOutputUnderflow) self.underflows_.fetch_add(1, std::memory_order_relaxed);
    if (self.start_.load(std::memory_order_acquire)) {
      self.playing_ = &self.notes_[static_cast<std::size_t>(self.handed_.load(std::memory_order_relaxed))];
      self.position_ = 0;
      // Before start_ is cleared: whoever sees it cleared sees this note's start.
      self.started_ns_.store(tone::steady_now_ns(), std::memory_order_relaxed);
      self.start_.store(false, std::memory_order_release);
    }
    for (unsigned long i = 0; i < frames; ++i)
      out[i] = self.playing_ && self.position_ < self.playing_->size() ? (*self.playing_)[self.position_++] : 0.0f;
    return paContinue;
  }

  std::array<std::vector<float>, 2> notes_;
  std::atomic<int> handed_{1};                   // which of notes_ the last hand_over() wrote
  const std::vector<float>* playing_ = nullptr;  // audio thread only
  std::size_t position_ = 0;                     // audio thread only
  std::atomic<bool> start_{false};
  std::atomic<std::int64_t> started_ns_{0};
  std::atomic<std::uint64_t> underflows_{0};
  PaStream* stream_ = nullptr;
  int rate_ = tone::SAMPLE_RATE;  // the stream's
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string failed(const char* what, PaError error) {
  return std::string("error ") + what + " (" + Pa_GetErrorText(error) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  const bool in_graph = argc > 1 && std::string(argv[1]) == "graph";
  // ALSA's device probing chatters on standard error; what matters comes back as answers.
  if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
  if (const PaError error = Pa_Initialize(); error != paNoError) {
    say(failed("PortAudio cannot start", error));
    return 1;
  }
  {
    Stream stream;
    say("ready");
    for (std::string request; std::getline(std::cin, request);) {
      const std::int64_t asked_ns = tone::steady_now_ns();
      if (request == "open" || request == "play") {
        if (!stream.is_open()) {
          if (const PaError error = stream.open(request == "play", in_graph); error != paNoError) {
            say(failed("the reference stream cannot be opened", error));
            continue;
          }
        } else if (request == "play") {
          stream.hand_over();
        }
        say(request == "open" ? "opened"
                              : "played " + std::to_string(asked_ns) + ' ' + std::to_string(stream.wait_for_start()));
      } else if (request == "underflows") {
        say("underflows " + std::to_string(stream.underflows()));
      } else {
        say("error unknown request: " + request);
      }
    }
  }
  Pa_Terminate();
  return 0;
}
