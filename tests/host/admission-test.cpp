// Peer admission, origins, the credential key and the settings that scripts/dev-credentials writes.
#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

#include "xvsigner-kavren.h"

using namespace vorn::xvsigner::kavren;

namespace {

TEST(AdmissionTest, AdmitsLoopbackAddressesWhoseTextNamesTheLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.0.0.15", true},   // contains "127.0.0.1"
      {"127.0.0.2", false},        {"127.1.2.3", false},   // loopback, but the text names no loopback
      {"::1", true},               {"::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.2", false}, {"2001:db8::1", false},  // contains "::1", not a loopback address
      {"fe80::1", false},          {"10.127.0.1", false},
      {"192.168.0.1", false},      {"0.0.0.0", false},
  };
  for (const auto& [text, admitted] : cases) {
    const QHostAddress address(QString::fromLatin1(text));
    // Text that does not parse gives a null address, which is refused as well, so a misspelt row
    // expecting false would pass unnoticed without this check.
    ASSERT_FALSE(address.isNull()) << text;
    EXPECT_EQ(isAdmittedPeerAddress(address), admitted) << text;
  }
  EXPECT_FALSE(isAdmittedPeerAddress(QHostAddress()));
}

// An origin counts only as a whole string: a trailing slash, other letter case, a leading blank or
// a missing port makes it a different one. "null" is refused even though the list holds it.
TEST(AdmissionTest, ComparesOriginsExactly) {
  const QStringList allowed = {"https://app.example.test", "http://localhost:8080", "null"};
  const std::pair<const char*, bool> cases[] = {
      {"https://app.example.test", true}, {"http://localhost:8080", true},
      {"", false},                        {"null", false},  // even when listed
      {"https://app.example.test/", false}, {"HTTPS://APP.EXAMPLE.TEST", false},
      {"https://app.example", false},     {"https://app.example.test.evil", false},
      {" https://app.example.test", false}, {"http://localhost", false},
  };
  for (const auto& [origin, admitted] : cases) EXPECT_EQ(isAllowedOrigin(origin, allowed), admitted) << origin;
  // An empty list admits nobody; it does not mean that there is no restriction.
  EXPECT_FALSE(isAllowedOrigin("https://app.example.test", {}));
}

// Header names are matched without regard to case and only as whole names at the start of a line.
// X-Origin does not count, nor does "Origin:" inside the value of Referer.
TEST(AdmissionTest, CountsTheOriginHeadersOfAnOpeningHandshake) {
  const QByteArray start = "GET http://h:1/ HTTP/1.1\r\nHost: h:1\r\n";
  const std::pair<QByteArray, int> cases[] = {
      {start, 0},
      {start + "Origin: https://a", 1},
      {start + "Origin: https://a\r\norigin: https://a", 2},
      {start + "ORIGIN:https://a\nOrigin : https://b\r\n oRiGiN\t: c", 3},  // LF-only lines, blanks around the name
      {start + "X-Origin: https://a\r\nSec-WebSocket-Origin: https://a\r\nReferer: https://a/Origin: x", 0},
      {start + "Origin https://a\r\n: Origin", 0},  // no name before a colon
  };
  for (const auto& [header, count] : cases) EXPECT_EQ(originHeaderCount(header), count) << header.toStdString();
}

// Eleven and thirteen characters bound the length on both sides. The last string has twelve
// characters, but its twelfth is outside ASCII, so the length alone does not decide.
TEST(AdmissionTest, CredentialKeyIsTwelveAsciiCharacters) {
  EXPECT_TRUE(isValidCredentialKey("abcdefghijkl"));
  EXPECT_TRUE(isValidCredentialKey("!~ 012345678"));
  EXPECT_FALSE(isValidCredentialKey(""));
  EXPECT_FALSE(isValidCredentialKey("abcdefghijk"));
  EXPECT_FALSE(isValidCredentialKey("abcdefghijklm"));
  EXPECT_FALSE(isValidCredentialKey(QString::fromUtf8("abcdefghijk\u00e9")));
}

TEST(AdmissionTest, UnscramblesByXorWithTheKeyAtThePositionModulo12) {
  const QString key = "K3y-of-12chr";
  const QByteArray document = "-----BEGIN CERTIFICATE-----\nMIIB\u00e9\n-----END CERTIFICATE-----\n";
  QByteArray scrambled = document;
  // The scrambling is written out here so that the functions under test are not checked only
  // against themselves. Octet 0 meets 'K', octet 11 meets 'r' and octet 12 meets 'K' again.
  for (int i = 0; i < scrambled.size(); ++i) scrambled[i] = char(scrambled[i] ^ key.toLatin1()[i % 12]);
  const QString setting = QString::fromLatin1(scrambled.toBase64());
  EXPECT_EQ(unscrambleSetting(setting, key), QString::fromUtf8(document));
  // XOR with the same key twice restores the input, so one function serves both directions.
  EXPECT_EQ(xorWithCredentialKey(xorWithCredentialKey(document, key), key), document);
  // A key of another length reads nothing.
  EXPECT_TRUE(unscrambleSetting(setting, "short").isEmpty());
  EXPECT_TRUE(unscrambleSetting(setting, key + "x").isEmpty());
  EXPECT_TRUE(xorWithCredentialKey(document, "short").isEmpty());
}

TEST(AdmissionTest, ReadsTheSettingsThatTheScriptWrites) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Must come before the script starts, because the child process inherits the environment at that
  // moment. The value stays set in this process after the test.
  setenv("XDG_CONFIG_HOME", home.path().toLocal8Bit().constData(), 1);
  QProcess script;
  script.setProcessChannelMode(QProcess::MergedChannels);
  script.start(VORN_SOURCE_DIR "/scripts/dev-credentials",
               {"--origin", "https://a.example:8443", "--origin", "http://127.0.0.1:3000"});
  ASSERT_TRUE(script.waitForFinished(60000));
  ASSERT_EQ(script.exitCode(), 0) << script.readAll().toStdString();

  const ServerSettings settings = readServerSettings();
  EXPECT_EQ(settings.allowedOrigins, QStringList({"https://a.example:8443", "http://127.0.0.1:3000"}));
  // Checked before anything is unscrambled: a key of the wrong length yields empty text, which
  // would show up below only as null certificates.
  ASSERT_TRUE(isValidCredentialKey(settings.credentialKey));
  const QSslCertificate server(unscrambleSetting(settings.serverCertificateText, settings.credentialKey).toUtf8());
  const QSslCertificate intermediate(
      unscrambleSetting(settings.intermediateCertificateText, settings.credentialKey).toUtf8());
  const QSslKey key(unscrambleSetting(settings.serverPrivateKeyText, settings.credentialKey).toUtf8(), QSsl::Rsa);
  ASSERT_FALSE(server.isNull());
  ASSERT_FALSE(intermediate.isNull());
  ASSERT_FALSE(key.isNull());
  EXPECT_EQ(key.length(), server.publicKey().length());
  // The chain is followed by common name, from the server to the intermediate here and from the
  // intermediate to the root at the end.
  EXPECT_EQ(server.issuerInfo(QSslCertificate::CommonName), intermediate.subjectInfo(QSslCertificate::CommonName));
  const auto names = server.subjectAlternativeNames();
  EXPECT_TRUE(names.values(QSsl::IpAddressEntry).contains("127.0.0.1"));
  EXPECT_TRUE(names.values(QSsl::DnsEntry).contains("localhost"));
  const QList<QSslCertificate> roots =
      QSslCertificate::fromPath(home.path() + "/Vorn/XVSignerKavren-root.pem");
  // An unreadable or missing file gives an empty list, so the size has to be asserted before
  // at(0).
  ASSERT_EQ(roots.size(), 1);
  EXPECT_EQ(intermediate.issuerInfo(QSslCertificate::CommonName), roots.at(0).subjectInfo(QSslCertificate::CommonName));

  // The script refuses a value that cannot be an origin.
  QProcess bad;
  // No shell is involved, so the script receives the comma and the blank inside one single
  // argument.
  bad.start(VORN_SOURCE_DIR "/scripts/dev-credentials", {"--origin", "https://a, https://b"});
  ASSERT_TRUE(bad.waitForFinished(60000));
  EXPECT_NE(bad.exitCode(), 0);
}

}  // namespace
