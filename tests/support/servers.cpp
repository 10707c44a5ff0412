// Which private servers there are and making one; the folder, environment and processes they
// all share (server_private.h).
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

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "tests/support/process.h"
#include "tests/support/server_private.h"

namespace support {

const char* name_of(Server server) {
  return server == Server::pulse ? "pulse" : "pipewire";
}

void PrintTo(Server server, std::ostream* out) {
  *out << name_of(server);
}

std::string why_unavailable(Server server) {
  if (server == Server::pulse)
    return server_private::on_path("pulseaudio") ? "" : "no pulseaudio program here (Debian package pulseaudio)";
  return server_private::why_pipewire_unavailable();
}

// stream_rate (routes.cpp) takes the 48000 for pipewire_graph48 from here, so changing the desktop
// format also changes the stream rate it reports for that route.
SinkFormat format_of(Sink sink) {
  return sink == Sink::test ? SinkFormat{44100, 1} : SinkFormat{48000, 2};
}

std::unique_ptr<SoundServer> make_server(Server server, bool start_now, Sink sink, bool headphones) {
  if (server == Server::pipewire) return server_private::make_pipewire(start_now, sink, headphones);
  // Refused rather than ignored: make_pulse has no parameter for it, so a test that needs two
  // sinks would otherwise run with one.
  if (headphones) throw std::logic_error("only the private PipeWire server has a second sink");
  return server_private::make_pulse(start_now, sink);
}

// The default for a server that does not override it: throwing stops a test that asks for a held
// rate, where doing nothing would let it run at some other rate.
void SoundServer::force_graph_rate(int) {
  throw std::logic_error("only PipeWire has a graph whose rate can be held");
}

void SoundServer::make_default_sink(const std::string&) {
  throw std::logic_error("only the private PipeWire server has a second sink");
}

namespace server_private {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

std::string make_home(const std::string& kind) {
  std::string pattern = "/tmp/keldravon-" + kind + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so from here on `pattern` is the
  // real folder's path.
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
  // The `!` makes ALSA replace the default its own configuration already defines instead of
  // merging into it. With type pulse the first line reads `pcm.!default { type pulse }`.
  rc << "pcm.!default { type " << type << " }\nctl.!default { type " << type << " }\n";
}

// Tells a listening server from a socket file left behind: connecting to the latter is refused.
// Nothing is sent, and the connection closes at once.
bool socket_answers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Returns as soon as the child exists, before its program has loaded, so having a pid does not
// mean the server answers yet.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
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
    // Skips `.` and `..`; the other names in this folder are thread ids.
    if (entry->d_name[0] == '.') continue;
    sched_setscheduler(static_cast<pid_t>(std::atoi(entry->d_name)), SCHED_RR, &priority);
  }
  closedir(dir);
}

void end_process(pid_t& pid, int signal) {
  // Given 0 or -1, kill would signal this process's whole group or every process it may signal, so
  // a server already ended must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace server_private
}  // namespace support
