// The CAdES signing actions: "signCAdES_BES" over content, "signCAdES_BES_Digest" over a digest.
#include "xvsigner-cades.h"

#include <openssl/crypto.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// The base64 of the octets that hex spells, appended to out a piece at a time: no buffer of all the octets.
void appendBase64OfHex(const std::string& hex, std::string* out) {
  constexpr std::size_t kPiece = 3 * 4096;  // octets; a multiple of 3, so the pieces' texts join without padding
  char octets[kPiece];
  char text[kPiece / 3 * 4];
  const std::size_t count = hex.size() / 2;
  for (std::size_t at = 0; at < count; at += kPiece) {
    const std::size_t n = std::min(kPiece, count - at);
    vorn::text::readHexPairs(hex.data() + 2 * at, n, octets);
    const char* end = vorn::text::writeBase64(reinterpret_cast<const unsigned char*>(octets), n, text);
    out->append(text, static_cast<std::size_t>(end - text));
  }
}

// The reply to a signature: the base64 of the ContentInfo written into both of its places, "signedMime" and
// "signature", the second copied from the first; the hexadecimal text goes once the first stands.
std::string signatureReply(const RequestFrame& frame, std::string hex) {
  // Both values empty: the first right after its key, the second right before the closing "}]". The values
  // before them are escaped, so the key's quotation marks are the first of their kind.
  const std::string outline =
      replyObject({codeMember(vorn::codes::RESPONSE_SUCCESSFUL), transactionMember(frame), jobMember(frame),
                   member("signedMime", ""), nonceMember(), member("signature", "")});
  const std::string key = "\"signedMime\": \"";
  const std::size_t first = outline.find(key) + key.size();
  const std::size_t second = outline.size() - 3;
  const std::size_t size = vorn::text::base64Size(hex.size() / 2);
  std::string reply;
  reply.reserve(outline.size() + 2 * size);
  reply.append(outline, 0, first);
  appendBase64OfHex(hex, &reply);
  std::string().swap(hex);
  reply.append(outline, first, second - first);
  reply.append(reply.data() + first, size);  // within the capacity reserved: nothing moves
  reply.append(outline, second, std::string::npos);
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
