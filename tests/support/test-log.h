#pragma once
#include <string>

// The test programs send the process-wide logger to a file of their own; these read it back.
namespace vorn::test {
const std::string& logFilePath();
// Size of the log now: a mark to read from later.
std::size_t logMark();
// Everything written to the log since the mark.
std::string logSince(std::size_t mark);
// How often piece stands in text (overlapping ones counted).
inline std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}
}  // namespace vorn::test
