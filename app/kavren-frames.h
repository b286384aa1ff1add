#pragma once
// The WebSocket frame facts (RFC 6455, section 5) the host's reader and writer share.
#include <cstddef>

namespace vorn::xvsigner::kavren::frames {

constexpr int kContinuation = 0x0;
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
constexpr std::size_t kControlBytes = 125;  // payload of a control frame at most

}  // namespace vorn::xvsigner::kavren::frames
