// The certificate model against what `openssl x509` and `openssl verify` say of the same certificates.
// Registered also under time zones far from UTC.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <QByteArray>
#include <QDateTime>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "test-pki.h"
#include "vorn-certificate.h"
#include "vorn-openssl.h"

using vorn::x509::Certificate;
namespace t = vorn::test;

namespace {
// Merges stderr into the output so that a failing command explains itself. A failure is recorded
// but does not stop the test, and the output is still returned.
std::string run(const std::string& command) {
  int status = 0;
  const std::string out = t::runCommand(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// The value after "key=" on the line that starts with it.
std::string field(const std::string& text, const std::string& key) {
  // The key has to stand at position 0 of a line. A missing key yields a marker text, so the
  // comparison that uses it fails with a readable reason instead of matching an empty value.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "<missing " + key + ">";
}

// The pattern needs one capture group, since the result is the group's text and not the whole
// match.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "<no match>";
}

// Matches the two ways openssl prints octets: lower case with colons in the -text output, upper
// case without separators for the modulus and for fingerprints once their colons are removed. A
// '\0' separator tells toHex to insert none.
std::string hexOfBase64(const std::string& base64, bool withColons) {
  QByteArray hex = QByteArray::fromBase64(QByteArray::fromStdString(base64)).toHex(withColons ? ':' : '\0');
  return (withColons ? hex : hex.toUpper()).toStdString();
}

// BN_hex2bn allocates the number because the pointer starts as null, and the owner declared after
// it frees it. A leading minus is accepted, so "-1234" becomes "-4660".
std::string decimalOfHexSerial(std::string hex) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  const vorn::openssl::BignumPtr owned(bn);
  const vorn::openssl::MemoryPtr<char> dec(BN_bn2dec(bn));
  return dec.get();
}

// "2021-01-01 00:00:00Z" to "2021-01-01 00:00:00 GMT".
std::string gmtText(const std::string& iso) {
  return iso.size() >= 20 && iso.back() == 'Z' ? iso.substr(0, iso.size() - 1) + " GMT" : "<bad " + iso + ">";
}

// Computes the model's millisecond count, which is not Unix time: years count 360 days and months
// 30. For 2030-01-01 00:00:00 that is (2030 * 360 + 30 + 1) * 86400 * 1000 = 63143798400000. The
// cast comes first because the seconds alone overflow 32 bits. Text that does not parse gives -1,
// while a trailing " GMT" is ignored.
std::int64_t orderingCount(const std::string& text) {
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  return ((static_cast<std::int64_t>(y) * 360 + mo * 30 + d) * 86400 + h * 3600 + mi * 60 + s) * 1000;
}

// One leaf certificate to issue: its contents, the kind of key it gets and the outcome expected
// from openssl. The verdict also decides which expiry flag the record must show.
struct Made {
  std::string name;
  t::CertSpec spec;
  bool ec;
  std::string verifyVerdict;  // what `openssl verify` says: OK, expired or not yet valid
};
}  // namespace

// One CA signs four leaves that differ in key type, serial, names, validity and CRL points. Each
// leaf is decoded from its DER, while the same certificate is written as PEM for the openssl
// command, whose printed text supplies most expected values.
TEST(CertificateAgainstOpenSSL, EveryReportedFieldMatches) {
  const t::TempDir dir;
  const auto caKey = t::makeRsaKey(2048);
  const auto rsaKey = t::makeRsaKey(2048);
  const auto ecKey = t::makeEcKey("secp384r1");
  t::CertSpec caSpec;
  // The comma inside the organisation name checks that the issuer text carries it just as openssl
  // prints it under the name options used below.
  caSpec.subject = {{"C", "TR"}, {"O", "Kamu Sertifikasyon Merkezi, Test"}, {"OU", "Birim"}, {"CN", "Test Kök CA"}};
  caSpec.isCA = true;
  // Ten years either way keeps the CA valid, so a verdict about time can only concern the leaf.
  caSpec.notBeforeOffset = -10L * 365 * 86400;
  caSpec.notAfterOffset = 10L * 365 * 86400;
  const auto ca = t::makeCertificate(caSpec, caKey.get());
  const std::string caPem = dir.file("ca.pem");
  t::writeFile(caPem, t::certificatePem(ca.get()));

  std::vector<Made> made;
  {
    Made m{"rsa with identity number", {}, false, "OK"};
    m.spec.subject = {{"C", "TR"}, {"serialNumber", "12345678901"}, {"GN", "AYŞE"}, {"SN", "ÇELİK"},
                      {"CN", "AYŞE ÇELİK"}};
    // This is 2^160 - 1, twenty octets of FF, far beyond what a built-in integer can hold.
    m.spec.serial = "1461501637330902918203684832716283019655932542975";
    // Two distribution points, the first with two addresses, must come out as one flat list of
    // three in certificate order.
    m.spec.crlDistributionPoints = {{"URI:http://crl.example.tr/a.crl", "URI:ldap://crl.example.tr/cn=a"},
                                    {"URI:http://crl2.example.tr/b.crl"}};
    made.push_back(m);
  }
  {
    Made m{"ec negative serial", {}, true, "OK"};
    m.spec.subject = {{"CN", "Öğrenci Ünal"}};
    // This is -0x1234, which checks that the sign survives both openssl's hexadecimal form and the
    // decimal text of the record.
    m.spec.serial = "-4660";
    made.push_back(m);
  }
  {
    Made m{"expired", {}, false, "expired"};
    m.spec.subject = {{"C", "TR"}, {"CN", "Süresi Geçmiş"}};
    m.spec.serial = "256";
    // The window closed an hour ago. Keeping it that near to now lets a mistaken local-time
    // reading change the verdict when the run uses a distant time zone.
    m.spec.notBeforeOffset = -7200;
    m.spec.notAfterOffset = -3600;
    made.push_back(m);
  }
  {
    Made m{"not yet valid", {}, true, "not yet valid"};
    // The identity number is compared as text, so letters and a hyphen must pass through
    // unchanged.
    m.spec.subject = {{"CN", "Later"}, {"serialNumber", "TCKN-99"}};
    m.spec.notBeforeOffset = 3600;
    m.spec.notAfterOffset = 7200;
    m.spec.crlDistributionPoints = {{"URI:http://crl.example/later.crl"}};
    made.push_back(m);
  }

  int index = 0;
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    const auto x = t::makeCertificate(m.spec, m.ec ? ecKey.get() : rsaKey.get(), ca.get(), caKey.get());
    const std::string pem = dir.file("c" + std::to_string(index++) + ".pem");
    t::writeFile(pem, t::certificatePem(x.get()));
    const std::string der = t::certificateDer(x.get());
    Certificate c;
    // Has to stop the test on failure, because the checks below use the certificate object held in
    // c.
    ASSERT_EQ(vorn::x509::buildCertificateFromData(QByteArray(der.data(), static_cast<int>(der.size())), &c), 0);

    const std::string text = run("openssl x509 -in " + pem + " -noout -text");
    const std::string facts = run("openssl x509 -in " + pem +
                                  " -noout -serial -dates -dateopt iso_8601 -fingerprint -sha1"
                                  " -nameopt utf8,sep_comma_plus,sname -subject");
    // The record lists the issuer from the last name part to the first, hence dn_rev here. The
    // subject follows certificate order and is asked for without it.
    const std::string issuer = run("openssl x509 -in " + pem + " -noout -issuer -nameopt utf8,sep_comma_plus,dn_rev,sname");
    const std::string sha256 = run("openssl x509 -in " + pem + " -noout -fingerprint -sha256");

    EXPECT_EQ(std::to_string(c.version), firstMatch(text, R"(Version: (\d+) )"));
    EXPECT_EQ(c.serialNumber, decimalOfHexSerial(field(facts, "serial")));
    EXPECT_EQ(m.spec.serial, c.serialNumber);
    EXPECT_EQ(c.issuer, field(issuer, "issuer"));
    EXPECT_EQ(c.issuerCommonName, "Test Kök CA");

    // Subject values in certificate order, each followed by a blank; identity number and name.
    std::string subject, identity, name;
    // Splitting at commas works because none of the leaf subjects has a comma inside a value. A
    // repeated key would leave its last value in identity or name.
    std::istringstream pairs(field(facts, "subject"));
    std::string pair;
    while (std::getline(pairs, pair, ',')) {
      const auto eq = pair.find('=');
      const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
      subject += value + " ";
      if (key == "serialNumber") identity = value;
      if (key == "CN") name = value;
    }
    EXPECT_EQ(c.subject, subject);
    EXPECT_EQ(c.subjectIdentityNumber, identity);
    EXPECT_EQ(c.subjectNameSurname, name);

    EXPECT_EQ(c.signatureAlgorithm, firstMatch(text, R"(Signature Algorithm: (\S+))"));
    const std::string signatureHex = text.substr(text.find("Signature Value:"));
    std::string flat;
    // The label is 16 characters long and must be skipped: its own colon and letters such as "a"
    // and "e" would pass the hexadecimal filter. Line breaks and indentation are dropped by the
    // same filter.
    for (char ch : signatureHex.substr(16))
      if (std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':') flat += ch;
    EXPECT_EQ(hexOfBase64(c.signature, true), flat);
    EXPECT_EQ(hexOfBase64(c.sha1Digest, false), QByteArray::fromStdString(field(facts, "sha1 Fingerprint")).replace(":", "").toStdString());
    EXPECT_EQ(hexOfBase64(vorn::x509::getSHA256DigestAsBase64(c.x509.get()), false),
              QByteArray::fromStdString(field(sha256, "sha256 Fingerprint")).replace(":", "").toStdString());

    EXPECT_EQ(c.notBefore, gmtText(field(facts, "notBefore")));
    EXPECT_EQ(c.notAfter, gmtText(field(facts, "notAfter")));
    EXPECT_EQ(c.notBeforeMillis, orderingCount(c.notBefore));
    EXPECT_EQ(c.notAfterMillis, orderingCount(c.notAfter));

    const std::string keyAlgorithm = firstMatch(text, R"(Public Key Algorithm: (\S+))");
    // An algorithm other than these two expects "?", so an unforeseen key type shows up as a
    // mismatch.
    EXPECT_EQ(c.publicKeyType, keyAlgorithm == "rsaEncryption" ? "RSA" : keyAlgorithm == "id-ecPublicKey" ? "ECC" : "?");
    EXPECT_EQ(std::to_string(vorn::x509::getPublicKeySize(c.x509.get())), firstMatch(text, R"(Public-Key: \((\d+) bit\))"));
    if (m.ec) {
      EXPECT_EQ(c.publicKeyECCurveName, firstMatch(text, R"(ASN1 OID: (\S+))"));
      EXPECT_EQ(vorn::x509::getPublicKeyModulus(c.x509.get()), "");
    } else {
      EXPECT_EQ(c.publicKeyECCurveName, "");
      const std::string modulus = run("openssl x509 -in " + pem + " -noout -modulus");
      EXPECT_EQ(hexOfBase64(vorn::x509::getPublicKeyModulus(c.x509.get()), false), field(modulus, "Modulus"));
      // openssl prints the exponent as a number, 0x10001, with an odd count of digits. The model
      // returns whole octets, 010001, so a zero is put in front.
      EXPECT_EQ(hexOfBase64(vorn::x509::getPublicKeyExponent(c.x509.get()), false),
                "0" + firstMatch(text, R"(Exponent: \d+ \(0x([0-9a-f]+)\))"));
    }

    std::vector<std::string> urls;
    const std::regex uri(R"(URI:(\S+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), uri); it != std::sregex_iterator(); ++it)
      urls.push_back((*it)[1].str());
    EXPECT_EQ(c.crlUrls, urls);

    int status = 0;
    const std::string verdict = t::runCommand("openssl verify -CAfile " + caPem + " " + pem + " 2>&1", &status);
    const bool opensslSaysValid = status == 0;
    EXPECT_EQ(opensslSaysValid, m.verifyVerdict == "OK") << verdict;
    if (m.verifyVerdict != "OK") EXPECT_NE(verdict.find(m.verifyVerdict), std::string::npos) << verdict;
    // The flag covers both sides of the validity period: a certificate that is not yet valid
    // counts as expired too.
    EXPECT_EQ(c.isExpired, !opensslSaysValid) << verdict;

    EXPECT_EQ(vorn::x509::toHex(c.x509.get()),
              QByteArray::fromStdString(der).toHex().toStdString());
    EXPECT_EQ(vorn::x509::toBase64(c.x509.get()), QByteArray::fromStdString(der).toBase64().toStdString());
  }
}

TEST(CertificateAgainstOpenSSL, ValidityTextsOfTimeForms) {
  struct Case {
    const char* time;
    const char* text;
    std::int64_t count;
  };
  // Two-digit years split at 50, so 49 means 2049 and 70 means 1970; the four-digit form carries
  // its year in full. A count of -1 marks a row whose number is not checked.
  const Case cases[] = {
      {"491231235959Z", "2049-12-31 23:59:59 GMT", -1},
      {"700101000000Z", "1970-01-01 00:00:00 GMT", -1},
      {"20500101000000Z", "2050-01-01 00:00:00 GMT", -1},
      {"20300101000000Z", "2030-01-01 00:00:00 GMT", 63143798400000},
  };
  for (const Case& k : cases) {
    const vorn::openssl::Asn1TimePtr time(ASN1_TIME_new());
    ASSERT_EQ(ASN1_TIME_set_string(time.get(), k.time), 1) << k.time;
    EXPECT_EQ(vorn::x509::asn1datetime_isodatetime(time.get()), k.text);
    if (k.count >= 0) EXPECT_EQ(vorn::x509::asn1datetime_isodatetimeInMilliseconds(time.get()), k.count);
  }
  const vorn::openssl::Asn1TimePtr t2030(ASN1_TIME_new());
  const vorn::openssl::Asn1TimePtr t2040(ASN1_TIME_new());
  ASN1_TIME_set_string(t2030.get(), "20300101000000Z");
  ASN1_TIME_set_string(t2040.get(), "20400101000000Z");
  EXPECT_LT(vorn::x509::asn1datetime_isodatetimeInMilliseconds(t2030.get()),
            vorn::x509::asn1datetime_isodatetimeInMilliseconds(t2040.get()));
  // Guards against the count being cut to 32 bits on its way out.
  EXPECT_GT(vorn::x509::asn1datetime_isodatetimeInMilliseconds(t2030.get()), std::int64_t{1} << 32);
}

TEST(CertificateAgainstOpenSSL, TimeZoneOfTheRunIsInEffect) {
  // An unset or empty TZ skips the check, so the ordinary run does not fail for lacking an offset.
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') GTEST_SKIP() << "no TZ set for this run";
  // Kiritimati is UTC+14 and Anchorage UTC-9/-8 the whole year round: a one-hour validity window
  // read as local time would flip every expiry verdict above.
  EXPECT_GE(std::abs(QDateTime::currentDateTime().offsetFromUtc()), 8 * 3600) << tz;
}
