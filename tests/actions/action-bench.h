#pragma once
// End-to-end bench for the actions: the staged service as a real process, reached over its TLS
// WebSocket, with SoftHSM2 installed as the vendor driver at the path the shipped card configuration
// gives for Linux, and pcscd with the virtual reader and the card emulator.
//
// Register the test program in an area file with vorn_add_action_test (cmake/area-actions.cmake): it
// runs inside tests/support/in-pcsc-bench and tests/pkcs11/in-private-usr-lib and links this bench;
// READER_CONFS adds readers of a driver of the test's own (tests/actions/pinpad-test.cpp: a PIN pad).
//
//   class MyTest : public testing::Test {
//    protected:
//     static void SetUpTestSuite() { bench = new vorn::test::ActionBench(); }   // tokens, driver, service
//     static void TearDownTestSuite() { delete bench; }
//     void SetUp() override { if (!bench->ready()) GTEST_SKIP() << bench->whyNotReady(); }
//     void TearDown() override { EXPECT_EQ(bench->leakedSecrets(), std::vector<std::string>{}); }
//     static vorn::test::ActionBench* bench;
//   };
//   TEST_F(MyTest, ListsTheToken) {
//     vorn::test::SoftHsm::instance().addToken("Signer", {{"key1", "0A", spec}});   // any time
//     auto card = bench->insertTokenCard(vorn::test::kReader0Port);   // its driver lists SoftHSM's tokens
//     const std::string reply = bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T1"})");
//     EXPECT_EQ(vorn::test::maskNonces(reply), R"([{"terminal": "...","nonce": "N",...}])");
//     const auto objects = vorn::test::replyObjects(reply);   // member -> value, one map per object
//     EXPECT_EQ(vorn::test::fromBase64(objects.at(0).at("slotId")), "2");
//   }
// Every "pincode" sent and every "signature" received is remembered; leakedSecrets() names those the
// service's log holds (as a whole word; signatures also as hexadecimal).
#include <QByteArray>
#include <QJsonArray>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "akis-card.h"
#include "card-emulator.h"
#include "host-bench.h"
#include "softhsm-fixture.h"
#include "tckk-card.h"

namespace vorn::test {

// ATR of a card of type STARCOS: its driver is library "aetpkss1", SoftHSM2 on this bench.
constexpr const char* kTokenCardATR = "3BF2180002C10A31FE58C80874";

// What answers at the configured driver path.
enum class Driver {
  SoftHsm,      // SoftHSM2 itself
  StandIn,      // the stand-in module over SoftHSM2 (StandIn::setFault for its faults)
  NotALibrary,  // a text file
  None,         // no file
};

class ActionBench {
 public:
  // SoftHSM2's token folder, the driver, credentials, the service started; pages of moreOrigins admitted too.
  explicit ActionBench(const QStringList& moreOrigins = {});
  ~ActionBench();
  ActionBench(const ActionBench&) = delete;
  ActionBench& operator=(const ActionBench&) = delete;

  // The page origin every bench client presents.
  static const QString& origin();

  bool ready() const { return whyNotReady_.empty(); }
  const std::string& whyNotReady() const { return whyNotReady_; }

  // Sends the base64 text of json and returns the reply text (UTF-8); empty when none came in time.
  std::string request(const std::string& json, int timeoutMs = 20000);
  // Sends raw text as it is (no base64) and returns the reply.
  std::string requestRaw(const std::string& text, int timeoutMs = 20000);

  // The driver at the configured path (SoftHSM2 after construction).
  bool installDriver(Driver driver);
  const std::string& driverPath() const { return driverPath_; }

  // Cards in the virtual reader (kReader0Port, kReader1Port), in and seen by pcscd on return.
  std::unique_ptr<CardEmulator> insertTokenCard(int port, const std::string& atr = kTokenCardATR);
  std::unique_ptr<CardEmulator> insertAkisCard(int port, const AkisCardSpec& spec);
  // readerName: the reader serving port when it is not the virtual reader's (a reader driver of the test's own).
  std::unique_ptr<CardEmulator> insertTckkCard(int port, const TckkHolder& holder, const TckkCardSpec& spec = {},
                                               const std::string& readerName = "");

  // A test CA for certificates of cards and tokens, and a folder for their files.
  X509* ca() const { return ca_.get(); }
  EVP_PKEY* caKey() const { return caKey_.get(); }
  const TempDir& dir() const { return dir_; }

  Service& service() { return *service_; }
  const Credentials& credentials() const { return *credentials_; }
  std::string log() const { return service_->log(); }
  std::size_t logMark() const { return service_->logMark(); }
  std::string logSince(std::size_t mark) const { return service_->logSince(mark); }
  // Secrets of this bench's requests and replies found in the log, each with the line that holds it.
  std::vector<std::string> leakedSecrets() const;
  // Remembers text as a secret the log must not hold.
  void addSecret(const std::string& text);

 private:
  std::string whyNotReady_;
  TempDir dir_;
  KeyPtr caKey_;
  CertPtr ca_;
  std::string driverPath_;
  std::unique_ptr<InstalledDriverCopy> driver_;
  std::unique_ptr<Credentials> credentials_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<QWebSocket> socket_;  // waits on its signals, not by polling: timings stay the service's
  QStringList replies_;
  std::vector<std::string> secrets_;
  int cards_ = 0;
};

// The reply with every nonce value replaced by N; the nonces (each 141 letters and digits) go to
// *nonces when given.
std::string maskNonces(const std::string& reply, std::vector<std::string>* nonces = nullptr);
// The reply parsed as JSON; an empty array when it is not an array.
QJsonArray parseReply(const std::string& reply);
// Every object of the reply: member -> text value.
std::vector<std::map<std::string, std::string>> replyObjects(const std::string& reply);
// The text of standard base64.
std::string fromBase64(const std::string& text);

// The frame of a test suite over one bench: the suite makes `bench` in its SetUpTestSuite; each test is skipped
// while the bench is not ready, the log is marked before it, and after it the log must hold no secret.
template <typename Suite>
class BenchSuite : public testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete bench;
    bench = nullptr;
  }
  void SetUp() override {
    if (!bench->ready()) GTEST_SKIP() << bench->whyNotReady();
    mark = bench->logMark();
  }
  void TearDown() override {
    if (bench->ready()) EXPECT_EQ(bench->leakedSecrets(), std::vector<std::string>{}) << bench->log();
  }
  // The log since the test began.
  std::string log() const { return bench->logSince(mark); }

  static inline ActionBench* bench = nullptr;
  std::size_t mark = 0;
};

}  // namespace vorn::test
