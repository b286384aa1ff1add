#pragma once
// The UTF-8 questions of the host's message path: is a text valid, may it skip the UTF-16 round trip?
#include <cstddef>
#include <cstdint>

namespace vorn::xvsigner::kavren {

// Checks text that comes piece by piece for valid UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
// A character may be cut between two pieces.
class Utf8Checker {
 public:
  // False once the text so far is not the start of valid UTF-8.
  bool feed(const char* text, std::size_t size);
  // Whether the text so far is valid and ends with a whole character.
  bool whole() const { return valid && following == 0; }

 private:
  std::uint32_t code = 0;
  std::uint32_t least = 0;  // the smallest code point of the character's length
  int following = 0;        // continuation octets still to come
  bool valid = true;
};

// Whether QString::fromUtf8 and then toUtf8 give these octets back unchanged: valid UTF-8 (Utf8Checker) that does
// not start with a byte order mark.
bool keepsItsOctetsThroughUtf16(const char* text, std::size_t size);

}  // namespace vorn::xvsigner::kavren
