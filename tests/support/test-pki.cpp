#include "test-pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::test {
namespace {
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test-pki: ") + what + " failed");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

void addNameEntry(X509_NAME* name, const std::string& field, const std::string& value) {
  check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
        ("name entry " + field).c_str());
}

// "CN=x,O=y" into a name, in the given order.
X509_NAME* parseName(const std::string& text) {
  X509_NAME* name = X509_NAME_new();
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto eq = part.find('=');
    check(eq != std::string::npos, "directory name syntax");
    addNameEntry(name, part.substr(0, eq), part.substr(eq + 1));
  }
  return name;
}

GENERAL_NAME* generalName(const std::string& text) {
  const auto colon = text.find(':');
  check(colon != std::string::npos, "general name syntax");
  const std::string kind = text.substr(0, colon);
  const std::string value = text.substr(colon + 1);
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (kind == "dirName") {
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, parseName(value));
    return name;
  }
  const int type = kind == "URI" ? GEN_URI : kind == "DNS" ? GEN_DNS : kind == "email" ? GEN_EMAIL : -1;
  check(type >= 0, "general name kind");
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size()));
  GENERAL_NAME_set0_value(name, type, ia5);
  return name;
}

void addCrlDistributionPoints(X509* x, const std::vector<std::vector<std::string>>& points) {
  CRL_DIST_POINTS* list = sk_DIST_POINT_new_null();
  for (const auto& names : points) {
    DIST_POINT* point = DIST_POINT_new();
    if (!names.empty()) {
      point->distpoint = DIST_POINT_NAME_new();
      point->distpoint->type = 0;
      point->distpoint->name.fullname = GENERAL_NAMES_new();
      for (const auto& n : names) sk_GENERAL_NAME_push(point->distpoint->name.fullname, generalName(n));
    }
    sk_DIST_POINT_push(list, point);
  }
  check(X509_add1_ext_i2d(x, NID_crl_distribution_points, list, 0, X509V3_ADD_APPEND) == 1, "CRL points");
  CRL_DIST_POINTS_free(list);
}

void addExtension(X509* x, X509* issuer, const std::string& name, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str());
  check(ext != nullptr, ("extension " + name).c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

KeyPtr makeRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  check(key != nullptr, "RSA key generation");
  return KeyPtr(key, EVP_PKEY_free);
}

KeyPtr makeEcKey(const std::string& curve) {
  EVP_PKEY* key = EVP_EC_gen(curve.c_str());
  check(key != nullptr, "EC key generation");
  return KeyPtr(key, EVP_PKEY_free);
}

CertPtr makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuerCert, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new(), X509_free);
  X509* x = cert.get();
  check(X509_set_version(x, spec.version - 1) == 1, "version");

  BIGNUM* bn = nullptr;
  check(BN_dec2bn(&bn, spec.serial.c_str()) > 0, "serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);

  X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterOffset);
  if (!spec.notAfterTime.empty()) {
    check(ASN1_TIME_set_string_X509(X509_getm_notAfter(x), spec.notAfterTime.c_str()) == 1, "notAfter time");
  }

  X509_NAME* subject = X509_get_subject_name(x);
  for (const auto& entry : spec.subject) addNameEntry(subject, entry.first, entry.second);
  X509_set_issuer_name(x, issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subject);
  check(X509_set_pubkey(x, subjectKey) == 1, "public key");

  if (spec.version >= 3) {
    X509* issuer = issuerCert != nullptr ? issuerCert : x;
    if (spec.isCA) {
      addExtension(x, issuer, "basicConstraints", "critical,CA:TRUE");
      addExtension(x, issuer, "keyUsage", "critical,keyCertSign,cRLSign,digitalSignature");
    }
    addExtension(x, issuer, "subjectKeyIdentifier", "hash");
    if (!spec.crlDistributionPoints.empty()) addCrlDistributionPoints(x, spec.crlDistributionPoints);
    for (const auto& ext : spec.extensions) addExtension(x, issuer, ext.first, ext.second);
  }

  const EVP_MD* md = EVP_get_digestbyname(spec.digest.c_str());
  check(md != nullptr, "digest");
  check(X509_sign(x, issuerKey != nullptr ? issuerKey : subjectKey, md) > 0, "signing");
  return cert;
}

std::string certificatePem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  return bioText(bio);
}

std::string certificateDer(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  check(length > 0, "certificate encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string privateKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

std::string privateKeyPkcs8Der(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  i2d_PKCS8PrivateKeyInfo_bio(bio, key);
  return bioText(bio);
}

std::string publicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  return bioText(bio);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), ("writing " + path).c_str());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-test-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  const std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "test-pki: could not remove %s\n", path_.c_str());
}

std::string runCommand(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  check(pipe != nullptr, ("running " + command).c_str());
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace vorn::test
