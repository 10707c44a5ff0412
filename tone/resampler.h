// The mix at the notes' own rate converted to the rate a sound server's graph runs at, where it
// will not run at ours: every note stays 22050 samples at 44100 Hz, and the graph hears the same
// half second. libsamplerate's fastest band-limited converter: a sine of the top note comes out
// at its level and pitch, and the filter's delay is about 0.5 ms.
//
// Thread safety: a Resampler belongs to the audio thread of one stream; make it before the stream
// starts. render() allocates nothing and takes no lock.
#pragma once

#include <cstddef>

typedef struct SRC_STATE_tag SRC_STATE;

namespace tone {

class Resampler {
 public:
  // Where the input comes from: fills `in` with the next `frames` frames at SAMPLE_RATE.
  using Source = void (*)(float* in, std::size_t frames, void* context);

  // From SAMPLE_RATE to `output_rate`. Throws std::runtime_error if the library cannot (or the
  // ratio is beyond it: more than 256 either way).
  explicit Resampler(double output_rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // From SAMPLE_RATE to `output_rate` from now on, starting afresh: what it held is dropped (the
  // input it was handed but had not yet converted, at most CHUNK frames, and the filter's memory).
  void restart(double output_rate) noexcept;

  // Fills `out` with `frames` frames at the output rate, asking `source` for input as it needs it,
  // a few frames at a time, so that a note queued meanwhile is taken in by the next ask.
  void render(float* out, std::size_t frames, Source source, void* context) noexcept;

 private:
  static constexpr std::size_t CHUNK = 64;  // input frames asked for at most at once

  SRC_STATE* state_;
  double ratio_;
  float input_[CHUNK] = {};
  std::size_t taken_ = 0;    // of input_, by the converter
  std::size_t pending_ = 0;  // of input_, not yet taken
};

}  // namespace tone
