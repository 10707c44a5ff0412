// What the output remembers between runs: the buffering each route to a sound server settled on
// on this machine, so that the next start, once its first seconds are played, goes to a setting
// already seen sustained instead of finding it again one calm stretch at a time. Memory, not
// configuration: losing the file only costs that search, so every failure to read or write it is
// silent.
//
// The file is $XDG_STATE_HOME/keldravon/buffering (~/.local/state/keldravon/buffering without
// it), one line per route: "<route> <frames per buffer> <buffers>".
//
// Thread safety: the output's owner thread only (the file has no lock of its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tone/buffering.h"

namespace tone {

// Where the file lives under this environment; "" if neither XDG_STATE_HOME nor HOME is set.
std::string state_file_path();

// The notch `route` settled on last, if the file holds one that is still a notch.
std::optional<std::size_t> recall_level(const std::string& path, std::string_view route);

// Records `level` for `route`, keeping the other routes' lines. Written whole to a new file and
// renamed over the old one, so that a crash never leaves half a file.
void remember_level(const std::string& path, std::string_view route, std::size_t level);

}  // namespace tone
