/*
 * Sets up the application object and a log file for the process, then runs the tests; the log
 * helpers reopen that file by path, so a mark is simply a byte offset into it.
 */
#include <QCoreApplication>
#include <easylogging++.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test-log.h"

INITIALIZE_EASYLOGGINGPP

namespace vorn::test {
const std::string& logFilePath() {
  // The process number keeps test programs running side by side apart.
  static const std::string path = [] {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vorn-test-" + std::to_string(getpid()) + ".log";
  }();
  return path;
}

std::size_t logMark() {
  // Opened at its end, the file's position is its size; a missing file counts as 0.
  std::ifstream in(logFilePath(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

std::string logSince(std::size_t mark) {
  std::ifstream in(logFilePath(), std::ios::binary);
  std::ostringstream out;
  if (in) {
    in.seekg(static_cast<std::streamoff>(mark));
    out << in.rdbuf();
  }
  return out.str();
}
}  // namespace vorn::test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::ToFile, "true");
  conf.setGlobally(el::ConfigurationType::Filename, vorn::test::logFilePath());
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(conf);
  // Without a flush per entry, logSince could miss lines still buffered.
  el::Loggers::addFlag(el::LoggingFlag::ImmediateFlush);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // A failed run keeps its log.
  if (rc == 0) unlink(vorn::test::logFilePath().c_str());
  return rc;
}
