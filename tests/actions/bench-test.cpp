// The actions end to end: the staged service over its TLS WebSocket, SoftHSM2 at the configured driver
// path, pcscd with the virtual reader and the card emulator (tests/actions/action-bench.h).
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <regex>
#include <sstream>

#include "action-bench.h"

namespace {

using vorn::test::ActionBench;
using vorn::test::base64;
using vorn::test::fromBase64;
using vorn::test::maskNonces;
using vorn::test::replyObjects;

// A slot of SoftHSM2 as softhsm2-util reports it: id and description reduced as the listing reduces it.
struct HsmSlot {
  std::string id;
  std::string cardType;
};

// Builds the expected listing from the tool's own output, apart from the service under test. A
// "Slot" line with a number opens an entry, and a "Description:" line after it fills in that
// entry's card type.
std::vector<HsmSlot> softHsmSlots() {
  const std::string out = vorn::test::runCommand("softhsm2-util --show-slots 2>&1");
  std::vector<HsmSlot> found;
  std::istringstream lines(out);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    // regex_match needs the whole line to fit, so a heading such as "Slot info:" opens no entry.
    if (std::regex_match(line, match, std::regex("Slot ([0-9]+)\\s*"))) found.push_back({match[1], ""});
    if (!found.empty() && std::regex_search(line, match, std::regex("Description:\\s*(.*)$"))) {
      std::string reduced;
      for (char c : std::string(match[1])) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') reduced += c;
      }
      // Cuts or pads to exactly 64 characters: "A-b_c 1" is first reduced to "Abc 1" and then gets
      // 59 spaces.
      reduced.resize(64, ' ');
      found.back().cardType = reduced;
    }
  }
  // Without this, a tool that fails would look like a SoftHSM2 with no slots; its output goes into
  // the failure message.
  if (found.empty()) ADD_FAILURE() << "softhsm2-util --show-slots: " << out;
  return found;
}

// One element of the "listCardTypeAndSlots" reply, nonce masked.
std::string slotElement(const std::string& cardType, const std::string& slot, const std::string& library,
                        const std::string& transaction, const std::string& job = "") {
  // The reply is compared as text, so member order and the spaces after the colons count. jobUUID
  // appears only when a job is given, and the card type is expected twice, as terminal and as
  // cardType.
  return "{\"terminal\": \"" + base64(cardType) + "\",\"slotId\": \"" + base64(slot) +
         "\",\"responseCode\": \"0\",\"library\": \"" + base64(library) + "\",\"transactionUUID\": \"" + transaction +
         "\"" + (job.empty() ? "" : ",\"jobUUID\": \"" + job + "\"") +
         ",\"nonce\": \"N\",\"smartCardType\": \"dG9rZW4=\",\"cardType\": \"" + base64(cardType) + "\"}";
}

// One bench serves the whole suite, so the service starts once and tokens added by one test remain
// for the next. Each test looks only at its own part of the log through mark.
class ActionsBench : public testing::Test {
 protected:
  static void SetUpTestSuite() { bench = new ActionBench(); }
  static void TearDownTestSuite() {
    delete bench;
    bench = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so logMark is not called on a bench whose service may never
    // have been made.
    if (!bench->ready()) GTEST_SKIP() << bench->whyNotReady();
    mark = bench->logMark();
  }
  void TearDown() override {
    // googletest runs TearDown after a skipped test too, hence the second readiness check.
    if (bench->ready()) EXPECT_EQ(bench->leakedSecrets(), std::vector<std::string>{}) << bench->log();
  }
  std::string log() const { return bench->logSince(mark); }

  static ActionBench* bench;
  std::size_t mark = 0;
};
ActionBench* ActionsBench::bench = nullptr;

TEST_F(ActionsBench, ListsTheTokenSlotsOfTheCardsDriver) {
  vorn::test::CertSpec spec;
  spec.subject = {{"CN", "Listing Signer"}};
  // Added while the service is already running, so the listing has to pick up a token that was not
  // there at its start.
  vorn::test::SoftHsm::instance().addToken("Listing", {{"listing", "0A", spec}});
  auto card = bench->insertTokenCard(vorn::test::kReader0Port);
  ASSERT_TRUE(card);
  const std::string reply =
      bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T1","usedUrl":"https://a.test/p"})");
  std::string expected = "[";
  for (const HsmSlot& slot : softHsmSlots()) expected += slotElement(slot.cardType, slot.id, "aetpkss1", "T1") + ",";
  // Each element ends with a comma, and the last one is turned into the closing bracket.
  expected.back() = ']';
  std::vector<std::string> nonces;
  EXPECT_EQ(maskNonces(reply, &nonces), expected);
  // One nonce per slot; maskNonces has replaced them in the compared text, so their shape is
  // checked separately below.
  ASSERT_EQ(nonces.size(), softHsmSlots().size());
  for (const std::string& nonce : nonces) EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9]{141}")));
  EXPECT_NE(log().find("XVSigner : User URL: https://a.test/p"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Completed action - listCardTypeAndSlots"), std::string::npos);
}

}  // namespace
