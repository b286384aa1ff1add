#pragma once
// CAdES-BES: one CMS SignedData (DER as hexadecimal text) over content or over a given SHA-256
// digest, with one signer and its certificate, signingCertificateV2, and on request the signing
// time and a signature-policy identifier; the token or card makes the RSA signature.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <string>

#include "vorn-certificate.h"
#include "vorn-pkcs11.h"

namespace vorn::xvsigner::cades {

struct SignatureProfile {
  QList<int> policyOID;
  QList<int> policyDigestAlgorithmOID;
  QByteArray policyDigest;
  std::string profileDocumentLink;  // UTF-8
  std::string policyDescription;    // UTF-8
};

struct SigningTask {
  std::string library;  // "akisp11" selects the AKIS card path
  QString driverPath;
  int slotId = 0;
  std::string pin;
  std::string certSerialNumber;  // decimal
  vorn::x509::Certificate certificate;  // written by the builder
  QByteArray content;                   // embedded only when isAttached
  bool isAttached = false;
  QByteArray messageDigest;  // written unchanged into the messageDigest attribute
  int cmsVersion = 0;        // the builder sets it to 1
  bool addSigningTime = false;
  QDateTime signingTime;  // local time of the caller; null or invalid: now
  bool addSignaturePolicy = false;
  SignatureProfile signatureProfile;  // read only when addSignaturePolicy
};

// *out is replaced by the ASCII hexadecimal text of the ContentInfo. Returns the result of the
// signing context's initialisation; every failure is thrown as the token layer's code (int or
// unsigned long), 54 for a bad policy profile (checked
// before the token is touched), 75 when the token returns no signature.
int signData(QByteArray* out, SigningTask* task);
int signData(std::string* out, SigningTask* task);  // the same text, for a caller that needs it as std::string
int signDigest(QByteArray* out, SigningTask* task);  // the same, with its own log lines

// The signing-time value: the task's time in UTC, or now when it is null or invalid.
QDateTime signingTimeInUTC(const SigningTask* task);
// Time: UTCTime for 1950 to 2049, GeneralizedTime otherwise (RFC 5652, 11.3).
QString encodeSigningTimeValue(const QDateTime& utc);
// Throws 54 (ERROR_INVALID_SIGNATURE_POLICY) unless both identifiers of the profile encode.
void checkSignatureProfile(const SignatureProfile& profile);

// DER text with one hole of content octets, written out only at the end: the nesting levels
// above the content copy only their small heads, never the content.
struct DerWithContent {
  QString head;
  const QByteArray* content = nullptr;  // hex of these octets stands between head and tail
  QString tail;
  qsizetype octets() const { return (head.size() + tail.size()) / 2 + (content ? content->size() : 0); }
};
// head + lower-case hex of the content + tail, as ASCII text, replacing *out.
void writeDerText(const DerWithContent& der, QByteArray* out);
void writeDerText(const DerWithContent& der, std::string* out);  // keeps the room *out has

}  // namespace vorn::xvsigner::cades

// Element encoders: the DER hexadecimal text of one element each.
using CadesContext = vorn::xvsigner::pkcs11::SignerContext;
using CadesTask = vorn::xvsigner::cades::SigningTask;
using CadesDer = vorn::xvsigner::cades::DerWithContent;

CadesDer encodeContentInfo(CadesContext* context, CadesTask* task);
QString encodeCMSVersion(CadesContext* context, CadesTask* task);
QString encodeDigestAlgorithm(CadesContext* context, CadesTask* task);
CadesDer encodeEncapContentInfo(CadesContext* context, CadesTask* task);
QString encodeCertificates(CadesContext* context, CadesTask* task);
QString encodeSignerInfos(CadesContext* context, CadesTask* task);
QString encodeSignerInfo(CadesContext* context, CadesTask* task);
QString encodeSignerIdentifier(CadesContext* context, CadesTask* task);
// The attributes sorted by their DER octets (a DER SET OF), under the tag A0.
QString encodeSignedAttributes(CadesContext* context, CadesTask* task);
QString encodeSignatureAlgorithm(CadesContext* context, CadesTask* task);
// Signs the SHA-256 of the signed attributes (tag 31 for A0); throws 75 for an empty signature.
QString encodeSignature(CadesContext* context, CadesTask* task, QString signedAttributes);
QString encodeSigningCertificateV2(CadesContext* context, CadesTask* task);
QString encodeSignaturePolicy(CadesTask* task);
