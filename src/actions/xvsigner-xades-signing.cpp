// "signXaDES_BES_Enveloping" and "signXaDES_BES_Enveloped": XAdES-BES signatures of data or of an
// XML document, or a counter-signature of the document's first signature.
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <string>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-smartcard.h"
#include "vorn-xades.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"

namespace vorn::xvsigner {

using vorn::text::logSafe;

namespace {


// Produces XAdES signatures in enveloping or enveloped form from a JSON request. Both public
// actions run the same path: the request is read into one record, passed through the middle layer
// for its form, and copied into a signing task for the XAdES builder. Failures travel as
// exceptions from the middle layer upwards, so the reply is built only after success. The PIN is
// held twice, in the request record and in the task, and each holder wipes its own copy.
QList<int> readArcs(const QJsonValue& value) {
  QList<int> arcs;
  for (const QJsonValue& arc : value.toArray()) arcs.append(arc.toInt(0));
  return arcs;
}

// A missing or null policy gives a default profile. A value of another kind than object converts
// to an empty object, so its fields come out empty instead of raising an error.
xades::SignatureProfile readSignaturePolicy(const QJsonObject& request) {
  xades::SignatureProfile profile;
  const QJsonValue policy = request.value(QLatin1String("signaturePolicy"));
  if (policy.isUndefined() || policy.isNull()) return profile;
  const QJsonObject object = policy.toObject();
  profile.policyDescription = readText(object, "policyDescription");
  profile.profileDocumentLink = readText(object, "profileDocumentLink");
  // Hex is read in pairs and an odd last digit is dropped: "abc" has size 3, so 3 / 2 = 1 octet is
  // produced.
  profile.policyDigest = readHexBytes(object, "policyDigestHex");
  // An arc that is not an integer becomes 0 and keeps its position; a field that is not an array
  // gives an empty list.
  profile.policyOID = readArcs(object.value(QLatin1String("policyOID")));
  profile.policyDigestAlgorithmOID = readArcs(object.value(QLatin1String("policyDigestAlgorithmOID")));
  return profile;
}

// The request fields both actions read, in their order.
struct XadesRequest {
  RequestFrame frame;
  // Wiped by its own destructor when the record goes out of scope.
  SecretText pin;
  std::string certSerialNumber;
  std::string library;
  // Stays empty when library is kAkisLibrary.
  QString driverPath;
  int slotId = 0;
  // The signing task points at these octets, so the record has to outlive the signing call.
  QByteArray data;
  std::string signatureNodeXPath;
  std::string nodeToSignXPath;
  std::string signerClaimedRole;
  // Null when the request gives no time, invalid when the text does not match the expected format.
  QDateTime signingTime;
  bool addSigningTime = false;
  bool addSignaturePolicy = false;
  // Read for enveloped signatures only; otherwise it keeps its default.
  bool counterSign = false;
  // Filled only when addSignaturePolicy is set.
  xades::SignatureProfile profile;
};

// Expects a fresh record, because driverPath, counterSign and profile are written only under their
// conditions and would otherwise keep earlier values. The PIN is the one text field that is read
// but not logged.
void readXadesRequest(const QJsonObject& request, bool enveloped, XadesRequest* r) {
  r->frame = readRequestFrame(request);
  readSecret(request, "pincode", &r->pin);
  r->certSerialNumber = readText(request, "certSerialNumber");
  VORN_LOG(INFO, XVSigner) << "Certificate Serial Number: " << logSafe(r->certSerialNumber);
  r->library = readText(request, "library");
  VORN_LOG(INFO, XVSigner) << "Driver: " << logSafe(r->library);
  if (r->library != vorn::smartcard::kAkisLibrary) {
    vorn::smartcard::findDriverPathOfLibrary(getOperatingSystem(), r->library.c_str(), &r->driverPath);
    VORN_LOG(INFO, XVSigner) << "Driver Path: " << logSafe(r->driverPath.toStdString());
  }
  // Throws when the slot is missing, is not JSON text or does not start with a number; the fields
  // below are then left unread.
  r->slotId = readDecimal(request, "slotId");
  VORN_LOG(INFO, XVSigner) << "Slot ID: " << std::dec << r->slotId;
  // Decoding ends at the first U+0000 in the text, and characters that are not base64 digits are
  // skipped.
  r->data = readBytes(request, "dataBase64");
  VORN_LOG(INFO, XVSigner) << "Data Length: " << std::dec << r->data.size();
  r->signatureNodeXPath = readText(request, "signatureNodeXPath");
  VORN_LOG(INFO, XVSigner) << "Signature Node XPath: " << logSafe(r->signatureNodeXPath);
  r->nodeToSignXPath = readText(request, "nodeToSignXPath");
  VORN_LOG(INFO, XVSigner) << "Node To Sign XPath: " << logSafe(r->nodeToSignXPath);
  r->signerClaimedRole = readText(request, "signerClaimedRole");
  VORN_LOG(INFO, XVSigner) << "Signer Claimed Role: " << logSafe(r->signerClaimedRole);
  // Read whether or not addSigningTime is set; the flag travels separately, and both are handed to
  // the builder.
  r->signingTime = readSigningTime(request);
  r->addSigningTime = readFlag(request, "addSigningTime");
  VORN_LOG(INFO, XVSigner) << "Add Signing Time: " << (r->addSigningTime ? 1 : 0);
  r->addSignaturePolicy = readFlag(request, "addSignaturePolicy");
  VORN_LOG(INFO, XVSigner) << "Add Signature Policy: " << (r->addSignaturePolicy ? 1 : 0);
  if (enveloped) {
    r->counterSign = readFlag(request, "counterSign");
    VORN_LOG(INFO, XVSigner) << "Add Counter Signature: " << (r->counterSign ? 1 : 0);
  }
  // Without the flag a signaturePolicy in the request is ignored, even a malformed one.
  if (r->addSignaturePolicy) r->profile = readSignaturePolicy(request);
}

// The middle layer: one job record per call; a non-zero builder result is thrown.
int signXades(const std::string& library, const QString& driverPath, const std::string& pin,
              const std::string& certSerialNumber, int slotId, const std::string& signatureNodeXPath,
              const std::string& nodeToSignXPath, const std::string& signerClaimedRole, bool addSigningTime,
              const QDateTime& signingTime, bool addSignaturePolicy, bool enveloped, bool counterSign,
              const xades::SignatureProfile& signatureProfile, const QByteArray* inputData, QByteArray* output) {
  QElapsedTimer clock;
  // Covers the building of the task as well as the signing; the elapsed time is logged on success
  // only.
  clock.start();
  xades::SigningTask task;
  task.library = library;
  task.driverPath = driverPath;
  // A second copy of the PIN, independent of the caller's SecretText, which is why it needs the
  // guard below.
  task.pin = pin;
  task.certSerialNumber = certSerialNumber;
  task.slotId = slotId;
  task.signatureNodeXPath = signatureNodeXPath;
  task.nodeToSignXPath = nodeToSignXPath;
  task.signerClaimedRole = signerClaimedRole;
  task.addSigningTime = addSigningTime;
  task.signingTime = signingTime;
  task.counterSign = counterSign;
  // Only the pointer is stored, which avoids copying large data; the octets must stay valid and
  // unchanged until the builder returns.
  task.inputData = inputData;
  task.mode = enveloped ? xades::kModeEnveloped : xades::kModeEnveloping;
  task.addSignaturePolicy = addSignaturePolicy;
  // Without the flag the task keeps a default profile, whatever the caller passed.
  if (addSignaturePolicy) task.signatureProfile = signatureProfile;
  // The PIN copy goes with the record, on every way out.
  struct Wipe {
    // Points into task, which is declared earlier. Locals are destroyed in reverse order, so the
    // guard runs while the string still exists.
    std::string* pin;
    ~Wipe() { std::fill(pin->begin(), pin->end(), '\0'); }
  } wipe{&task.pin};
  // The mode set in the task and the function chosen here both follow from enveloped and have to
  // agree.
  const int result = enveloped ? xades::signXadesBESEnveloped(output, &task)
                               : xades::signXadesBESEnveloping(output, &task);
  if (result != 0) {
    VORN_LOG(ERROR, XVSigner) << (enveloped ? "Cannot perform signXadesBESEnveloped due to code "
                                            : "Cannot perform signXadesBESEnveloping due to code ")
                              << std::dec << result;
    // Thrown as a plain int, so a handler must catch int; one for std::exception does not see it.
    throw result;
  }
  VORN_LOG(INFO, XVSigner) << "Completed signing in " << std::dec << clock.elapsed() << " ms.";
  return 0;
}

}  // namespace

// The middle layer of each action (declared here: only these actions call them).
int signXadesBESEnveloping(const std::string& library, const QString& driverPath, const std::string& pin,
                           const std::string& certSerialNumber, int slotId, const std::string& signatureNodeXPath,
                           const std::string& nodeToSignXPath, const std::string& signerClaimedRole,
                           bool addSigningTime, const QDateTime& signingTime, bool addSignaturePolicy,
                           const xades::SignatureProfile& signatureProfile, const QByteArray* inputData,
                           QByteArray* output);
// Needed because signXadesAsJSON calls it before its definition. The parameter list must match
// that definition exactly, or this would declare a separate overload and the program would not
// link. Unlike the enveloping form it takes counterSign.
int signXadesBESEnveloped(const std::string& library, const QString& driverPath, const std::string& pin,
                          const std::string& certSerialNumber, int slotId, const std::string& signatureNodeXPath,
                          const std::string& nodeToSignXPath, const std::string& signerClaimedRole,
                          bool addSigningTime, const QDateTime& signingTime, bool addSignaturePolicy,
                          bool counterSign, const xades::SignatureProfile& signatureProfile,
                          const QByteArray* inputData, QByteArray* output);

namespace {

// Shared body of both actions; enveloped decides whether counterSign is read and which middle
// layer is called.
std::string signXadesAsJSON(const QJsonObject& requestDocObj, bool enveloped) {
  VORN_LOG(INFO, XVSigner) << "Executing method signXadesBesAsJSON";
  XadesRequest request;
  readXadesRequest(requestDocObj, enveloped, &request);
  QByteArray output;
  if (enveloped) {
    // The returned value can be ignored: it is 0 whenever the call returns, since a failure code
    // is thrown.
    signXadesBESEnveloped(request.library, request.driverPath, request.pin.text, request.certSerialNumber,
                          request.slotId, request.signatureNodeXPath, request.nodeToSignXPath,
                          request.signerClaimedRole, request.addSigningTime, request.signingTime,
                          request.addSignaturePolicy, request.counterSign, request.profile, &request.data, &output);
  } else {
    signXadesBESEnveloping(request.library, request.driverPath, request.pin.text, request.certSerialNumber,
                           request.slotId, request.signatureNodeXPath, request.nodeToSignXPath,
                           request.signerClaimedRole, request.addSigningTime, request.signingTime,
                           request.addSignaturePolicy, request.profile, &request.data, &output);
  }
  // The code is a constant because a failed signing never gets this far. The frame read from the
  // request links the reply to its transaction and, when given, its job.
  std::string reply = replyObject({codeMember(0), transactionMember(request.frame), jobMember(request.frame),
                                   nonceMember(), member("signature", base64Of(output))});
  VORN_LOG(INFO, XVSigner) << "Completed signXadesBesAsJSON";
  return reply;
}

}  // namespace

int signXadesBESEnveloping(const std::string& library, const QString& driverPath, const std::string& pin,
                           const std::string& certSerialNumber, int slotId, const std::string& signatureNodeXPath,
                           const std::string& nodeToSignXPath, const std::string& signerClaimedRole,
                           bool addSigningTime, const QDateTime& signingTime, bool addSignaturePolicy,
                           const xades::SignatureProfile& signatureProfile, const QByteArray* inputData,
                           QByteArray* output) {
  // The two literals are enveloped and counterSign, in that order. An enveloping request cannot
  // ask for a counter-signature.
  return signXades(library, driverPath, pin, certSerialNumber, slotId, signatureNodeXPath, nodeToSignXPath,
                   signerClaimedRole, addSigningTime, signingTime, addSignaturePolicy, false, false,
                   signatureProfile, inputData, output);
}

int signXadesBESEnveloped(const std::string& library, const QString& driverPath, const std::string& pin,
                          const std::string& certSerialNumber, int slotId, const std::string& signatureNodeXPath,
                          const std::string& nodeToSignXPath, const std::string& signerClaimedRole,
                          bool addSigningTime, const QDateTime& signingTime, bool addSignaturePolicy,
                          bool counterSign, const xades::SignatureProfile& signatureProfile,
                          const QByteArray* inputData, QByteArray* output) {
  // Here enveloped is fixed to true and counterSign is the caller's choice. Both are adjacent bool
  // parameters, so swapping them would still compile.
  return signXades(library, driverPath, pin, certSerialNumber, slotId, signatureNodeXPath, nodeToSignXPath,
                   signerClaimedRole, addSigningTime, signingTime, addSignaturePolicy, true, counterSign,
                   signatureProfile, inputData, output);
}

// The false selects the enveloping form, in which a counterSign field in the request has no
// effect.
std::string signXadesBesEnvelopingAsJSON(const QJsonObject& requestDocObj) {
  return signXadesAsJSON(requestDocObj, false);
}

// The true selects the enveloped form and makes the reader look at counterSign.
std::string signXadesBesEnvelopedAsJSON(const QJsonObject& requestDocObj) {
  return signXadesAsJSON(requestDocObj, true);
}

}  // namespace vorn::xvsigner
