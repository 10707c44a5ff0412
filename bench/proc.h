// What /proc says of a process: its threads and descriptors, and the CPU its threads used.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// The names in `folder`, but "." and "..": a /proc listing (a process's threads, its descriptors).
std::vector<std::string> entries_in(const std::string& folder);

// CPU seconds of a process's threads that run now, or of one of them.
double cpu_seconds_of(pid_t pid, pid_t thread = 0);

}  // namespace bench
