// The reader walk, the APDU exchange and the AKIS operations against the PC/SC stand-in: the paths
// that pcsc-lite with a virtual reader cannot produce.
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "pcsc-standin.h"
#include "test-log.h"
#include "vorn-apdu.h"
#include "vorn-pcsc-tckk.h"
#include "vorn-pcsc.h"
#include "vorn-smartcard.h"

namespace {

using namespace vorn::xvsigner::pcsc;
using standin::Bytes;

class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    mark_ = vorn::test::logMark();
  }
  void TearDown() override {
    // Whatever the path, nothing stays open.
    EXPECT_EQ(standin::state().openContexts, 0);
    EXPECT_EQ(standin::state().openCards, 0);
  }
  std::string log() const { return vorn::test::logSince(mark_); }
  static standin::Reader reader(const std::string& name, std::function<Bytes(const Bytes&)> card = nullptr) {
    standin::Reader r;
    r.name = name;
    r.card = std::move(card);
    return r;
  }
  std::size_t mark_ = 0;
};

Bytes ok() { return {0x90, 0x00}; }

TEST_F(StandIn, ResultsAreNarrowedToSigned32Bits) {
  // SCARD_E_NO_SMARTCARD is 0x8010000C, which is positive in a 64-bit LONG. Taken as signed 32
  // bits it is 0x8010000C - 2^32 = -2146435060, the form the results and log lines below use.
  EXPECT_EQ(toResult(SCARD_E_NO_SMARTCARD), -2146435060);
  EXPECT_EQ(toResult(SCARD_W_REMOVED_CARD), -2146434967);
  EXPECT_EQ(toResult(0), 0);
  EXPECT_EQ(errorText(-2146435060), pcsc_stringify_error(SCARD_E_NO_SMARTCARD));
}

TEST_F(StandIn, ContextOrReaderListFailureGivesTwo) {
  standin::state().establishResult = SCARD_E_NO_SERVICE;
  std::vector<SmartCard> list;
  EXPECT_EQ(listSmartCards(&list), 2);
  // Establishing has to succeed again, or the second call would stop before it reaches the reader
  // list.
  standin::state().establishResult = SCARD_S_SUCCESS;
  standin::state().listResult = SCARD_E_NO_READERS_AVAILABLE;
  EXPECT_EQ(listSmartCards(&list), 2);
  EXPECT_TRUE(list.empty());
  EXPECT_NE(log().find(std::string("PCSC: ") + pcsc_stringify_error(SCARD_E_NO_READERS_AVAILABLE)),
            std::string::npos);
}

TEST_F(StandIn, WalkNumbersReadersAndActsOnTheChosenOneOnly) {
  for (auto name : {"Reader A", "Reader B", "Reader C"}) standin::state().readers.push_back(reader(name));
  std::vector<int> visited;
  ReaderWalk walk;
  // Positions count from 1, so 2 is Reader B.
  walk.chooses = [](int position) { return position == 2; };
  walk.work = [&](ReaderTurn& turn) { visited.push_back(turn.position); };
  EXPECT_EQ(walkReaders(walk).result, 0);
  EXPECT_EQ(visited, std::vector<int>{2});
  EXPECT_EQ(standin::state().connectedTo, std::vector<std::string>{"Reader B"});
  const std::string text = log();
  EXPECT_NE(text.find("PCSC: Skipping smartcard reader Reader A"), std::string::npos);
  EXPECT_NE(text.find("PCSC: Skipping smartcard reader Reader C"), std::string::npos);
  EXPECT_NE(text.find("PCSC: Active protocol T1 of smart card Reader B"), std::string::npos);
  EXPECT_NE(text.find("PCSC: Successfully disconnected from smart card Reader B"), std::string::npos);
}

TEST_F(StandIn, ConnectionFailuresAreLoggedAndTheWalkGoesOn) {
  auto empty = reader("Empty");
  // The two failures are logged differently: an absent card gives its error code, a removed card
  // gives a plain skip line. Neither ends the walk, so the third reader is still worked on.
  empty.connectResult = SCARD_E_NO_SMARTCARD;
  auto pulled = reader("Pulled");
  pulled.connectResult = SCARD_W_REMOVED_CARD;
  standin::state().readers = {empty, pulled, reader("Good")};
  int worked = 0;
  ReaderWalk walk;
  walk.work = [&](ReaderTurn&) { ++worked; };
  walkReaders(walk);
  EXPECT_EQ(worked, 1);
  EXPECT_NE(log().find("PCSC: Cannot connect to smartcard Empty with code -2146435060"), std::string::npos);
  EXPECT_NE(log().find("PCSC: Skipping smartcard Pulled"), std::string::npos);
}

TEST_F(StandIn, UnknownProtocolGetsNoCommandAndIsReleased) {
  // The card would answer 9000 to anything, so an empty sent list shows that the protocol check
  // stopped the exchange, not the card.
  auto raw = reader("Raw", [](const Bytes&) { return ok(); });
  raw.protocol = SCARD_PROTOCOL_RAW;
  standin::state().readers = {raw};
  QByteArray signature;
  // 51 bytes is the length of a SHA-256 DigestInfo: a 19-byte prefix and the 32-byte digest. The
  // connection itself succeeds here, so TearDown also proves that it was closed on this early
  // exit.
  EXPECT_EQ(signWithAKISCertificate(1, "1234", "1", QByteArray(51, 'x'), &signature), toResult(SCARD_E_PROTO_MISMATCH));
  EXPECT_TRUE(signature.isEmpty());
  EXPECT_TRUE(standin::state().sent.empty());
  EXPECT_NE(log().find("PCSC: Active protocol unnegotiated or unknown Raw"), std::string::npos);
}

TEST_F(StandIn, FailingContextReleaseIsTheResultExceptForTheCardListing) {
  standin::state().readers = {reader("Reader A")};
  standin::state().releaseResult = SCARD_E_INVALID_HANDLE;
  std::vector<vorn::x509::Certificate> certificates;
  EXPECT_EQ(listAKISCertificates(2, &certificates), toResult(SCARD_E_INVALID_HANDLE));
  standin::state().openContexts = 0;
  std::vector<SmartCard> cards;
  EXPECT_EQ(listSmartCards(&cards), 0);
  standin::state().openContexts = 0;
}

TEST_F(StandIn, FailingDisconnectionIsLoggedByTheCertificateListing) {
  // 6A82 means file not found. The listing still returns 0: neither a card without the files nor a
  // failing disconnection counts as an error of the listing, and the latter shows up in the log
  // alone.
  auto r = reader("Sticky", [](const Bytes&) { return Bytes{0x6A, 0x82}; });
  r.disconnectResult = SCARD_E_INVALID_HANDLE;
  standin::state().readers = {r};
  std::vector<vorn::x509::Certificate> certificates;
  EXPECT_EQ(listAKISCertificates(1, &certificates), 0);
  EXPECT_NE(log().find("PCSC: Cannot disconnect from smart card Sticky due to error code -2146435069"),
            std::string::npos);
}

// Whatever escapes from a card's work is caught by the guard, after the card and the context are released.
TEST_F(StandIn, ExceptionGuardReleasesEverything) {
  // One row for each kind of exception the guard tells apart: an integer is logged as a code, a C
  // string as text, and anything else, here a std::runtime_error, as an undefined error without
  // its message.
  struct Case {
    std::function<Bytes(const Bytes&)> card;
    const char* line;
  } cases[] = {
      {[](const Bytes&) -> Bytes { throw 17; }, "PCSC: Cannot list smartcards - PCSC failed with code 17 - "},
      {[](const Bytes&) -> Bytes { throw "broken"; }, "PCSC: Cannot list smartcards - PCSC failed due to broken"},
      {[](const Bytes&) -> Bytes { throw std::runtime_error("x"); },
       "PCSC: Cannot list smartcards due to an undefined error"},
  };
  for (const auto& c : cases) {
    // The rows share one test, so each needs its own clean state and log mark. Otherwise a line or
    // an open handle from an earlier row could decide a later one.
    standin::reset();
    standin::state().readers = {reader("Reader A", c.card)};
    const auto mark = vorn::test::logMark();
    std::vector<vorn::x509::Certificate> certificates;
    // The listing returns 0 even after an exception, so the log line is the sign of the failure.
    // Signing, below, must return nonzero instead.
    EXPECT_EQ(listAKISCertificates(1, &certificates), 0);
    EXPECT_NE(vorn::test::logSince(mark).find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(standin::state().openContexts, 0);
    EXPECT_EQ(standin::state().openCards, 0);
  }
  standin::reset();
  standin::state().readers = {reader("Reader A", [](const Bytes&) -> Bytes { throw "gone"; })};
  QByteArray signature;
  EXPECT_NE(signWithAKISCertificate(1, "1234", "1", QByteArray(51, 'x'), &signature), 0);
  EXPECT_NE(log().find("PCSC: Cannot perform AKIS raw sign - PCSC failed due to gone"), std::string::npos);
}

TEST_F(StandIn, LongReaderNameIsListedWhole) {
  const std::string name(120, 'R');
  auto r = reader(name);
  r.atr = {0x3B, 0x9F, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x67, 0x55, 0x45, 0x4B, 0x41,
           0x45, 0x12, 0x12, 0x31, 0x80, 0x73, 0xB3, 0xA1, 0x80, 0xEA};
  standin::state().readers = {r};
  std::string statusName;
  QByteArray atr;
  vorn::xvsigner::pcsc::Context context;
  // ASSERT, because the steps that follow need a valid context and then a valid card handle.
  ASSERT_EQ(context.establish(), 0);
  CardConnection card;
  ASSERT_EQ(card.connect(context.handle(), name), 0);
  ASSERT_EQ(queryCardStatus(card.handle(), &statusName, &atr), 0);
  EXPECT_EQ(statusName, name);
  EXPECT_EQ(atr.toHex().toUpper().toStdString(), "3B9F968131FE45806755454B41451212318073B3A180EA");
}

// A SafeNet eToken reader is identified by its name, even when the exclusive connection fails.
TEST_F(StandIn, SafeNetReaderGetsTheFixedATR) {
  const char* config = R"(<smartcard-config><libraries>
    <library name="eTPKCS11"><driver operatingSystem="Linux_x64" path="/bin/sh"/></library></libraries>
    <card-types><card-type name="ALADDIN"><lib name="eTPKCS11"/><atr value="3BD518008131FE7D8073C82110F4"/></card-type>
    </card-types></smartcard-config>)";
  ASSERT_EQ(vorn::smartcard::configure(config), 0);
  auto held = reader("AKS ifdh [Main Interface] SafeNet eToken 5100 00 00");
  held.connectResult = SCARD_E_SHARING_VIOLATION;
  auto other = reader("safenet etoken reader");  // other letter case: not the rule
  other.atr = {0x3B, 0xD5, 0x18};
  standin::state().readers = {held, other};
  std::vector<SmartCard> list;
  EXPECT_EQ(listSmartCards(&list), 0);
  // The second reader connects and its own ATR is read, but 3BD518 is just the start of the
  // configured value and matches no card type, so that reader is left out of the list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].atr, "3BD518008131FE7D8073C82110F4");
  EXPECT_EQ(list[0].slotId, 1);
  EXPECT_EQ(list[0].cardType, "ALADDIN");
  EXPECT_EQ(list[0].library, "eTPKCS11");
  EXPECT_EQ(list[0].driverPath, "/bin/sh");
  EXPECT_NE(log().find("PCSC: Fixed Reader ATR Value: 3BD518008131FE7D8073C82110F4"), std::string::npos);
  // The newline in the pattern pins the whole value. Without it a longer ATR that begins with
  // 3BD518 would match too.
  EXPECT_NE(log().find("PCSC: Current Reader ATR Value: 3BD518\n"), std::string::npos);
}

TEST_F(StandIn, CardEventWaitWithoutTime) {
  standin::state().readers = {reader("Reader A")};
  // With no time to wait, running out of time is the normal end and gives 0, not an error code.
  EXPECT_EQ(checkCardEvent(0), 0);
  EXPECT_NE(log().find("PCSC: Completed monitoring with timeout"), std::string::npos);
}

TEST_F(StandIn, AnswerShorterThanAStatusWordReadsNothingBeyondIt) {
  // One byte where a status word needs two. The transmission itself succeeds, so sendAPDU has to
  // notice the short answer: taking two from a length of 1 would give a negative or wrapped data
  // length.
  standin::state().readers = {reader("Reader A", [](const Bytes&) { return Bytes{0x90}; })};
  // Starts at -1 so that the 0 expected at the end proves that the work ran and that no status
  // word was made up from the single byte.
  int sw = -1;
  ReaderWalk walk;
  walk.work = [&](ReaderTurn& turn) {
    vorn::vornsigner::apdu::ResponseAPDU r;
    // SELECT (A4) of file 3F00, the master file: two bytes of file identifier, then a zero Le.
    r.command = QByteArray::fromHex("00A40000023F0000");
    EXPECT_EQ(vorn::vornsigner::apdu::sendAPDU(turn.card, turn.io(), &r), toResult(SCARD_E_NOT_TRANSACTED));
    sw = r.sw;
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.data.isEmpty());
    EXPECT_EQ(vorn::vornsigner::apdu::apdu_SelectMF(turn.card, turn.io()), toResult(SCARD_E_NOT_TRANSACTED));
  };
  walkReaders(walk);
  EXPECT_EQ(sw, 0);
}

}  // namespace

namespace {

// The file size of a SELECT answer is read by its tag (80 inside 62), the same way for the AKIS
// certificate files, the PKCS#15 directories and the identity card's certificate file.
TEST_F(StandIn, SelectAnswersGiveTheFileSizeByItsTag) {
  namespace apdu = vorn::vornsigner::apdu;
  // Worked through for the second row: 62 0b opens 11 bytes, 82 01 01 and 83 02 2f10 are stepped
  // over, and 80 02 01f4 gives 0x01F4 = 500. In the fifth row the outer length claims 8 bytes
  // where 4 follow, so the size is refused although its tag is there.
  struct Case {
    const char* fcp;
    int size;  // -1: no size
  } cases[] = {
      {"6204800201f4", 500},                // the usual form: size at the fixed position
      {"620b8201018302 2f10800201f4", 500},  // other tags first
      {"620380010c", 12},                   // one size byte
      {"6205820101", -1},                   // no size tag
      {"6208800201f4", -1},                 // outer length beyond the answer
      {"6f04800201f4", -1},                 // not file control parameters
      {"", -1},
  };
  for (const auto& c : cases) {
    // SetUp and TearDown are called by hand so that each row gets a fresh state and log mark and
    // its own check for open handles. GoogleTest's own calls around the test do no harm, since
    // both can be repeated.
    SetUp();
    const QByteArray fcp = QByteArray::fromHex(QByteArray(c.fcp).replace(' ', ""));
    EXPECT_EQ(apdu::fileSizeOf(fcp), c.size) << c.fcp;
    Bytes answer(fcp.begin(), fcp.end());
    answer.push_back(0x90);
    answer.push_back(0x00);
    standin::state().readers = {reader("Reader A", [answer](const Bytes& command) {
      return command[1] == 0xA4 ? answer : Bytes{0x6A, 0x82};  // READ BINARY finds nothing
    })};
    ReaderWalk walk;
    walk.work = [&](ReaderTurn& turn) {
      unsigned char fileId[2] = {0x2F, 0x10};
      int size = -1;
      // The AKIS selection treats a missing size as an error of its own, even though the card
      // answered 9000.
      EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), fileId, &size),
                c.size < 0 ? apdu::akis::ERROR_SELECT_EF : 0)
          << c.fcp;
      EXPECT_EQ(size, c.size) << c.fcp;
      // Cleared again, or the size from the AKIS call would hide a TCKK call that sets nothing.
      size = -1;
      // The return value is left out on purpose of the comparison: here the size is what must
      // agree with the other readers of the answer.
      apdu::tckk::apdu_SelectEF_TCKK_Certificate(turn.card, turn.io(), &size);
      EXPECT_EQ(size, c.size) << c.fcp;
      // A directory without a size cannot be selected; one with a size is read (and holds nothing here).
      QString id;
      const int directory = apdu::akis::apdu_RetrievePKCS15FromCerts(turn.card, turn.io(), "4660", &id);
      if (c.size < 0) EXPECT_EQ(directory, apdu::akis::ERROR_PKCS15_CERTIFICATE_INFO) << c.fcp;
      else EXPECT_EQ(directory, 0) << c.fcp;
    };
    walkReaders(walk);
    // The newline keeps 12 from matching a longer number such as 120. Rows without a size have no
    // such line to look for.
    if (c.size >= 0)
      EXPECT_NE(log().find("---> APDU Certificate PKCS15 Size: " + std::to_string(c.size) + "\n"), std::string::npos);
    TearDown();
  }
}

}  // namespace
