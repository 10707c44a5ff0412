/*
 * Keeps a small text table of one buffering per route, read afresh on each call, so nothing is
 * cached between calls. Recalling scans for the route and turns its figures back into a level;
 * remembering reads the table, replaces one entry and writes the whole of it out again. An empty
 * path turns both into no-ops.
 */
#include "tone/memory.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tone {
namespace {

// A route names an ALSA plugin type: anything else (a space, a newline) would corrupt the file.
bool valid_route(std::string_view route) {
  if (route.empty() || route.size() > 64) return false;
  for (char c : route)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

struct Line {
  std::string route;
  unsigned long frames_per_buffer = 0;
  int buffers = 0;
};

std::vector<Line> read_lines(const std::string& path) {
  std::vector<Line> lines;
  std::ifstream file(path);
  std::string text;
  while (std::getline(file, text)) {
    // Each line is parsed by itself, so a malformed one is dropped without shifting the fields of
    // the next; the following rewrite then leaves it out of the file.
    std::istringstream fields(text);
    Line line;
    if (fields >> line.route >> line.frames_per_buffer >> line.buffers && valid_route(line.route))
      lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string state_file_path() {
  // A relative value is passed over like an unset one, so the file never depends on the working
  // directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return std::string(state) + "/keldravon/buffering";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::string(home) + "/.local/state/keldravon/buffering";
  return {};
}

std::optional<std::size_t> recall_level(const std::string& path, std::string_view route) {
  if (path.empty() || !valid_route(route)) return std::nullopt;
  for (const Line& line : read_lines(path))
    if (line.route == route) return level_of({line.frames_per_buffer, line.buffers});
  return std::nullopt;
}

void remember_level(const std::string& path, std::string_view route, std::size_t level) {
  // The bound on `level` guards the indexing of BUFFERINGS below.
  if (path.empty() || !valid_route(route) || level >= BUFFERINGS.size()) return;
  std::vector<Line> lines = read_lines(path);
  std::erase_if(lines, [&](const Line& line) { return line.route == route; });
  lines.push_back({std::string(route), BUFFERINGS[level].frames_per_buffer, BUFFERINGS[level].buffers});
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const std::string fresh = path + ".new";
  {
    std::ofstream file(fresh, std::ios::trunc);
    for (const Line& line : lines) file << line.route << ' ' << line.frames_per_buffer << ' ' << line.buffers << '\n';
    // A failed open or write shows up here and leaves the old file in place.
    if (!file.flush()) return;
  }
  std::filesystem::rename(fresh, path, ignored);
}

}  // namespace tone
