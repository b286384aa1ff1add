#pragma once
// Independent checks of a CMS signature: openssl cms -verify, the strict BouncyCastle verifier
// (tests/cades/CmsVerify.java) and the structure as openssl cms -cmsout -print shows it.
#include <openssl/x509.h>

#include <QByteArray>

#include <string>
#include <vector>

#include "test-pki.h"

namespace vorn::test {

struct VerifierOutcome {
  bool verified = false;
  std::string output;
};

// openssl cms -verify -binary -inform DER, trusting anchor; detached content from content when given.
VerifierOutcome opensslCmsVerify(const TempDir& dir, const QByteArray& der, X509* anchor,
                                 const QByteArray* content = nullptr);
// The BouncyCastle verifier: signature, DER order of the signed attributes, messageDigest and
// signingCertificateV2 (hash, issuer, serial) against the carried certificate.
VerifierOutcome bouncyCastleVerify(const TempDir& dir, const QByteArray& der, const QByteArray* content = nullptr);
// Both of the above.
void expectBothVerify(const TempDir& dir, const QByteArray& der, X509* anchor, const QByteArray* content = nullptr);

// openssl cms -cmsout -print of the structure.
std::string cmsPrint(const TempDir& dir, const QByteArray& der);
// The object identifiers of the signed attributes, in the order the structure holds them.
std::vector<std::string> signedAttributeTypes(const std::string& printed);
// The DER of each signed attribute as it stands (through openssl asn1parse -strparse).
std::vector<QByteArray> signedAttributes(const TempDir& dir, const QByteArray& der);

inline const char* const kContentTypeOid = "1.2.840.113549.1.9.3";
inline const char* const kMessageDigestOid = "1.2.840.113549.1.9.4";
inline const char* const kSigningTimeOid = "1.2.840.113549.1.9.5";
inline const char* const kSigningCertificateV2Oid = "1.2.840.113549.1.9.16.2.47";
inline const char* const kSignaturePolicyOid = "1.2.840.113549.1.9.16.2.15";

// The signed attributes in their DER SET OF order, for each shape of signature.
struct AttributeOrders {
  std::vector<std::string> plain = {kContentTypeOid, kMessageDigestOid, kSigningCertificateV2Oid};
  std::vector<std::string> timed = {kContentTypeOid, kSigningTimeOid, kMessageDigestOid, kSigningCertificateV2Oid};
  std::vector<std::string> policy = {kContentTypeOid, kSigningTimeOid, kMessageDigestOid, kSigningCertificateV2Oid,
                                     kSignaturePolicyOid};
  // A long issuer makes signingCertificateV2 longer than a short policy attribute: the policy sorts first.
  std::vector<std::string> policyFirst = {kContentTypeOid, kSigningTimeOid, kMessageDigestOid, kSignaturePolicyOid,
                                          kSigningCertificateV2Oid};
};

}  // namespace vorn::test
