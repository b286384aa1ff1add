#pragma once
#include <string>

// The test programs send the process-wide logger to a file of their own; these read it back.
namespace vorn::test {
const std::string& logFilePath();
// Size of the log now: a mark to read from later.
std::size_t logMark();
// Everything written to the log since the mark.
std::string logSince(std::size_t mark);
}  // namespace vorn::test
