// PortAudio's JACK client, seen from our side. When the graph shuts the client down (its server
// went away), PortAudio's close of a stream and its end abort the process (docs/sound.md); it
// tells of the shut-down only through the stream's being no longer active. The client is
// recorded here as PortAudio opens it, and its shut-down told as it comes, so that the owner
// never closes or ends what would abort.
//
// These definitions stand in for the JACK library's own in this program (PortAudio calls
// them through the dynamic linker, which finds the program's first) and pass on to it.
#include <dlfcn.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdarg>
#include <string_view>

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

void on_shutdown(void* portaudio) {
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

extern "C" int jack_client_close(jack_client_t* client) {
  static auto* close = jack_library<int(jack_client_t*)>("jack_client_close");
  if (client == graph_client) graph_client = nullptr;
  return close ? close(client) : -1;
}

namespace tone {

bool graph_client_gone() {
  return graph_client_shut_down.load(std::memory_order_acquire);
}

}  // namespace tone
