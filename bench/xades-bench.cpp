// Enveloped XAdES signature of a 16 MiB invoice: the service (a real process, over its TLS WebSocket,
// SoftHSM2 as the driver) against `xmlsec1 --sign` of the same document with the same key, in one run.
// Wall time (median of the runs) and peak resident memory (VmHWM of the service, ru_maxrss of xmlsec1).
//
//   tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib build-bench/bench-xades
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "action-bench.h"
#include "xades-verify.h"

namespace {

namespace xv = vorn::test::xades;

constexpr int kRuns = 3;
constexpr std::size_t kSize = 16u << 20;

// A number from /proc/<pid>/status ("VmHWM:" and the like), in KiB.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The service's process: the one running the executable of its bundle.
pid_t servicePid(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.string().rfind(root, 0) == 0) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

struct ChildRun {
  double ms = 0;
  long peakKiB = 0;
};

// xmlsec1 --sign as a child; its wall time and ru_maxrss.
ChildRun xmlsecSign(const std::vector<std::string>& args) {
  QElapsedTimer clock;
  clock.start();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ChildRun r;
  r.ms = clock.nsecsElapsed() / 1e6;
  r.peakKiB = usage.ru_maxrss;
  EXPECT_EQ(status, 0);
  return r;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
    const ChildRun r = xmlsecSign(args);
    xmlsecMs.push_back(r.ms);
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
}

}  // namespace
