// A JACK server that runs on the machine (Debian's jackd2, here a private one on its dummy
// driver, which ALSA's default device does not reach): the notes play as its client, as inside
// PipeWire's graph, and what the stream sent is read back by a client of this test linked to
// the stream's port, sample by sample. Skipped where jackd is not installed.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tone/core.h"
#include "tone/stats.h"
#include "tone/tone.h"

namespace {

using namespace std::chrono_literals;

bool jackd_installed() {
  return access("/usr/bin/jackd", X_OK) == 0;
}

// A client of the private server with one input, linked to whatever port it is told to hear.
// Its process callback appends what it receives; the test reads it after the note.
class Listener {
 public:
  Listener() {
    client_ = jack_client_open("listener", JackNoStartServer, nullptr);
    if (!client_) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    heard_.reserve(10 * tone::SAMPLE_RATE);
    jack_set_process_callback(client_, &Listener::process, this);
    jack_activate(client_);
  }
  ~Listener() {
    if (client_) jack_client_close(client_);
  }
  explicit operator bool() const { return client_ && port_; }
  bool hear(const std::string& port) { return jack_connect(client_, port.c_str(), jack_port_name(port_)) == 0; }
  std::vector<float> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto& listener = *static_cast<Listener*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(listener.port_, frames));
    // A test's client: a short lock beside a reader that holds it for a copy only.
    const std::lock_guard lock(listener.mutex_);
    listener.heard_.insert(listener.heard_.end(), in, in + frames);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::mutex mutex_;
  std::vector<float> heard_;
};

class JackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!jackd_installed()) GTEST_SKIP() << "no JACK server here (Debian package jackd2)";
#ifdef __SANITIZE_THREAD__
    // The server hands each cycle's port buffers from one client to the next through its own
    // semaphores in shared memory, which ThreadSanitizer does not see: it takes the listener's
    // read of what the stream wrote for a race. The graph tests skip for the same kind of cause.
    GTEST_SKIP() << "the JACK graph's hand-over cannot be followed by ThreadSanitizer";
#endif
    // A server of this test's own name and runtime folder, and an ALSA whose default device
    // plays nowhere: a note heard by the listener came through JACK.
    dir_ = std::filesystem::temp_directory_path() / ("keldravon-jack-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "asound.conf") << "pcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    // One name for every run: JACK keeps a few server names in shared memory, and a server ended
    // by SIGKILL leaves its name behind, which only a server of the same name takes over.
    setenv("JACK_DEFAULT_SERVER", "keldravon-test", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // The listener's tries while the server starts are JACK's to complain of, not the test's.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    jackd_ = std::make_unique<support::Background>(std::vector<std::string>{
        "jackd", "--no-realtime", "-d", "dummy", "--rate", std::to_string(tone::SAMPLE_RATE), "--period", "128"});
    for (int i = 0; i < 100 && !listener_; ++i) {
      std::this_thread::sleep_for(50ms);
      listener_ = std::make_unique<Listener>();
      if (!*listener_) listener_.reset();
    }
    ASSERT_TRUE(listener_) << "the private JACK server did not start";
  }
  void TearDown() override {
    listener_.reset();
    jackd_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  std::unique_ptr<support::Background> jackd_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(JackServer, NotesPlayAsItsClient) {
  tone::Player player;
  ASSERT_EQ(player.error(), "");
  ::testing::internal::CaptureStderr();
  player.hold_open(true);  // the window is active: the stream opens before any note
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!player.stream_open() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(player.stream_open());
  EXPECT_TRUE(player.stats().snapshot().in_graph);
  ASSERT_TRUE(listener_->hear("keldravon:out_0"));
  std::this_thread::sleep_for(100ms);
  listener_->take();

  player.start_note(440.0, 0.4);
  player.wait_for_notes();
  std::this_thread::sleep_for(100ms);
  const std::vector<float> heard = listener_->take();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto first = std::find_if(heard.begin(), heard.end(), [](float x) { return x != 0.0f; });
  // Sample 0 of a sine is 0: the note begins one sample before the first that is not.
  ASSERT_NE(first, heard.end()) << "nothing heard";
  const std::vector<double> expected = tone::make_samples(440.0, 0.4);
  const auto begin = first - 1;
  ASSERT_GE(heard.end() - begin, static_cast<std::ptrdiff_t>(expected.size())) << "the note was cut short";
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(begin[static_cast<std::ptrdiff_t>(i)], expected[i], 1e-6) << "sample " << i;
  EXPECT_TRUE(std::all_of(begin + static_cast<std::ptrdiff_t>(expected.size()), heard.end(),
                          [](float x) { return x == 0.0f; }))
      << "nothing after the note";
  player.hold_open(false);
}

}  // namespace
