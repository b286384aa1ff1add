#pragma once
// The certificate model: one X.509 certificate as the service reports it and signs with it.
#include <openssl/x509.h>

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::x509 {

struct Certificate {
  std::string label;                  // token object's label (PKCS#11 only)
  std::shared_ptr<unsigned char> id;  // token object's identifier octets, shared by copies
  std::uint64_t idLength = 0;
  int version = 0;
  std::string serialNumber;  // decimal, "-" in front when negative
  std::string issuer;
  std::string issuerCommonName;
  std::string subject;
  std::string subjectIdentityNumber;
  std::string subjectNameSurname;
  std::string signature;           // base64
  std::string signatureAlgorithm;  // OpenSSL long name
  std::string sha1Digest;          // base64
  std::string notBefore;           // "%04d-%02d-%02d %02d:%02d:%02d GMT"
  std::int64_t notBeforeMillis = 0;
  std::string notAfter;
  std::int64_t notAfterMillis = 0;
  std::string publicKeyType;  // "RSA", "DSA", "DH", "ECC" or empty
  std::string publicKeyECCurveName;
  std::vector<std::string> crlUrls;
  bool isExpired = true;
  std::shared_ptr<X509> x509;  // one owner shared by every copy of the record
};

// Fills every field but label and id from the certificate; the record takes a reference of its own.
int pkcs11CertToX509Cert(X509* certificate, Certificate* record);
// 0 when the DER octets decode as a certificate (trailing padding ignored) and fill the record;
// non-zero otherwise, the record left unchanged.
int buildCertificateFromData(const QByteArray& octets, Certificate* record);

}  // namespace vorn::x509
