// The two actions that touch no card: the "initialize" handshake and "monitorSmartCardActivity".
#include <QFile>
#include <QString>
#include <QTextStream>

#include <exception>
#include <string>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-response-codes.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"
#include "xvsigner-handshake.h"
#include "xvsigner-nonce.h"

// The script resources live in a static library: registered on first use.
static void initClientScriptResources() { Q_INIT_RESOURCE(client_scripts); }

namespace vorn::xvsigner {

using vorn::text::logSafe;

namespace {
// Answers the two requests that need no card. The handshake loads the client script from the
// compiled-in resources, XORs it with a fresh nonce and returns both the nonce and the result, so
// the receiver can undo the XOR. The monitoring action checks its duration text and replies at
// once. Both build their JSON through the shared member and replyObject helpers.
const char kClientScriptResource[] = ":/new/rs/VornSignerJS-2.2.1.js";
const char kClientVersion[] = "34";
}  // namespace

QString readClientScript() {
  // A static local is initialised once, even with concurrent callers. The comma expression exists
  // to run the registration, which must come before the resource path is opened.
  static const bool registered = (initClientScriptResources(), true);
  (void)registered;
  QFile file(QString::fromLatin1(kClientScriptResource));
  // On failure the null string makes the scrambled result empty, and the handshake still replies
  // with nonce2 as an empty text.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
  QTextStream stream(&file);
  stream.setCodec("UTF-8");  // never the locale's codec
  return stream.readAll();
}

// XORs each character with the nonce, repeated as often as needed. Results below 0x80 are one
// byte. Others become three: 0xC4 with nonce character 0x41 gives 0x85, hence U+FF85, written EF
// BE 85.
QByteArray scrambleWithNonce(const QString& script, const QString& nonce) {
  QByteArray scrambled;
  if (nonce.isEmpty()) return scrambled;
  // Three bytes per character is the worst case, so appending does not reallocate.
  scrambled.reserve(script.size() * 3);
  for (int i = 0; i < script.size(); ++i) {
    // Characters above U+00FF count as 0, so the script must stay within Latin-1 to be
    // recoverable.
    const ushort c = script.at(i).unicode() <= 0xFF ? script.at(i).unicode() : 0;
    const ushort k = nonce.at(i % nonce.size()).unicode() <= 0xFF ? nonce.at(i % nonce.size()).unicode() : 0;
    const auto x = static_cast<unsigned char>(c ^ k);
    if (x < 0x80) {
      scrambled.append(static_cast<char>(x));
    } else {
      // The byte taken as signed and widened: U+FF80..U+FFFF, three bytes of UTF-8.
      const unsigned codePoint = 0xFF00u + x;
      scrambled.append(static_cast<char>(0xE0 | (codePoint >> 12)));
      scrambled.append(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      scrambled.append(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
  }
  return scrambled;
}

std::string initializeAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method initialize";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  const std::string usedUrl = readText(requestDocObj, "usedUrl");
  VORN_LOG(INFO, XVSigner) << "Web Application URL: " << logSafe(usedUrl);
  const QString script = readClientScript();
  // Kept in a variable because the reply's nonce must be the one used for scrambling;
  // nonceMember() would generate another.
  const QString nonce = generateNonce();
  const std::string reply = replyObject({
      codeMember(vorn::codes::RESPONSE_SUCCESSFUL),
      jobMember(frame),
      transactionMember(frame),
      member("nonce", nonce.toStdString()),
      member("nonce2", base64Of(scrambleWithNonce(script, nonce))),
      member("clientVersion", kClientVersion),
  });
  VORN_LOG(INFO, XVSigner) << "Completed action - initialize";
  return reply;
}

std::string monitorCardEventsAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method monitorCardEventsAsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  const std::string duration = readText(requestDocObj, "duration");
  VORN_LOG(INFO, XVSigner) << "Monitoring smartcard activity for " << logSafe(duration) << " seconds";
  // An empty or non-numeric text throws, as does one beyond int. Leading digits are enough, so
  // "5abc" passes as 5.
  try {
    (void)std::stoi(duration, nullptr, 10);  // only validated
  } catch (const std::exception&) {
    VORN_LOG(ERROR, XVSigner) << "Invalid duration information " << logSafe(duration);
    return replyObject({codeMember(vorn::codes::ERROR_INVALID_SLOT_ID), transactionMember(frame), nonceMember(),
                        jobMember(frame), member("errorMessage", "invalid durationInSeconds")});
  }
  const std::string reply = replyObject({codeMember(vorn::codes::RESPONSE_SUCCESSFUL), transactionMember(frame),
                                         nonceMember(), jobMember(frame), member("monitoringResult", "MA==")});
  VORN_LOG(INFO, XVSigner) << "Completed monitorCardEventsAsJSON";
  return reply;
}

}  // namespace vorn::xvsigner
