/*
 * Collects what a private server plays, with the times it was played at, and turns it into sounds
 * a test can judge. Samples and their time anchors come in through captured and anchor and are
 * taken out by the test, all under one mutex; taking samples does not restart their indexes. On
 * top of that, the hearing functions clear the capture, play, wait, cut out the sound and play
 * again if the machine disturbed it. The rest chooses a server and starts and ends its processes.
 */
#include "tests/support/sound_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/process.h"
#include "tests/support/server_private.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace support {

const char* name_of(Server server) {
  return server == Server::pulse ? "pulse" : "pipewire";
}

void PrintTo(Server server, std::ostream* out) {
  *out << name_of(server);
}

namespace server_private {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace server_private

std::string why_unavailable(Server server) {
  if (server == Server::pulse)
    return server_private::on_path("pulseaudio") ? "" : "no pulseaudio program here (Debian package pulseaudio)";
  return server_private::why_pipewire_unavailable();
}

std::unique_ptr<SoundServer> make_server(Server server, bool start_now) {
  return server == Server::pulse ? server_private::make_pulse(start_now) : server_private::make_pipewire(start_now);
}

// `first_index` receives the index of the first sample returned: with 1000 captured so far and 300
// of them untaken, it is 700. The vector is swapped out under the lock, so no block is lost
// between two calls.
std::vector<float> SoundServer::take_capture(std::uint64_t* first_index) {
  std::lock_guard lock(capture_mutex_);
  if (first_index) *first_index = captured_total_ - capture_.size();
  return std::exchange(capture_, {});
}

// Counts samples at the nominal rate from the last anchor at or before `index`, or from the first
// anchor if `index` precedes them all. The difference can then be negative, hence double and not
// unsigned. 0 means there is no anchor yet.
std::int64_t SoundServer::played_ns(std::uint64_t index) {
  std::lock_guard lock(capture_mutex_);
  if (anchors_.empty()) return 0;
  auto after = std::upper_bound(anchors_.begin(), anchors_.end(), index,
                                [](std::uint64_t i, const Anchor& a) { return i < a.index; });
  const Anchor& near = after == anchors_.begin() ? *after : *(after - 1);
  const double samples = static_cast<double>(index) - static_cast<double>(near.index);
  return near.played_ns + static_cast<std::int64_t>(std::llround(samples * 1e9 / tone::SAMPLE_RATE));
}

// The range is half-open: an anchor at `first` is included, one at `last` is not. `first` must not
// exceed `last`.
std::vector<SoundServer::Anchor> SoundServer::anchors(std::uint64_t first, std::uint64_t last) {
  std::lock_guard lock(capture_mutex_);
  const auto at_or_after = [&](std::uint64_t index) {
    return std::lower_bound(anchors_.begin(), anchors_.end(), index,
                            [](const Anchor& a, std::uint64_t i) { return a.index < i; });
  };
  return {at_or_after(first), at_or_after(last)};
}

// The last anchor at or before the first untaken sample must stay, since played_ns counts from it.
// With anchors at 0, 1024 and 2048, 2500 samples captured and 1000 untaken, that sample is 1500:
// `after` points at 2048 and only the anchor at 0 goes.
void SoundServer::forget_taken_anchors() {
  std::lock_guard lock(capture_mutex_);
  const std::uint64_t untaken = captured_total_ - capture_.size();
  const auto after = std::upper_bound(anchors_.begin(), anchors_.end(), untaken,
                                      [](std::uint64_t i, const Anchor& a) { return i < a.index; });
  if (after - anchors_.begin() > 1) anchors_.erase(anchors_.begin(), after - 1);
}

// Indexes must never decrease from call to call: the lookups above search this list by bisection,
// and nothing sorts it.
void SoundServer::anchor(std::uint64_t index, std::int64_t played_ns) {
  std::lock_guard lock(capture_mutex_);
  anchors_.push_back({index, played_ns});
}

namespace {
// `player`: whose notes `play` starts, or null where it waits for its note itself.
Heard hear_once(SoundServer& server, tone::Player* player, const std::function<void()>& play);
// `note_frames`: the length of the one note `play` sounds, or 0 where it sounds several.
Heard hear_until_undisturbed(SoundServer& server, tone::Player* player, const std::function<void()>& play,
                             int retries, int* dropouts_seen, std::size_t note_frames);
}

std::vector<float> SoundServer::take_witness() {
  std::lock_guard lock(capture_mutex_);
  return std::exchange(witness_, {});
}

// Returns the index of the block's first sample. Witness samples are kept only for comparison and
// have no index, so they give 0.
std::uint64_t SoundServer::captured(const float* samples, std::size_t count, bool witness) {
  std::lock_guard lock(capture_mutex_);
  if (witness) {
    witness_.insert(witness_.end(), samples, samples + count);
    return 0;
  }
  capture_.insert(capture_.end(), samples, samples + count);
  captured_total_ += count;
  return captured_total_ - count;
}

void SoundServer::capture_for(double seconds) {
  std::uint64_t target;
  {
    std::lock_guard lock(capture_mutex_);
    target = captured_total_ + static_cast<std::uint64_t>(seconds * 44100);
  }
  // The sink is paced by the clock, so this takes about `seconds`; give up well after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 3 + 2);
  // Passing the deadline returns just as reaching the target does, so a stalled server shows as a
  // short capture, not as an error here. For 0.2 seconds the target is 8820 samples on and the
  // deadline 2.6 seconds away.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(capture_mutex_);
      if (captured_total_ >= target) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void wait_out_busy_phase(int retry) {
  std::this_thread::sleep_for(retry * std::chrono::milliseconds(300));
}

Heard play_and_hear(SoundServer& server, tone::Player& player, const std::function<void()>& play, int retries,
                    int* dropouts_seen) {
  return hear_until_undisturbed(server, &player, play, retries, dropouts_seen, 0);
}

Heard play_and_hear_note(SoundServer& server, tone::Player& player, const std::function<void()>& play,
                         std::size_t frames, int retries) {
  return hear_until_undisturbed(server, &player, play, retries, nullptr, frames);
}

Heard hear_note(SoundServer& server, const std::function<void()>& play, std::size_t frames, int retries) {
  return hear_until_undisturbed(server, nullptr, play, retries, nullptr, frames);
}

namespace {
// `play` runs once per attempt, up to `retries` + 1 times, so it must be repeatable. The last
// hearing is returned even if it is still disturbed. Without a player both snapshots are blank,
// and only the capture and the graph's count can show a disturbance.
Heard hear_until_undisturbed(SoundServer& server, tone::Player* player, const std::function<void()>& play,
                             int retries, int* dropouts_seen, std::size_t note_frames) {
  for (int attempt = 1;; ++attempt) {
    const tone::Stats::Snapshot before = player ? player->stats().snapshot() : tone::Stats::Snapshot{};
    Heard result = hear_once(server, player, play);
    const tone::Stats::Snapshot after = player ? player->stats().snapshot() : tone::Stats::Snapshot{};
    const bool dropout = after.dropouts != before.dropouts || after.underflows != before.underflows;
    // Adds at most one per attempt to the caller's count, and never resets it.
    if (dropouts_seen) *dropouts_seen += dropout;
    // Silence inside the sound is a dropout the output cannot see on its clock: PipeWire plays
    // silence in place of a late quantum and drops the quantum. Two captures that disagree mean
    // the machine stalled the graph's threads: each may have missed a cycle. Both may miss the
    // same one (they run in this one process), which then shows only in the graph's own count.
    const bool disturbed = dropout || result.inserted_gaps > 0 || result.captures_disagreed || result.cut_short ||
                           result.missed_cycles > 0 || result.samples.size() < note_frames;
    if (!disturbed || attempt > retries) return result;
    wait_out_busy_phase(attempt);
  }
}

Heard hear_once(SoundServer& server, tone::Player* player, const std::function<void()>& play) {
  // Leftovers of earlier sound are dropped, and the missed cycles read, before `play`, so that the
  // result covers this sound alone.
  server.take_capture();
  server.take_witness();
  const std::uint64_t missed = server.missed_cycles();
  play();
  if (player) player->wait_for_notes();
  // Lets what is still on its way through the server reach the capture.
  server.capture_for(0.2);
  Heard result = take_heard(server);
  result.missed_cycles = server.missed_cycles() - missed;
  return result;
}
}  // namespace

Heard take_heard(SoundServer& server) {
  Heard result = heard(server.take_capture());
  const std::vector<float> witness_capture = server.take_witness();
  if (witness_capture.empty()) return result;
  // The witness started and stopped a moment apart from the capture, so only the sound counts.
  Heard witness = heard(witness_capture);
  if (witness.samples == result.samples) return result;
  // Keeps the longer of the two, the one less likely to have lost samples. After a swap, `begin`
  // is an index in the witness's capture, not the main one.
  if (witness.samples.size() > result.samples.size()) std::swap(result, witness);
  result.captures_disagreed = true;
  return result;
}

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
  // Reached only if exec failed. _exit, unlike exit, does not run exit handlers or flush buffers
  // copied from the process this was forked from.
  _exit(127);
}

// Plays short notes until three in a row arrive whole and returns how many it played. `note` is
// one ahead when the loop ends: three whole notes straight away leave it at 4 and return 3. A
// result equal to `tries` can mean success on the last note or giving up.
int settle(SoundServer& server, tone::Player& player, int tries) {
  constexpr int CLEAN_IN_A_ROW = 3;
  int clean = 0, note = 1;
  for (; note <= tries && clean < CLEAN_IN_A_ROW; ++note) {
    const std::uint64_t dropouts = player.stats().snapshot().dropouts;
    // No retries, or a disturbed note would be replayed unseen and could still count as whole.
    const Heard heard = play_and_hear(server, player, [&] { player.start_note(440.0, 0.05); }, 0);
    const bool whole = player.stats().snapshot().dropouts == dropouts && heard.inserted_gaps == 0 &&
                       heard.samples.size() == tone::NOTE_FRAMES;
    clean = whole ? clean + 1 : 0;
  }
  return note - 1;
}

namespace {
// The signs of a disturbed hearing, for a failure message: a hearing still disturbed after every
// retry fails for the machine, not for the note.
std::string disturbances(const Heard& heard) {
  std::ostringstream signs;
  if (heard.inserted_gaps) signs << "; " << heard.inserted_gaps << " runs of silence inserted";
  if (heard.captures_disagreed) signs << "; the captures disagreed";
  if (heard.cut_short) signs << "; the capture ended in sound";
  if (heard.missed_cycles) signs << "; the graph missed " << heard.missed_cycles << " cycles";
  return signs.str();
}
}  // namespace

std::string differs(const Heard& heard, std::size_t at, const std::vector<double>& expected, double tolerance) {
  std::ostringstream why;
  // Checked first so that the loop below stays within the samples heard. Samples beyond the
  // expected stretch are not judged.
  if (at + expected.size() > heard.samples.size()) {
    why << "heard " << heard.samples.size() << " samples, expected " << expected.size() << " from " << at
        << disturbances(heard);
    return why.str();
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (std::abs(heard.samples[at + k] - expected[k]) > tolerance) {
      why << "sample " << k << ": heard " << heard.samples[at + k] << ", computed " << expected[k]
          << disturbances(heard);
      return why.str();
    }
  }
  return "";
}

double estimate_frequency(const float* samples, std::size_t count, double rate) {
  // Linear interpolation of the first and last upward zero crossings.
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // -0.25 followed by 0.75 puts the crossing a quarter of the way between the two samples. The
      // divisor cannot be 0, as the first is negative and the second is not.
      const double at = (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // Crossings span one period fewer than their number: 3 of them over 200 samples at 44100 Hz give
  // 2 * 44100 / 200 = 441 Hz.
  return (crossings - 1) * rate / (last - first);
}

namespace server_private {

std::string make_home(const std::string& kind) {
  std::string pattern = "/tmp/keldravon-" + kind + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
  setenv("HOME", pattern.c_str(), 1);
  mkdir((pattern + "/config").c_str(), 0700);
  return pattern;
}

void route_alsa_default(const std::string& home, const std::string& type, const std::string& plugin_dir) {
  std::ofstream rc(home + "/.asoundrc");
  if (!plugin_dir.empty()) {
    rc << "pcm_type." << type << " { lib \"" << plugin_dir << "/libasound_module_pcm_" << type << ".so\" }\n"
       << "ctl_type." << type << " { lib \"" << plugin_dir << "/libasound_module_ctl_" << type << ".so\" }\n";
  }
  rc << "pcm.!default { type " << type << " }\nctl.!default { type " << type << " }\n";
}

bool socket_answers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies one byte less than the field holds, so the final zero set by the {} above stays. The
  // path must fit in the rest.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The kernel sends this signal when the thread that called fork ends, not only the process, so
    // call spawn from a thread that outlives the server.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes leaves no server behind
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    exec_or_exit(argv);
  }
  return pid;
}

void make_realtime(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return;
  const sched_param priority{5};
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The result is not checked: where real-time priority is not permitted, the thread keeps its
    // normal one.
    sched_setscheduler(static_cast<pid_t>(std::atoi(entry->d_name)), SCHED_RR, &priority);
  }
  closedir(dir);
}

// SIGCONT goes first because a server held by SIGSTOP would not act on SIGTERM, and waitpid would
// block. The -1 makes a second call do nothing.
void end_process(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace server_private
}  // namespace support
