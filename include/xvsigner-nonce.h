#pragma once
// The reply nonce: 141 letters and digits that hide the local time of their making.
//
// Layout: position 0 holds the stride s (a digit from nonceStrideMin to nonceStrideMax); positions s, 2s, ...
// 14s hold the digits of the local time "yyyyMMddHHmmss", each written as nonceDigitImage[digit]; every other
// position is filler from "A-Za-z0-9". The client library reads the time back with the same table.
#include <QDateTime>
#include <QString>

namespace vorn::xvsigner {

constexpr int nonceLength = 141;
constexpr int nonceStrideMin = 3;
constexpr int nonceStrideMax = 9;
// Image of each time digit 0..9 in the token.
constexpr char nonceDigitImage[10] = {'7', '3', '9', '0', '5', '8', '1', '6', '2', '4'};
// verifyNonce accepts the times from this many seconds before now up to nonceWindowAfter seconds after it.
constexpr int nonceWindowBefore = 30;
constexpr int nonceWindowAfter = 2;

// A fresh token carrying the current local time.
QString generateNonce();
// A fresh token carrying the given local time (generateNonce uses the current one).
QString generateNonceAt(const QDateTime& localTime);
// Whether the token carries a local time inside the window around now.
bool verifyNonce(const QString& token);

}  // namespace vorn::xvsigner
