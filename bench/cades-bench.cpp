// CAdES-BES attached through the service ("signCAdES_BES" over its TLS WebSocket, SoftHSM2 token)
// against openssl cms -sign -binary -nodetach -outform DER with the same key as a file.
// Time: from the request's first octet written by a lean TLS WebSocket client (one frame) to the reply's
// message complete, against the openssl process's own time. Memory: the service's peak resident set during the
// request (VmHWM after a reset through /proc/PID/clear_refs) above its resident set when idle before the first
// request, against openssl's own peak resident set; both as copies of the content.
//
//   tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib build-bench/bench-cades
// VORN_BENCH_RUNS: requests per size (3); VORN_BENCH_KIB: the content sizes in KiB, comma-separated
// (1,1024,16384,65536); VORN_BENCH_LOG: print each request's log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "action-bench.h"
#include "bench-support.h"
#include "lean-client.h"

namespace {

using vorn::bench::median;
using vorn::bench::resetPeak;
using vorn::bench::servicePid;
using vorn::bench::statusKiB;
using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

// Seconds between the first log lines holding from and to after a request (easylogging++ time stamps).
double loggedSeconds(const std::string& log, const std::string& from, const std::string& to) {
  const auto stamp = [&log](const std::string& text) {
    const std::size_t at = log.find(text);
    if (at == std::string::npos) return -1.0;
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    int h = 0, m = 0, sec = 0, ms = 0;
    std::sscanf(log.c_str() + line + 11, "%d:%d:%d,%d", &h, &m, &sec, &ms);
    return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
  };
  return stamp(to) - stamp(from);
}

// One request over the bench's lean client (one frame, the all-zero mask key, written a piece at a time) and its
// reply message joined from its frames: seconds from the first octet written to the reply complete.
std::string timedRequest(vorn::bench::LeanClient* client, const QByteArray& text, double* seconds) {
  const QByteArray frame = vorn::test::RawClient::zeroKeyFrame(0x1, text);
  QByteArray reply;
  const auto start = Clock::now();
  if (!client->write(frame.constData(), static_cast<std::size_t>(frame.size())) || !client->readMessage(&reply)) {
    return "";
  }
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return reply.toStdString();
}

TEST(CadesBench, AttachedThroughTheServiceAgainstOpenssl) {
  const int runs = std::max(1, std::atoi(std::getenv("VORN_BENCH_RUNS") ? std::getenv("VORN_BENCH_RUNS") : "3"));
  vorn::test::ActionBench bench;
  ASSERT_TRUE(bench.ready()) << bench.whyNotReady();
  vorn::test::CertSpec spec;
  spec.subject = {{"C", "TR"}, {"CN", "Bench Signer"}};
  spec.serial = "9901";
  const int slot = vorn::test::SoftHsm::instance().addToken("Bench", {{"bench", "0A", spec}});
  const auto& object = vorn::test::SoftHsm::instance().object("bench");
  const std::string key = bench.dir().file("bench-key.pem");
  const std::string certificate = bench.dir().file("bench-cert.pem");
  vorn::test::writeFile(key, vorn::test::privateKeyPem(object.key.get()));
  vorn::test::writeFile(certificate, vorn::test::certificatePem(object.certificate.get()));
  const pid_t service = servicePid(bench.service().root());
  ASSERT_GT(service, 0);
  // What any request's memory is counted above: memory kept from an earlier request counts as this one's.
  const long idle = statusKiB(service, "VmRSS:");
  vorn::bench::LeanClient client;
  ASSERT_TRUE(client.open(vorn::test::ActionBench::origin()));

  std::ostringstream table;
  table << "| content | service time | same message, no action | the action alone | openssl time | time ratio | "
           "service peak | copies | same message, no action | openssl peak | copies | peak ratio |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::mt19937_64 random(7);
  // Content sizes in KiB; the 1 KiB signature shows what any signature costs whatever its content (the driver
  // loaded, the session, the TLS connection's buffers).
  std::vector<int> sizes{1, 1024, 16 * 1024, 64 * 1024};
  if (const char* only = std::getenv("VORN_BENCH_KIB")) {
    sizes.clear();
    for (std::istringstream in(only); in.good();) {
      int size = 0;
      if (in >> size) sizes.push_back(size);
      in.ignore(1);
    }
  }
  for (const int kibibytes : sizes) {
    QByteArray content(kibibytes * 1024, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string contentFile = bench.dir().file("content.bin");
    vorn::test::writeFile(contentFile, content.toStdString());
    QJsonObject request{{"action", "signCAdES_BES"}, {"transactionUUID", "B"}, {"pincode", vorn::test::kUserPin},
                        {"certSerialNumber", "9901"},     {"library", "aetpkss1"}, {"slotId", QString::number(slot)},
                        {"isAttached", true},             {"dataBase64", QString::fromLatin1(content.toBase64())}};
    const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64();

    request["action"] = "noSuchAction";
    const QByteArray undefinedText = QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64();
    request = QJsonObject();

    std::vector<double> serviceSeconds, servicePeaks, opensslSeconds, opensslPeaks, hostSeconds, hostPeaks,
        actionSeconds;
    for (int i = 0; i < runs; ++i) {
      const std::size_t mark = bench.logMark();
      resetPeak(service);
      double seconds = 0;
      const std::string reply = timedRequest(&client, text, &seconds);
      serviceSeconds.push_back(seconds);
      servicePeaks.push_back((statusKiB(service, "VmHWM:") - idle) / 1024.0);
      const std::string log = bench.logSince(mark);
      if (std::getenv("VORN_BENCH_LOG") != nullptr) std::printf("%s\n", log.c_str());
      actionSeconds.push_back(
          loggedSeconds(log, "Executing method signCadesBesAsJSON", "Completed signCadesBesAsJSON"));
      const auto objects = vorn::test::replyObjects(reply);
      ASSERT_EQ(objects.size(), 1u) << reply.substr(0, 200);
      ASSERT_EQ(objects[0].at("responseCode"), "0");
      if (i == 0) {
        const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(objects[0].at("signature")));
        EXPECT_EQ(der.size() > content.size(), true);
        EXPECT_TRUE(der.contains(content.left(4096)));
      }

      {
        resetPeak(service);
        const std::string undefined = timedRequest(&client, undefinedText, &seconds);
        hostSeconds.push_back(seconds);
        hostPeaks.push_back((statusKiB(service, "VmHWM:") - idle) / 1024.0);
        EXPECT_NE(undefined.find("\"responseCode\": \"43\""), std::string::npos) << undefined.substr(0, 200);
      }
      const std::vector<std::string> opensslArguments{
          "openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-md", "sha256", "-signer",
          certificate, "-inkey", key, "-in", contentFile, "-out", bench.dir().file("openssl.der")};
      const vorn::bench::ChildRun openssl = vorn::bench::runChild(opensslArguments);
      EXPECT_TRUE(openssl.succeeded) << "openssl failed";
      opensslSeconds.push_back(openssl.seconds);
      opensslPeaks.push_back(openssl.peakKiB / 1024.0);
    }
    const double size = content.size() / kMiB;
    const double ts = median(serviceSeconds), to = median(opensslSeconds);
    const double ps = median(servicePeaks), po = median(opensslPeaks);
    const double th = median(hostSeconds), ph = median(hostPeaks), ta = median(actionSeconds);
    // Copies only from a mebibyte on: below it the fixed cost of any signature is all there is.
    char label[32], copies[3][16] = {"-", "-", "-"};
    std::snprintf(label, sizeof label, "%d KiB", kibibytes);
    if (kibibytes >= 1024) {
      std::snprintf(label, sizeof label, "%d MiB", kibibytes / 1024);
      std::snprintf(copies[0], sizeof copies[0], "%.1f", ps / size);
      std::snprintf(copies[1], sizeof copies[1], "%.1f", ph / size);
      std::snprintf(copies[2], sizeof copies[2], "%.1f", po / size);
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "| %s | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.1f | %.1f MiB | %s | %s | %.1f MiB | %s | %.1f |\n",
                  label, ts * 1000, th * 1000, ta * 1000, to * 1000, ts / to, ps, copies[0], copies[1], po, copies[2],
                  ps / po);
    table << line;
  }
  table << "\n" << vorn::bench::idleLine(service, idle);
  std::printf("\n%s\n", table.str().c_str());
  if (const char* out = std::getenv("VORN_BENCH_OUT")) vorn::test::writeFile(out, table.str());
}

}  // namespace
