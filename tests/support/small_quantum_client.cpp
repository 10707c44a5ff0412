// Another client of a private server that holds the graph at a small quantum (see
// become_small_quantum_client).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/sound_server.h"

namespace support {

void become_small_quantum_client(Server server) {
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
  unsetenv("PIPEWIRE_LATENCY"), unsetenv("PIPEWIRE_RATE"), unsetenv("PIPEWIRE_PROPS");
  if (server == Server::pulse) {
    // --latency is in bytes: 256 float32 mono frames asked for, which makes PulseAudio run its
    // sink 64 frames (1.45 ms) at a time.
    execlp("pacat", "pacat", "--playback", "--raw", "--format=float32le", "--rate=44100", "--channels=1",
           "--latency=1024", "/dev/zero", static_cast<char*>(nullptr));
  } else {
    // pw-cat reads sound files only: an endless Sun AU stream of 16-bit mono silence at 44100 Hz
    // (data size unknown) on its standard input. --latency is in samples at --rate.
    execl("/bin/sh", "sh", "-c",
          "{ printf '.snd\\0\\0\\0\\030\\377\\377\\377\\377\\0\\0\\0\\003\\0\\0\\254\\104\\0\\0\\0\\001'; "
          "cat /dev/zero; } | pw-cat --playback --latency=64 --rate=44100 --channels=1 --format=s16 -",
          static_cast<char*>(nullptr));
  }
  _exit(127);
}

}  // namespace support
