// PortAudio's JACK client, seen from our side. When the graph shuts the client down (its server
// went away), PortAudio tells of it only through the stream's being no longer active, and its
// own way out is blocked (docs/sound.md): stopping the stream waits ten minutes for a graph cycle
// the dead client never runs, and the client's ports and the client itself cannot be let go, on
// which PortAudio's assertions abort the process. So the client is recorded here as PortAudio
// opens it, its shut-down told as it comes, and once it is dead this stands in for it:
// PortAudio's own process callback, run here in the graph's place, lets the stop complete, and
// letting go of the dead client's ports and the client succeeds without a word to the JACK
// library. The library then ends as ever, and the next start joins whatever graph is there.
//
// These definitions stand in for the JACK library's own in this program (PortAudio calls
// them through the dynamic linker, which finds the program's first) and pass on to it.
#include <dlfcn.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <string_view>
#include <thread>
#include <vector>

#include "tone/core.h"
#include "tone/host.h"

namespace {

// PortAudio's client while the library is up; only the owner thread starts and ends the library.
jack_client_t* graph_client = nullptr;
// The graph shut that client down (its server went away): PortAudio is told through the same
// callback, which this passes on to. Release/acquire: whoever sees it also sees the client gone.
std::atomic<bool> graph_client_shut_down{false};
// PortAudio's callback for the current client and its argument, set before the client is
// activated. A client closed earlier may still be told of its own shut-down: its argument
// (PortAudio's state of that library's life) is another, and it is only passed on.
JackShutdownCallback portaudio_on_shutdown = nullptr;
std::atomic<void*> portaudio_state{nullptr};
// PortAudio's process callback for the current client, and its argument: the owner's.
JackProcessCallback portaudio_process = nullptr;
void* portaudio_process_state = nullptr;

// Whether this thread runs PortAudio's process callback for a dead client: the port buffers it
// asks for are then a silent scratch of ours.
thread_local bool standing_in = false;
constexpr jack_nframes_t STAND_IN_FRAMES = 128;
float scratch[STAND_IN_FRAMES];

bool dead(jack_client_t* client) {
  return client && client == graph_client && graph_client_shut_down.load(std::memory_order_acquire);
}

void on_shutdown(void* portaudio) {
  // Told before PortAudio is: the owner, woken by PortAudio out of a wait on the graph, must find
  // the client dead when it lets go of the ports.
  if (portaudio == portaudio_state.load(std::memory_order_acquire))
    graph_client_shut_down.store(true, std::memory_order_release);
  if (portaudio_on_shutdown) portaudio_on_shutdown(portaudio);
}

template <typename Function>
Function* jack_library(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  static auto* open = jack_library<jack_client_t*(const char*, jack_options_t, jack_status_t*, ...)>("jack_client_open");
  if (!open) {
    if (status) *status = JackFailure;
    return nullptr;
  }
  jack_client_t* client = nullptr;
  if (options & JackServerName) {  // the one option that brings an argument
    va_list arguments;
    va_start(arguments, status);
    const char* server = va_arg(arguments, const char*);
    va_end(arguments);
    client = open(name, options, status, server);
  } else {
    client = open(name, options, status);
  }
  if (name && std::string_view(name) == tone::JACK_CLIENT_NAME) {  // not another client of the process
    graph_client = client;
    graph_client_shut_down.store(false, std::memory_order_relaxed);
  }
  return client;
}

extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg) {
  static auto* on = jack_library<void(jack_client_t*, JackShutdownCallback, void*)>("jack_on_shutdown");
  if (!on) return;
  if (client != graph_client) return on(client, callback, arg);
  portaudio_on_shutdown = callback;
  portaudio_state.store(arg, std::memory_order_release);
  on(client, &on_shutdown, arg);
}

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* arg) {
  static auto* set = jack_library<int(jack_client_t*, JackProcessCallback, void*)>("jack_set_process_callback");
  if (!set) return -1;
  if (client == graph_client) {
    portaudio_process = callback;
    portaudio_process_state = arg;
  }
  return set(client, callback, arg);
}

// Called for every port in every graph cycle: the one test is a thread-local flag.
extern "C" void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames) {
  static auto* get = jack_library<void*(jack_port_t*, jack_nframes_t)>("jack_port_get_buffer");
  if (standing_in) return frames <= STAND_IN_FRAMES ? scratch : nullptr;
  return get ? get(port, frames) : nullptr;
}

extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
  static auto* unregister = jack_library<int(jack_client_t*, jack_port_t*)>("jack_port_unregister");
  if (dead(client)) return 0;  // the graph took the ports with the client
  return unregister ? unregister(client, port) : -1;
}

extern "C" int jack_deactivate(jack_client_t* client) {
  static auto* deactivate = jack_library<int(jack_client_t*)>("jack_deactivate");
  if (dead(client)) return 0;
  return deactivate ? deactivate(client) : -1;
}

extern "C" int jack_client_close(jack_client_t* client) {
  static auto* close = jack_library<int(jack_client_t*)>("jack_client_close");
  const bool was_dead = dead(client);
  if (client == graph_client) graph_client = nullptr;
  // What the JACK library keeps of a client its server dropped is left to the end of the
  // process: a few threads and buffers, once for each server that died under us. Kept
  // reachable, so that a leak checker does not count it.
  if (was_dead) {
    static auto* left = new std::vector<jack_client_t*>;
    left->push_back(client);
    return 0;
  }
  return close ? close(client) : -1;
}

namespace tone {

bool graph_client_gone() {
  return graph_client_shut_down.load(std::memory_order_acquire);
}

PaError stop_graph_stream(PaStream* stream, bool abort) {
  std::atomic<bool> stopped{false};
  // Idle while the graph runs its cycles. The server may go away before the stop or during it;
  // once PortAudio has marked its streams inactive, no cycle of ours reaches the stream's own
  // callback.
  std::thread stand_in([&stopped, stream] {
    standing_in = true;
    quiet_standard_error_on_this_thread();  // what the JACK library says of its dead client
    while (!stopped.load(std::memory_order_acquire)) {
      if (portaudio_process && graph_client_gone() && Pa_IsStreamActive(stream) == 0)
        portaudio_process(STAND_IN_FRAMES, portaudio_process_state);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const PaError error = abort ? Pa_AbortStream(stream) : Pa_StopStream(stream);
  // Before the close: the dead client's queue still holds the stream, which the close frees.
  stopped.store(true, std::memory_order_release);
  stand_in.join();
  return error;
}

}  // namespace tone
