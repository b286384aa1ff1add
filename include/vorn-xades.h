#pragma once
// XAdES-BES signatures: enveloping, enveloped and counter-signatures, signed on a token or an AKIS
// card. Every digest is Canonical XML 1.0 over the text the service prints (vorn-xml-c14n.h).
//
//   vorn::xvsigner::xades::SigningTask task;   // token fields, inputData, flags, XPaths
//   QByteArray out;
//   int code = signXadesBESEnveloped(&out, &task);   // 0, or 51, 52, 53 before the card signs
#include <pugixml.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <string>

#include "vorn-certificate.h"
#include "vorn-pkcs11.h"

namespace vorn::xvsigner::xades {

// Signature-policy parameters; read from the request, written into no XAdES signature.
struct SignatureProfile {
  QList<int> policyOID;
  QList<int> policyDigestAlgorithmOID;
  QByteArray policyDigest;
  std::string profileDocumentLink;
  std::string policyDescription;
};

inline constexpr int kModeEnveloped = 2;  // also the counter-signature
inline constexpr int kModeEnveloping = 3;

struct SigningTask {
  std::string library;  // "akisp11" selects the AKIS card path
  QString driverPath;
  int slotId = 0;
  std::string pin;
  std::string certSerialNumber;
  vorn::x509::Certificate certificate;    // looked up on the token by the mode
  const QByteArray* inputData = nullptr;  // data to embed, or the XML text; not owned
  int mode = 0;
  bool addSigningTime = false;
  QDateTime signingTime;  // read by no builder: xades:SigningTime is the clock's
  bool addSignaturePolicy = false;
  SignatureProfile signatureProfile;
  std::string signatureNodeXPath;  // where an enveloped signature goes
  std::string nodeToSignXPath;     // what it covers: "" or "/" the whole document, else an element with an Id
  std::string signerClaimedRole;
  std::string signatureId;
  std::string signedPropertiesId;
  std::string dataReferenceId;
  std::string dataObjectId;
  std::string signatureValueId;
  bool counterSign = false;
};

inline constexpr char kDsNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char kXadesNamespace[] = "http://uri.etsi.org/01903/v1.3.2#";

// Enveloping: the data base64 in a ds:Object of a new signature, the whole output document
// (appended to *out). Returns 0, or a refusal before the card signs (41, 51, 53; nothing appended);
// throws the token layer's codes, and 75 when the token returns no signature.
int signXadesBESEnveloping(QByteArray* out, SigningTask* task);
// Enveloped (or, with counterSign, a counter-signature of the document's first ds:Signature); the
// signed document is appended to *out. Returns 0 or a refusal (41, 51, 52, 53); throws as above,
// and pugi::xpath_exception for an XPath that does not compile.
int signXadesBESEnveloped(QByteArray* out, SigningTask* task);

// Pieces shared by the modes.
// "Prefix" + a new upper-case UUID without braces.
std::string newId(const char* prefix);
// xades:SigningTime text of a local time: "2024-03-05T14:07:09.045+03:00", with the time's offset.
std::string signingTimeText(const QDateTime& local);
int buildKeyInfo(SigningTask* task, pugi::xml_document* document, pugi::xml_node keyInfo);
int buildObjectOfQualifyingProperties(SigningTask* task, pugi::xml_document* document, pugi::xml_node object);

}  // namespace vorn::xvsigner::xades
