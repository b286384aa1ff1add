/*
 * Walks UTF-8 as a small state machine whose state stays between calls, so a character may start
 * in one piece and end in the next. The round-trip question reuses it: one feed of the whole text,
 * then a check that no character is left open.
 */
#include "kavren-utf8.h"

#include <cstring>

namespace vorn::xvsigner::kavren {

bool Utf8Checker::feed(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + size;
  while (valid && p < end) {
    if (following == 0) {
      // Tried between characters alone: an ASCII octet where a continuation is due must reach the
      // check below and fail.
      for (std::uint64_t word = 0; end - p >= 8; p += 8) {  // ASCII, eight octets at a time
        std::memcpy(&word, p, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
      }
      if (p == end) break;
      const unsigned char lead = *p++;
      if (lead < 0x80) continue;
      if (lead >= 0xC2 && lead <= 0xDF) {
        following = 1, code = lead & 0x1F, least = 0x80;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        following = 2, code = lead & 0x0F, least = 0x800;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        following = 3, code = lead & 0x07, least = 0x10000;
      } else {
        valid = false;
      }
      continue;
    }
    const unsigned char next = *p++;
    if ((next & 0xC0) != 0x80) {
      valid = false;
      break;
    }
    // E2 82 AC gives 0x2, 0x82, then 0x20AC, at least 0x800; E0 80 80 ends at 0 and fails.
    code = (code << 6) | (next & 0x3F);
    // Overlong forms, surrogates and code points above U+10FFFF, once the character is whole.
    if (--following == 0 && (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
  }
  return valid;
}

bool keepsItsOctetsThroughUtf16(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return false;  // fromUtf8 drops it
  Utf8Checker checker;
  return checker.feed(text, size) && checker.whole();
}

}  // namespace vorn::xvsigner::kavren
