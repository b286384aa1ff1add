// The crash handler in a child process: the lines the log still holds, one line of its own, the default
// action, the same signal again.
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <QString>

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "kavren-service.h"
#include "test-log.h"
#include "vorn-log.h"

namespace {

using vorn::test::occurrences;

// Faults again while the handler writes its line.
class FaultingDispatch : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    if (data->logMessage()->message().find("Catastrophic") != std::string::npos) std::raise(secondSignal);
  }

 public:
  static int secondSignal;
};
int FaultingDispatch::secondSignal = 0;

// heldLine: logged as the service logs, held in the stream, just before the signal.
int runChild(int sig, int secondSignal, const std::string& heldLine = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (secondSignal != 0) {
      FaultingDispatch::secondSignal = secondSignal;
      el::Helpers::installLogDispatchCallback<FaultingDispatch>("faulting");
    }
    if (!heldLine.empty()) {
      vorn::xvsigner::kavren::configureServiceLogging(QString::fromStdString(vorn::test::logFilePath()));
      el::Loggers::removeFlag(el::LoggingFlag::ImmediateFlush);
    }
    vorn::xvsigner::kavren::installCrashHandlers();
    if (!heldLine.empty()) VORN_LOG(INFO, Kavren) << heldLine;
    std::raise(sig);
    _exit(0);  // not reached: the handler ends the process with the signal
  }
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(CrashHandlerTest, WritesOneLineAndEndsWithTheSameSignal) {
  for (const int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    const std::size_t mark = vorn::test::logMark();
    const int status = runChild(sig, 0);
    ASSERT_NE(status, -1) << "the child did not end";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    const std::string log = vorn::test::logSince(mark);
    EXPECT_EQ(occurrences(log, "ERROR [default] Catastrophic error occurred with signal " + std::to_string(sig) + "\n"), 1u)
        << log;
  }
}

// The lines the log still holds reach the file before the crash line; a service stopped (log-out, shut-down,
// Ctrl-C) in the middle of a request keeps that request's lines too, and writes no crash line.
TEST(CrashHandlerTest, LinesTheLogStillHoldsAreWrittenBeforeTheProcessEnds) {
  const struct {
    int sig;
    bool crash;
  } cases[] = {{SIGSEGV, true}, {SIGABRT, true}, {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    const std::size_t mark = vorn::test::logMark();
    const std::string held = "held until the end " + std::to_string(c.sig);
    const int status = runChild(c.sig, 0, held);
    ASSERT_NE(status, -1) << "the child did not end";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.sig);
    const std::string log = vorn::test::logSince(mark);
    const std::size_t line = log.find("INFO [default] Kavren: " + held + "\n");
    const std::size_t crash = log.find("ERROR [default] Catastrophic error occurred with signal " + std::to_string(c.sig));
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(occurrences(log, held), 1u) << log;
    if (c.crash) {
      EXPECT_LT(line, crash) << log;
    } else {
      EXPECT_EQ(log.find("Catastrophic"), std::string::npos) << log;
    }
  }
}

TEST(CrashHandlerTest, SecondFaultWhileWritingDoesNotLoop) {
  for (const auto& [first, second] : {std::pair{SIGABRT, SIGSEGV}, std::pair{SIGSEGV, SIGABRT}, std::pair{SIGABRT, SIGABRT}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    const std::size_t mark = vorn::test::logMark();
    const int status = runChild(first, second);
    ASSERT_NE(status, -1) << "the child did not end";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_LE(occurrences(vorn::test::logSince(mark), "Catastrophic error occurred with signal"), 1u);
  }
}

TEST(CrashHandlerTest, FormatsTheLineInTheLoggersLayoutWithoutTheTimeZoneLookup) {
  struct Case {
    long long seconds;
    int milliseconds;
    long offset;
    int sig;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, 0, 11, "1970-01-01 00:00:00,000 ERROR [default] Catastrophic error occurred with signal 11\n"},
      {1709251199, 7, 0, 6, "2024-02-29 23:59:59,007 ERROR [default] Catastrophic error occurred with signal 6\n"},
      // An offset that moves the day, forward and back.
      {1709251199, 999, 3 * 3600, 6, "2024-03-01 02:59:59,999 ERROR [default] Catastrophic error occurred with signal 6\n"},
      {1704067200, 40, -5 * 3600, 11, "2023-12-31 19:00:00,040 ERROR [default] Catastrophic error occurred with signal 11\n"},
      {4102444800LL, 0, 0, 11, "2100-01-01 00:00:00,000 ERROR [default] Catastrophic error occurred with signal 11\n"},
  };
  for (const Case& c : cases) {
    char buffer[160];
    const std::size_t length = vorn::xvsigner::kavren::formatCrashLine(buffer, sizeof buffer, c.seconds,
                                                                       c.milliseconds, c.offset, c.sig);
    EXPECT_EQ(std::string(buffer, length), c.line);
  }
  // Agrees with the C library's local time for the offset in force.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
  char buffer[160];
  const std::size_t length =
      vorn::xvsigner::kavren::formatCrashLine(buffer, sizeof buffer, now, 123, local.tm_gmtoff, 6);
  EXPECT_EQ(std::string(buffer, length).substr(0, 23), std::string(expected) + ",123");
}

}  // namespace
