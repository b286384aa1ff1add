#pragma once
// What the benchmarks share: the median, the staged service's process and its memory figures, a timed child.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::bench {

// The middle value; the mean of the two middle ones for an even count.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The staged service's process: the one whose executable lies under its bundle root; -1 when none.
inline pid_t servicePid(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.string().rfind(root, 0) == 0) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A figure of /proc/<pid>/status ("VmRSS:", "VmHWM:"), in KiB; -1 when absent.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The CPU time (user and system, all threads) pid has used so far, in seconds; -1 when absent.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');  // the command name may hold blanks
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {}  // state (3) to cmajflt (13)
  double user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The line that gives the service's resident set when idle: before the first request, and two seconds after the
// last one (the heap's free memory has gone back by then).
inline std::string idleLine(pid_t pid, long idleBeforeKiB) {
  sleep(2);
  char line[160];
  std::snprintf(line, sizeof line,
                "service resident when idle: %.1f MiB before the first request, %.1f MiB after the last\n",
                idleBeforeKiB / 1024.0, statusKiB(pid, "VmRSS:") / 1024.0);
  return line;
}

// Starts the peak resident set (VmHWM) of pid anew.
inline void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct ChildRun {
  double seconds = 0;
  long peakKiB = 0;  // the program's own VmHWM
  bool succeeded = false;  // exited with 0
};

// Runs a program to its end; its standard output goes to /dev/null when quiet. The child is traced so that both
// figures are the program's own: the clock runs from the stop right after its exec to the stop right before its
// exit (the fork of this large process stays outside it), and the peak is the VmHWM of the program's memory read
// at that last stop (ru_maxrss would also count this process's memory, which the child shares until its exec).
inline ChildRun runChild(const std::vector<std::string>& arguments, bool quiet = false) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildRun run;
  const pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    if (quiet && std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return run;  // the stop after exec
  ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  const auto start = std::chrono::steady_clock::now();
  ptrace(PTRACE_CONT, child, nullptr, nullptr);
  while (waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      run.peakKiB = statusKiB(child, "VmHWM:");
    } else if (WIFSTOPPED(status)) {
      deliver = WSTOPSIG(status);  // a signal of the program's own: passed on
    }
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace vorn::bench
