#include "tone/resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tone/core.h"

namespace tone {

Resampler::Resampler(double output_rate) : ratio_(output_rate / SAMPLE_RATE) {
  int error = 0;
  state_ = src_new(SRC_SINC_FASTEST, 1, &error);
  if (!state_ || !src_is_valid_ratio(ratio_))
    throw std::runtime_error(std::string("the sample rate converter cannot start (") + src_strerror(error) + ")");
}

Resampler::~Resampler() {
  src_delete(state_);
}

void Resampler::restart(double output_rate) noexcept {
  src_reset(state_);
  ratio_ = output_rate / SAMPLE_RATE;
  taken_ = pending_ = 0;
}

void Resampler::render(float* out, std::size_t frames, Source source, void* context) noexcept {
  std::size_t done = 0;
  while (done < frames) {
    if (pending_ == 0) {
      // No more than the rest of this buffer needs: whatever is asked for now is heard only
      // after what the converter already holds.
      const auto needed = static_cast<std::size_t>(std::ceil(static_cast<double>(frames - done) / ratio_));
      pending_ = std::clamp<std::size_t>(needed, 1, CHUNK);
      taken_ = 0;
      source(input_, pending_, context);
    }
    SRC_DATA data{};
    data.data_in = input_ + taken_;
    data.input_frames = static_cast<long>(pending_);
    data.data_out = out + done;
    data.output_frames = static_cast<long>(frames - done);
    data.src_ratio = ratio_;
    if (src_process(state_, &data) != 0 || (data.input_frames_used == 0 && data.output_frames_gen == 0)) {
      std::fill(out + done, out + frames, 0.0f);  // cannot happen with a valid ratio; never a hang
      return;
    }
    taken_ += static_cast<std::size_t>(data.input_frames_used);
    pending_ -= static_cast<std::size_t>(data.input_frames_used);
    done += static_cast<std::size_t>(data.output_frames_gen);
  }
}

}  // namespace tone
