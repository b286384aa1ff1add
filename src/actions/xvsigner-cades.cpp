// The CAdES signing actions: "signCAdES_BES" over content, "signCAdES_BES_Digest" over a digest.
#include "xvsigner-cades.h"

#include <openssl/crypto.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-pkcs11.h"
#include "vorn-response-codes.h"
#include "vorn-smartcard.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"

namespace vorn::xvsigner {
namespace {

using vorn::text::logSafe;

constexpr int kDigestOctets = 32;

// The fields both actions read before their data.
struct TokenFields {
  SecretText pin;
  std::string certSerialNumber;
  std::string library;
  QString driverPath;
  int slotId = 0;
};

void readTokenFields(const QJsonObject& request, TokenFields* fields) {
  readSecret(request, "pincode", &fields->pin);
  fields->certSerialNumber = readText(request, "certSerialNumber");
  VORN_LOG(INFO, XVSigner) << "Certificate Serial Number: " << logSafe(fields->certSerialNumber);
  fields->library = readText(request, "library");
  VORN_LOG(INFO, XVSigner) << "Driver: " << logSafe(fields->library);
  if (fields->library != vorn::smartcard::kAkisLibrary) {
    vorn::smartcard::findDriverPathOfLibrary(getOperatingSystem(), fields->library.c_str(), &fields->driverPath);
    VORN_LOG(INFO, XVSigner) << "Driver Path: " << fields->driverPath.toStdString();
  }
  fields->slotId = readDecimal(request, "slotId");
  VORN_LOG(INFO, XVSigner) << "Slot ID: " << std::dec << fields->slotId;
}

// One job record; the PIN copy it holds is wiped when it goes.
struct Job {
  cades::SigningTask task;
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (!task.pin.empty()) OPENSSL_cleanse(task.pin.data(), task.pin.size());
  }
};

// The fields both actions read after their data.
struct SignatureOptions {
  QDateTime signingTime;
  bool addSigningTime = false;
  bool addSignaturePolicy = false;
  cades::SignatureProfile profile;
};

SignatureOptions readSignatureOptions(const QJsonObject& request) {
  SignatureOptions options;
  options.signingTime = readSigningTime(request);
  options.addSigningTime = readFlag(request, "addSigningTime");
  VORN_LOG(INFO, XVSigner) << "Add Signing Time: " << (options.addSigningTime ? 1 : 0);
  options.addSignaturePolicy = readFlag(request, "addSignaturePolicy");
  VORN_LOG(INFO, XVSigner) << "Add Signature Policy: " << (options.addSignaturePolicy ? 1 : 0);
  if (options.addSignaturePolicy) options.profile = readSignaturePolicy(request);
  return options;
}

// Arcs of one identifier: every element a JSON number holding an int.
QList<int> readArcs(const QJsonObject& policy, const char* key) {
  QList<int> arcs;
  const QJsonValue value = policy.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return arcs;
  for (const QJsonValue element : value.toArray()) {
    const double number = element.toDouble(std::nan(""));
    if (!element.isDouble() || std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
      VORN_LOG(ERROR, XVSigner) << "The signature policy's " << key << " holds an arc that is not an integer";
      throw vorn::codes::ERROR_INVALID_SIGNATURE_POLICY;
    }
    arcs << static_cast<int>(number);
  }
  return arcs;
}

constexpr std::size_t kHexRoomSlack = 64 * 1024;

// Room for the reply's two base64 copies of a ContentInfo that holds content octets: the reply is written over the
// signature's hexadecimal text, in its own buffer.
std::size_t replyRoom(std::size_t content) {
  return 2 * vorn::text::base64Size(content + kHexRoomSlack) + kHexRoomSlack;
}

// The base64 of the octets that hex spells, written at out a piece at a time, the last piece first, through a
// buffer of one piece: out may lie in hex's own buffer, from two thirds of the hex's length on (each piece's text
// then lands where no piece still to be read lies).
void writeBase64OfHex(const char* hex, std::size_t count, char* out) {
  constexpr std::size_t kPiece = 3 * 4096;  // octets; a multiple of 3, so the pieces' texts join without padding
  char octets[kPiece];
  for (std::size_t at = count - count % kPiece + (count % kPiece == 0 ? 0 : kPiece); at > 0;) {
    at -= kPiece;
    const std::size_t n = std::min(kPiece, count - at);
    vorn::text::readHexPairs(hex + 2 * at, n, octets);
    vorn::text::writeBase64(reinterpret_cast<const unsigned char*>(octets), n, out + at / 3 * 4);
  }
}

// The reply to a signature: the base64 of the ContentInfo in both of its places, "signedMime" and "signature",
// written over the hexadecimal text in its own buffer (no buffer of the octets, no second buffer when the text
// has the room): the second copy from the text, the first copied from the second, then the rest around them.
std::string signatureReply(const RequestFrame& frame, std::string hex) {
  // Both values empty: the first right after its key, the second right before the closing "}]". The values
  // before them are escaped, so the key's quotation marks are the first of their kind.
  const std::string outline =
      replyObject({codeMember(vorn::codes::RESPONSE_SUCCESSFUL), transactionMember(frame), jobMember(frame),
                   member("signedMime", ""), nonceMember(), member("signature", "")});
  const std::string key = "\"signedMime\": \"";
  const std::size_t first = outline.find(key) + key.size();
  const std::size_t second = outline.size() - 3;
  const std::size_t octets = hex.size() / 2;
  const std::size_t size = vorn::text::base64Size(octets);
  std::string reply = std::move(hex);
  reply.resize(outline.size() + 2 * size);  // longer than the text: it stays where it is when there is room
  char* const text = reply.data();
  writeBase64OfHex(text, octets, text + second + size);
  std::memcpy(text + first, text + second + size, size);
  std::memcpy(text, outline.data(), first);
  std::memcpy(text + first + size, outline.data() + first, second - first);
  std::memcpy(text + second + 2 * size, outline.data() + second, outline.size() - second);
  return reply;
}

void fillTask(cades::SigningTask* task, const std::string& library, const QString& driverPath, const std::string& pin,
              const std::string& certSerialNumber, int slotId, bool addSigningTime, const QDateTime& signingTime,
              bool addSignaturePolicy, cades::SignatureProfile* profile) {
  task->library = library;
  task->driverPath = driverPath;
  task->pin = pin;
  task->certSerialNumber = certSerialNumber;
  task->addSigningTime = addSigningTime;
  task->signingTime = signingTime;
  task->slotId = slotId;
  task->isAttached = false;
  task->addSignaturePolicy = addSignaturePolicy;
  if (addSignaturePolicy) task->signatureProfile = std::move(*profile);
}

}  // namespace

cades::SignatureProfile readSignaturePolicy(const QJsonObject& request) {
  cades::SignatureProfile profile;
  const QJsonValue value = request.value(QLatin1String("signaturePolicy"));
  if (value.isUndefined() || value.isNull()) return profile;
  const QJsonObject policy = value.toObject();
  profile.policyDescription = readText(policy, "policyDescription");
  profile.profileDocumentLink = readText(policy, "profileDocumentLink");
  profile.policyDigest = readHexBytes(policy, "policyDigestHex");
  profile.policyOID = readArcs(policy, "policyOID");
  profile.policyDigestAlgorithmOID = readArcs(policy, "policyDigestAlgorithmOID");
  return profile;
}

std::string signCaDES_BES(const std::string& library, const QString& driverPath, const std::string& pin,
                          const std::string& certSerialNumber, int slotId, bool addSigningTime,
                          QDateTime signingTime, bool addSignaturePolicy, cades::SignatureProfile profile,
                          QByteArray content, bool isAttached) {
  QElapsedTimer timer;
  timer.start();
  Job job;
  cades::SigningTask& task = job.task;
  fillTask(&task, library, driverPath, pin, certSerialNumber, slotId, addSigningTime, signingTime,
           addSignaturePolicy, &profile);
  task.content = std::move(content);
  task.messageDigest = vorn::crypto::digestSHA256(task.content);
  task.isAttached = isAttached;
  std::string out;
  if (isAttached) out.reserve(replyRoom(static_cast<std::size_t>(task.content.size())));
  cades::signData(&out, &task);
  VORN_LOG(INFO, XVSigner) << "Completed signing in " << timer.elapsed() << " ms.";
  task.content = QByteArray();  // the content is in the text now
  return out;
}

std::string signCaDES_BES_WithDigestAsBase64(const std::string& library, const QString& driverPath,
                                             const std::string& pin, const std::string& certSerialNumber,
                                             int slotId, bool addSigningTime, QDateTime signingTime,
                                             bool addSignaturePolicy, cades::SignatureProfile profile,
                                             const char* digestHex) {
  QElapsedTimer timer;
  timer.start();
  Job job;
  cades::SigningTask& task = job.task;
  fillTask(&task, library, driverPath, pin, certSerialNumber, slotId, addSigningTime, signingTime,
           addSignaturePolicy, &profile);
  task.messageDigest = QByteArray::fromHex(QByteArray(digestHex != nullptr ? digestHex : ""));
  if (task.messageDigest.isEmpty()) {
    VORN_LOG(INFO, XVSigner) << "No digest is provided to be signed";
    throw vorn::codes::ERROR_INVALID_DIGEST;
  }
  if (task.messageDigest.size() != kDigestOctets) {
    VORN_LOG(INFO, XVSigner) << "The data digest to be signed is invalid " << task.messageDigest.size();
    throw vorn::codes::ERROR_INVALID_DIGEST;
  }
  QByteArray out;
  cades::signDigest(&out, &task);
  VORN_LOG(INFO, XVSigner) << "completed signing in " << timer.elapsed() << " ms.";
  return out.toStdString();
}

std::string signCadesBesAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method signCadesBesAsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  TokenFields token;
  readTokenFields(requestDocObj, &token);
  bool provided = false;
  QByteArray content = readBytes(requestDocObj, "dataBase64", &provided);
  VORN_LOG(INFO, XVSigner) << "Data to be signed is provided: " << (provided ? "true" : "false");
  VORN_LOG(INFO, XVSigner) << "Data Length: " << std::dec << content.size();
  const bool isAttached = readFlag(requestDocObj, "isAttached");
  VORN_LOG(INFO, XVSigner) << "Attach data to CaDES Signature: " << (isAttached ? 1 : 0);
  SignatureOptions options = readSignatureOptions(requestDocObj);
  std::string hex = signCaDES_BES(token.library, token.driverPath, token.pin.text, token.certSerialNumber,
                                  token.slotId, options.addSigningTime, options.signingTime,
                                  options.addSignaturePolicy, std::move(options.profile), std::move(content),
                                  isAttached);
  const std::string reply = signatureReply(frame, std::move(hex));
  VORN_LOG(INFO, XVSigner) << "Completed signCadesBesAsJSON";
  return reply;
}

std::string signCadesBesWithDigestAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method signCadesBesWithDigestAsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  TokenFields token;
  readTokenFields(requestDocObj, &token);
  const QByteArray digest = readBytes(requestDocObj, "dataBase64");
  VORN_LOG(INFO, XVSigner) << "Digest Length: " << std::dec << digest.size();
  SignatureOptions options = readSignatureOptions(requestDocObj);
  std::string hex = signCaDES_BES_WithDigestAsBase64(
      token.library, token.driverPath, token.pin.text, token.certSerialNumber, token.slotId, options.addSigningTime,
      options.signingTime, options.addSignaturePolicy, std::move(options.profile), digest.toHex().constData());
  const std::string reply = signatureReply(frame, std::move(hex));
  VORN_LOG(INFO, XVSigner) << "Completed signCadesBesWithDigestAsJSON";
  return reply;
}

}  // namespace vorn::xvsigner
