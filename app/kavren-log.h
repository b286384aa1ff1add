#pragma once
// Log lines of the service host carry the prefix "Kavren: ".
#include <easylogging++.h>

#define KAVREN_LOG(level) LOG(level) << "Kavren: "

namespace vorn::xvsigner::kavren {
// 131 "-" characters: the separator line of the service host.
extern const char* const separatorLine;
}  // namespace vorn::xvsigner::kavren
