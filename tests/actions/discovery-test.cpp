// Card discovery over real drivers: SoftHSM2 for the PKCS#11 card types, a file that is not a library,
// and "akisp11" readers that need no driver. The reader records are what the PC/SC listing fills.
// The certificate listing in this process, so that the leak checker sees every certificate it reads.
#include <gtest/gtest.h>

#include <QJsonObject>

#include <string>
#include <vector>

#include "softhsm-fixture.h"
#include "test-app.h"
#include "test-log.h"
#include "vorn-smartcard.h"
#include "xvsigner-actions.h"
#include "xvsigner-listings.h"

namespace {

using vorn::xvsigner::pcsc::SmartCard;
using vorn::xvsigner::pkcs11::PKCS11Card;

// Counting this line in the log tells how many times a driver was asked for its slots, including
// tries that find none.
const char kListingLine[] = "Listing PKCS11 slots for the library ";

// Fills in a record by hand, so a test can name any reader, card type and driver without PC/SC.
// Readers of "akisp11" leave driverPath empty. The wide path takes each char as one character,
// which holds for ASCII paths.
SmartCard reader(const std::string& name, int position, const std::string& cardType, const std::string& library,
                 const std::string& driverPath = "") {
  SmartCard r;
  r.readerName = name;
  r.slotId = position;
  r.cardType = cardType;
  r.library = library;
  r.driverPath = driverPath;
  r.driverPathW = std::wstring(driverPath.begin(), driverPath.end());
  return r;
}

// Compares discovery with a reference listing made once for the suite by a direct call on the
// SoftHSM2 library. The tests expect discovery to return those slot ids in the same order, once
// for each listing of that driver.
class Discovery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn::test::CertSpec spec;
    spec.subject = {{"CN", "Discovery"}};
    // The token must exist before the reference listing below, or its slot would be missing from
    // the expected ids.
    vorn::test::SoftHsm::instance().addToken("Discovery", {{"discovery", "0B", spec}});
    // Every slot SoftHSM2 reports with a token, in its order.
    vorn::xvsigner::pkcs11::SignerContext context;
    context.library = "aetpkss1";
    context.driverPath = vorn::test::kSoftHsmLibrary;
    softHsmSlots_ = new std::vector<PKCS11Card>;
    vorn::xvsigner::pkcs11::listAvailablePKCS11Slots(&context, softHsmSlots_);
  }
  // Freed explicitly, so the leak checker has nothing to report for the fixture itself.
  static void TearDownTestSuite() { delete softHsmSlots_; }
  void SetUp() override {
    // With fewer than two slots, a wrong order within a listing could not show.
    ASSERT_GE(softHsmSlots_->size(), 2u);
    notALibrary_ = dir_.file("not-a-library.so");
    vorn::test::writeFile(notALibrary_, "text, not a shared object\n");
  }

  // The slot entries discovery gives for readers, and the log it wrote.
  std::vector<PKCS11Card> discover(std::vector<SmartCard> readers, std::vector<SmartCard>* left = nullptr) {
    // Marked on every call, so log() covers only the latest discovery, also when one test runs
    // several cases.
    mark_ = vorn::test::logMark();
    std::vector<PKCS11Card> found;
    vorn::xvsigner::retrievePKCS11CardsFromSmartCards2(&readers, &found);
    // Discovery changes the list it is given: AKIS readers are taken out and the others stay. The
    // parameter is a copy, so the caller's own list is untouched and left shows what remained.
    if (left != nullptr) *left = readers;
    return found;
  }
  std::string log() const { return vorn::test::logSince(mark_); }
  // The SoftHSM2 slot ids, repeated times.
  static std::vector<int> softHsmIds(int times) {
    // With slots 5 and 9 and times 2 this gives 5, 9, 5, 9: whole listings one after the other,
    // not each id doubled.
    std::vector<int> ids;
    for (int i = 0; i < times; ++i)
      for (const PKCS11Card& slot : *softHsmSlots_) ids.push_back(slot.slotId);
    return ids;
  }
  // from skips the AKIS entries at the front, whose slotId is a reader position and not a driver's
  // slot.
  static std::vector<int> idsOf(const std::vector<PKCS11Card>& entries, std::size_t from = 0) {
    std::vector<int> ids;
    for (std::size_t i = from; i < entries.size(); ++i) ids.push_back(entries[i].slotId);
    return ids;
  }

  static std::vector<PKCS11Card>* softHsmSlots_;
  vorn::test::TempDir dir_;
  std::string notALibrary_;
  std::size_t mark_ = 0;
};
std::vector<PKCS11Card>* Discovery::softHsmSlots_ = nullptr;

TEST_F(Discovery, EmptyReaderListLoadsNothing) {
  EXPECT_TRUE(discover({}).empty());
  // The retrieval message is missing too, so an empty list ends before the driver part begins.
  EXPECT_EQ(log().find("Retrieving slotIDs"), std::string::npos);
}

// The reader name becomes both cardType and label, and the reader position becomes slotId.
// Positions 1 and 3 leave a gap, so an index into the list would not pass for them.
TEST_F(Discovery, AkisCardsBecomeEntriesWithTheirReaderPosition) {
  std::vector<SmartCard> left;
  const auto found = discover({reader("R A", 1, "AKIS", "akisp11"), reader("R C", 3, "AKIS", "akisp11")}, &left);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(left.empty());
  struct Expect {
    std::string name;
    int slot;
  } expected[] = {{"R A", 1}, {"R C", 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(found[i].cardType, expected[i].name);
    EXPECT_EQ(found[i].label, expected[i].name);
    EXPECT_EQ(found[i].driver, "akisp11");
    EXPECT_TRUE(found[i].driverPath.isEmpty());
    EXPECT_EQ(found[i].slotId, expected[i].slot);
  }
  // With AKIS readers alone, neither the retrieval message nor a driver listing is logged.
  EXPECT_EQ(log().find("Retrieving slotIDs"), std::string::npos);
  EXPECT_EQ(log().find(kListingLine), std::string::npos);
}

TEST_F(Discovery, DriversAreListedOncePerCardTypeAfterTheAkisEntries) {
  const std::string hsm = vorn::test::kSoftHsmLibrary;
  // Listings are counted per card type, not per reader or library: two STARCOS readers cause one,
  // while STARCOS and SAFESIGN on the same library cause two and so return the slots twice. The
  // file that is no library counts as a listing but adds no slots.
  struct Case {
    const char* name;
    std::vector<SmartCard> readers;
    std::size_t akisEntries;
    int listings;            // driver listings made
    int softHsmRuns;         // SoftHSM2's slots, how many times over
  } cases[] = {
      {"two readers, one card type", {reader("R1", 1, "STARCOS", "aetpkss1", hsm), reader("R2", 2, "STARCOS", "aetpkss1", hsm)},
       0, 1, 1},
      {"two card types, one library",
       {reader("R1", 1, "STARCOS", "aetpkss1", hsm), reader("R2", 2, "SAFESIGN", "aetpkss1", hsm)}, 0, 2, 2},
      {"AKIS after a token", {reader("R1", 1, "STARCOS", "aetpkss1", hsm), reader("R3", 3, "AKIS", "akisp11")}, 1, 1, 1},
      {"not a library before a good driver",
       {reader("R1", 1, "BROKEN", "broken", notALibrary_), reader("R2", 2, "STARCOS", "aetpkss1", hsm)}, 0, 2, 1},
      {"only a driver that is not a library", {reader("R1", 1, "BROKEN", "broken", notALibrary_)}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<SmartCard> left;
    const auto found = discover(c.readers, &left);
    // In "AKIS after a token" one of the two readers is AKIS, so 2 - 1 = 1 record is left.
    EXPECT_EQ(left.size(), c.readers.size() - c.akisEntries) << c.name;
    // AKIS entries come first even when their reader stands later in the list.
    for (std::size_t i = 0; i < c.akisEntries; ++i) EXPECT_EQ(found.at(i).driver, "akisp11") << c.name;
    EXPECT_EQ(idsOf(found, c.akisEntries), softHsmIds(c.softHsmRuns)) << c.name;
    EXPECT_EQ(vorn::test::occurrences(log(), kListingLine), c.listings) << c.name << log();
    // Logged once for the whole discovery, however many drivers are tried.
    EXPECT_EQ(vorn::test::occurrences(log(), "XVSigner : Retrieving slotIDs for the smart cards"), 1) << c.name;
    // Every entry after the AKIS ones must name the good driver, so the file that is no library
    // leaves no entry behind.
    for (std::size_t i = c.akisEntries; i < found.size(); ++i) {
      EXPECT_EQ(found[i].driver, "aetpkss1") << c.name;
      EXPECT_EQ(found[i].driverPath.toStdString(), hsm) << c.name;
    }
  }
}

// Run under the leak checker: every certificate object the listing and its sort copy around is freed.
TEST_F(Discovery, CertificateListingInProcess) {
  // The driver is put at the path the shipped configuration gives, which the test does only in the
  // private view of /usr/lib.
  if (getenv("VORN_PRIVATE_USR_LIB") == nullptr) GTEST_SKIP() << "needs the private /usr/lib view (root)";
  ASSERT_EQ(vorn::smartcard::configure(vorn::test::shippedCardConfiguration().c_str()), 0);
  QString path;
  vorn::smartcard::findDriverPathOfLibrary(6, "aetpkss1", &path);
  // Lives until the end of the test, so the driver file is in place for all three listings.
  vorn::test::InstalledDriverCopy driver(path.toStdString());
  ASSERT_TRUE(driver.ok());
  vorn::test::CertSpec a, b;
  a.serial = "3001";
  a.subject = {{"serialNumber", "11111111111"}, {"CN", "A"}};
  b.serial = "3002";
  b.subject = {{"CN", "B"}};
  // The certificates are stored crosswise: id 01 holds b with serial 3002 and id 02 holds a with
  // serial 3001. The order expected below therefore cannot come from the order in which the
  // objects were added.
  const int slot = vorn::test::SoftHsm::instance().addToken("InProcess", {{"in-a", "01", b}, {"in-b", "02", a}});
  QJsonObject request{{"transactionUUID", "T"}, {"library", "aetpkss1"}, {"slotId", QString::number(slot)}};
  // Repeating the listing shows that one run leaves nothing behind that changes the next.
  for (int i = 0; i < 3; ++i) {
    const std::string reply = vorn::xvsigner::listSignerCertificatesAsJSON(request);
    EXPECT_EQ(vorn::test::occurrences(reply, "\"certificateHex\""), 2) << reply;
    // a, stored second, must come before b in the reply.
    EXPECT_LT(reply.find("\"serialNumber\": \"MzAwMQ==\""), reply.find("\"serialNumber\": \"MzAwMg==\"")) << reply;
  }
}

}  // namespace
