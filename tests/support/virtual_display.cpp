/*
 * Starts an X server as a child process and handles windows on it through one xcb connection held
 * for the object's life. Windows are found by polling the root's children for a title, and the ids
 * found that way are what the other calls take. Queries over xcb wait for their reply, and a
 * missing reply counts as not shown, no title or no pixels rather than an error. Keys go through a
 * separate xdotool process instead of the connection.
 */
#include "tests/support/virtual_display.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/server_private.h"

namespace support {

std::string why_no_virtual_display() {
  // Stops at the first program missing: with neither installed, only Xvfb is named.
  for (const char* program : {"Xvfb", "xdotool"})
    if (!server_private::on_path(program)) return std::string("no ") + program + " here";
  return "";
}

VirtualDisplay::VirtualDisplay() {
  // Wider than the program's window, so that all of it is on the screen and can be read back.
  xvfb_ = std::make_unique<Background>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1200x24"});
  // With -displayfd 1, Xvfb picks a free display itself and writes its number to standard output
  // once it is ready, so this line is also the sign that clients can connect. A line "7" becomes
  // DISPLAY ":7".
  const std::string number = xvfb_->read_line(20);
  if (number.empty()) throw std::runtime_error("the virtual display did not start");
  env_ = {{"DISPLAY", ":" + number}, {"QT_QPA_PLATFORM", "xcb"}};
  connection_ = xcb_connect(env_["DISPLAY"].c_str(), nullptr);
  // xcb_connect returns an object even when it fails, and that too must be released. The
  // destructor does not run after a throw from the constructor, so it is done here.
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    throw std::runtime_error("cannot connect to the virtual display " + env_["DISPLAY"]);
  }
}

VirtualDisplay::~VirtualDisplay() {
  if (connection_) xcb_disconnect(connection_);
}

// A window already destroyed gives no reply and so counts as not shown.
bool VirtualDisplay::shown(std::uint32_t window) {
  xcb_get_window_attributes_reply_t* reply =
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
  const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(reply);
  return viewable;
}

std::uint32_t VirtualDisplay::wait_for_window(const std::string& title, std::chrono::steady_clock::time_point until) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  const auto title_of = [this](xcb_window_t window) {
    // The length is asked in units of four bytes, so at most 1024 bytes of a title are compared.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    std::string name;
    if (reply)
      name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return name;
  };
  for (;;) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
    xcb_window_t found = 0;
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i)
        if (title_of(children[i]) == title && shown(children[i])) found = children[i];
      std::free(tree);
    }
    // The deadline is tested after the search, so the tree is searched at least once even when
    // `until` has passed.
    if (found || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::uint32_t> VirtualDisplay::pixels(std::uint32_t window, int x, int y, int width, int height) {
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), ~0u),
      nullptr);
  std::vector<std::uint32_t> image;
  // The screen is 24 bits deep, which the X server keeps in 32 per pixel, in this machine's
  // byte order: one pixel is one 0x..RRGGBB word.
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A 10 by 10 rectangle must come as exactly 400 bytes; otherwise the result stays empty.
  if (reply && reply->depth == 24 && static_cast<std::size_t>(xcb_get_image_data_length(reply)) == count * 4) {
    image.resize(count);
    std::memcpy(image.data(), xcb_get_image_data(reply), count * 4);
    // The top byte is padding, cleared so that pixels compare equal to plain 0xRRGGBB values.
    for (std::uint32_t& pixel : image) pixel &= 0xFFFFFF;
  }
  std::free(reply);
  return image;
}

void VirtualDisplay::type_key(std::uint32_t window, int x, int y, const std::string& key) {
  // One xdotool run does both, so the pointer is moved before the key is typed.
  run_process({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
               "key", key},
              env_, 10);
}

std::chrono::steady_clock::time_point VirtualDisplay::request_close(std::uint32_t window) {
  const auto atom = [this](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  };
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom("WM_PROTOCOLS");
  message.data.data32[0] = atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  auto sent = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 3; ++attempt) {
    sent = std::chrono::steady_clock::now();
    // With an empty event mask, the X server delivers the event to the client that created the
    // window.
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
    // Up to 500 looks 10 ms apart, about 5 s for each attempt. If the third also passes
    // unanswered, its time is returned all the same, with the window still shown.
    for (int i = 0; i < 500 && shown(window); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!shown(window)) break;
  }
  return sent;
}

}  // namespace support
