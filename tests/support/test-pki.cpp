/*
 * Builds keys and certificates in memory with OpenSSL, encodes them as PEM or DER, and offers the
 * file, directory and command helpers that go with them. A certificate is filled from its
 * specification field by field and signed at the end; issueToFiles chains key, certificate,
 * encoding and writing. Checked steps that fail throw an exception naming the step, and owning
 * pointers release the OpenSSL objects on the way out.
 */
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

#include "vorn-openssl.h"

namespace vorn::test {
namespace {
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test-pki: ") + what + " failed");
}

namespace ossl = vorn::openssl;

// A memory BIO that write() fills; its text.
template <typename Write>
std::string bioText(Write write) {
  const ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "memory BIO");
  write(bio.get());
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The first -1 lets OpenSSL measure the value, the second appends the entry at the end, and 0
// starts a new RDN, so entries keep the order of the calls.
void addNameEntry(X509_NAME* name, const std::string& field, const std::string& value) {
  check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
        ("name entry " + field).c_str());
}

// "CN=x,O=y" into a name, in the given order.
ossl::X509NamePtr parseName(const std::string& text) {
  ossl::X509NamePtr name(X509_NAME_new());
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto eq = part.find('=');
    check(eq != std::string::npos, "directory name syntax");
    addNameEntry(name.get(), part.substr(0, eq), part.substr(eq + 1));
  }
  return name;
}

GENERAL_NAME* generalName(const std::string& text) {
  const auto colon = text.find(':');
  check(colon != std::string::npos, "general name syntax");
  const std::string kind = text.substr(0, colon);
  const std::string value = text.substr(colon + 1);
  if (kind == "dirName") {
    ossl::X509NamePtr directory = parseName(value);
    GENERAL_NAME* name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, directory.release());  // the general name owns it now
    return name;
  }
  const int type = kind == "URI" ? GEN_URI : kind == "DNS" ? GEN_DNS : kind == "email" ? GEN_EMAIL : -1;
  check(type >= 0, "general name kind");
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size()));
  // The set0 call takes ownership of the string, so it is not freed here.
  GENERAL_NAME_set0_value(name, type, ia5);
  return name;
}

void addCrlDistributionPoints(X509* x, const std::vector<std::vector<std::string>>& points) {
  const ossl::CrlDistPointsPtr owned(sk_DIST_POINT_new_null());
  CRL_DIST_POINTS* list = owned.get();
  for (const auto& names : points) {
    DIST_POINT* point = DIST_POINT_new();
    sk_DIST_POINT_push(list, point);  // the list owns it, also when a name below does not parse
    if (!names.empty()) {
      point->distpoint = DIST_POINT_NAME_new();
      // Type 0 selects the full name in the union; 1 would mean a name relative to the issuer.
      point->distpoint->type = 0;
      point->distpoint->name.fullname = GENERAL_NAMES_new();
      for (const auto& n : names) sk_GENERAL_NAME_push(point->distpoint->name.fullname, generalName(n));
    }
  }
  // The extension holds an encoding of the list, so the list itself can be freed on return.
  check(X509_add1_ext_i2d(x, NID_crl_distribution_points, list, 0, X509V3_ADD_APPEND) == 1, "CRL points");
}

void addExtension(X509* x, X509* issuer, const std::string& name, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" are computed from the certificates given here, so the subject must
  // already carry its public key.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  const ossl::X509ExtensionPtr ext(X509V3_EXT_conf(nullptr, &ctx, name.c_str(), value.c_str()));
  check(ext != nullptr, ("extension " + name).c_str());
  // X509_add_ext stores a copy; the local extension is still freed.
  X509_add_ext(x, ext.get(), -1);
}
}  // namespace

KeyPtr makeRsaKey(int bits) {
  ossl::EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  check(key != nullptr, "RSA key generation");
  return KeyPtr(std::move(key));
}

KeyPtr makeEcKey(const std::string& curve) {
  ossl::EvpPkeyPtr key(EVP_EC_gen(curve.c_str()));
  check(key != nullptr, "EC key generation");
  return KeyPtr(std::move(key));
}

// The order of steps matters: the subject before it is copied as issuer, the public key before the
// key identifier, and the signature last because it covers everything else. A null issuerCert
// makes the subject its own issuer, and a null issuerKey signs with subjectKey.
CertPtr makeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuerCert, EVP_PKEY* issuerKey) {
  CertPtr cert{ossl::X509Ptr(X509_new())};
  X509* x = cert.get();
  // X.509 counts versions from zero: version 3 is stored as 2.
  check(X509_set_version(x, spec.version - 1) == 1, "version");

  BIGNUM* bn = nullptr;
  // With a null bn the call allocates the number. It returns the count of characters parsed, so
  // "-5" passes and text without leading digits gives 0.
  check(BN_dec2bn(&bn, spec.serial.c_str()) > 0, "serial");
  const ossl::BignumPtr serialNumber(bn);
  const ossl::Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(serialNumber.get(), nullptr));
  X509_set_serialNumber(x, serial.get());

  X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterOffset);
  // An explicit end time replaces the one just computed from the offset.
  if (!spec.notAfterTime.empty()) {
    check(ASN1_TIME_set_string_X509(X509_getm_notAfter(x), spec.notAfterTime.c_str()) == 1, "notAfter time");
  }

  X509_NAME* subject = X509_get_subject_name(x);
  for (const auto& entry : spec.subject) addNameEntry(subject, entry.first, entry.second);
  X509_set_issuer_name(x, issuerCert != nullptr ? X509_get_subject_name(issuerCert) : subject);
  check(X509_set_pubkey(x, subjectKey) == 1, "public key");

  // Extensions exist from version 3 on, so a version 1 certificate gets none, whatever the
  // specification lists.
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

// A null ca together with a null caKey gives a self-signed certificate. The directory must outlive
// the use of the two files, since its destructor deletes them.
IssuedCertificate issueToFiles(const TempDir& dir, const std::string& keyName, const std::string& certificateName,
                               const CertSpec& spec, X509* ca, EVP_PKEY* caKey, int bits) {
  IssuedCertificate issued;
  issued.key = makeRsaKey(bits);
  issued.certificate = makeCertificate(spec, issued.key.get(), ca, caKey);
  issued.keyFile = dir.file(keyName);
  issued.certificateFile = dir.file(certificateName);
  writeFile(issued.keyFile, privateKeyPem(issued.key.get()));
  writeFile(issued.certificateFile, certificateDer(issued.certificate.get()));
  return issued;
}

std::string certificatePem(X509* certificate) {
  return bioText([certificate](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

std::string certificateDer(X509* certificate) {
  // A null pointer makes i2d_X509 allocate the buffer, which is then owned here and freed after
  // the copy.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  check(length > 0, "certificate encoding");
  const ossl::MemoryPtr<unsigned char> owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
}

std::string privateKeyPem(EVP_PKEY* key) {
  // No cipher and no passphrase: the key is written unencrypted.
  return bioText([key](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string privateKeyPkcs8Der(EVP_PKEY* key) {
  return bioText([key](BIO* bio) { i2d_PKCS8PrivateKeyInfo_bio(bio, key); });
}

std::string publicKeyPem(EVP_PKEY* key) {
  return bioText([key](BIO* bio) { PEM_write_bio_PUBKEY(bio, key); });
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reports a file that could not be opened as well as a failed write; readFile, in contrast,
  // returns an empty string for a file it cannot open.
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
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  const std::string command = "rm -rf '" + path_ + "'";
  // A destructor must not throw, so a failed removal is just printed.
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
  // A command ended by a signal has no exit status and gives -1; a normal exit gives its code, for
  // example 3 after "exit 3".
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace vorn::test
