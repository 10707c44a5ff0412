// The private PipeWire server: `pipewire` with a configuration of its own (one null sink, small
// quanta allowed, and on the test sink the graph free to run at 44100 Hz), WirePlumber to link
// clients to it, on a session bus of its own. The process under test reaches it through the
// PipeWire ALSA plugin, which is made ALSA's default device for it by a private ALSA
// configuration.
//
// The capture is a stream of this process inside the graph: its process callback runs on a
// real-time thread in every graph cycle and copies the sink's output into a large ring, which a
// plain thread empties. If the ring ever fills, the capture is no longer exact; that is counted
// (capture_overruns) so a test can tell. A recorder outside the cycle (pw-record) drops whole
// quanta now and then, and would make notes look cut when they are not.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/server_private.h"

#ifdef KELDRAVON_HAVE_PIPEWIRE
// PipeWire's headers build their parameters with C compound literals, which ISO C++ lacks and
// g++ accepts; the pedantic warning would flag every use in this file.
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>
#endif

namespace support::server_private {
namespace {

// The PipeWire ALSA plugin: taken out of its package into the source tree by
// scripts/install-deps.sh where the package is not installed (it conflicts with PulseAudio),
// else the system's own.
std::string pipewire_plugin_dir() {
  for (const std::string& dir : {std::string(KELDRAVON_SOURCE_DIR "/.cache/pipewire-alsa/usr/lib/") + MULTIARCH +
                                    "/alsa-lib",
                                std::string("/usr/lib/") + MULTIARCH + "/alsa-lib"})
    if (access((dir + "/libasound_module_pcm_pipewire.so").c_str(), R_OK) == 0) return dir;
  return "";
}

}  // namespace

std::string why_pipewire_unavailable() {
#ifndef KELDRAVON_HAVE_PIPEWIRE
  return "built without PipeWire's client library (Debian package libpipewire-0.3-dev)";
#else
  for (const char* program : {"pipewire", "wireplumber", "dbus-daemon"})
    if (!on_path(program)) return std::string("no ") + program + " program here (scripts/install-deps.sh installs it)";
  if (pipewire_plugin_dir().empty())
    return "no PipeWire ALSA plugin here (scripts/install-deps.sh takes it out of the pipewire-alsa package)";
  return "";
#endif
}

#ifndef KELDRAVON_HAVE_PIPEWIRE
std::unique_ptr<SoundServer> make_pipewire(bool, Sink, bool) {
  throw std::runtime_error(why_pipewire_unavailable());
}
#else
namespace {

using namespace std::chrono_literals;

// The server's configuration: what a desktop's has, less the devices, plus the sink, and where
// asked a second one, the headphones, each a driver of its own as two sound cards are; the first
// is the session manager's default. On the test sink, 44100 among the allowed rates lets a
// 44100 Hz client switch the graph to its rate, so nothing is resampled; a desktop's allows 48000
// alone, the packaged default. The packaged configuration's raised minimum quantum for virtual
// machines is left out, as it would hide what small buffers do.
std::string pipewire_conf(Sink sink, bool headphones) {
  const bool desktop = sink == Sink::desktop;
  const std::string position = desktop ? "[ FL FR ]" : "[ MONO ]";
  return std::string(R"(
context.properties = {
    link.max-buffers = 16
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = )") + (desktop ? "[ 48000 ]" : "[ 44100 48000 ]") + R"(
    default.clock.min-quantum = 32
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
               priority.driver = 20000 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = capture node.description = "Test capture"
               media.class = Audio/Sink audio.position = )" + position + R"( priority.session = 2000
               monitor.channel-volumes = false node.driver = true priority.driver = 30000 } }
)" + (headphones ? R"(
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = headphones node.description = "Test headphones"
               media.class = Audio/Sink audio.position = )" + position + R"( priority.session = 1000
               monitor.channel-volumes = false node.driver = true priority.driver = 29000 } }
)" : "") + R"(
]
)";
}

// The session manager's configuration: WirePlumber's packaged one (see /usr/share/wireplumber)
// without its Bluetooth part, whose logind plugin makes it quit where systemd is not installed,
// and without the device monitors (WIREPLUMBER_MAIN), since this graph's only sink is the test's.
constexpr const char* WIREPLUMBER_CONF = R"(
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
)";

// Takes the place of the packaged main.lua.d/90-enable-all.lua (a fragment of the same name in
// a folder searched first): what it enables less the ALSA, V4L2 and libcamera monitors and the
// Flatpak portal, which would reach for the machine's devices and desktop services.
constexpr const char* WIREPLUMBER_MAIN = R"(
load_module("metadata")
default_access.properties["enable-flatpak-portal"] = false
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
)";

// A single-producer single-consumer ring: the capture callback writes, a plain thread reads.
// The callback never waits and never allocates.
template <typename T, std::size_t SIZE>
class Ring {
 public:
  bool write(const T* items, std::size_t count) {  // false if it would overflow
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) + count > SIZE) return false;
    for (std::size_t i = 0; i < count; ++i) buffer_[(head + i) % SIZE] = items[i];
    head_.store(head + count, std::memory_order_release);  // publishes the items
    return true;
  }
  std::size_t written() const { return head_.load(std::memory_order_relaxed); }  // writer only
  std::vector<T> read_all() {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    std::vector<T> out(head - tail);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = buffer_[(tail + i) % SIZE];
    tail_.store(head, std::memory_order_release);  // frees the space after the copy
    return out;
  }

 private:
  std::vector<T> buffer_ = std::vector<T>(SIZE);
  std::atomic<std::size_t> head_{0}, tail_{0};
};

// One capture stream on the sink's output, on a connection and real-time thread of its own.
// Two run side by side, so that a cycle one of them missed shows as a disagreement instead of
// as a cut note.
struct Capture {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  // Written on the test's thread, read in the callback on the graph's thread, which the client
  // library may have started before it was written.
  std::atomic<pw_stream*> stream{nullptr};
  spa_hook listener{};
  std::atomic<bool> streaming{false};
  Ring<float, std::size_t{1} << 22> ring;  // 95 s of one channel at 44100 Hz, samples interleaved
  // When the sink played the samples, by ring index (the index of every sample written to the
  // ring so far, not of frames). A lost anchor only leaves the samples to the one before.
  Ring<SoundServer::Anchor, 4096> anchors;
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<pid_t> callback_tid{0};

  // The graph's real-time thread, once per cycle. Every buffer waiting is taken: one left behind
  // would hold the capture a cycle late from then on, until the queue overflowed.
  //
  // The sink is the graph's driver: it takes in a quantum at the end of a cycle, and the capture,
  // woken at the start of the next, reads it then, when a sound card would begin to play it (plus
  // the card's own headroom). So the last buffer's first sample is anchored at this cycle's start
  // on the driver's clock (CLOCK_MONOTONIC). A stream that hands a quantum to the graph in one
  // cycle is thus heard from the next: a client's latency is its own buffers plus up to two
  // quanta.
  void on_process() {
    if (callback_tid.load(std::memory_order_relaxed) == 0) callback_tid = gettid();
    pw_stream* const stream = this->stream.load(std::memory_order_acquire);
    if (!stream) return;  // being destroyed
    pw_time time{};
    const bool timed = pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.now > 0;
    bool wrote = false;
    std::size_t last = 0;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
      const spa_data& data = buffer->buffer->datas[0];
      if (data.data && data.chunk) {
        const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) +
                                                             data.chunk->offset % data.maxsize);
        const std::size_t at = ring.written();
        if (ring.write(samples, data.chunk->size / sizeof(float))) {
          wrote = true;
          last = at;
        } else {
          overruns.fetch_add(1);
        }
      }
      pw_stream_queue_buffer(stream, buffer);
    }
    if (wrote && timed) {
      const SoundServer::Anchor cycle{last, time.now};
      anchors.write(&cycle, 1);
    }
  }

  // The sink named `target`, in its own `format`, so that nothing converts what it played. False
  // if the server cannot be reached.
  bool connect(const std::string& name, const char* target, SinkFormat format) {
    // Set up before its loop runs, so without the loop's lock.
    loop = pw_thread_loop_new(name.c_str(), nullptr);
    context = pw_context_new(pw_thread_loop_get_loop(loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    core = pw_context_connect(context, nullptr, 0);
    if (!core) return false;
    pw_stream* const stream = pw_stream_new(core, name.c_str(),
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Production", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             PW_KEY_TARGET_OBJECT, target, PW_KEY_NODE_RATE,
                                             ("1/" + std::to_string(format.rate)).c_str(),
                                             // Else, its target being the default sink, the session
                                             // manager would move it along with the default, as
                                             // PulseAudio moves streams.
                                             PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    this->stream.store(stream, std::memory_order_release);
    static const pw_stream_events events = {
        .version = PW_VERSION_STREAM_EVENTS,
        .state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char*) {
          static_cast<Capture*>(self)->streaming = state == PW_STREAM_STATE_STREAMING;
        },
        .process = [](void* self) { static_cast<Capture*>(self)->on_process(); },
    };
    pw_stream_add_listener(stream, &listener, &events, this);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(format.rate);
    info.channels = static_cast<std::uint32_t>(format.channels);
    if (format.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_start(loop);
    return true;
  }

  void disconnect() {
    if (!loop) return;
    pw_thread_loop_stop(loop);
    // The graph's real-time thread may still call on_process until the stream is destroyed: it
    // finds no stream from here on instead of one half gone.
    if (pw_stream* const gone = stream.exchange(nullptr)) pw_stream_destroy(gone);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    loop = nullptr, context = nullptr, core = nullptr;
    streaming = false;
  }
};

// The second sink's capture: a server of its own to hear from, whose controls are its owner's.
class Headphones final : public SoundServer {
 public:
  Headphones(SoundServer& owner, Sink sink) : SoundServer(sink), owner_(owner) {}
  void start() override { owner_.start(); }
  void kill() override { owner_.kill(); }
  void pause() override { owner_.pause(); }
  void resume() override { owner_.resume(); }
  std::vector<pid_t> processes() const override { return owner_.processes(); }
  std::vector<pid_t> capture_threads() const override { return owner_.capture_threads(); }
  std::uint64_t missed_cycles() override { return owner_.missed_cycles(); }
  std::uint64_t capture_overruns() const override { return owner_.capture_overruns(); }
  void force_graph_rate(int rate) override { owner_.force_graph_rate(rate); }
  void make_default_sink(const std::string& name) override { owner_.make_default_sink(name); }

  // From the owner's drain thread.
  void take_in(const float* samples, std::size_t count, bool witness) { captured(samples, count, witness); }
  void take_anchor(std::uint64_t index, std::int64_t played_ns) { anchor(index, played_ns); }

 private:
  SoundServer& owner_;
};

class PipeWireServer final : public SoundServer {
 public:
  PipeWireServer(bool start_now, Sink sink, bool headphones)
      : SoundServer(sink),
        dir_(make_home("pipewire")),
        headphones_(headphones ? std::make_unique<Headphones>(*this, sink) : nullptr) {
    pw_init(nullptr, nullptr);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PULSE_SERVER");
    std::system(("mkdir -p '" + dir_ + "/config/pipewire' '" + dir_ + "/config/wireplumber/main.lua.d'").c_str());
    std::ofstream(dir_ + "/config/pipewire/pipewire.conf") << pipewire_conf(sink, headphones);
    std::ofstream(dir_ + "/config/wireplumber/wireplumber.conf") << WIREPLUMBER_CONF;
    std::ofstream(dir_ + "/config/wireplumber/main.lua.d/90-enable-all.lua") << WIREPLUMBER_MAIN;
    route_alsa_default(dir_, "pipewire", pipewire_plugin_dir());
    const std::string bus = dir_ + "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    dbus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
                      dir_ + "/dbus.log");
    wait_for_socket(bus, dbus_pid_, "the private session bus", dir_ + "/dbus.log");
    draining_ = true;
    drain_ = std::thread(&PipeWireServer::drain, this);
    if (start_now) start_or_stop([this] { start(); }, [this] { stop(); });
  }

  ~PipeWireServer() override {
    stop();
    if (!keep_logs_) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void start() override {
    try {
      pid_ = spawn({"pipewire"}, dir_ + "/pipewire.log");
      wait_for_socket(dir_ + "/pipewire-0", pid_, "the private PipeWire server", dir_ + "/pipewire.log");
      session_pid_ = spawn({"wireplumber"}, dir_ + "/wireplumber.log");
      connect_capture();
    } catch (...) {
      keep_logs_ = true;  // the failure points to them
      throw;
    }
  }
  void kill() override { end(SIGKILL); }
  void pause() override {
    for (pid_t pid : {pid_, session_pid_})
      if (pid > 0) ::kill(pid, SIGSTOP);
  }
  void resume() override {
    for (pid_t pid : {pid_, session_pid_})
      if (pid > 0) ::kill(pid, SIGCONT);
  }
  std::vector<pid_t> processes() const override { return {pid_, session_pid_}; }
  std::vector<pid_t> capture_threads() const override {
    std::vector<pid_t> threads{drain_tid_.load()};
    for (const CapturedSink& sink : captured_sinks())
      for (const Capture& capture : sink.captures) threads.push_back(capture.callback_tid.load());
    return threads;
  }
  std::uint64_t missed_cycles() override { return missed_before_ + graph_xruns_.load(); }
  std::uint64_t capture_overruns() const override {
    std::uint64_t overruns = 0;
    for (const CapturedSink& sink : captured_sinks())
      for (const Capture& capture : sink.captures) overruns += capture.overruns;
    return overruns;
  }
  SoundServer* headphones() override { return headphones_.get(); }

  void force_graph_rate(int rate) override {
    run_process({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)}, {}, 10);
    // The sink's driver tells its rate in every cycle's profile.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (rate != 0 && sink_rate_.load() != rate && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(rate == 0 ? 300ms : 50ms);  // its followers switch with it
  }

  void make_default_sink(const std::string& name) override {
    // As the desktop's settings (through pipewire-pulse) and `wpctl set-default` do: the user's
    // choice, which the session manager then makes the default.
    const std::string choice = "{ \"name\": \"" + name + "\" }";
    run_process({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink", choice, "Spa:String:JSON"}, {},
                10);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string now = run_process({"pw-metadata", "-n", "default", "0", "default.audio.sink"}, {}, 10).out;
      if (now.find("\"name\":\"" + name + "\"") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the session manager did not make " + name + " the default sink; see the logs in " +
                             dir_);
  }

 private:
  // Everything the constructor started, in the order it can go.
  void stop() {
    disconnect_capture();
    end_process(session_pid_, SIGTERM);
    end_process(pid_, SIGTERM);
    end_process(dbus_pid_, SIGTERM);
    draining_ = false;
    drain_.join();
  }

  void wait_for_socket(const std::string& path, pid_t& pid, const std::string& what, const std::string& log) {
    for (int i = 0; i < 250; ++i) {
      if (socket_answers(path)) return;
      if (has_ended(pid)) break;
      std::this_thread::sleep_for(20ms);
    }
    end_process(pid, SIGKILL);
    throw std::runtime_error(failure(what + " did not start", log));
  }

  // The server and the session manager go; the capture, a client like any other, follows.
  void end(int signal) {
    end_process(pid_, signal);
    end_process(session_pid_, signal);
    disconnect_capture();
  }

  void connect_capture() {
    // This connection only listens to the server's profiler; the captures have their own.
    loop_ = pw_thread_loop_new("keldravon-profile", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // The profiler's protocol: without it here, binding the server's profiler has nothing to
    // decode its events with.
    pw_context_load_module(context_, "libpipewire-module-profiler", nullptr, nullptr);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
      disconnect_capture();
      throw std::runtime_error("cannot reach the private PipeWire server; see " + dir_ + "/pipewire.log");
    }
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*) {
          static_cast<PipeWireServer*>(self)->on_global(id, type);
        }};
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    pw_thread_loop_start(loop_);
    for (CapturedSink& sink : captured_sinks()) {
      if (!sink.captures[0].connect(sink.capture_name, sink.name, capture_format()) ||
          !sink.captures[1].connect(sink.witness_name, sink.name, capture_format())) {
        disconnect_capture();
        throw std::runtime_error("cannot reach the private PipeWire server; see " + dir_ + "/pipewire.log");
      }
    }
    // Linked and running once the session manager is up: only then can a client be heard.
    const auto streaming = [this] {
      for (const CapturedSink& sink : captured_sinks())
        if (!sink.captures[0].streaming || !sink.captures[1].streaming) return false;
      return true;
    };
    for (int i = 0; i < 500 && !streaming() && !has_ended(session_pid_); ++i) std::this_thread::sleep_for(20ms);
    if (!streaming()) {
      disconnect_capture();
      if (session_pid_ <= 0)
        throw std::runtime_error(
            failure("WirePlumber, the private server's session manager, quit", dir_ + "/wireplumber.log"));
      throw std::runtime_error(
          "the private PipeWire server's sink cannot be captured: nothing linked the capture to it; see the logs in " +
          dir_);
    }
  }

  void disconnect_capture() {
    for (CapturedSink& sink : sinks_)
      for (Capture& capture : sink.captures) capture.disconnect();
    if (!loop_) return;
    pw_thread_loop_stop(loop_);
    if (profiler_) pw_proxy_destroy(profiler_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr, context_ = nullptr, core_ = nullptr, registry_ = nullptr, profiler_ = nullptr;
    missed_before_ += graph_xruns_.exchange(0);
    driver_xruns_.clear();
    sink_rate_ = 0;
  }

  void on_global(uint32_t id, const char* type) {
    if (profiler_ || std::string_view(type) != PW_TYPE_INTERFACE_Profiler) return;
    profiler_ = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_PROFILER, 0));
    static const pw_profiler_events profiler_events = {
        .version = PW_VERSION_PROFILER_EVENTS,
        .profile = [](void* self, const spa_pod* pod) { static_cast<PipeWireServer*>(self)->on_profile(pod); },
    };
    pw_proxy_add_object_listener(profiler_, &profiler_listener_, &profiler_events, this);
  }

  // Each driver's count of cycles that ended before every client had finished its part, and the
  // rate the default sink's driver runs at. One profile per driver and cycle.
  void on_profile(const spa_pod* pod) {
    const void* body = SPA_POD_BODY_CONST(pod);
    for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, SPA_POD_BODY_SIZE(pod), object);
         object = static_cast<const spa_pod*>(spa_pod_next(object))) {
      if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) continue;
      int32_t xruns = -1, driver = -1;
      const char* driver_name = nullptr;
      spa_fraction clock_rate{0, 0};
      spa_pod_prop* prop;
      SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(object), prop) {
        int64_t count = 0, nsec = 0;
        float load[3] = {};
        int32_t flags = 0, clock_id = 0;
        const char* clock_name = nullptr;
        if (prop->key == SPA_PROFILER_info &&
            spa_pod_parse_struct(&prop->value, SPA_POD_Long(&count), SPA_POD_Float(&load[0]), SPA_POD_Float(&load[1]),
                                 SPA_POD_Float(&load[2]), SPA_POD_OPT_Int(&xruns)) >= 0)
          xruns = std::max(xruns, 0);
        else if (prop->key == SPA_PROFILER_clock)
          spa_pod_parse_struct(&prop->value, SPA_POD_Int(&flags), SPA_POD_Int(&clock_id), SPA_POD_String(&clock_name),
                               SPA_POD_Long(&nsec), SPA_POD_Fraction(&clock_rate));
        else if (prop->key == SPA_PROFILER_driverBlock)
          spa_pod_parse_struct(&prop->value, SPA_POD_Int(&driver), SPA_POD_String(&driver_name));
      }
      if (xruns < 0) continue;
      driver_xruns_[driver] = static_cast<std::uint64_t>(xruns);
      std::uint64_t all = 0;
      for (const auto& [id, count] : driver_xruns_) all += count;
      graph_xruns_ = all;
      if (driver_name && std::string_view(driver_name) == sinks_[0].name && clock_rate.num == 1)
        sink_rate_ = static_cast<int>(clock_rate.denom);
    }
  }

  // A sink's first capture's ring index, in frames, is its server object's capture index: every
  // frame of that ring goes to the capture, in order, and nothing else does, so its anchors hold
  // as they are.
  void drain() {
    drain_tid_ = gettid();
    const auto channels = static_cast<std::uint64_t>(capture_format().channels);
    while (draining_) {
      std::this_thread::sleep_for(10ms);
      for (std::size_t sink = 0; sink < captured_sinks().size(); ++sink) {
        Capture(&captures)[2] = sinks_[sink].captures;
        for (int which : {0, 1}) {
          const std::vector<float> samples = captures[which].ring.read_all();
          if (samples.empty()) continue;
          if (sink == 0)
            captured(samples.data(), samples.size(), /*witness=*/which == 1);
          else
            headphones_->take_in(samples.data(), samples.size(), /*witness=*/which == 1);
        }
        for (const Anchor& cycle : captures[0].anchors.read_all()) {
          if (sink == 0)
            anchor(cycle.index / channels, cycle.played_ns);
          else
            headphones_->take_anchor(cycle.index / channels, cycle.played_ns);
        }
      }
    }
  }

  // What each sink played, captured twice: what is heard, and its witness.
  struct CapturedSink {
    const char* name;  // the sink's node
    const char* capture_name;
    const char* witness_name;
    Capture captures[2];
  };
  std::span<CapturedSink> captured_sinks() { return {sinks_, headphones_ ? 2u : 1u}; }
  std::span<const CapturedSink> captured_sinks() const { return {sinks_, headphones_ ? 2u : 1u}; }

  std::string dir_;
  pid_t pid_ = -1, session_pid_ = -1, dbus_pid_ = -1;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_proxy* profiler_ = nullptr;
  spa_hook registry_listener_{}, profiler_listener_{};
  std::unique_ptr<Headphones> headphones_;  // where asked for
  CapturedSink sinks_[2] = {{"capture", "keldravon-test-capture", "keldravon-test-witness", {}},
                            {"headphones", "keldravon-test-headphones", "keldravon-test-headphones-witness", {}}};
  std::map<int32_t, std::uint64_t> driver_xruns_;  // the profile's thread's
  std::atomic<std::uint64_t> graph_xruns_{0};      // all drivers'
  std::atomic<int> sink_rate_{0};
  std::uint64_t missed_before_ = 0;  // graph cycles missed by servers that have gone since
  std::atomic<bool> draining_{false};
  std::atomic<pid_t> drain_tid_{0};
  std::thread drain_;
  bool keep_logs_ = false;
};

}  // namespace

std::unique_ptr<SoundServer> make_pipewire(bool start_now, Sink sink, bool headphones) {
  return std::make_unique<PipeWireServer>(start_now, sink, headphones);
}
#endif

}  // namespace support::server_private
