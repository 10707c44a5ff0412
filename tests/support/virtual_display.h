// A private virtual X display (Xvfb) for tests that run the real program on it and handle its
// window from outside, as a user's desktop would: found by its title, its pixels read, keys
// typed into it (xdotool) and its close button pressed. No window manager runs there, so a
// top-level window is a child of the root and takes the keys while the pointer is over it.
//
// Thread safety: one thread at a time; type_key() may run on another thread meanwhile.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace support {

// "" if a virtual display can be run and driven here, else why not (a missing program).
std::string why_no_virtual_display();

class VirtualDisplay {
 public:
  // Starts Xvfb on a free display with a screen larger than the program's window; throws if it
  // does not answer within 20 s.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // What a program needs in its environment to open its window here, on Qt's X11 platform.
  const std::map<std::string, std::string>& env() const { return env_; }

  // The viewable top-level window titled exactly `title`; 0 if none is shown by `until`.
  std::uint32_t wait_for_window(const std::string& title, std::chrono::steady_clock::time_point until);
  bool shown(std::uint32_t window);
  // The window's pixels in the rectangle, row by row, as 0xRRGGBB; empty if they cannot be read
  // (the window is not viewable, or the rectangle leaves it).
  std::vector<std::uint32_t> pixels(std::uint32_t window, int x, int y, int width, int height);
  // Moves the pointer onto the window at (x, y), which gives it the keys, and types `key`
  // (an xdotool key name) there.
  void type_key(std::uint32_t window, int x, int y, const std::string& key);
  // Asks the window to close as a window manager does when its close button is pressed, and
  // waits until it is no longer shown. Now and then the request goes unanswered on the virtual
  // display; a user would press the button again, and so does this (at most three times).
  // Returns when the request that was answered went out.
  std::chrono::steady_clock::time_point request_close(std::uint32_t window);

 private:
  std::unique_ptr<Background> xvfb_;
  std::map<std::string, std::string> env_;
  xcb_connection_t* connection_ = nullptr;
};

}  // namespace support
