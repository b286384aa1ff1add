#include "kavren-utf8.h"

#include <cstdint>
#include <cstring>

namespace vorn::xvsigner::kavren {

bool keepsItsOctetsThroughUtf16(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + size;
  if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return false;  // fromUtf8 drops it
  while (p < end) {
    for (std::uint64_t word = 0; end - p >= 8; p += 8) {  // ASCII, eight octets at a time
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t following = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= following) return false;
    for (std::size_t i = 1; i <= following; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += following + 1;
  }
  return true;
}

}  // namespace vorn::xvsigner::kavren
