// The identity card on a reader with a PIN pad, end to end: the reader listing reports the pad and the
// signature takes the PIN from the pad's keys (tests/tckk/pinpad-ifd.c), never from the request.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "action-bench.h"
#include "vorn-pcsc.h"

namespace {

using vorn::test::ActionBench;
using vorn::test::base64;
using vorn::test::maskNonces;

const char kPin[] = "6931";
constexpr int kPinpadPort = 35971;

// Writes the key presses to a side file and renames it over VORN_PINPAD_KEYS. The temporary stream
// closes at the end of its statement, so the text is fully written before the rename.
void writeKeys(const std::string& keys) {
  const std::string partial = std::string(VORN_PINPAD_KEYS) + ".part";
  std::ofstream(partial) << keys << "\n";
  std::rename(partial.c_str(), VORN_PINPAD_KEYS);  // the keypad never sees half a file
}

// Polls up to 100 times, 100 ms apart, so about ten seconds in all. An empty result means no such
// reader turned up, and SetUp then fails the test.
std::string pinpadReader() {
  for (int i = 0; i < 100; ++i) {
    // Each round takes a new context; when establishing it fails, the name list stays empty and
    // the loop just waits.
    vorn::xvsigner::pcsc::Context context;
    std::vector<std::string> names;
    if (context.establish() == 0) vorn::xvsigner::pcsc::listReaderNames(context.handle(), &names);
    for (const std::string& name : names)
      if (name.rfind("Vorn Pinpad", 0) == 0) return name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

class Pinpad : public vorn::test::BenchSuite<Pinpad> {
 protected:
  static void SetUpTestSuite() {
    reader = new std::string(pinpadReader());
    bench = new ActionBench();
  }
  static void TearDownTestSuite() {
    BenchSuite::TearDownTestSuite();
    delete reader;
  }
  void SetUp() override {
    BenchSuite::SetUp();
    // Without this return, a test skipped by the base class would fail on the reader check.
    if (IsSkipped()) return;
    ASSERT_FALSE(reader->empty());
    // Keys left by an earlier test would otherwise answer the next PIN prompt.
    std::remove(VORN_PINPAD_KEYS);
  }
  static std::string* reader;
};
std::string* Pinpad::reader = nullptr;

TEST_F(Pinpad, ReaderListingReportsThePad) {
  const auto holder = vorn::test::makeTckkHolder(bench->dir(), "Ayse Celik", "12345678901", bench->ca(), bench->caKey());
  auto card = bench->insertTckkCard(kPinpadPort, holder, {}, *reader);
  ASSERT_TRUE(card);
  const std::string expected =
      "{\"responseCode\": \"0\",\"transactionUUID\": \"T\",\"nonce\": \"N\",\"terminal\": \"" + base64(*reader) +
      "\",\"slotId\": \"MQ==\",\"smartCardType\": \"dGNray1zdGFuZGFyZC1jYXJkLXJlYWRlcg==\",\"providesPINReader\": "
      "\"dHJ1ZQ==\",\"isCardInserted\": \"dHJ1ZQ==\",\"cardType\": \"" + base64(*reader) + "\"}";
  const std::string reply = maskNonces(bench->request(R"({"action":"listTCKKReaders","transactionUUID":"T"})"));
  // A substring search, because the listing may hold entries for other readers too.
  EXPECT_NE(reply.find(expected), std::string::npos) << reply;
}

TEST_F(Pinpad, SignatureTakesThePinFromThePad) {
  const auto holder = vorn::test::makeTckkHolder(bench->dir(), "Ayse Celik", "12345678901", bench->ca(), bench->caKey());
  vorn::test::TckkCardSpec spec;
  spec.pin = kPin;
  auto card = bench->insertTckkCard(kPinpadPort, holder, spec, *reader);
  ASSERT_TRUE(card);
  const QByteArray digest = QCryptographicHash::hash("pinpad document", QCryptographicHash::Sha256);
  // The PIN is empty and the request is the same for all cases, so only the pad's keys can make
  // the replies differ.
  const std::string request = R"({"action":"signRSA_PSS_WithTCKKCertificate","transactionUUID":"T","pincode":"",)"
                              R"("slotId":"1","dataBase64":")" + digest.toBase64().toStdString() + "\"}";
  struct Case {
    std::string keys, code;
  } cases[] = {{kPin, "0"}, {"cancel", "75"}, {"7391", "27"}};
  for (const Case& c : cases) {
    writeKeys(c.keys);
    const std::string reply = bench->request(request);
    const auto objects = vorn::test::replyObjects(reply);
    ASSERT_EQ(objects.size(), 1u) << c.keys << reply;
    EXPECT_EQ(objects[0].at("responseCode"), c.code) << c.keys;
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(objects[0].at("signature")));
    if (c.code == "0") {
      EXPECT_TRUE(vorn::test::opensslVerifiesPss(bench->dir(), holder.certificate.get(), digest, signature));
    } else {
      // A refused signature still has its member in the reply, but empty; at() above would throw
      // if it were absent.
      EXPECT_TRUE(signature.isEmpty()) << c.keys;
    }
  }
}

}  // namespace
