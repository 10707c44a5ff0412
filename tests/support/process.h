// Runs a program in a child process and collects what it printed and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace support {

struct ProcessResult {
  std::string out, err;
  int exit_code = -1;  // -1 unless the child exited normally
  bool signaled = false;
  int signal = 0;
  bool timed_out = false;  // killed after the time limit
  std::vector<std::string> stderr_lines() const;
};

// `env` adds to the current environment; an empty value removes the variable. The child is
// killed with SIGKILL after `timeout_s` seconds. Core dumps are disabled in the child, so a
// crash shows as a signal without leaving a file behind.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          double timeout_s);

}  // namespace support
