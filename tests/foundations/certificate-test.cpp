/*
 * Checks the certificate record against certificates generated during the run, with expected
 * values written out by hand. Most tests build a specification, sign it with one of two shared
 * keys, and decode the DER into a record whose fields are then compared. Others cover damaged
 * input, the reuse of earlier decodes, shared ownership of the certificate object and the PEM
 * helpers. Log output is part of the expected behaviour, so some tests take a mark before a call
 * and read what was written after it. The order matters there, because further decoding writes
 * lines of its own.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <QByteArray>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "test-log.h"
#include "test-pki.h"
#include "vorn-certificate.h"
#include "vorn-openssl.h"

using vorn::x509::Certificate;
namespace t = vorn::test;

namespace {
// The key is generated on first use and then shared by the tests of this process, since RSA
// generation is slow. Callers borrow it and must not free it.
const t::KeyPtr& rsaKey() {
  static const t::KeyPtr key = t::makeRsaKey(2048);
  return key;
}
const t::KeyPtr& ecKey() {
  static const t::KeyPtr key = t::makeEcKey("prime256v1");
  return key;
}

// The returned array holds its own copy of the octets, because the local string ends with this
// function.
QByteArray derOf(X509* x) {
  const std::string der = t::certificateDer(x);
  return QByteArray(der.data(), static_cast<int>(der.size()));
}

// The messages logged since mark, each line without its time and level.
std::string messagesSince(std::size_t mark) {
  std::istringstream in(t::logSince(mark));
  std::string messages;
  for (std::string line; std::getline(in, line);) {
    // Cuts after the first "] ", since times would differ between two otherwise equal runs. A line
    // without that mark is kept whole.
    const std::size_t message = line.find("] ");
    messages += (message == std::string::npos ? line : line.substr(message + 2)) + "\n";
  }
  return messages;
}

// Leaves out the certificate object, the label and the id, which are not decoded values and may
// rightly differ between equal records. Non-fatal checks let one run report all differing fields.
void expectSameFields(const Certificate& a, const Certificate& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.serialNumber, b.serialNumber);
  EXPECT_EQ(a.issuer, b.issuer);
  EXPECT_EQ(a.issuerCommonName, b.issuerCommonName);
  EXPECT_EQ(a.subject, b.subject);
  EXPECT_EQ(a.subjectIdentityNumber, b.subjectIdentityNumber);
  EXPECT_EQ(a.subjectNameSurname, b.subjectNameSurname);
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_EQ(a.signatureAlgorithm, b.signatureAlgorithm);
  EXPECT_EQ(a.sha1Digest, b.sha1Digest);
  EXPECT_EQ(a.notBefore, b.notBefore);
  EXPECT_EQ(a.notBeforeMillis, b.notBeforeMillis);
  EXPECT_EQ(a.notAfter, b.notAfter);
  EXPECT_EQ(a.notAfterMillis, b.notAfterMillis);
  EXPECT_EQ(a.publicKeyType, b.publicKeyType);
  EXPECT_EQ(a.publicKeyECCurveName, b.publicKeyECCurveName);
  EXPECT_EQ(a.crlUrls, b.crlUrls);
  EXPECT_EQ(a.isExpired, b.isExpired);
}

// Uses a non-fatal check because a fatal one cannot be used in a function that returns a value.
// After a failed decode the caller gets the record as it stands, and its own checks then fail.
Certificate recordOf(X509* x) {
  Certificate c;
  EXPECT_EQ(vorn::x509::buildCertificateFromData(derOf(x), &c), 0);
  return c;
}
}  // namespace

TEST(CertificateModel, FillsTheRecordFromAnRsaCertificate) {
  t::CertSpec ca;
  ca.subject = {{"C", "TR"}, {"O", "z"}, {"OU", "y"}, {"CN", "x"}};
  ca.isCA = true;
  const auto caCert = t::makeCertificate(ca, rsaKey().get());
  t::CertSpec user;
  user.subject = {{"C", "TR"}, {"serialNumber", "12345678901"}, {"CN", "Example"}};
  user.serial = "256";
  // Four kinds of point: two addresses in one, a directory name, an empty one and a repeated
  // address. The expected list holds just the URIs, in order and with the duplicate kept.
  user.crlDistributionPoints = {{"URI:http://crl.example/a.crl", "URI:http://crl.example/b.crl"},
                                {"dirName:CN=crl,O=z"},
                                {},
                                {"URI:http://crl.example/a.crl"}};
  const auto cert = t::makeCertificate(user, rsaKey().get(), caCert.get(), rsaKey().get());

  const auto mark = t::logMark();
  const Certificate c = recordOf(cert.get());
  EXPECT_EQ(c.version, 3);
  EXPECT_EQ(c.serialNumber, "256");
  // The issuer is reversed against the order in which the CA's name was given, whereas the subject
  // below keeps its order and puts a blank after each value, the last included.
  EXPECT_EQ(c.issuer, "CN=x,OU=y,O=z,C=TR");
  EXPECT_EQ(c.issuerCommonName, "x");
  EXPECT_EQ(c.subject, "TR 12345678901 Example ");
  EXPECT_EQ(c.subjectIdentityNumber, "12345678901");
  EXPECT_EQ(c.subjectNameSurname, "Example");
  EXPECT_EQ(c.signatureAlgorithm, "sha256WithRSAEncryption");
  EXPECT_EQ(c.publicKeyType, "RSA");
  EXPECT_EQ(c.publicKeyECCurveName, "");
  EXPECT_EQ(c.crlUrls, (std::vector<std::string>{"http://crl.example/a.crl", "http://crl.example/b.crl",
                                                 "http://crl.example/a.crl"}));
  EXPECT_FALSE(c.isExpired);
  // Decoding from data leaves the label and id alone; they describe where a certificate is stored,
  // not what it contains.
  EXPECT_EQ(c.label, "");
  EXPECT_EQ(c.id, nullptr);
  ASSERT_NE(c.x509, nullptr);
  // "AQAB" is the Base64 form of the octets 01 00 01, the exponent 65537.
  EXPECT_EQ(vorn::x509::getPublicKeyExponent(c.x509.get()), "AQAB");
  EXPECT_EQ(vorn::x509::getPublicKeySize(c.x509.get()), 2048);
  // 32 digest octets make eleven groups of up to three, and four characters for each group give
  // 44.
  EXPECT_EQ(vorn::x509::getSHA256DigestAsBase64(c.x509.get()).size(), 44u);
  EXPECT_EQ(vorn::x509::toHex(c.x509.get()), derOf(cert.get()).toHex().toStdString());

  const std::string log = t::logSince(mark);
  for (const char* line :
       {"Certificate : ------------    Certificate Information     -------------", "Certificate : Version: 3",
        "Certificate : Serial number: 256", "Certificate : Issuer: CN=x,OU=y,O=z,C=TR",
        "Certificate : Subject Identity Number: 12345678901", "Certificate : Public Key Type: RSA",
        "Certificate : CRL URL: http://crl.example/b.crl", "Certificate : Certificate is expired: false"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(CertificateModel, EcKeyNegativeSerialAndUtf8Names) {
  t::CertSpec spec;
  // With two common names in the subject the last one becomes the holder's name.
  spec.subject = {{"CN", "first"}, {"CN", "Çağrı Öztürk"}};
  spec.serial = "-5";
  const auto cert = t::makeCertificate(spec, ecKey().get(), nullptr, ecKey().get());
  const Certificate c = recordOf(cert.get());
  EXPECT_EQ(c.serialNumber, "-5");
  EXPECT_EQ(c.subjectNameSurname, "Çağrı Öztürk");
  EXPECT_EQ(c.subjectIdentityNumber, "");
  EXPECT_EQ(c.publicKeyType, "ECC");
  EXPECT_EQ(c.publicKeyECCurveName, "prime256v1");
  EXPECT_EQ(c.signatureAlgorithm, "ecdsa-with-SHA256");
  EXPECT_EQ(vorn::x509::getPublicKeyModulus(c.x509.get()), "");
  EXPECT_EQ(vorn::x509::getPublicKeySize(c.x509.get()), 256);
  EXPECT_TRUE(c.crlUrls.empty());
}

TEST(CertificateModel, ExplicitCurveParametersNameNoCurve) {
  // The same curve as prime256v1, its parameters written out in the certificate.
  const vorn::openssl::EvpPkeyCtxPtr owned(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY_CTX* ctx = owned.get();
  ASSERT_NE(ctx, nullptr);
  // The parameter constructors take pointers to writable characters, so these are arrays and must
  // outlive the call that sets them. A size of 0 there means the length is taken from the
  // terminating zero.
  char group[] = "prime256v1";
  char encoding[] = OSSL_PKEY_EC_ENCODING_EXPLICIT;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
                               OSSL_PARAM_construct_end()};
  EVP_PKEY* generated = nullptr;
  // Key generation has to be initialised before the group and its encoding can be set on the
  // context.
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_params(ctx, params), 1);
  ASSERT_EQ(EVP_PKEY_generate(ctx, &generated), 1);
  const t::KeyPtr key{vorn::openssl::EvpPkeyPtr(generated)};
  const auto cert = t::makeCertificate(t::CertSpec(), key.get());
  // Makes sure the certificate really lacks a curve name; otherwise the empty name expected below
  // would prove nothing. grep -c prints 0 when no line matches.
  ASSERT_EQ(t::runCommand("echo '" + t::certificatePem(cert.get()) + "' | openssl x509 -noout -text | grep -c 'ASN1 OID'"),
            "0\n");
  const Certificate c = recordOf(cert.get());
  EXPECT_EQ(c.publicKeyType, "ECC");
  // Without a named curve the type and the size of 256 bits are still reported, and just the name
  // stays empty.
  EXPECT_EQ(c.publicKeyECCurveName, "");
  EXPECT_EQ(vorn::x509::getPublicKeySize(c.x509.get()), 256);
}

TEST(CertificateModel, ExpiryFollowsTheValidityPeriod) {
  struct Case {
    long notBefore;
    long notAfter;
    bool expired;
  };
  // The offsets are seconds from now: a window already closed, one still to open and one around
  // the present. The first two both count as expired.
  for (const Case& k : {Case{-7200, -3600, true}, Case{3600, 7200, true}, Case{-3600, 3600, false}}) {
    t::CertSpec spec;
    spec.notBeforeOffset = k.notBefore;
    spec.notAfterOffset = k.notAfter;
    // The temporary certificate lives until the end of this statement, and the record is decoded
    // from a copy of its octets, so nothing refers to it afterwards.
    const Certificate c = recordOf(t::makeCertificate(spec, ecKey().get()).get());
    EXPECT_EQ(c.isExpired, k.expired) << k.notBefore << " " << k.notAfter << " " << c.notBefore << " " << c.notAfter;
  }
}

TEST(CertificateModel, PaddedFilesAreReadAndGarbageLeavesTheRecordUnchanged) {
  const auto cert = t::makeCertificate(t::CertSpec(), ecKey().get());
  QByteArray padded = derOf(cert.get());
  // Stored certificates may be followed by filler. The outer DER length says where the certificate
  // ends, so these 300 octets must be ignored.
  padded.append(QByteArray(300, '\xFF'));
  Certificate c;
  c.label = "kept";
  ASSERT_EQ(vorn::x509::buildCertificateFromData(padded, &c), 0);
  EXPECT_EQ(c.label, "kept");
  // Encoding the result again must give the original octets, which shows that the filler did not
  // become part of the certificate.
  EXPECT_EQ(vorn::x509::toByteArray(c.x509.get()), derOf(cert.get()));

  // Three ways to fail: no octets at all, well-formed DER that is a sequence holding the integer
  // 5, and a certificate cut off after 100 octets.
  for (const QByteArray& bad : {QByteArray(), QByteArray("\x30\x03\x02\x01\x05", 5), derOf(cert.get()).left(100)}) {
    Certificate untouched;
    EXPECT_NE(vorn::x509::buildCertificateFromData(bad, &untouched), 0);
    // A new record starts out as expired, so one that was not filled is not taken for a valid
    // certificate.
    EXPECT_TRUE(untouched.isExpired);
    EXPECT_EQ(untouched.x509, nullptr);
    EXPECT_EQ(untouched.serialNumber, "");
  }
}

// The same octets are decoded once: the record, its lines and the shared certificate object come again,
// the expiry is judged anew, the record's own label and id stay; octets that do not decode are not kept,
// and only the latest 32 certificates are.
TEST(CertificateModel, DecodedOnceGivesTheSameRecordAndLinesAndJudgesTheExpiryAgain) {
  t::CertSpec spec;
  spec.subject = {{"C", "TR"}, {"serialNumber", "12345678901"}, {"CN", "Once"}};
  spec.serial = "4242";
  // The first two decodes must fall within these two seconds, and the sleep below must outlast
  // them. A longer validity needs a longer sleep.
  spec.notAfterOffset = 2;
  spec.crlDistributionPoints = {{"URI:http://crl.example/once.crl"}};
  const auto cert = t::makeCertificate(spec, rsaKey().get());
  const std::string der = t::certificateDer(cert.get());
  const auto* octets = reinterpret_cast<const unsigned char*>(der.data());

  std::size_t mark = t::logMark();
  Certificate first;
  ASSERT_EQ(vorn::x509::decodeCertificateOnce(octets, der.size(), &first), 0);
  // The lines are read before recordOf runs further down, because that decode logs the same kind
  // of lines and would be counted too.
  const std::string firstLines = messagesSince(mark);
  EXPECT_NE(firstLines.find("Certificate : Serial number: 4242\n"), std::string::npos) << firstLines;
  EXPECT_NE(firstLines.find("Certificate : CRL URL: http://crl.example/once.crl\n"), std::string::npos);
  EXPECT_NE(firstLines.find("Certificate : Certificate is expired: false\n"), std::string::npos);
  expectSameFields(first, recordOf(cert.get()));

  mark = t::logMark();
  Certificate again;
  again.label = "kept";
  // The buffer comes from new[], so the pointer needs an array deleter; the default one would use
  // plain delete.
  std::shared_ptr<unsigned char> id(new unsigned char[1]{0x0E}, std::default_delete<unsigned char[]>());
  again.id = id;
  again.idLength = 1;
  ASSERT_EQ(vorn::x509::decodeCertificateOnce(octets, der.size(), &again), 0);
  EXPECT_EQ(messagesSince(mark), firstLines);
  expectSameFields(again, first);
  // Equal pointers show that the second call handed out the existing certificate object instead of
  // decoding again.
  EXPECT_EQ(again.x509.get(), first.x509.get());
  EXPECT_EQ(again.label, "kept");
  EXPECT_EQ(again.id.get(), id.get());
  EXPECT_EQ(again.idLength, 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // past the end of validity
  mark = t::logMark();
  Certificate late;
  ASSERT_EQ(vorn::x509::decodeCertificateOnce(octets, der.size(), &late), 0);
  EXPECT_TRUE(late.isExpired);
  EXPECT_NE(messagesSince(mark).find("Certificate : Certificate is expired: true\n"), std::string::npos);

  const std::string cut = der.substr(0, 100);
  // The second round checks that a failed decode is not remembered as an entry: it gives the same
  // code, an untouched record and again no log lines.
  for (int round = 0; round < 2; ++round) {
    mark = t::logMark();
    Certificate untouched;
    EXPECT_EQ(vorn::x509::decodeCertificateOnce(reinterpret_cast<const unsigned char*>(cut.data()), cut.size(),
                                                &untouched),
              vorn::x509::kCertificateNotDecoded);
    EXPECT_EQ(untouched.x509, nullptr);
    EXPECT_EQ(untouched.serialNumber, "");
    EXPECT_EQ(t::logSince(mark), "");
  }
  Certificate none;
  EXPECT_EQ(vorn::x509::decodeCertificateOnce(octets, 0, &none), vorn::x509::kCertificateNotDecoded);

  // 32 certificates with distinct serials fill all the places, which pushes out the one decoded at
  // the start.
  for (int i = 0; i < 32; ++i) {
    t::CertSpec other;
    other.serial = std::to_string(9000 + i);
    const std::string otherDer = t::certificateDer(t::makeCertificate(other, ecKey().get()).get());
    Certificate c;
    ASSERT_EQ(vorn::x509::decodeCertificateOnce(reinterpret_cast<const unsigned char*>(otherDer.data()),
                                                otherDer.size(), &c),
              0);
    EXPECT_EQ(c.serialNumber, other.serial);
  }
  Certificate decodedAfresh;
  ASSERT_EQ(vorn::x509::decodeCertificateOnce(octets, der.size(), &decodedAfresh), 0);
  // The record named first still owns the old object, so a new one cannot land at the same address
  // and the comparison is reliable.
  EXPECT_NE(decodedAfresh.x509.get(), first.x509.get());
  // Compared with late rather than first, because the expiry flag has changed since the first
  // decode.
  expectSameFields(decodedAfresh, late);
}

TEST(CertificateModel, CopiesShareOneCertificateObject) {
  const auto cert = t::makeCertificate(t::CertSpec(), ecKey().get());
  std::vector<Certificate> listing;
  {
    Certificate c;
    ASSERT_EQ(vorn::x509::pkcs11CertToX509Cert(cert.get(), &c), 0);
    EXPECT_EQ(c.x509.get(), cert.get());
    listing.push_back(c);
    listing.push_back(c);
  }
  EXPECT_EQ(listing[0].x509.get(), listing[1].x509.get());
  // The record c is gone by now, leaving the two list entries as the owners of one shared
  // certificate object.
  EXPECT_EQ(listing[0].x509.use_count(), 2);
  // The caller's own reference stays valid and is its own to release (ASan checks both).
  listing.clear();
  EXPECT_EQ(vorn::x509::getSerialNumber(cert.get()), "1");
  // Memory from malloc has to be released with free, so that is passed as the deleter.
  std::shared_ptr<unsigned char> id(static_cast<unsigned char*>(malloc(2)), free);
  Certificate a;
  a.id = id;
  Certificate b = a;
  EXPECT_EQ(b.id.get(), id.get());
}

TEST(CertificateModel, ShortFormAndPemHelpers) {
  t::CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", "Example"}};
  const auto cert = t::makeCertificate(spec, rsaKey().get());
  // This overload gives a shorter record: issuer and subject are values in certificate order,
  // while common name, holder's name and dates keep their initial values.
  const Certificate c = vorn::x509::pkcs11CertToX509Cert(cert.get());
  EXPECT_EQ(c.issuer, "TR Example ");
  EXPECT_EQ(c.subject, "TR Example ");
  EXPECT_EQ(c.issuerCommonName, "");
  EXPECT_EQ(c.subjectNameSurname, "");
  EXPECT_EQ(c.notAfterMillis, 0);

  const std::string pem = t::certificatePem(cert.get());
  EXPECT_NE(vorn::x509::fromPEM(pem), nullptr);
  EXPECT_EQ(vorn::x509::fromPEM("not a certificate"), nullptr);
  // The certificate is self-signed, so it passes as its own issuer.
  EXPECT_EQ(checkCertWithIssuerCert(pem, pem), 1);
  const auto other = t::makeCertificate(spec, t::makeRsaKey(1024).get());
  // The other certificate has the same subject but another key, so a 0 here shows that the
  // signature decides and not the name. Unreadable PEM is told apart by a negative result.
  EXPECT_EQ(checkCertWithIssuerCert(pem, t::certificatePem(other.get())), 0);
  EXPECT_LT(checkCertWithIssuerCert(pem, "garbage"), 0);
  EXPECT_EQ(vorn::x509::getIssuerCountryName(cert.get()), "TR");
  EXPECT_EQ(vorn::x509::getIssuerOrganizationName(cert.get()), "");

  char* issuer = nullptr;
  int length = 0;
  vorn::x509::getIssuerAttributesDataAsHex(cert.get(), &issuer, &length);
  // The buffer holds raw DER octets of the name, not hexadecimal text, which is why d2i_X509_NAME
  // can read it directly. That function moves the pointer it is given, so it works on a copy.
  const unsigned char* p = reinterpret_cast<unsigned char*>(issuer);
  const vorn::openssl::X509NamePtr decoded(d2i_X509_NAME(nullptr, &p, length));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(X509_NAME_cmp(decoded.get(), X509_get_issuer_name(cert.get())), 0);

  unsigned char* digest = nullptr;
  int digestLength = 0;
  vorn::x509::getSHA256Digest(cert.get(), &digest, &digestLength);
  EXPECT_EQ(digestLength, 32);
  EXPECT_EQ(QByteArray(reinterpret_cast<char*>(digest), 32), vorn::x509::calculateDigestSHA256(cert.get()));
  // The digest buffer is handed to the caller, who releases it with free once the comparison is
  // done.
  free(digest);
}
