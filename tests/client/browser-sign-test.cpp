// The whole road in headless Chromium: a page of an allowed origin runs the handshake, lists the cards and
// the certificates of the token and gets a PKCS#1 signature that openssl verifies with the certificate the
// page listed. SoftHSM2 is the card's driver and the card emulator sits in pcscd's virtual reader.
#include <QCryptographicHash>
#include <QJsonArray>
#include <gtest/gtest.h>

#include <filesystem>

#include "action-bench.h"
#include "browser-bench.h"

namespace {

using namespace vorn::test;

// The service allows exactly this origin, and the flow below opens its page on the same host and
// port, so the Origin header the browser sends matches. The log check at the end spells the origin
// out again and has to change with it.
const QString kPageOrigin = QStringLiteral("http://localhost:8080");
// Letters outside ASCII and the euro sign make the digest depend on the encoding, so a page that
// signed Latin-1 or UTF-16 bytes would fail the verification. The text holds no quote or backslash
// because it is pasted into JSON unescaped.
const std::string kText = "Çözüm: pay 100 € to Gülşen";

class BrowserSignTest : public vorn::test::BenchSuite<BrowserSignTest> {
 protected:
  static void SetUpTestSuite() { bench = new ActionBench({kPageOrigin}); }
};

TEST_F(BrowserSignTest, PageListsCardsAndCertificatesAndGetsAVerifiedSignature) {
  CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", "Browser Signer"}, {"serialNumber", "12345678901"}};
  spec.serial = "4242";
  SoftHsm::instance().addToken("Browser", {{"browser", "0B", spec}});
  auto card = bench->insertTokenCard(kReader0Port);
  ASSERT_TRUE(card);
  bench->addSecret(kUserPin);
  const std::string home = browserHome(bench->credentials().rootCertificate());
  // Taken before the browser starts, so the log read at the end covers this run only.
  const std::size_t mark = bench->logMark();
  const QJsonObject outcome = runBrowserFlow(home, "localhost", 8080, "sign",
                                             std::string(R"({"pin":")") + kUserPin + R"(","text":")" + kText + "\"}");
  // Removed before the first assertion on the outcome, since a failing ASSERT returns from the
  // test at once and would leave the directory behind.
  std::filesystem::remove_all(home);
  ASSERT_TRUE(outcome.contains("value")) << jsonText(outcome) << bench->logSince(mark);
  const QJsonObject value = outcome.value("value").toObject();

  const QJsonArray cards = value.value("cards").toArray();
  ASSERT_FALSE(cards.isEmpty());
  EXPECT_EQ(cards.at(0).toObject().value("library").toString(), "aetpkss1");
  EXPECT_EQ(cards.at(0).toObject().value("smartCardType").toString(), "token");

  const QJsonArray certificates = value.value("certificates").toArray();
  // Fatal on a wrong count, because the next line takes the element at index 0.
  ASSERT_EQ(certificates.size(), 1) << jsonText(value);
  const QJsonObject certificate = certificates.at(0).toObject();
  EXPECT_EQ(certificate.value("serialNumber").toString(), "4242");
  const std::string pem = certificate.value("pem").toString().toStdString();
  // Ties the listed certificate to the one on the token, so the openssl check below, which uses
  // this PEM, also proves which key signed.
  EXPECT_EQ(pem, certificatePem(SoftHsm::instance().object("browser").certificate.get()));

  // The signature verifies over SHA-256 of the page's UTF-8 text, with the listed certificate's key.
  const std::string signature = QByteArray::fromBase64(value.value("signature").toString().toLatin1()).toStdString();
  // A PKCS#1 signature is as long as the RSA modulus: 256 octets for a 2048-bit key.
  ASSERT_EQ(signature.size(), 256u);
  bench->addSecret(value.value("signature").toString().toStdString());
  const std::string dir = bench->dir().path();
  writeFile(dir + "/browser-cert.pem", pem);
  writeFile(dir + "/browser.sig", signature);
  // pkeyutl verifies over a digest, not over the message, so the file holds the 32 raw octets of
  // SHA-256. The option digest:sha256 tells it which hash the padded signature must name.
  writeFile(dir + "/browser.digest",
            QCryptographicHash::hash(QByteArray::fromStdString(kText), QCryptographicHash::Sha256).toStdString());
  const ProgramResult verified = runProgram(
      "openssl", {"pkeyutl", "-verify", "-certin", "-inkey", QString::fromStdString(dir + "/browser-cert.pem"), "-sigfile",
                  QString::fromStdString(dir + "/browser.sig"), "-in", QString::fromStdString(dir + "/browser.digest"),
                  "-pkeyopt", "digest:sha256"});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;

  // The same flow also reports a try with a wrong PIN, and the page must see it as a named error.
  EXPECT_EQ(value.value("wrongPin").toObject().value("name").toString(), "ERROR_INVALID_PIN") << jsonText(value);
  const std::string log = bench->logSince(mark);
  EXPECT_NE(log.find("Kavren: Client connected origin: http://localhost:8080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Completed action - initialize\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Completed signPKCS1\n"), std::string::npos) << log;
}

}  // namespace
