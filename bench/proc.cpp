#include "bench/proc.h"

#include <dirent.h>

#include <cstring>
#include <fstream>

namespace bench {

std::vector<std::string> entries_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// From the scheduler's own account of each thread (nanoseconds on a CPU), not the clock ticks of
// /proc/<pid>/stat, which over a ten-second window would count in steps of 0.1 % of a core.
double cpu_seconds_of(pid_t pid, pid_t thread) {
  const std::string process = "/proc/" + std::to_string(pid) + "/task/";
  const auto of_thread = [&](const std::string& tid) {
    std::ifstream schedstat(process + tid + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e9;
  };
  if (thread) return of_thread(std::to_string(thread));
  double seconds = 0;
  for (const std::string& tid : entries_in(process)) seconds += of_thread(tid);
  return seconds;
}

}  // namespace bench
