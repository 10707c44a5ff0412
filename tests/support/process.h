// Runs a program in a child process and collects what it printed and how it ended.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tone/host.h"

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
// crash shows as a signal without leaving a file behind. `started` (if given) gets the child's
// pid as soon as it runs, on the calling thread, for a test that looks at it from outside
// meanwhile (from another thread).
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          double timeout_s, const std::function<void(int pid)>& started = {});

// A program left running beside the test until this is destroyed (then SIGKILL), or until the
// test ends. Its standard output is read line by line; its standard error is dropped.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // The next line it printed, without the newline; "" if none came within `timeout_s`.
  std::string read_line(double timeout_s);

 private:
  int pid_ = -1;
  int out_ = -1;
};

// In a child after fork(): runs `argv` (looked up on PATH), or exits with status 127.
[[noreturn]] void exec_or_exit(const std::vector<std::string>& argv);

// The threads of this process now: kernel thread id and name (the output's own lookup).
using tone::ThreadOfThisProcess;
using tone::threads_of_this_process;

// How often `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace support
