// "signPKCS1Padding1.5" and "signRSA_PSS_WithTCKKCertificate": a raw signature over a digest.
#include <QByteArray>
#include <QString>

#include <string>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-pcsc-tckk.h"
#include "vorn-pkcs11.h"
#include "vorn-smartcard.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"

namespace vorn::xvsigner {

using vorn::smartcard::kAkisLibrary;
using vorn::text::logSafe;

namespace {


// responseCode, transactionUUID, jobUUID (when given), nonce, signature (written even when empty).
std::string signatureReply(int code, const RequestFrame& frame, const QByteArray& signature) {
  // Signs a digest with a card key and wraps the outcome in a JSON reply. Each action reads the
  // request fields, calls its card routine and hands code and signature to the same reply builder.
  // A failure code that is returned therefore still reaches the client as an ordinary reply,
  // whereas an exception leaves the action without one.
  return replyObject({codeMember(code), transactionMember(frame), jobMember(frame), nonceMember(),
                      member("signature", base64Of(signature))});
}

}  // namespace

// Forwards to the PKCS#11 routine and returns its code unchanged; the serial is taken by value so
// that it can be moved on.
int signPKCS1(const std::string& library, const QString& driverPath, const std::string& pin,
              std::string certSerialNumber, int slotId, const QByteArray& digest, QByteArray* signature) {
  return pkcs11::signPKCS1_Padding_1_5(library, driverPath, pin, std::move(certSerialNumber), slotId, digest,
                                       signature);
}

std::string signPKCS1AsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method signPKCS1AsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  // The destructor of SecretText wipes the PIN on every way out, including an exception from
  // readDecimal below.
  SecretText pin;
  readSecret(requestDocObj, "pincode", &pin);
  const std::string serial = readText(requestDocObj, "certSerialNumber");
  VORN_LOG(INFO, XVSigner) << "Certificate Serial Number: " << logSafe(serial);
  const std::string library = readText(requestDocObj, "library");
  VORN_LOG(INFO, XVSigner) << "Driver: " << logSafe(library);
  QString driverPath;
  // For kAkisLibrary no driver is looked up and the path stays empty.
  if (library != kAkisLibrary) {
    vorn::smartcard::findDriverPathOfLibrary(getOperatingSystem(), library.c_str(), &driverPath);
    VORN_LOG(INFO, XVSigner) << "Driver Path: " << logSafe(driverPath.toStdString());
  }
  // The slot must be sent as JSON text. A JSON number reads as an empty string, on which std::stoi
  // throws, just as for a missing field.
  const int slotId = readDecimal(requestDocObj, "slotId");
  VORN_LOG(INFO, XVSigner) << "Slot ID: " << std::dec << slotId;
  const QByteArray digest = readBytes(requestDocObj, "dataBase64");
  VORN_LOG(INFO, XVSigner) << "Digest Length: " << std::dec << digest.size();
  QByteArray signature;
  const int result = pkcs11::signPKCS1_Padding_1_5(library, driverPath, pin.text, serial, slotId, digest, &signature);
  // The code is not tested first: on failure the signature member carries whatever the call left,
  // normally empty text.
  std::string reply = signatureReply(result, frame, signature);
  VORN_LOG(INFO, XVSigner) << "Completed signPKCS1";
  return reply;
}

std::string signWithTCKKCertificateAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method signWithTCKKCertificateAsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  SecretText pin;
  readSecret(requestDocObj, "pincode", &pin);
  const int slotId = readDecimal(requestDocObj, "slotId");
  VORN_LOG(INFO, XVSigner) << "Slot ID: " << std::dec << slotId;
  // Unlike readBytes in the action above, this does not stop at a U+0000 in the text: base64
  // digits after it still count.
  const QByteArray data = readAllBytes(requestDocObj, "dataBase64");
  VORN_LOG(INFO, XVSigner) << "Digest Length: " << std::dec << data.size();
  QByteArray signature;
  // This route takes no library, driver path or certificate serial; slot and PIN are all that
  // select the key here.
  const int result = pcsc::signWithTCKKCertificate(slotId, pin.text, data, &signature);
  std::string reply = signatureReply(result, frame, signature);
  VORN_LOG(INFO, XVSigner) << "Completed signWithTCKKCertificate";
  return reply;
}

}  // namespace vorn::xvsigner
