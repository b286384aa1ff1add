#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <QByteArray>

#include <stdexcept>

#include "test-log.h"
#include "test-pki.h"
#include "vorn-certificate.h"
#include "vorn-openssl.h"

using vorn::x509::Certificate;
namespace t = vorn::test;

namespace {
const t::KeyPtr& rsaKey() {
  static const t::KeyPtr key = t::makeRsaKey(2048);
  return key;
}
const t::KeyPtr& ecKey() {
  static const t::KeyPtr key = t::makeEcKey("prime256v1");
  return key;
}

QByteArray derOf(X509* x) {
  const std::string der = t::certificateDer(x);
  return QByteArray(der.data(), static_cast<int>(der.size()));
}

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
  user.crlDistributionPoints = {{"URI:http://crl.example/a.crl", "URI:http://crl.example/b.crl"},
                                {"dirName:CN=crl,O=z"},
                                {},
                                {"URI:http://crl.example/a.crl"}};
  const auto cert = t::makeCertificate(user, rsaKey().get(), caCert.get(), rsaKey().get());

  const auto mark = t::logMark();
  const Certificate c = recordOf(cert.get());
  EXPECT_EQ(c.version, 3);
  EXPECT_EQ(c.serialNumber, "256");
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
  EXPECT_EQ(c.label, "");
  EXPECT_EQ(c.id, nullptr);
  ASSERT_NE(c.x509, nullptr);
  EXPECT_EQ(vorn::x509::getPublicKeyExponent(c.x509.get()), "AQAB");
  EXPECT_EQ(vorn::x509::getPublicKeySize(c.x509.get()), 2048);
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
  char group[] = "prime256v1";
  char encoding[] = OSSL_PKEY_EC_ENCODING_EXPLICIT;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
                               OSSL_PARAM_construct_end()};
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_params(ctx, params), 1);
  ASSERT_EQ(EVP_PKEY_generate(ctx, &generated), 1);
  const t::KeyPtr key{vorn::openssl::EvpPkeyPtr(generated)};
  const auto cert = t::makeCertificate(t::CertSpec(), key.get());
  ASSERT_EQ(t::runCommand("echo '" + t::certificatePem(cert.get()) + "' | openssl x509 -noout -text | grep -c 'ASN1 OID'"),
            "0\n");
  const Certificate c = recordOf(cert.get());
  EXPECT_EQ(c.publicKeyType, "ECC");
  EXPECT_EQ(c.publicKeyECCurveName, "");
  EXPECT_EQ(vorn::x509::getPublicKeySize(c.x509.get()), 256);
}

TEST(CertificateModel, ExpiryFollowsTheValidityPeriod) {
  struct Case {
    long notBefore;
    long notAfter;
    bool expired;
  };
  for (const Case& k : {Case{-7200, -3600, true}, Case{3600, 7200, true}, Case{-3600, 3600, false}}) {
    t::CertSpec spec;
    spec.notBeforeOffset = k.notBefore;
    spec.notAfterOffset = k.notAfter;
    const Certificate c = recordOf(t::makeCertificate(spec, ecKey().get()).get());
    EXPECT_EQ(c.isExpired, k.expired) << k.notBefore << " " << k.notAfter << " " << c.notBefore << " " << c.notAfter;
  }
}

TEST(CertificateModel, PaddedFilesAreReadAndGarbageLeavesTheRecordUnchanged) {
  const auto cert = t::makeCertificate(t::CertSpec(), ecKey().get());
  QByteArray padded = derOf(cert.get());
  padded.append(QByteArray(300, '\xFF'));
  Certificate c;
  c.label = "kept";
  ASSERT_EQ(vorn::x509::buildCertificateFromData(padded, &c), 0);
  EXPECT_EQ(c.label, "kept");
  EXPECT_EQ(vorn::x509::toByteArray(c.x509.get()), derOf(cert.get()));

  for (const QByteArray& bad : {QByteArray(), QByteArray("\x30\x03\x02\x01\x05", 5), derOf(cert.get()).left(100)}) {
    Certificate untouched;
    EXPECT_NE(vorn::x509::buildCertificateFromData(bad, &untouched), 0);
    EXPECT_TRUE(untouched.isExpired);
    EXPECT_EQ(untouched.x509, nullptr);
    EXPECT_EQ(untouched.serialNumber, "");
  }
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
  EXPECT_EQ(listing[0].x509.use_count(), 2);
  // The caller's own reference stays valid and is its own to release (ASan checks both).
  listing.clear();
  EXPECT_EQ(vorn::x509::getSerialNumber(cert.get()), "1");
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
  const Certificate c = vorn::x509::pkcs11CertToX509Cert(cert.get());
  EXPECT_EQ(c.issuer, "TR Example ");
  EXPECT_EQ(c.subject, "TR Example ");
  EXPECT_EQ(c.issuerCommonName, "");
  EXPECT_EQ(c.subjectNameSurname, "");
  EXPECT_EQ(c.notAfterMillis, 0);

  const std::string pem = t::certificatePem(cert.get());
  EXPECT_NE(vorn::x509::fromPEM(pem), nullptr);
  EXPECT_EQ(vorn::x509::fromPEM("not a certificate"), nullptr);
  EXPECT_EQ(checkCertWithIssuerCert(pem, pem), 1);
  const auto other = t::makeCertificate(spec, t::makeRsaKey(1024).get());
  EXPECT_EQ(checkCertWithIssuerCert(pem, t::certificatePem(other.get())), 0);
  EXPECT_LT(checkCertWithIssuerCert(pem, "garbage"), 0);
  EXPECT_EQ(vorn::x509::getIssuerCountryName(cert.get()), "TR");
  EXPECT_EQ(vorn::x509::getIssuerOrganizationName(cert.get()), "");

  char* issuer = nullptr;
  int length = 0;
  vorn::x509::getIssuerAttributesDataAsHex(cert.get(), &issuer, &length);
  const unsigned char* p = reinterpret_cast<unsigned char*>(issuer);
  const vorn::openssl::X509NamePtr decoded(d2i_X509_NAME(nullptr, &p, length));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(X509_NAME_cmp(decoded.get(), X509_get_issuer_name(cert.get())), 0);

  unsigned char* digest = nullptr;
  int digestLength = 0;
  vorn::x509::getSHA256Digest(cert.get(), &digest, &digestLength);
  EXPECT_EQ(digestLength, 32);
  EXPECT_EQ(QByteArray(reinterpret_cast<char*>(digest), 32), vorn::x509::calculateDigestSHA256(cert.get()));
  free(digest);
}
