#include "tone/graph.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace tone {
namespace {

// Where Debian's pipewire-jack package puts its libjack.so.0.
constexpr const char* GRAPH_LIBRARY_DIR = "/usr/lib/" KELDRAVON_MULTIARCH "/pipewire-0.3/jack";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool installed() {
  return access((std::string(GRAPH_LIBRARY_DIR) + "/libjack.so.0").c_str(), R_OK) == 0;
}

// PipeWire's own rule for the socket a client connects to.
std::string server_socket() {
  std::string name = env("PIPEWIRE_REMOTE");
  if (name.empty()) name = "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* dir : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
    if (const std::string value = env(dir); !value.empty()) return value + "/" + name;
  return "";
}

}  // namespace

bool graph_library_in_front() {
  // As the process started: the environment changes no more after main's first steps, and the
  // output's thread asks too.
  static const bool in_front = [] {
    const std::string path = ":" + env("LD_LIBRARY_PATH") + ":";
    return path.find(std::string(":") + GRAPH_LIBRARY_DIR + ":") != std::string::npos;
  }();
  return in_front;
}

bool graph_reachable() {
  struct stat socket {};
  const std::string path = server_socket();
  return installed() && !path.empty() && stat(path.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode);
}

void put_graph_library_in_front(char** argv) {
  const bool in_front = graph_library_in_front();
  if (!in_front && !installed()) return;
  // Read by PipeWire's JACK library as it joins the graph. The graph runs at the smallest
  // quantum its clients ask for, rounded down to a power of two: this is 128 frames at 44100 Hz
  // and at 48000 (2.9 and 2.7 ms). Half of it costs the whole graph twice the wake-ups for 1.4 ms.
  // Never over what the user set.
  setenv("PIPEWIRE_LATENCY", "128/44100", 0);
  // And for our rate where the server allows it: then nothing is converted (tone/stream.h).
  setenv("PIPEWIRE_RATE", "1/44100", 0);
  // A JACK client of PipeWire holds the graph at its quantum while it runs, unless told not to: a
  // program that asks the graph for a smaller quantum after ours opened would not get it.
  setenv("PIPEWIRE_PROPS", "{ node.lock-quantum = false }", 0);
  if (in_front) return;
  const std::string before = env("LD_LIBRARY_PATH");
  setenv("LD_LIBRARY_PATH", (GRAPH_LIBRARY_DIR + (before.empty() ? "" : ":" + before)).c_str(), 1);
  // Started over from the file the link names, not from the link: the kernel names a process
  // after the file it starts, and ps, top, pgrep and pkill look for keldravon, not exe. The
  // link itself only where that file is gone (replaced by an upgrade while the program started).
  char self[PATH_MAX];
  if (const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1); length > 0) {
    self[length] = '\0';
    execv(self, argv);
  }
  execv("/proc/self/exe", argv);
  // Still here: the process goes on with the JACK library it started with.
  if (before.empty())
    unsetenv("LD_LIBRARY_PATH");
  else
    setenv("LD_LIBRARY_PATH", before.c_str(), 1);
}

}  // namespace tone
