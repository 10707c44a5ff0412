// Private sound servers for audio tests, started and stopped by the test itself in a folder of
// its own, never the user's. What a server plays is captured exactly, sample by sample, so a
// test can judge every note on the server's own output.
//
// Constructing a server points this process's environment at it (HOME, XDG_RUNTIME_DIR, a
// private ALSA configuration whose default device goes to it, and the server's own variables),
// so construct it before the audio library is initialised. One server per process.
//
// Thread safety: the capture is filled by a thread of the server object; take_capture() and
// capture_for() may be called from any thread, everything else from the test's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tone {
class Player;
}

namespace support {

enum class Server { pulse, pipewire };
inline constexpr Server SERVERS[] = {Server::pulse, Server::pipewire};
const char* name_of(Server server);  // "pulse", "pipewire"
void PrintTo(Server server, std::ostream* out);  // for test names

// "" if `server` can be run on this machine, else why not (a missing program or plugin).
std::string why_unavailable(Server server);

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  virtual void start() = 0;   // returns once the server answers and its sink runs; throws if not
  virtual void stop() = 0;    // SIGTERM and wait
  virtual void kill() = 0;    // SIGKILL and wait: the server vanishes under its clients
  virtual void pause() = 0;   // SIGSTOP: the server stalls
  virtual void resume() = 0;  // SIGCONT
  virtual bool running() const = 0;
  // The processes that make up the server (for their CPU time).
  virtual std::vector<pid_t> processes() const = 0;
  // The thread in this process that captures the output (its CPU is the test's, not the program's).
  pid_t capture_thread() const { return capture_tid_.load(); }
  // Times the server's graph ran a cycle in which a client had not delivered (0 where the server
  // keeps no such count), and times the capture itself could not keep up (must stay 0).
  virtual std::uint64_t missed_cycles() { return 0; }
  virtual std::uint64_t capture_overruns() const { return 0; }

  // Every sample the server has played since the last call (or since start).
  std::vector<float> take_capture();
  // Waits until `seconds` of further output have been captured (the sink runs in real time).
  void capture_for(double seconds);

 protected:
  SoundServer() = default;
  void captured(const float* samples, std::size_t count);  // from the capture thread

  std::atomic<pid_t> capture_tid_{0};

 private:
  std::mutex capture_mutex_;
  std::vector<float> capture_;
  std::uint64_t captured_total_ = 0;
};

// A private server of the given kind; started unless `start_now` is false (the environment is
// set up either way). Throws if it cannot start.
std::unique_ptr<SoundServer> make_server(Server server, bool start_now = true);

// What the server played, as a listener hears it: from the sample before the first non-zero one
// to the last non-zero one, with any run of silence the server inserted in between taken out.
// (A note's own samples never hold 32 zeros in a row.) Inserted silence shifts the rest of a
// note later but loses nothing; a sound server inserts it when our data comes late, as it does
// now and then when a shared machine stalls it. Tests judge that separately.
struct Heard {
  std::size_t begin = 0;          // index in the capture
  std::vector<float> samples;     // inserted silence taken out
  std::size_t inserted_gaps = 0;  // how many runs of silence were taken out
};
Heard heard(const std::vector<float>& capture);

// Clears the capture, runs `play` (which starts notes on `player`, or plays and waits itself),
// waits for every note of `player` and 0.2 s of output after, and returns what was heard.
Heard play_and_hear(SoundServer& server, tone::Player& player, const std::function<void()>& play);

// "" if `heard` holds `expected` from `at` on, every sample within `tolerance`; else the first
// sample that differs, or how many are missing.
std::string differs(const Heard& heard, std::size_t at, const std::vector<double>& expected, double tolerance = 1e-6);

// Frequency estimated from the zero crossings of a stretch of a sine.
double estimate_frequency(const float* samples, std::size_t count, double rate = 44100);

}  // namespace support
