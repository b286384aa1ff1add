// Identity cards against pcscd with four readers: the virtual reader's two and two of our own driver
// (tests/tckk/pinpad-ifd.c), one of them with a PIN pad whose keys the test writes. Run inside
// tests/support/in-pcsc-bench with the driver's reader entries.
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "akis-card.h"
#include "card-emulator.h"
#include "pcsc-bench.h"
#include "tckk-card.h"
#include "test-log.h"
#include "vorn-pcsc-tckk.h"

namespace {

using namespace vorn::xvsigner::pcsc;
using vorn::test::CardEmulator;
using vorn::test::TckkCardSpec;
using vorn::test::TckkHolder;

// These strings are compared character for character with what the emulator reports, so they are
// upper-case hex of the whole command: header, length 02, a two-byte file identifier, and a
// closing 00. The two selects together are all that a card which is not an identity card should
// ever receive.
const char* kSelectMF = "00A40000023F0000";
const char* kSelectIdentityApp = "00A40000023D1000";
// The structure expected at the driver, in lower case because note_structure writes it with %02x.
// Byte 0 is 00, so the reader's own time-out applies. Format 82 means ASCII digits from byte
// position 0; bytes 5 and 6 allow at most 8 and at least 4 digits. The length 0b000000 is
// little-endian 11 and counts the command after it: a five-byte header and six FF placeholders.
// The keypad therefore turns 1234 into 31323334FFFF.
const char* kPinStructure = "000082040008040201040900000000" "0b000000" "00200001" "06ffffffffffff";
// This is 0x8010000C read as a signed 32-bit number, the PC/SC code SCARD_E_NO_SMARTCARD.
const int kNoSmartCard = -2146435060;

// Pairs the name pcscd lists with the TCP port where a card emulator connects to be inserted in
// that reader.
struct BenchReader {
  std::string name;
  int port = 0;
};

// Key material shared by the whole suite. The directory is declared first, so it is destroyed last
// and outlasts the members built from it.
struct Pki {
  vorn::test::TempDir dir;
  vorn::test::TestCA ca = vorn::test::makeTestCA("Test Identity CA");
  TckkHolder a, b;
  vorn::test::AkisObject akis;
};

using vorn::test::exclusiveConnectionWorks;
using vorn::test::readerNames;

// Fixture for tests that share one running pcscd. The keys, certificates and reader names are
// static and set up once, while each test inserts its own emulated cards and gets a clean keypad
// and log mark. Tests place cards by reader, but the order pcscd lists readers in decides which
// card a walk meets first.
class TckkBench : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki;
    X509* ca = pki_->ca.certificate.get();
    EVP_PKEY* caKey = pki_->ca.key.get();
    pki_->a = vorn::test::makeTckkHolder(pki_->dir, "Ayse Celik", "12345678901", ca, caKey);
    pki_->b = vorn::test::makeTckkHolder(pki_->dir, "Mehmet Yilmaz", "10987654321", ca, caKey);
    pki_->akis = vorn::test::makeAkisObject(pki_->dir, "4660", "Ayse Celik", 1, "A1A2", ca, caKey);
    // pcscd adds our driver's readers next to the virtual reader's; wait until all four are listed.
    for (int i = 0; i < 100 && readerNames().size() < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The wait above gives up after 100 rounds of 100 ms, about ten seconds, and the list is taken
    // as it stands. A short list is reported by SetUp, not here.
    order_ = readerNames();
    for (const auto& name : order_) {
      // Only the start of the name is compared, because pcscd appends its own numbering to the
      // configured friendly name. The port must equal the one in that reader's DEVICENAME entry,
      // or the emulator would connect to nothing.
      if (name.rfind("Vorn Pinpad", 0) == 0) pinpad_ = {name, 35971};
      if (name.rfind("Vorn Reader", 0) == 0) plain_ = {name, 35972};
    }
    virtual0_ = {vorn::test::virtualReaderName(vorn::test::kReader0Port), vorn::test::kReader0Port};
    virtual1_ = {vorn::test::virtualReaderName(vorn::test::kReader1Port), vorn::test::kReader1Port};
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // The tests index order_ and count on four readers, so these fatal checks stop a test before
    // its body runs on an incomplete bench.
    ASSERT_EQ(order_.size(), 4u) << "the bench lacks the pinpad driver's readers";
    ASSERT_FALSE(pinpad_.name.empty());
    ASSERT_FALSE(plain_.name.empty());
    // The driver takes whatever keys file it finds, so one left by an earlier test would be typed
    // into the next PIN entry.
    std::remove(VORN_PINPAD_KEYS);
    std::remove((std::string(VORN_PINPAD_KEYS) + ".seen").c_str());
    // Log checks through log() and logged() look only at text written after this point, so lines
    // from earlier tests cannot satisfy them.
    mark_ = vorn::test::logMark();
  }

  // Writes the card's description under the given name in the shared directory and starts an
  // emulator on the reader's port. The caller holds the returned pointer for as long as the card
  // is needed; two cards in one test take different names.
  std::unique_ptr<CardEmulator> identityCard(const BenchReader& reader, const TckkHolder& holder,
                                             const std::string& name, TckkCardSpec spec = {}) {
    return vorn::test::startCard("tckk", reader.port, vorn::test::writeTckkCard(pki_->dir, name, holder, spec),
                                 reader.name);
  }
  std::unique_ptr<CardEmulator> akisCard(const BenchReader& reader) {
    vorn::test::AkisCardSpec spec;
    spec.objects = {&pki_->akis};  // its certificate in EF 2F10 under DF 3D00, as on an identity card
    return vorn::test::startCard("akis", reader.port, vorn::test::writeAkisCard(pki_->dir, "akis", spec), reader.name);
  }
  // Position in the reader list: which of two readers the walk reaches first.
  static int position(const BenchReader& reader) {
    for (std::size_t i = 0; i < order_.size(); ++i)
      if (order_[i] == reader.name) return static_cast<int>(i);
    return -1;
  }
  // Picks one number out of the emulator's state text: for the field "tries" and a text holding
  // "tries=3", the search ends at the "t", the offset skips five letters and the equal sign, and
  // stoi reads 3. A field that is absent gives -1, which no expected count equals.
  static int stateField(CardEmulator& card, const std::string& field) {
    const std::string state = card.command("state");
    const auto at = state.find(field + "=");
    return at == std::string::npos ? -1 : std::stoi(state.substr(at + field.size() + 1));
  }
  // Feeds exactly one PIN entry, since the driver deletes the file once it has read it. The
  // temporary name lies in the same directory, so the rename replaces the name in one step.
  static void writeKeys(const std::string& keys) {
    const std::string partial = std::string(VORN_PINPAD_KEYS) + ".part";
    std::ofstream(partial) << keys << "\n";
    std::rename(partial.c_str(), VORN_PINPAD_KEYS);  // the keypad never sees half a file
  }
  // Reads back what the driver recorded of the last request. If no request reached the keypad the
  // file is absent and the result is an empty string, which fails a comparison with kPinStructure.
  static std::string seenStructure() {
    std::string line;
    std::ifstream(std::string(VORN_PINPAD_KEYS) + ".seen") >> line;
    return line;
  }
  static QByteArray digestOf(const char* text) { return vorn::test::sha256Of(text); }
  // Upper case, to match the emulator's command list.
  static std::string hex(const QByteArray& bytes) { return bytes.toHex().toUpper().toStdString(); }
  static std::string der(X509* certificate) { return vorn::test::certificateDer(certificate); }
  // No operation leaves a card connected: a fresh exclusive connection reaches each one.
  static void expectFree(std::initializer_list<CardEmulator*> cards) {
    // An exclusive connection is refused while another connection to the reader is open, so
    // success shows that the call under test has let go of it.
    for (CardEmulator* card : cards) EXPECT_TRUE(exclusiveConnectionWorks(card->readerName())) << card->readerName();
  }
  std::string log() const { return vorn::test::logSince(mark_); }
  // A substring search, so a caller may give just the beginning of a log line.
  bool logged(const std::string& line) const { return log().find("PCSC: " + line) != std::string::npos; }

  static Pki* pki_;
  static std::vector<std::string> order_;
  static BenchReader pinpad_, plain_, virtual0_, virtual1_;
  std::size_t mark_ = 0;
};
Pki* TckkBench::pki_ = nullptr;
std::vector<std::string> TckkBench::order_;
BenchReader TckkBench::pinpad_, TckkBench::plain_, TckkBench::virtual0_, TckkBench::virtual1_;

// ---- the identity-card reader listing

TEST_F(TckkBench, ListsIdentityCardAndEmptyReadersButNoOtherCards) {
  auto onPinpad = identityCard(pinpad_, pki_->a, "a");
  auto akis = akisCard(virtual0_);
  auto onPlain = identityCard(virtual1_, pki_->b, "b");
  // Drops the commands recorded so far, so that the exact comparison below covers the listing
  // alone.
  akis->clearApdus();

  std::vector<SmartCard> list;
  EXPECT_EQ(listTCKKReaders(&list), 0);

  struct Expected {
    std::string name;
    bool inserted, pinpad;
    int slot;
    std::string atr;
  };
  std::vector<Expected> expected;
  // The expectation is built from order_ because pcscd's order is not fixed by the test. A reader
  // without a card still yields an entry, with slot 0 and no ATR; a reader with some other card
  // yields none.
  for (const auto& name : order_) {  // in reader-list order; the AKIS card's reader is left out
    if (name == pinpad_.name) expected.push_back({name, true, true, 1, vorn::test::kTckkATR});
    if (name == plain_.name) expected.push_back({name, false, false, 0, ""});
    if (name == virtual1_.name) expected.push_back({name, true, false, 1, vorn::test::kTckkATR});
  }
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].readerName, expected[i].name);
    EXPECT_EQ(list[i].isCardInserted, expected[i].inserted) << expected[i].name;
    EXPECT_EQ(list[i].providesPINReader, expected[i].pinpad) << expected[i].name;
    EXPECT_EQ(list[i].slotId, expected[i].slot) << expected[i].name;
    EXPECT_EQ(list[i].atr, expected[i].atr) << expected[i].name;
    EXPECT_TRUE(list[i].cardType.empty() && list[i].library.empty() && list[i].driverPath.empty());
  }
  // The AKIS card was only asked whether it is an identity card.
  EXPECT_EQ(akis->apdus(), (std::vector<std::string>{kSelectMF, kSelectIdentityApp}));
  EXPECT_TRUE(logged("Reader supports FEATURE_VERIFY_PIN_DIRECT"));
  EXPECT_TRUE(logged("The reader supports PIN verification: 1107299756"));  // 0x42000DAC
  // The driver's feature entry as it builds it in IFDHControl: tag 06, length 04, then the control
  // code with its high byte first.
  EXPECT_TRUE(logged("TLV  value : 060442000dac"));
  EXPECT_TRUE(logged("The operation requires a Smart Card, but no Smart Card is currently in  device " + plain_.name));
  // Counts entries, not inserted cards: two identity cards plus the empty plain reader.
  EXPECT_TRUE(logged("Number of Smart Cards: 3"));
  expectFree({onPinpad.get(), akis.get(), onPlain.get()});
}

TEST_F(TckkBench, ListingWithoutCardsHoldsEveryReaderAsEmpty) {
  std::vector<SmartCard> list;
  EXPECT_EQ(listTCKKReaders(&list), 0);
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].readerName, order_[i]);
    EXPECT_FALSE(list[i].isCardInserted);
    EXPECT_EQ(list[i].slotId, 0);
  }
}

// ---- certificate retrieval

TEST_F(TckkBench, ReadsTheCertificateOfTheFirstIdentityCardOnly) {
  // An AKIS card with a certificate in EF 2F10 under DF 3D00 ahead of the identity card.
  auto akis = akisCard(virtual0_);
  auto card = identityCard(virtual1_, pki_->a, "a");
  auto second = identityCard(pinpad_, pki_->b, "b");
  for (auto* c : {akis.get(), card.get(), second.get()}) c->clearApdus();
  // Which identity card the walk meets first depends on pcscd's listing, so the expected
  // certificate is chosen from the actual positions.
  const bool pinpadFirst = position(pinpad_) < position(virtual1_);

  QByteArray octets;
  EXPECT_EQ(retrieveTCKKCertificate(1, &octets), 0);
  EXPECT_EQ(octets.toStdString(), der(pinpadFirst ? pki_->b.certificate.get() : pki_->a.certificate.get()));
  // 00B0 begins READ BINARY. The AKIS card does hold a certificate in the same place, so this
  // shows it was turned down before any file was read.
  for (const auto& sent : akis->apdus()) EXPECT_EQ(sent.rfind("00B0", 0), std::string::npos) << sent;
  EXPECT_TRUE((pinpadFirst ? card : second)->apdus().empty());  // the walk ended at the first
  expectFree({akis.get(), card.get(), second.get()});

  // Not slot 1: no reader is contacted.
  for (auto* c : {akis.get(), card.get(), second.get()}) c->clearApdus();
  for (int slot : {0, 2, -1}) {
    QByteArray none;
    // Another slot number is not an error: the call reports 0 and leaves the output empty, so
    // callers must look at the bytes as well as the code.
    EXPECT_EQ(retrieveTCKKCertificate(slot, &none), 0);
    EXPECT_TRUE(none.isEmpty());
  }
  for (auto* c : {akis.get(), card.get(), second.get()}) EXPECT_TRUE(c->apdus().empty());
  EXPECT_TRUE(logged("Skipping smartcard reader " + virtual1_.name));
}

TEST_F(TckkBench, CardWithoutAReadableCertificateFileAddsNothing) {
  auto card = identityCard(virtual0_, pki_->a, "a");
  struct Case {
    std::string command;
  } cases[] = {{"fcp 62038201" "01"}, {"missing-certificate"}};  // FCP without a size; no EF 2F10
  for (const auto& c : cases) {
    ASSERT_EQ(card->command(c.command), "ok");
    card->clearApdus();
    QByteArray octets;
    // A card whose certificate cannot be read also gives 0 with an empty result, and without a
    // known size no READ BINARY should be tried.
    EXPECT_EQ(retrieveTCKKCertificate(1, &octets), 0) << c.command;
    EXPECT_TRUE(octets.isEmpty()) << c.command;
    for (const auto& sent : card->apdus()) EXPECT_EQ(sent.rfind("00B0", 0), std::string::npos) << sent;
  }
  expectFree({card.get()});
}

// ---- signing

TEST_F(TckkBench, SignsWithTheRightPinOnAPlainReader) {
  auto card = identityCard(virtual0_, pki_->a, "a");
  const QByteArray digest = digestOf("belge");
  for (const char* split : {"off", "100"}) {  // whole, and in two parts with GET RESPONSE
    ASSERT_EQ(card->command(std::string("split ") + split), "ok");
    card->clearApdus();
    // A mark per pass; with the test's own mark, the second pass could be satisfied by lines the
    // first one logged.
    const auto mark = vorn::test::logMark();
    QByteArray signature;
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", digest, &signature), 0) << split;
    ASSERT_EQ(signature.size(), 256) << split;
    EXPECT_TRUE(vorn::test::opensslVerifiesPss(pki_->dir, pki_->a.certificate.get(), digest, signature)) << split;

    const std::string text = vorn::test::logSince(mark);
    std::size_t at = 0;
    for (const char* line : {"Performed SelectMF successfully", "Performed SelectDF_KDU successfully",
                             "The reader does not provide PIN reader", "Performed VerifyPIN successfully",
                             "Performed MSE_RSA_PSS successfully", "Performed PSO_TCKK successfully",
                             "The signature size: 256"}) {
      // Each search starts where the previous line was found, so the steps must be logged in this
      // order. The fatal check that follows keeps a failed search from becoming the next starting
      // point.
      at = text.find(std::string("PCSC: ") + line, at);
      ASSERT_NE(at, std::string::npos) << line;
    }
    // VERIFY reaches the card with the PIN and the log with its header only.
    EXPECT_NE(text.find("---> APDU request: 0020000104\n"), std::string::npos);
    // 31323334 is the PIN 1234 in ASCII, which must not appear anywhere in the log.
    EXPECT_EQ(text.find("31323334"), std::string::npos);
    const auto sent = card->apdus();
    // The full VERIFY: length 04, the four ASCII digits, and a closing 00.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "00200001043132333400"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "002241B606800191840181" "00"), sent.end());
    // Length 20 is hexadecimal for 32, the size of a SHA-256 digest, which goes to the card
    // unchanged.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "002A9E9A20" + hex(digest) + "00"), sent.end());
  }
  EXPECT_EQ(stateField(*card, "tries"), 3);
  expectFree({card.get()});
}

TEST_F(TckkBench, WrongPinStopsAtTheFirstIdentityCard) {
  auto first = identityCard(virtual0_, pki_->a, "a");
  auto second = identityCard(virtual1_, pki_->b, "b");
  second->clearApdus();
  const QByteArray digest = digestOf("belge");

  QByteArray signature;
  // Starting from three tries, one wrong PIN makes the card answer 63C2, whose last digit is the
  // two tries left. The walk must end here: going on would spend a try on the second person's card
  // as well.
  EXPECT_EQ(signWithTCKKCertificate(1, "9999", digest, &signature), ERROR_INVALID_PIN);
  EXPECT_TRUE(signature.isEmpty());
  EXPECT_EQ(stateField(*first, "tries"), 2);  // one try, once
  EXPECT_EQ(stateField(*first, "verifies"), 1);
  EXPECT_TRUE(second->apdus().empty());  // the card behind it never saw the PIN
  EXPECT_EQ(stateField(*second, "tries"), 3);
  EXPECT_TRUE(logged("The PIN was not accepted, status 0x63c2"));
  expectFree({first.get(), second.get()});

  // The last try: 63C0 is a blocked PIN.
  ASSERT_EQ(first->command("tries 1"), "ok 1");
  EXPECT_EQ(signWithTCKKCertificate(1, "9999", digest, &signature), ERROR_PIN_LOCKED);
  EXPECT_TRUE(signature.isEmpty());
  EXPECT_EQ(stateField(*first, "tries"), 0);
  EXPECT_TRUE(second->apdus().empty());
  expectFree({first.get(), second.get()});
  // Unblocks the PIN, since a blocked card would refuse the right PIN used next.
  ASSERT_EQ(first->command("tries 3"), "ok 3");

  // The right PIN: the first card signs, the second is still not contacted.
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", digest, &signature), 0);
  EXPECT_TRUE(vorn::test::opensslVerifiesPss(pki_->dir, pki_->a.certificate.get(), digest, signature));
  EXPECT_EQ(stateField(*first, "tries"), 3);
  EXPECT_TRUE(second->apdus().empty());
  expectFree({first.get(), second.get()});
}

TEST_F(TckkBench, PinGoesOnlyToACardThatAnsweredAsAnIdentityCard) {
  auto akis = akisCard(virtual0_);
  const QByteArray digest = digestOf("belge");
  {  // alone: no identity card, no PIN
    akis->clearApdus();
    QByteArray signature;
    // The code of the last reader tried: this card's when its reader is the last one listed.
    const int last = position(virtual0_) == 3 ? vorn::vornsigner::apdu::ERROR_NOT_AN_IDENTITY_CARD : kNoSmartCard;
    // With no identity card present the walk visits every reader and returns the code of the last
    // one. Index 3 is the last of four; at another position an empty reader comes last and its
    // missing card is reported.
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", digest, &signature), last);
    EXPECT_EQ(akis->apdus(), (std::vector<std::string>{kSelectMF, kSelectIdentityApp}));
  }
  auto card = identityCard(virtual1_, pki_->a, "a");
  akis->clearApdus();
  QByteArray signature;
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", digest, &signature), 0);
  EXPECT_TRUE(vorn::test::opensslVerifiesPss(pki_->dir, pki_->a.certificate.get(), digest, signature));
  // Relies on virtual0_ being listed ahead of virtual1_: the walk ends at the card that signs, so
  // an AKIS card behind it would have received nothing.
  EXPECT_EQ(akis->apdus(), (std::vector<std::string>{kSelectMF, kSelectIdentityApp}));
  EXPECT_EQ(akis->command("tries"), "ok 3");
  expectFree({akis.get(), card.get()});
}

TEST_F(TckkBench, PinpadTakesThePinFromItsKeypad) {
  auto card = identityCard(pinpad_, pki_->a, "a");
  const QByteArray digest = digestOf("belge");
  struct Case {
    const char* keys;  // nullptr: no key at all until the time-out
    int result;
    int triesAfter;
    // Whether a VERIFY reaches the card. For a cancel, a time-out or a PIN of the wrong length the
    // driver answers 64 xx by itself, so the try counter stays put.
    bool verifySent;
    bool late;  // typed while the request waits
    int triesBefore = 3;
  } cases[] = {
      // Each failing entry follows a signature: the card, left powered, still holds that verification.
      {"1234", 0, 3, true, true},
      {"cancel", ERROR_CARD_RETURNED_NO_SIGNATURE, 3, false, false},
      {"1234", 0, 3, true, false},
      {"timeout", ERROR_CARD_RETURNED_NO_SIGNATURE, 3, false, false},
      {"1234", 0, 3, true, false},
      {nullptr, ERROR_CARD_RETURNED_NO_SIGNATURE, 3, false, false},
      {"1234", 0, 3, true, false},
      {"12", ERROR_CARD_RETURNED_NO_SIGNATURE, 3, false, false},  // shorter than the structure allows
      {"9999", ERROR_INVALID_PIN, 2, true, false},
      {"9999", ERROR_PIN_LOCKED, 0, true, false, 1},  // the last try: 63C0
      {"1234", ERROR_PIN_LOCKED, 0, true, false, 0},  // blocked: 6983, even for the right PIN
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.keys ? c.keys : "(none)") + " tries " + std::to_string(c.triesBefore);
    ASSERT_EQ(card->command("tries " + std::to_string(c.triesBefore)), "ok " + std::to_string(c.triesBefore));
    card->clearApdus();
    // Removes the previous case's record, so the structure compared below must come from this
    // request.
    std::remove((std::string(VORN_PINPAD_KEYS) + ".seen").c_str());
    std::thread typist;
    if (c.keys && c.late) {
      // The thread borrows c, which is sound because it is joined within the same pass. Keep fatal
      // assertions out of the stretch up to the join: returning with a joinable thread ends the
      // whole program.
      typist = std::thread([&c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        writeKeys(c.keys);
      });
    } else if (c.keys) {
      writeKeys(c.keys);
    }
    const auto mark = vorn::test::logMark();
    const auto started = std::chrono::steady_clock::now();
    QByteArray signature;
    const int rc = signWithTCKKCertificate(1, "0000", digest, &signature);  // the PIN argument is not used
    const auto waited = std::chrono::steady_clock::now() - started;
    if (typist.joinable()) typist.join();

    EXPECT_EQ(rc, c.result) << label;
    EXPECT_EQ(signature.isEmpty(), c.result != 0) << label;
    if (c.result == 0)
      EXPECT_TRUE(vorn::test::opensslVerifiesPss(pki_->dir, pki_->a.certificate.get(), digest, signature));
    EXPECT_EQ(stateField(*card, "tries"), c.triesAfter) << label;
    const auto sent = card->apdus();
    bool verify = false;
    for (const auto& a : sent) {
      // 30303030 is the argument "0000" in ASCII; finding it would mean the caller's PIN was sent
      // in place of the keypad's.
      EXPECT_EQ(a.find("30303030"), std::string::npos) << label;
      // Length 06 covers the placeholder block, which tells the keypad's VERIFY from the plain
      // reader's, where the length is that of the PIN.
      if (a.rfind("0020000106", 0) == 0) verify = true;
      if (c.result != 0) EXPECT_NE(a.rfind("002A", 0), 0u) << label << ": no signature without an accepted PIN";
    }
    EXPECT_EQ(verify, c.verifySent) << label;
    // Four digits overwrite the first four placeholders and the last two stay FF. The driver sends
    // the structure's command as it is, so no closing 00 follows.
    if (c.keys && std::string(c.keys) == "1234")
      EXPECT_NE(std::find(sent.begin(), sent.end(), "002000010631323334FFFF"), sent.end());
    // Byte 0 of the structure is 0, so the driver waits for the time in its DEVICENAME entry. With
    // the 1500 ms of the entry shown in the driver, 1400 leaves a small margin for timing.
    if (!c.keys || std::string(c.keys) == "timeout")
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1400) << label;
    if (c.late) EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 400) << label;
    // The driver records the structure before it waits for keys, so the record exists even when
    // nothing is typed.
    EXPECT_EQ(seenStructure(), kPinStructure) << label;
    const std::string text = vorn::test::logSince(mark);
    EXPECT_NE(text.find("PCSC: The reader supports PIN verification: 1107299756"), std::string::npos);
    EXPECT_NE(text.find(std::string("PCSC: PCSC Control Command ") + kPinStructure), std::string::npos);
    // The digits are put into the driver's own copy of the command and only two status bytes come
    // back, so the calling side has no PIN to log.
    EXPECT_EQ(text.find("31323334"), std::string::npos) << label;
    expectFree({card.get()});
  }
}

TEST_F(TckkBench, RefusedRequestsContactNoCard) {
  auto card = identityCard(virtual0_, pki_->a, "a");
  card->clearApdus();
  struct Case {
    int slot;
    QByteArray data;
    int result;
  } cases[] = {
      {0, digestOf("x"), ERROR_INVALID_SLOT_ID},  {2, digestOf("x"), ERROR_INVALID_SLOT_ID},
      {-1, digestOf("x"), ERROR_INVALID_SLOT_ID}, {1, QByteArray(), ERROR_INVALID_DIGEST},
      {1, QByteArray(256, 'x'), ERROR_INVALID_DIGEST},
  };
  for (const auto& c : cases) {
    // A marker value: a refused request must leave the caller's buffer untouched, not merely
    // empty.
    QByteArray signature("kept");
    EXPECT_EQ(signWithTCKKCertificate(c.slot, "1234", c.data, &signature), c.result) << c.slot << " " << c.data.size();
    EXPECT_EQ(signature, QByteArray("kept"));
  }
  EXPECT_TRUE(card->apdus().empty());
  // 255 bytes fit one command: they reach the card, which signs SHA-256 digests only.
  QByteArray signature;
  // Here the request is accepted and the card does the refusing, so the output ends up empty,
  // unlike the refusals above.
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(255, 'x'), &signature), ERROR_CARD_RETURNED_NO_SIGNATURE);
  EXPECT_TRUE(signature.isEmpty());
  expectFree({card.get()});
}

TEST_F(TckkBench, FailuresLeaveNoReaderConnected) {
  const QByteArray digest = digestOf("belge");
  {  // every reader empty: the last reader's connection code
    QByteArray signature;
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", digest, &signature), kNoSmartCard);
    EXPECT_TRUE(signature.isEmpty());
  }
  auto card = identityCard(virtual0_, pki_->a, "a");
  auto other = identityCard(virtual1_, pki_->b, "b");
  struct Case {
    const char* fault;
    const char* undo;
    int result;
  } cases[] = {
      {"refuse-signature 6982", "refuse-signature off", ERROR_CARD_RETURNED_NO_SIGNATURE},
      {"split 100", nullptr, -1},  // with more-data below: a signature that never completes
      {"more-data on", "more-data off", ERROR_CARD_RETURNED_NO_SIGNATURE},
      {"split off", nullptr, -1},
      {"tries 0", "tries 3", ERROR_PIN_LOCKED},  // blocked PIN: 6983
  };
  for (const auto& c : cases) {
    // Only the start of the reply is checked, because some commands echo a value, as "tries 0"
    // answers "ok 0".
    ASSERT_EQ(card->command(c.fault).rfind("ok", 0), 0u) << c.fault;
    // A row with result -1 only changes the card's settings and signs nothing. That is how "split
    // 100" stays in force for the "more-data on" row and is taken back by "split off".
    if (c.result < 0) continue;
    other->clearApdus();
    QByteArray signature;
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", digest, &signature), c.result) << c.fault;
    EXPECT_TRUE(signature.isEmpty()) << c.fault;
    // A failure after the identity card has been chosen must not move on to the next card with the
    // same PIN.
    EXPECT_TRUE(other->apdus().empty()) << c.fault;
    expectFree({card.get(), other.get()});
    if (c.undo) ASSERT_EQ(card->command(c.undo).rfind("ok", 0), 0u);
  }
  EXPECT_EQ(stateField(*card, "tries"), 3);

  // The card pulled out at the signature command: the removal's code, nothing held.
  ASSERT_EQ(card->command("remove-on 002A9E9A"), "ok");
  QByteArray signature;
  const auto mark = vorn::test::logMark();
  const int rc = signWithTCKKCertificate(1, "1234", digest, &signature);
  // The exact removal code is left open; it only has to differ from success and from the code for
  // a card that answered without a signature.
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ERROR_CARD_RETURNED_NO_SIGNATURE);
  EXPECT_TRUE(signature.isEmpty());
  // The failed exchange still writes the answer line and the size line.
  const std::string text = vorn::test::logSince(mark);
  EXPECT_NE(text.find("PCSC: ++++ APDU - Response result: 0:0\n"), std::string::npos);
  EXPECT_NE(text.find("PCSC: Signature Data Size (0): 0\n"), std::string::npos);
  // Wait until pcscd has noticed the removal before inserting again, otherwise the check below
  // could meet the old card state.
  ASSERT_TRUE(vorn::test::waitForReaderState(card->readerName(), false));
  ASSERT_TRUE(card->insert());
  expectFree({card.get(), other.get()});
}

}  // namespace
