#pragma once
// The "initialize" handshake's pieces: the client script the service carries, and its scrambling.
#include <QByteArray>
#include <QString>

namespace vorn::xvsigner {

// The client script resource as UTF-8 text (whatever the locale); empty when it is missing.
QString readClientScript();
// Each character of script (0 above U+00FF) XOR nonce[i mod length], taken as a signed byte widened to a
// UTF-16 unit (U+FF80..U+FFFF for 0x80..0xFF), as UTF-8 bytes. The key runs over characters, not bytes.
QByteArray scrambleWithNonce(const QString& script, const QString& nonce);

}  // namespace vorn::xvsigner
