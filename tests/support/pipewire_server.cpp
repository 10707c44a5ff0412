#include "tests/support/server_private.h"

#include <stdexcept>

namespace support::server_private {

std::string why_pipewire_unavailable() {
  return "the PipeWire set-up is not built yet";
}

std::unique_ptr<SoundServer> make_pipewire(bool) {
  throw std::runtime_error(why_pipewire_unavailable());
}

}  // namespace support::server_private
