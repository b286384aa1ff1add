// Reader and card discovery, the APDU exchange and the AKIS card operations against pcscd with the
// virtual reader and the card emulator (run inside tests/support/in-pcsc-bench).
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <memory>
#include <stdexcept>

#include "akis-card.h"
#include "card-emulator.h"
#include "pcsc-bench.h"
#include "test-app.h"
#include "test-log.h"
#include "vorn-apdu.h"
#include "vorn-pcsc.h"
#include "vorn-smartcard.h"

namespace {

using namespace vorn::xvsigner::pcsc;
using vorn::test::AkisCardSpec;
using vorn::test::AkisObject;
using vorn::test::CardEmulator;

const char* kStarcosATR = "3BF2180002C10A31FE58C80874";  // card type STARCOS, library aetpkss1
const char* kUnknownATR = "3B021450";
// 1234 in hex: two bytes whose DER form needs no leading 00, unlike the serial below.
const char* kSerialA = "4660";
const char* kSerialB = "9223372036854775809";  // top octet 80: DER puts 00 in front

// Shared by the whole suite. dir is declared first and so destroyed last, after the keys and
// certificates whose files it holds. Tests write into the same directory, and a card description
// of the same name replaces the earlier one.
struct Pki {
  vorn::test::TempDir dir;
  vorn::test::TestCA ca = vorn::test::makeTestCA("Test e-Signature CA");
  AkisObject a, b;
};

class Bench : public testing::Test {
 protected:
  // A and B come from one CA but differ in serial, key reference and identifier, so a mix-up of
  // the two shows. Each identifier has 20 bytes, which is why its DER form starts with 04 14.
  static void SetUpTestSuite() {
    pki_ = new Pki;
    X509* ca = pki_->ca.certificate.get();
    EVP_PKEY* caKey = pki_->ca.key.get();
    pki_->a = vorn::test::makeAkisObject(pki_->dir, kSerialA, "Ayse Celik", 1,
                                         "A1A2A3A4A5A6A7A8A9A0A1A2A3A4A5A6A7A8A9A0", ca, caKey);
    pki_->b = vorn::test::makeAkisObject(pki_->dir, kSerialB, "Ayse Celik Imza", 2,
                                         "B1B2B3B4B5B6B7B8B9B0B1B2B3B4B5B6B7B8B9B0", ca, caKey);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // The shipped configuration is loaded before every test because a test may have put another in
  // its place. The mark is taken last, so log() starts after the set-up's own lines.
  void SetUp() override {
    ASSERT_EQ(vorn::smartcard::configure(vorn::test::shippedCardConfiguration().c_str()), 0);
    mark_ = vorn::test::logMark();
  }
  // An AKIS card with both objects (A in EF 2F10, B in 2F11) unless told otherwise, inserted in reader 0.
  std::unique_ptr<CardEmulator> insertCard(AkisCardSpec spec, int port = vorn::test::kReader0Port,
                                           const std::string& name = "card") {
    // An empty object list stands for both shared objects, so a card without objects cannot be
    // asked for here. The pointers stay valid until the suite is torn down.
    if (spec.objects.empty()) spec.objects = {&pki_->a, &pki_->b};
    return vorn::test::startCard("akis", port, vorn::test::writeAkisCard(pki_->dir, name, spec));
  }
  std::string log() const { return vorn::test::logSince(mark_); }
  // Finds the text right after the "PCSC: " prefix but does not check where the line ends. A
  // caller for whom the end matters adds "\n", as in "Found Private Key ID 1\n", which 12 would
  // not match.
  bool logged(const std::string& line) const { return log().find("PCSC: " + line) != std::string::npos; }
  static bool sentCommand(const std::vector<std::string>& apdus, const std::string& prefix) {
    for (const auto& a : apdus)
      if (a.rfind(prefix, 0) == 0) return true;
    return false;
  }
  static QByteArray digestOf(const char* text) { return vorn::test::sha256Of(text); }

  static Pki* pki_;
  std::size_t mark_ = 0;
};
Pki* Bench::pki_ = nullptr;

// ---- discovery

TEST_F(Bench, ListsCardsWithTheirTypesAndDrivers) {
  // A driver file for the STARCOS library on this platform: the shipped entry points elsewhere.
  const std::string driver = pki_->dir.file("libstarcos-p11.so");
  vorn::test::writeFile(driver, "not a library; only its presence counts");
  std::string config = vorn::test::shippedCardConfiguration();
  const std::string shipped = "/usr/lib/libeTPkcs11.so";
  // Needs the shipped path to be in the configuration: otherwise find gives npos and replace
  // throws std::out_of_range.
  config.replace(config.find(shipped), shipped.size(), driver);

  // The same ATR is tried with and without its driver file. The unknown ATR has no driver path at
  // all, hence the two blanks in the line expected for it.
  struct Case {
    std::string atr;
    bool installed;     // the driver file of the card type exists
    bool listed;
    std::string cardType, library, line;
  } cases[] = {
      {kStarcosATR, true, true, "STARCOS", "aetpkss1", ""},
      {kStarcosATR, false, false, "", "", "The driver /usr/lib/libeTPkcs11.so is not installed"},
      {kUnknownATR, true, false, "", "", "The driver  is not installed"},
  };
  // Stays in reader 0 through all the cases, so entry 0 is the AKIS card each time and the second
  // card can only be entry 1.
  auto akis = insertCard({});
  for (const auto& c : cases) {
    ASSERT_EQ(vorn::smartcard::configure((c.installed ? config : vorn::test::shippedCardConfiguration()).c_str()), 0);
    AkisCardSpec other;
    other.atr = c.atr;
    // Removed at the end of each round, which frees reader 1 for the next ATR.
    auto second = insertCard(other, vorn::test::kReader1Port, "other");
    // A mark for each round, so a line logged for an earlier case cannot satisfy this one.
    const auto mark = vorn::test::logMark();
    std::vector<SmartCard> list;
    EXPECT_EQ(listSmartCards(&list), 0);
    // Has to stop the test on a wrong size, because list[1] is read below.
    ASSERT_EQ(list.size(), c.listed ? 2u : 1u) << c.atr;
    EXPECT_EQ(list[0].readerName, "Virtual PCD 00 00");
    EXPECT_EQ(list[0].slotId, 1);
    EXPECT_EQ(list[0].atr, vorn::test::kAkisATR);
    EXPECT_EQ(list[0].cardType, "AKIS");
    EXPECT_EQ(list[0].library, "akisp11");
    EXPECT_TRUE(list[0].driverPath.empty());
    EXPECT_FALSE(list[0].isCardInserted);
    if (c.listed) {
      EXPECT_EQ(list[1].readerName, "Virtual PCD 00 01");
      EXPECT_EQ(list[1].slotId, 2);
      EXPECT_EQ(list[1].atr, c.atr);
      EXPECT_EQ(list[1].cardType, c.cardType);
      EXPECT_EQ(list[1].library, c.library);
      EXPECT_EQ(list[1].driverPath, driver);
      EXPECT_EQ(list[1].driverPathW, std::wstring(driver.begin(), driver.end()));
    } else {
      EXPECT_NE(vorn::test::logSince(mark).find("PCSC: " + c.line), std::string::npos) << c.atr;
    }
    EXPECT_NE(vorn::test::logSince(mark).find("PCSC: Number of Smart Cards: " + std::to_string(list.size())),
              std::string::npos);
  }
}

TEST_F(Bench, EmptyReaderIsNotListed) {
  auto akis = insertCard({}, vorn::test::kReader1Port);
  std::vector<SmartCard> list;
  EXPECT_EQ(listSmartCards(&list), 0);
  ASSERT_EQ(list.size(), 1u);
  // The slot number follows the reader's position, not the count of cards: the single card is in
  // the second reader and keeps slot 2.
  EXPECT_EQ(list[0].slotId, 2);
  EXPECT_EQ(list[0].readerName, "Virtual PCD 00 01");
  EXPECT_TRUE(logged("Current Reader Name              : Virtual PCD 00 00"));
  // The line's end straight after the colon and blank shows that the ATR was logged empty.
  EXPECT_TRUE(logged("Current Reader ATR Value: \n") || log().find("Current Reader ATR Value: \n") != std::string::npos);
}

// ---- the APDU exchange on a real connection

TEST_F(Bench, ReadBinaryInPiecesAndVerifyLoggedWithoutThePin) {
  AkisCardSpec spec;
  QByteArray file(600, '\0');
  // Cut to a byte, i * 7 takes all 256 values before it repeats, so a byte lost inside a piece
  // shows. The offsets of the pieces are checked through the command list below.
  for (int i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  spec.files = {{"2F12", file.toHex().toStdString()}};
  spec.pin = "4711";
  auto card = insertCard(spec);
  ReaderWalk walk;
  walk.chooses = [](int position) { return position == 1; };
  // Runs inside walkReaders. A failed ASSERT in here leaves this function and not the test, so the
  // log checks after the walk still run.
  walk.work = [&](ReaderTurn& turn) {
    namespace apdu = vorn::vornsigner::apdu;
    EXPECT_EQ(apdu::apdu_SelectMF(turn.card, turn.io()), 0);
    EXPECT_EQ(apdu::tckk::apdu_CheckIfTCKK(turn.card, turn.io()), 71);
    EXPECT_FALSE(apdu::isTCKK(turn.card, turn.io()));
    EXPECT_EQ(apdu::apdu_SelectMF(turn.card, turn.io()), 0);
    EXPECT_EQ(apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(turn.card, turn.io(), false), 0);
    unsigned char missing[2] = {0x2F, 0x13};
    int size = -1;
    // 27266 is 6A82 hex, the status word for a file not found, handed on as the result. The size
    // must then stay as the caller set it.
    EXPECT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), missing, &size), 27266);
    EXPECT_EQ(size, -1);
    unsigned char fid[2] = {0x2F, 0x12};
    ASSERT_EQ(apdu::akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), fid, &size), 0);
    EXPECT_EQ(size, 600);
    // Forgets the SELECT commands, so that the list compared below holds the reads and nothing
    // else.
    card->clearApdus();
    QByteArray read;
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(turn.card, turn.io(), size, &read), 0);
    EXPECT_EQ(read, file);
    // 600 bytes come as 256 + 256 + 88, at offsets 0000, 0100 and 0200. Each command ends in Le
    // 00, which asks for 256 bytes, and the last one gets what is left.
    EXPECT_EQ(card->apdus(), (std::vector<std::string>{"00B0000000", "00B0010000", "00B0020000"}));
    QByteArray none;
    EXPECT_EQ(apdu::apdu_ReadBinary_Certificate(turn.card, turn.io(), 0, &none), 0);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(apdu::akis::apdu_VerifyPIN(turn.card, turn.io(), "4711", false), 0);
  };
  walkReaders(walk);
  // The line ends right after the length byte 04, so the four PIN bytes that follow it in the
  // command were not logged.
  EXPECT_TRUE(logged("---> APDU request: 0020008104\n"));
  EXPECT_EQ(log().find("34373131"), std::string::npos);  // the PIN's bytes
  EXPECT_TRUE(logged("---> APDU Response Result: 0x9000"));
  EXPECT_TRUE(logged("Login successful"));
}

TEST_F(Bench, ReadBinaryStopsWhenTheCardIsPulledOut) {
  AkisCardSpec spec;
  // Hex text: 1200 digits are 600 bytes, enough for three reads.
  spec.files = {{"2F12", std::string(1200, 'A')}};
  auto card = insertCard(spec);
  // The card goes away at the read of offset 0100, the second piece. The 256 bytes of the first
  // piece stay in the output although the call fails, so a caller must look at the result and not
  // at the data.
  card->command("remove-on 00B00100");
  ReaderWalk walk;
  int rc = 0;
  QByteArray read;
  walk.work = [&](ReaderTurn& turn) {
    namespace apdu = vorn::vornsigner::apdu;
    apdu::apdu_SelectMF(turn.card, turn.io());
    apdu::akis::apdu_SelectDF_AKIS_ESignatureApp(turn.card, turn.io(), false);
    unsigned char fid[2] = {0x2F, 0x12};
    int size = 0;
    apdu::akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), fid, &size);
    rc = apdu::apdu_ReadBinary_Certificate(turn.card, turn.io(), size, &read);
  };
  walkReaders(walk);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(read.size(), 256);
}

// ---- AKIS certificates and the cache

TEST_F(Bench, ListsTheCertificatesOfTheSlotInFileOrderAndCachesThem) {
  auto card = insertCard({});
  std::vector<vorn::x509::Certificate> listed;
  EXPECT_EQ(listAKISCertificates(1, &listed), 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].serialNumber, kSerialA);
  EXPECT_EQ(listed[1].serialNumber, kSerialB);
  EXPECT_EQ(listed[1].subjectNameSurname, "Ayse Celik Imza");
  // Index 0 stands for EF 2F10 and index 4 for 2F14. This card fills the first two, and the other
  // three are skipped without failing the listing.
  for (int i : {2, 3, 4}) EXPECT_TRUE(logged("Skipping address at index " + std::to_string(i)));
  EXPECT_TRUE(logged("Certificate is found at index 1"));
  const int cached = akisCertificateCacheSize();
  // The cache outlives a test, so entries of earlier tests may be in it and only a lower bound
  // holds.
  EXPECT_GE(cached, 2);

  // Drops the test's own copies. The weak pointer taken next does not own the record, so its being
  // alive shows that the cache holds it, and its expiry after the second listing shows that
  // nothing else did.
  listed.clear();
  const std::weak_ptr<X509> replaced = retrieveAKISCertificateWithSerialNumber(1, kSerialA).x509;
  ASSERT_FALSE(replaced.expired());
  std::vector<vorn::x509::Certificate> again;  // the second listing replaces the entries
  EXPECT_EQ(listAKISCertificates(1, &again), 0);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(akisCertificateCacheSize(), cached);
  EXPECT_TRUE(replaced.expired());  // the record it replaced is freed with its certificate object

  std::vector<vorn::x509::Certificate> none;
  EXPECT_EQ(listAKISCertificates(2, &none), 0);  // empty reader
  // The code is 8010000C hex, SCARD_E_NO_SMARTCARD. It reaches the log, while the listing itself
  // still returns 0 with nothing added.
  EXPECT_TRUE(logged("Cannot connect to smartcard Virtual PCD 00 01 with code -2146435060"));
  EXPECT_EQ(listAKISCertificates(3, &none), 0);  // no reader at that position
  EXPECT_TRUE(none.empty());

  QByteArray first;  // the offered raw read: EF 2F10 of every reader for slot 1 only
  EXPECT_EQ(retrieveAKISCertificate(2, &first), 0);
  EXPECT_TRUE(first.isEmpty());
  EXPECT_EQ(retrieveAKISCertificate(1, &first), 0);
  EXPECT_EQ(first.toStdString(), vorn::test::certificateDer(pki_->a.certificate.get()));
  // An exclusive connection succeeds only when no other is open, so this shows that the calls
  // above released the card.
  EXPECT_TRUE(vorn::test::exclusiveConnectionWorks(card->readerName()));
}

TEST_F(Bench, CachedSerialIsServedWithoutTouchingACard) {
  {
    auto card = insertCard({});
    std::vector<vorn::x509::Certificate> listed;
    ASSERT_EQ(listAKISCertificates(1, &listed), 0);
  }  // the card is gone
  const auto mark = vorn::test::logMark();
  // Asks for slot 2 although the listing was made on slot 1: on a cache hit the serial decides and
  // the slot does not matter.
  const auto certificate = retrieveAKISCertificateWithSerialNumber(2, kSerialB);
  EXPECT_EQ(certificate.serialNumber, kSerialB);
  ASSERT_TRUE(certificate.x509);
  EXPECT_EQ(X509_cmp(certificate.x509.get(), pki_->b.certificate.get()), 0);
  EXPECT_EQ(vorn::test::logSince(mark).find("Listing smartcards defined on the system"), std::string::npos);
}

TEST_F(Bench, UncachedSerialIsLookedUpOnTheCard) {
  vorn::test::TempDir dir;
  // This serial belongs to neither shared object, so the cache cannot have it from their listings
  // and the card has to be read.
  const AkisObject c = vorn::test::makeAkisObject(dir, "777001", "Fresh", 3, "C1C2", pki_->ca.certificate.get(),
                                                  pki_->ca.key.get(), 1024);
  AkisCardSpec spec;
  spec.objects = {&c};
  auto card = insertCard(spec);
  EXPECT_EQ(retrieveAKISCertificateWithSerialNumber(1, "777001").serialNumber, "777001");
  // A serial that the card does not carry: never the card's first certificate in its place.
  try {
    retrieveAKISCertificateWithSerialNumber(1, "555");
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, 516);
  }
  ASSERT_TRUE(card->remove());
  // With the card gone there is no certificate to search, and the failure is std::out_of_range
  // instead of the int thrown for a serial missing from a readable card. Callers have to handle
  // both.
  EXPECT_THROW(retrieveAKISCertificateWithSerialNumber(1, "556"), std::out_of_range);
}

TEST_F(Bench, UnreadableCertificateFilesAreSkipped) {
  AkisCardSpec spec;
  // The first content is a DER header that announces FFFF hex (65535) bytes with two behind it;
  // the second file is empty. With 2F10 missing and 2F14 refused below, 2F11 is the one readable
  // certificate, which is B's.
  spec.files = {{"2F12", "3082FFFF0102"}, {"2F13", ""}};
  auto card = insertCard(spec);
  card->command("missing 2F10");
  card->command("deny 2F14 6982");
  std::vector<vorn::x509::Certificate> listed;
  EXPECT_EQ(listAKISCertificates(1, &listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].serialNumber, kSerialB);
  EXPECT_TRUE(logged("Skipping address at index 0"));
  EXPECT_TRUE(logged("Skipping address at index 4"));
  EXPECT_NE(log().find("Cannot retrieve certificate information from smartcard"), std::string::npos);
}

TEST_F(Bench, FallbackApplicationAndSharingViolation) {
  AkisCardSpec spec;
  spec.app = "3D01";
  auto card = insertCard(spec);
  std::vector<vorn::x509::Certificate> listed;
  EXPECT_EQ(listAKISCertificates(1, &listed), 0);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(logged("Trying other e-signature app with address 0x3D01"));

  Context other;
  ASSERT_EQ(other.establish(), 0);
  CardConnection held;
  // While this connection is held, others are shut out. The listing then logs the sharing
  // violation and returns 0 with an empty list, so 0 alone does not mean that the card was read.
  ASSERT_EQ(held.connect(other.handle(), card->readerName()), 0);
  std::vector<vorn::x509::Certificate> blocked;
  EXPECT_EQ(listAKISCertificates(1, &blocked), 0);
  EXPECT_TRUE(blocked.empty());
  EXPECT_TRUE(logged("Sharing violation occurredVirtual PCD 00 00"));
}

// ---- AKIS signing

TEST_F(Bench, SignsWithTheKeyOfTheCertificateAskedFor) {
  auto card = insertCard({});
  const QByteArray digest = digestOf("signed text");
  // B comes first, so an implementation that took the card's first key would fail at once. Each
  // signature must also fail against the other certificate.
  for (const AkisObject* o : {&pki_->b, &pki_->a}) {
    QByteArray signature;
    EXPECT_EQ(signWithAKISCertificate(1, "1234", o->serial, vorn::test::sha256DigestInfo(digest), &signature), 0);
    ASSERT_EQ(signature.size(), 256);
    EXPECT_TRUE(vorn::test::opensslVerifies(pki_->dir, o->certificate.get(), digest, signature)) << o->serial;
    const AkisObject* other = o == &pki_->a ? &pki_->b : &pki_->a;
    EXPECT_FALSE(vorn::test::opensslVerifies(pki_->dir, other->certificate.get(), digest, signature));
  }
  EXPECT_TRUE(QString::fromStdString(log()).contains(
      QString::fromStdString("Found certificate and private key identifier match 0414" + pki_->a.id), Qt::CaseInsensitive));
  EXPECT_TRUE(logged("Completed APDU signing successfully"));
  EXPECT_TRUE(logged("The signature size: 256"));
  EXPECT_TRUE(vorn::test::exclusiveConnectionWorks(card->readerName()));
}

TEST_F(Bench, PinRightWrongAndBlocked) {
  auto card = insertCard({});
  const QByteArray info = vorn::test::sha256DigestInfo(digestOf("x"));
  QByteArray signature;
  card->clearApdus();
  // 27 means a wrong PIN with tries left. Signing must stop there: no certificate directory
  // selected (2F04), no key set (0022) and no signature asked for (002A).
  EXPECT_EQ(signWithAKISCertificate(1, "9999", kSerialA, info, &signature), 27);
  EXPECT_EQ(card->command("tries"), "ok 2");
  EXPECT_TRUE(logged("Incorrect PIN"));
  EXPECT_TRUE(logged("Found Private Key ID -1"));
  EXPECT_TRUE(logged("Cannot complete APDU signing due to PCSC error code 27"));
  EXPECT_FALSE(sentCommand(card->apdus(), "00A40200022F04") || sentCommand(card->apdus(), "0022") ||
               sentCommand(card->apdus(), "002A"));
  EXPECT_TRUE(signature.isEmpty());

  // A PIN that cannot fit one VERIFY is refused before the card sees it: no try is spent.
  card->clearApdus();
  // The length byte of VERIFY holds at most 255, so 256 characters are one too many, and an empty
  // PIN is refused as well. Both give 16 without a command 0020.
  for (const std::string& pin : {std::string(), std::string(256, '1')}) {
    EXPECT_EQ(signWithAKISCertificate(1, pin, kSerialA, info, &signature), 16) << pin.size();
    EXPECT_FALSE(sentCommand(card->apdus(), "0020")) << pin.size();
  }
  EXPECT_EQ(card->command("tries"), "ok 2");

  EXPECT_EQ(signWithAKISCertificate(1, "1234", kSerialA, info, &signature), 0);  // right: the counter is back
  EXPECT_EQ(card->command("tries"), "ok 3");

  // With one try left, the wrong PIN gives 38 and not 27, and the right PIN cannot undo it
  // afterwards.
  card->command("tries 1");
  QByteArray none;
  EXPECT_EQ(signWithAKISCertificate(1, "9999", kSerialA, info, &none), 38);  // the last try: 63C0
  EXPECT_EQ(signWithAKISCertificate(1, "1234", kSerialA, info, &none), 38);  // blocked: 6984
  EXPECT_TRUE(none.isEmpty());
  EXPECT_TRUE(logged("PIN is locked"));
  EXPECT_TRUE(vorn::test::exclusiveConnectionWorks(card->readerName()));
}

// Every fault switch of the emulator ends in a failure with a code, an empty output and a free reader.
TEST_F(Bench, CardFaultsAreFailuresWithCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    std::string serial;
    int expected;  // 0: any non-zero code
  } cases[] = {
      {"certificate directory missing", {"missing 2F04"}, kSerialA, 45},
      {"private-key directory missing", {"missing 2F01"}, kSerialA, 46},
      {"signature refused", {"refuse-signature 6982"}, kSerialA, 0x6982},
      {"bare 6100", {"split 0"}, kSerialA, 0x6100},
      {"key refused", {"refuse-mse on"}, kSerialA, 2},
      {"serial not on the card", {}, "31337", 44},
      {"card removed during the signature", {"remove-on 002A"}, kSerialA, 0},
      {"PIN blocked", {"tries 0"}, kSerialA, 38},
  };
  for (const auto& c : cases) {
    // A new card for each case, so no switch or lowered try counter carries over.
    auto card = insertCard({});
    // A switch the emulator did not accept would leave a healthy card, and the case would test
    // nothing.
    for (const auto& s : c.switches) ASSERT_EQ(card->command(s).rfind("ok", 0), 0u) << s;
    QByteArray signature;
    const int rc = signWithAKISCertificate(1, "1234", c.serial, vorn::test::sha256DigestInfo(digestOf(c.name)),
                                           &signature);
    if (c.expected) {
      EXPECT_EQ(rc, c.expected) << c.name;
    } else {
      EXPECT_NE(rc, 0) << c.name;
    }
    EXPECT_TRUE(signature.isEmpty()) << c.name;
    if (c.expected == 44) EXPECT_FALSE(sentCommand(card->apdus(), "0022")) << "no key reference sent";
    // Brings back the card of the removal case. The reader state is awaited before the exclusive
    // connection is tried, because the insertion need not be seen at once.
    card->command("insert");
    ASSERT_TRUE(vorn::test::waitForReaderState(card->readerName(), true));
    EXPECT_TRUE(vorn::test::exclusiveConnectionWorks(card->readerName())) << c.name;
  }
}

TEST_F(Bench, SplitAnswerAndTheFallbackKeySetting) {
  AkisCardSpec spec;
  spec.mse = "set";  // refuses 00 22 C3 k: the fallback SET form carries k XOR 80
  auto card = insertCard(spec);
  // The first answer carries 100 of the 256 signature bytes. The other 156 are 9C hex, the length
  // in the GET RESPONSE expected below.
  card->command("split 100");
  const QByteArray digest = digestOf("split");
  QByteArray signature;
  card->clearApdus();
  EXPECT_EQ(signWithAKISCertificate(1, "1234", kSerialB, vorn::test::sha256DigestInfo(digest), &signature), 0);
  EXPECT_TRUE(vorn::test::opensslVerifies(pki_->dir, pki_->b.certificate.get(), digest, signature));
  EXPECT_TRUE(sentCommand(card->apdus(), "0022C30200"));
  // Key 2 is sent as 82, since 02 XOR 80 is 82. The last 0 of the prefix is the first digit of the
  // byte that follows.
  EXPECT_TRUE(sentCommand(card->apdus(), "002241B6068001928401820"));
  EXPECT_TRUE(sentCommand(card->apdus(), "00C000009C"));
  EXPECT_TRUE(logged("Trying v 2.2.8 value"));
}

// A card that also answers the identity-card probe: DF 3D01 at once, the fixed key setting, no PKCS#15 lookup.
TEST_F(Bench, IdentityCardApplicationTakesTheFixedPath) {
  AkisCardSpec spec;
  spec.app = "3D01";
  spec.identityApplication = true;
  auto card = insertCard(spec);
  std::vector<vorn::x509::Certificate> listed;
  EXPECT_EQ(listAKISCertificates(1, &listed), 0);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_FALSE(logged("Trying other e-signature app with address 0x3D01"));
  const QByteArray digest = digestOf("identity");
  QByteArray signature;
  card->clearApdus();
  // Asks for B's serial but gets a signature of key 1, which is A's: on this path the serial does
  // not choose the key, so the check uses A's certificate.
  EXPECT_EQ(signWithAKISCertificate(1, "1234", kSerialB, vorn::test::sha256DigestInfo(digest), &signature), 0);
  EXPECT_TRUE(vorn::test::opensslVerifies(pki_->dir, pki_->a.certificate.get(), digest, signature));  // key 1
  const auto sent = card->apdus();
  // Key 1 in the same form: 01 XOR 80 is 81. The two checks after it show that neither the
  // certificate directory nor DF 3D00 was selected.
  EXPECT_TRUE(sentCommand(sent, "002241B60680019284018100"));
  EXPECT_FALSE(sentCommand(sent, "00A40200022F04"));
  EXPECT_FALSE(sentCommand(sent, "00A40000023D00"));
  EXPECT_TRUE(logged("Found Private Key ID 1\n"));
  EXPECT_FALSE(logged("Retrieving private key index"));
}

TEST_F(Bench, NoCardOrNoReaderAtTheSlotIsAFailure) {
  QByteArray signature;
  const QByteArray info = vorn::test::sha256DigestInfo(digestOf("y"));
  // No card is inserted in this test. Slot 1 has a reader and fails for want of a card (8010000C
  // hex), while slot 3 has no reader and gets another code.
  EXPECT_EQ(signWithAKISCertificate(1, "1234", kSerialA, info, &signature), -2146435060);
  EXPECT_EQ(signWithAKISCertificate(3, "1234", kSerialA, info, &signature), toResult(SCARD_E_UNKNOWN_READER));
  EXPECT_TRUE(signature.isEmpty());
}

TEST_F(Bench, PaddedDirectoriesWithoutAMatch) {
  AkisCardSpec spec;
  spec.pkcs15Padding = 16;
  auto card = insertCard(spec);
  QByteArray signature;
  // 45 here, where the unpadded card gives 44 for the same serial: the search runs into the
  // padding and reports unreadable data instead of a missing entry. A serial that is present is
  // still found, as the second call shows.
  EXPECT_EQ(signWithAKISCertificate(1, "1234", "31337", vorn::test::sha256DigestInfo(digestOf("z")), &signature), 45);
  EXPECT_TRUE(logged("Cannot process PKCS15 ASN.1 data"));
  EXPECT_EQ(signWithAKISCertificate(1, "1234", kSerialB, vorn::test::sha256DigestInfo(digestOf("z")), &signature), 0);
}

}  // namespace
