// Enveloped XAdES signature of a 16 MiB invoice: the service (a real process, over its TLS WebSocket,
// SoftHSM2 as the driver) against `xmlsec1 --sign` of the same document with the same key, in one run.
// Wall time (median of the runs) and peak resident memory (VmHWM of the service and of xmlsec1).
//
//   tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib build-bench/bench-xades
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

#include "action-bench.h"
#include "bench-support.h"
#include "xades-verify.h"

namespace {

namespace xv = vorn::test::xades;
using vorn::bench::median;
using vorn::bench::servicePid;
using vorn::bench::statusKiB;

// With three runs, a single slow one can't move the median.
constexpr int kRuns = 3;
constexpr std::size_t kSize = 16u << 20;

TEST(XadesBench, EnvelopedSixteenMegabytesAgainstXmlsec1) {
  vorn::test::ActionBench bench;
  ASSERT_TRUE(bench.ready()) << bench.whyNotReady();
  vorn::test::CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", "Bench Signer"}};
  spec.serial = "4242";
  const int slot = vorn::test::SoftHsm::instance().addToken("Bench", {{"bench", "0A", spec}});
  X509* certificate = vorn::test::SoftHsm::instance().object("bench").certificate.get();
  EVP_PKEY* key = vorn::test::SoftHsm::instance().object("bench").key.get();
  const std::string document = xv::largeDocument(kSize);

  const pid_t service = servicePid(bench.service().root());
  ASSERT_GT(service, 0);
  const long idleKiB = statusKiB(service, "VmRSS:");
  const QJsonObject request{{"action", "signXaDES_BES_Enveloped"},
                            {"transactionUUID", "B1"},
                            {"pincode", vorn::test::kUserPin},
                            {"certSerialNumber", "4242"},
                            {"library", "aetpkss1"},
                            {"slotId", QString::number(slot)},
                            {"dataBase64", QString::fromLatin1(QByteArray::fromStdString(document).toBase64())},
                            {"signatureNodeXPath", "//ext:ExtensionContent"},
                            {"addSigningTime", true}};
  const std::string json = QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
  std::vector<double> serviceMs;
  std::string signedText;
  for (int i = 0; i < kRuns; ++i) {
    QElapsedTimer clock;
    clock.start();
    const std::string reply = bench.request(json, 120000);
    serviceMs.push_back(clock.nsecsElapsed() / 1e6);
    const auto objects = vorn::test::replyObjects(reply);
    ASSERT_FALSE(objects.empty());
    ASSERT_EQ(objects.at(0).at("responseCode"), "0");
    signedText = vorn::test::fromBase64(objects.at(0).at("signature"));
  }
  const long servicePeakKiB = statusKiB(service, "VmHWM:");
  xv::XmlsecOptions options;
  options.trustedCertificatesPem = {vorn::test::certificatePem(certificate)};
  EXPECT_TRUE(xv::xmlsecVerify(signedText, options).valid);

  const vorn::test::TempDir dir;
  xv::TemplateSpec templateSpec;
  vorn::test::writeFile(dir.file("template.xml"),
                        xv::insertAtSignaturePlace(document, xv::envelopedSignatureTemplate(templateSpec, certificate)));
  vorn::test::writeFile(dir.file("key.pem"), vorn::test::privateKeyPem(key));
  vorn::test::writeFile(dir.file("cert.pem"), vorn::test::certificatePem(certificate));
  const std::vector<std::string> args = {
      "xmlsec1", "--sign", "--privkey-pem", dir.file("key.pem") + "," + dir.file("cert.pem"),
      "--id-attr:Id", std::string(xv::kXadesNamespace) + ":SignedProperties", "--enabled-reference-uris",
      "empty,same-doc", "--output", dir.file("signed.xml"), dir.file("template.xml")};
  std::vector<double> xmlsecMs;
  long xmlsecPeakKiB = 0;
  for (int i = 0; i < kRuns; ++i) {
    const vorn::bench::ChildRun r = vorn::bench::runChild(args, true);
    EXPECT_TRUE(r.succeeded) << "xmlsec1 failed";
    xmlsecMs.push_back(r.seconds * 1000);
    xmlsecPeakKiB = std::max(xmlsecPeakKiB, r.peakKiB);
  }
  const xv::XmlsecVerdict own = xv::xmlsecVerifyFile(dir.file("signed.xml"), options);
  EXPECT_TRUE(own.valid) << own.output.substr(0, 2000);

  const double s = median(serviceMs);
  const double x = median(xmlsecMs);
  std::printf("\nEnveloped XAdES of a %.1f MiB invoice, median of %d runs\n", document.size() / 1048576.0, kRuns);
  std::printf("| | service (request to reply) | xmlsec1 --sign | ratio |\n|---|---|---|---|\n");
  std::printf("| time | %.0f ms | %.0f ms | %.2f |\n", s, x, s / x);
  std::printf("| peak RSS | %.1f MiB (idle %.1f MiB) | %.1f MiB | %.2f |\n", servicePeakKiB / 1024.0, idleKiB / 1024.0,
              xmlsecPeakKiB / 1024.0, static_cast<double>(servicePeakKiB) / xmlsecPeakKiB);
  std::printf("\n%s", vorn::bench::idleLine(service, idleKiB).c_str());
}

}  // namespace
