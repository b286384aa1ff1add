#pragma once
// The separator line of the service host's log.
namespace vorn::xvsigner::kavren {
// 131 "-" characters.
extern const char* const separatorLine;
}  // namespace vorn::xvsigner::kavren
