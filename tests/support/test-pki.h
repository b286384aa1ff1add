#pragma once
// Keys and X.509 certificates for tests, made with the OpenSSL library.
//
//   auto caKey = vorn::test::makeRsaKey();
//   vorn::test::CertSpec ca;  ca.subject = {{"C", "TR"}, {"CN", "Test CA"}};  ca.isCA = true;
//   auto caCert = vorn::test::makeCertificate(ca, caKey.get());                  // self-signed
//   vorn::test::CertSpec user;  user.subject = {{"serialNumber", "12345678901"}, {"CN", "Ayşe Çelik"}};
//   user.serial = "-5";  user.notAfterOffset = -3600;                            // expired an hour ago
//   user.crlDistributionPoints = {{"URI:http://crl.example/a.crl"}};
//   auto userCert = vorn::test::makeCertificate(user, userKey.get(), caCert.get(), caKey.get());
//   vorn::test::writeFile(dir + "/user.pem", vorn::test::certificatePem(userCert.get()));
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

class TempDir;

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

KeyPtr makeRsaKey(int bits = 2048);
KeyPtr makeEcKey(const std::string& curve = "prime256v1");

struct CertSpec {
  // Name entries in certificate order: short or long OpenSSL names ("C", "O", "OU", "CN",
  // "serialNumber", ...) with UTF-8 values.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Test"}};
  std::string serial = "1";  // decimal, may be negative or longer than 64 bits
  long notBeforeOffset = -3600;               // seconds from now
  long notAfterOffset = 365L * 24 * 3600;     // seconds from now
  std::string notAfterTime;  // when set, the end of validity itself: "YYYYMMDDHHMMSSZ" (UTC)
  // One entry per distribution point, each a list of full names: "URI:...", "DNS:...", "email:..."
  // or "dirName:CN=x,O=y". An empty list gives a point without a name.
  std::vector<std::vector<std::string>> crlDistributionPoints;
  bool isCA = false;       // basicConstraints CA:TRUE and keyCertSign
  int version = 3;         // 1 or 3
  std::string digest = "sha256";
  // Further extensions in OpenSSL's configuration syntax, e.g. {"keyUsage", "digitalSignature"}.
  std::vector<std::pair<std::string, std::string>> extensions;
};

// Signed by issuerKey with issuerCert's subject as issuer; self-signed when issuerCert is null.
CertPtr makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuerCert = nullptr,
                        EVP_PKEY* issuerKey = nullptr);

// A fresh RSA key and the certificate the CA issues for it, written to dir as PEM key and DER certificate.
struct IssuedCertificate {
  KeyPtr key;
  CertPtr certificate;
  std::string keyFile;
  std::string certificateFile;
};
IssuedCertificate issueToFiles(const TempDir& dir, const std::string& keyName, const std::string& certificateName,
                               const CertSpec& spec, X509* ca, EVP_PKEY* caKey, int bits = 2048);

std::string certificatePem(X509* certificate);
std::string certificateDer(X509* certificate);
std::string privateKeyPem(EVP_PKEY* key);      // PKCS#8 PEM
std::string privateKeyPkcs8Der(EVP_PKEY* key); // PKCS#8 DER
std::string publicKeyPem(EVP_PKEY* key);

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// A fresh directory under TMPDIR (or /tmp), removed with its files when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
// Runs a shell command; standard output is returned, the exit status goes to *status.
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace vorn::test
