// The service holds its INFO lines and writes them out together: every line of a request is in the file
// when its reply arrives, an ERROR line writes out at once, lines outside requests reach the file while the
// service waits, and a worker left behind by a slow driver writes out what it logs after its request.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "test-log.h"
#include "action-bench.h"

namespace {

using vorn::test::occurrences;
using vorn::test::ActionBench;
using vorn::test::Driver;
using vorn::test::StandIn;

class LogFlush : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bench = new ActionBench();
    vorn::test::CertSpec spec;
    spec.serial = "7301";
    spec.subject = {{"CN", "Log flush"}};
    slot = vorn::test::SoftHsm::instance().addToken("LogFlush", {{"flush", "0F", spec}});
  }
  static void TearDownTestSuite() { delete bench; }
  void SetUp() override {
    // On the bench (root, private /usr/lib) a service that never shows its start line is a failure here.
    if (!bench->ready() && getenv("VORN_PRIVATE_USR_LIB") != nullptr) FAIL() << bench->whyNotReady();
    if (!bench->ready()) GTEST_SKIP() << bench->whyNotReady();
    ASSERT_TRUE(bench->installDriver(Driver::SoftHsm));
  }
  void TearDown() override {
    StandIn::setFault("");
    EXPECT_EQ(bench->leakedSecrets(), std::vector<std::string>{});
  }

  static std::string signRequest(const std::string& serial) {
    const QByteArray digest = QCryptographicHash::hash("log flush", QCryptographicHash::Sha256);
    return R"({"action":"signPKCS1Padding1.5","transactionUUID":"T","pincode":")" + std::string(vorn::test::kUserPin) +
           R"(","certSerialNumber":")" + serial + R"(","library":"aetpkss1","slotId":")" + std::to_string(slot) +
           R"(","dataBase64":")" + digest.toBase64().toStdString() + "\"}";
  }

  static ActionBench* bench;
  static int slot;
};
ActionBench* LogFlush::bench = nullptr;
int LogFlush::slot = 0;

// Read at once, without waiting: the reply leaves after its request's last line is written.
TEST_F(LogFlush, EveryLineOfARequestIsInTheFileWhenItsReplyArrives) {
  const struct {
    const char* name;
    std::string request;
    const char* code;
    const char* lastLine;
  } cases[] = {
      {"signature", signRequest("7301"), "\"responseCode\": \"0\"", "INFO [default] XVSigner : Completed signPKCS1\n"},
      {"serial not on the token", signRequest("7399"), "\"responseCode\": \"516\"",
       "ERROR [default] Kavren: Exception caught - Error code: 516\n"},
      {"undefined action", R"({"action":"noSuchAction","transactionUUID":"T"})", "\"responseCode\": \"43\"",
       "ERROR [default] Kavren: Undefined action: noSuchAction\n"},
  };
  for (int round = 0; round < 10; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::size_t mark = bench->logMark();
      const std::string reply = bench->request(c.request);
      const std::string added = bench->logSince(mark);  // no wait
      EXPECT_NE(reply.find(c.code), std::string::npos) << reply;
      EXPECT_EQ(occurrences(added, "Kavren: Action : "), 1u) << added;
      ASSERT_GE(added.size(), std::string(c.lastLine).size());
      EXPECT_EQ(added.substr(added.size() - std::string(c.lastLine).size()), c.lastLine) << added;
    }
  }
  // The lines of a signature, in their order, each whole and once.
  const std::size_t mark = bench->logMark();
  ASSERT_NE(bench->request(signRequest("7301")).find("\"responseCode\": \"0\""), std::string::npos);
  const std::string added = bench->logSince(mark);
  std::size_t at = 0;
  for (const char* line : {"Kavren: Action : signPKCS1Padding1.5\n", "PKCS11 : Loading library ",
                           "PKCS11 : Successfully async initialized pkcs11 context for aetpkss1\n",
                           "vorn: Completed executing async task\n", "Certificate : Serial number: 7301\n",
                           "PKCS11 : Certificate label: flush\n", "PKCS11 : Successfully logged in to the smart card\n",
                           "PKCS11 : Successfully signed the data\n", "PKCS11 : Unloaded pkcs11 library aetpkss1\n",
                           "XVSigner : Completed signPKCS1\n"}) {
    const std::size_t found = added.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << added;
    EXPECT_EQ(occurrences(added, line), 1u) << line;
    at = found;
  }
}

// Nothing else comes: the lines of a connection reach the file while the service waits.
TEST_F(LogFlush, LinesOutsideRequestsReachTheFileWhileTheServiceWaits) {
  const std::size_t mark = bench->logMark();
  {
    vorn::test::Client client(bench->credentials(), QStringLiteral("https://app.example.test"));
    ASSERT_TRUE(client.open());
    EXPECT_TRUE(bench->service().waitForLog(mark, "Kavren: Client connected origin: ", 3000)) << bench->logSince(mark);
  }
  EXPECT_TRUE(bench->service().waitForLog(mark, "Kavren: Client disconnected\n", 3000)) << bench->logSince(mark);
}

// The request gives the slow driver up after 5 seconds; its worker's last line comes later, with no
// request after it to write it out.
TEST_F(LogFlush, AWorkerLeftBehindWritesOutItsLateLines) {
  ASSERT_TRUE(bench->installDriver(Driver::StandIn));
  StandIn::setFault("hang-initialize 6");
  const std::size_t mark = bench->logMark();
  const std::string reply = bench->request(signRequest("7301"));
  EXPECT_NE(reply.find("\"responseCode\": \"516\""), std::string::npos) << reply;
  EXPECT_NE(bench->logSince(mark).find("Timeout - Cannot initialize pkcs11 library aetpkss1\n"), std::string::npos);
  EXPECT_TRUE(bench->service().waitForLog(
      mark, "PKCS11 : Late initialisation of aetpkss1 ended with code 0; the driver is released\n", 5000))
      << bench->logSince(mark);
  StandIn::setFault("");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker lets the driver go
}

}  // namespace
