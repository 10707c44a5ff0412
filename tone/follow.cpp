#include "tone/follow.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tone/core.h"
#include "tone/host.h"

namespace tone {

// Everything here but the constructor's start and the destructor runs on the follower's thread,
// in PipeWire's callbacks, so nothing in it is locked.
struct DefaultSinkFollower::Graph {
  struct Node {
    std::string name;
    std::string media_class;
    std::uint32_t client = SPA_ID_INVALID;
  };
  struct Port {
    std::uint32_t node = SPA_ID_INVALID;
    std::uint32_t number = 0;  // its place among the node's ports
    bool input = false;
    bool monitor = false;
  };
  struct Link {
    std::uint32_t output = SPA_ID_INVALID;
    std::uint32_t input = SPA_ID_INVALID;
  };
  // A port of ours as PortAudio linked it at its stream's start: to the sink's channel of this
  // place, or, a stream of one channel on a sink of one, the whole mix.
  struct Channel {
    std::size_t position = 0;
    bool mono = false;
  };

  explicit Graph(std::atomic<bool>& connected) : connected(connected) {}

  void connect();
  void disconnect();
  void on_global(std::uint32_t id, const char* type, const spa_dict* props);
  void on_global_remove(std::uint32_t id);
  void on_default_sink(const char* json);
  // Moves our ports onto the default sink once both are in the graph; until then it stays due.
  void follow();
  std::vector<std::uint32_t> ports_of(std::uint32_t node, bool input) const;
  bool ours(const Node& node) const;
  bool is_sink(std::uint32_t node) const;
  // Where PortAudio placed each of our ports that it linked and we have not learnt yet.
  void learn_channels(const std::vector<std::uint32_t>& outputs);
  void link(std::uint32_t output, std::uint32_t input);

  std::atomic<bool>& connected;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_metadata* metadata = nullptr;
  std::uint32_t metadata_id = SPA_ID_INVALID;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook metadata_listener{};

  std::map<std::uint32_t, Node> nodes;
  std::map<std::uint32_t, Port> ports;
  std::map<std::uint32_t, Link> links;
  std::set<std::uint32_t> our_clients;  // this process's connections
  std::map<std::uint32_t, Channel> channels;  // our ports, once learnt
  // The links we made, each until the graph removes it (with our port, or at the next move).
  struct Made {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::uint32_t id = SPA_ID_INVALID;  // the link's, once the server made it
  };
  std::list<Made> made;
  std::string default_sink;  // the node name the desktop's default output has now
  bool due = false;          // the default changed, and our ports have not followed it yet
};

namespace {

std::string_view get(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

std::uint32_t get_id(const spa_dict* props, const char* key) {
  const std::string_view text = get(props, key);
  return text.empty() ? SPA_ID_INVALID : static_cast<std::uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 10));
}

// The node name in the metadata's value, {"name": "..."}; "" if there is none.
std::string name_in(const char* json) {
  if (!json) return {};
  spa_json outer;
  spa_json object;
  spa_json_init(&outer, json, std::strlen(json));
  if (spa_json_enter_object(&outer, &object) <= 0) return {};
  char key[64];
  char value[512];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) return spa_json_get_string(&object, value, sizeof value) > 0 ? value : "";
    const char* skipped = nullptr;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return {};
}

const pw_core_events CORE_EVENTS = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = [](void* data, std::uint32_t id, int, int, const char*) {
    // The connection itself failed: the server went away, or would not take us.
    if (id == PW_ID_CORE) static_cast<DefaultSinkFollower::Graph*>(data)->connected.store(false, std::memory_order_release);
  };
  return events;
}();

const pw_registry_events REGISTRY_EVENTS = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict* props) { static_cast<DefaultSinkFollower::Graph*>(data)->on_global(id, type, props); };
  events.global_remove = [](void* data, std::uint32_t id) {
    static_cast<DefaultSinkFollower::Graph*>(data)->on_global_remove(id);
  };
  return events;
}();

const pw_proxy_events LINK_EVENTS = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.bound = [](void* made, std::uint32_t id) { static_cast<DefaultSinkFollower::Graph::Made*>(made)->id = id; };
  return events;
}();

const pw_metadata_events METADATA_EVENTS = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    if (subject == PW_ID_CORE && (!key || std::strcmp(key, "default.audio.sink") == 0))
      static_cast<DefaultSinkFollower::Graph*>(data)->on_default_sink(key ? value : nullptr);
    return 0;
  };
  return events;
}();

}  // namespace

DefaultSinkFollower::DefaultSinkFollower() : graph_(std::make_unique<Graph>(connected_)) {
  pw_init(nullptr, nullptr);
  graph_->loop = pw_thread_loop_new("keldravon-sinks", nullptr);
  if (!graph_->loop) {
    connected_.store(false, std::memory_order_release);
    return;
  }
  pw_thread_loop_lock(graph_->loop);
  graph_->connect();
  if (pw_thread_loop_start(graph_->loop) < 0) connected_.store(false, std::memory_order_release);
  // PipeWire's own lines about a server that went away are not the player's business; the
  // notes say what they need to.
  pw_loop_invoke(
      pw_thread_loop_get_loop(graph_->loop),
      [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) {
        quiet_standard_error_on_this_thread();
        return 0;
      },
      0, nullptr, 0, false, nullptr);
  pw_thread_loop_unlock(graph_->loop);
}

DefaultSinkFollower::~DefaultSinkFollower() {
  if (!graph_->loop) return;
  pw_thread_loop_stop(graph_->loop);  // its thread is gone: what it owned is ours to end
  graph_->disconnect();
  pw_thread_loop_destroy(graph_->loop);
}

void DefaultSinkFollower::Graph::connect() {
  context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    connected.store(false, std::memory_order_release);
    return;
  }
  pw_core_add_listener(core, &core_listener, &CORE_EVENTS, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registry_listener, &REGISTRY_EVENTS, this);
}

void DefaultSinkFollower::Graph::disconnect() {
  for (Made& link : made) pw_proxy_destroy(link.proxy);
  made.clear();
  if (metadata) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
  if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  if (core) pw_core_disconnect(core);
  if (context) pw_context_destroy(context);
}

void DefaultSinkFollower::Graph::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
  const std::string_view kind = type;
  if (kind == PW_TYPE_INTERFACE_Client) {
    // The process id, which the server takes from the socket, tells ours from others'.
    if (get(props, PW_KEY_SEC_PID) == std::to_string(getpid())) our_clients.insert(id);
    return;
  }
  if (kind == PW_TYPE_INTERFACE_Node) {
    nodes[id] = {std::string(get(props, PW_KEY_NODE_NAME)), std::string(get(props, PW_KEY_MEDIA_CLASS)),
                 get_id(props, PW_KEY_CLIENT_ID)};
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    ports[id] = {get_id(props, PW_KEY_NODE_ID), get_id(props, PW_KEY_PORT_ID), get(props, PW_KEY_PORT_DIRECTION) == "in",
                 get(props, PW_KEY_PORT_MONITOR) == "true"};
  } else if (kind == PW_TYPE_INTERFACE_Link) {
    links[id] = {get_id(props, PW_KEY_LINK_OUTPUT_PORT), get_id(props, PW_KEY_LINK_INPUT_PORT)};
    return;
  } else if (kind == PW_TYPE_INTERFACE_Metadata) {
    if (metadata || get(props, PW_KEY_METADATA_NAME) != "default") return;
    metadata = static_cast<pw_metadata*>(pw_registry_bind(registry, id, type, PW_VERSION_METADATA, 0));
    if (!metadata) return;
    metadata_id = id;
    pw_metadata_add_listener(metadata, &metadata_listener, &METADATA_EVENTS, this);
    return;
  } else {
    return;
  }
  if (due) follow();  // the new default sink, or its ports, may have been what was missing
}

void DefaultSinkFollower::Graph::on_global_remove(std::uint32_t id) {
  if (id == metadata_id) {  // the session manager went: the one that comes next makes its own
    spa_hook_remove(&metadata_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    metadata = nullptr;
    metadata_id = SPA_ID_INVALID;
  }
  nodes.erase(id);
  ports.erase(id);
  links.erase(id);
  our_clients.erase(id);
  channels.erase(id);
  for (auto link = made.begin(); link != made.end(); ++link) {
    if (link->id != id) continue;
    spa_hook_remove(&link->listener);
    pw_proxy_destroy(link->proxy);
    made.erase(link);
    break;
  }
}

void DefaultSinkFollower::Graph::on_default_sink(const char* json) {
  std::string name = name_in(json);
  if (name.empty() || name == default_sink) return;
  // The first value is the default our ports were linked to as the stream started; following
  // it costs nothing where they are, and catches a change made just before we looked.
  default_sink = std::move(name);
  due = true;
  follow();
}

// PortAudio's JACK client, which PipeWire's JACK library shows as a node of that name (or, where
// another program took the name first, of that name and a number).
bool DefaultSinkFollower::Graph::ours(const Node& node) const {
  const std::string_view name = node.name;
  return name.starts_with(JACK_CLIENT_NAME) && our_clients.contains(node.client);
}

std::vector<std::uint32_t> DefaultSinkFollower::Graph::ports_of(std::uint32_t node, bool input) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // number, id
  for (const auto& [id, port] : ports)
    if (port.node == node && port.input == input && !port.monitor) found.emplace_back(port.number, id);
  std::sort(found.begin(), found.end());
  std::vector<std::uint32_t> ids;
  for (const auto& [number, id] : found) ids.push_back(id);
  return ids;
}

bool DefaultSinkFollower::Graph::is_sink(std::uint32_t node) const {
  const auto found = nodes.find(node);
  return found != nodes.end() && found->second.media_class == "Audio/Sink";
}

void DefaultSinkFollower::Graph::learn_channels(const std::vector<std::uint32_t>& outputs) {
  for (const std::uint32_t output : outputs) {
    if (channels.contains(output)) continue;
    for (const auto& [id, link] : links) {
      const auto input = ports.find(link.input);
      if (link.output != output || input == ports.end() || !is_sink(input->second.node)) continue;
      const std::vector<std::uint32_t> inputs = ports_of(input->second.node, /*input=*/true);
      const auto at = std::find(inputs.begin(), inputs.end(), link.input);
      if (at == inputs.end()) continue;
      channels[output] = {static_cast<std::size_t>(at - inputs.begin()), inputs.size() == 1};
      break;
    }
  }
}

void DefaultSinkFollower::Graph::follow() {
  std::uint32_t sink = SPA_ID_INVALID;
  std::vector<std::uint32_t> outputs;
  for (const auto& [id, node] : nodes) {
    if (node.name == default_sink && node.media_class == "Audio/Sink") sink = id;
    if (ours(node)) {
      const std::vector<std::uint32_t> mine = ports_of(id, /*input=*/false);
      outputs.insert(outputs.end(), mine.begin(), mine.end());
    }
  }
  if (outputs.empty()) {  // no stream of ours: the next one starts on the default by itself
    due = false;
    return;
  }
  const std::vector<std::uint32_t> inputs = sink == SPA_ID_INVALID ? std::vector<std::uint32_t>{} : ports_of(sink, true);
  if (inputs.empty()) return;  // not in the graph yet
  due = false;
  learn_channels(outputs);

  // Each of our ports carries its stream's one mix: one of a mono stream is heard on every
  // channel of the sink; those of a stereo stream go to the channels of their place, and where
  // the sink has no such channel stay out (summed into one, the mix would be louder).
  std::vector<Link> wanted;
  for (const std::uint32_t output : outputs) {
    const auto known = channels.find(output);
    if (known == channels.end()) continue;  // never linked: not ours to place
    if (known->second.mono) {
      for (const std::uint32_t input : inputs) wanted.push_back({output, input});
    } else if (known->second.position < inputs.size()) {
      wanted.push_back({output, inputs[known->second.position]});
    }
  }
  for (const Link& want : wanted) {
    const bool there = std::any_of(links.begin(), links.end(), [&](const auto& entry) {
      return entry.second.output == want.output && entry.second.input == want.input;
    });
    if (!there) link(want.output, want.input);
  }
  // Links of ours into sinks go where they are not wanted; a recorder's, or what else the
  // player linked by hand, stay.
  for (const auto& [id, existing] : links) {
    if (!channels.contains(existing.output)) continue;
    const bool is_wanted = std::any_of(wanted.begin(), wanted.end(), [&](const Link& want) {
      return want.output == existing.output && want.input == existing.input;
    });
    const auto input = ports.find(existing.input);
    if (!is_wanted && input != ports.end() && is_sink(input->second.node)) pw_registry_destroy(registry, id);
  }
}

void DefaultSinkFollower::Graph::link(std::uint32_t output, std::uint32_t input) {
  const std::string from = std::to_string(output);
  const std::string to = std::to_string(input);
  // Lingering: the link is the graph's, not this connection's, as PortAudio's own are; it goes
  // with our ports when the stream closes, and its proxy with it.
  const spa_dict_item items[] = {{PW_KEY_LINK_OUTPUT_PORT, from.c_str()},
                                 {PW_KEY_LINK_INPUT_PORT, to.c_str()},
                                 {PW_KEY_OBJECT_LINGER, "true"}};
  const spa_dict props = SPA_DICT_INIT_ARRAY(items);
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
  if (!proxy) return;
  Made& link = made.emplace_back();
  link.proxy = proxy;
  pw_proxy_add_listener(proxy, &link.listener, &LINK_EVENTS, &link);
}

}  // namespace tone
