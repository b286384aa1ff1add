#pragma once
// The one UTF-8 question of the host's message path: may a text skip the UTF-16 round trip?
#include <cstddef>

namespace vorn::xvsigner::kavren {

// Whether QString::fromUtf8 and then toUtf8 give these octets back unchanged: valid UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF, nothing cut short) that does not start with a byte order mark.
bool keepsItsOctetsThroughUtf16(const char* text, std::size_t size);

}  // namespace vorn::xvsigner::kavren
