// The PKCS#11 layer against SoftHSM2: slots, certificates, login, key lookup and signing, with
// every failure path checked for what it leaves behind (through the forwarding stand-in's journal).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <new>

#include "softhsm-fixture.h"
#include "test-app.h"
#include "test-log.h"
#include "vorn-commons.h"
#include "vorn-pkcs11-driver.h"
#include "vorn-pkcs11.h"
#include "vorn-smartcard.h"


using namespace vorn::xvsigner::pkcs11;
using vorn::test::SoftHsm;
using vorn::test::StandIn;
using vorn::test::expectNothingLeft;
using vorn::test::thrown;

namespace {

const char* const kLibrary = "aetpkss1";

// The counts are part of the tests: the fallback to a sole private key needs exactly one key on
// single, and the key inspection expects four on signer.
struct Slots {
  int signer = 0;  // five certificates, four keys
  int single = 0;  // one certificate, one key that belongs to no certificate
  int nokey = 0;   // one certificate, no key
  int blank = 0;   // SoftHSM2's uninitialised slot
};

// Offsets are seconds relative to the present: by default a certificate began an hour ago and
// lasts 365 days. The subject's serialNumber differs from the certificate's serial (4660 gives
// 10004660), so a lookup that confused the two would miss.
vorn::test::CertSpec spec(const std::string& serial, const std::string& cn, long notBefore = -3600,
                          long notAfter = 365L * 24 * 3600) {
  vorn::test::CertSpec s;
  s.subject = {{"CN", cn}, {"serialNumber", "1000" + serial}};
  s.serial = serial;
  s.notBeforeOffset = notBefore;
  s.notAfterOffset = notAfter;
  return s;
}

// The static inside runs its lambda on the first call, and later calls return the same slots. The
// lone key needs the slot id addToken gives back. The blank slot is asked for last, because
// SoftHSM2 turns its free slot into the new token and then offers another.
const Slots& tokenSlots() {
  static const Slots made = [] {
    SoftHsm& hsm = SoftHsm::instance();
    Slots s;
    // Two valid certificates with keys let a test notice a signature made with the wrong one. The
    // orphan has no key while other keys exist, which rules out the sole-key fallback.
    s.signer = hsm.addToken("signer", {{"alpha", "0A", spec("4660", "Alpha")},
                                       {"beta", "0B", spec("4661", "Beta")},
                                       {"expired", "0E", spec("4662", "Expired", -7200, -3600)},
                                       {"future", "0F", spec("4663", "Future", 3600, 7200)},
                                       {"orphan", "1F", spec("123", "Orphan"), false}});
    s.single = hsm.addToken("single", {{"lonely", "3A", spec("777", "Lonely"), false}});
    hsm.addLoneKey(s.single, "k-only", "2A", vorn::test::makeRsaKey());
    s.nokey = hsm.addToken("nokey", {{"bare", "4A", spec("888", "Bare"), false}});
    s.blank = hsm.uninitializedSlot();
    return s;
  }();
  return made;
}

// The pointer is borrowed from the fixture's map, so callers must not free it. An unknown label
// throws std::out_of_range.
EVP_PKEY* keyOf(const std::string& label) { return SoftHsm::instance().object(label).key.get(); }

QByteArray digestOf(const char* text) { return vorn::crypto::digestSHA256(QByteArray(text)); }

class SoftHsmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { tokenSlots(); }
  // Fault and journal live outside the test object, so what one test leaves would otherwise reach
  // the next.
  void SetUp() override {
    StandIn::setFault("");
    StandIn::clearJournal();
  }
};

TEST_F(SoftHsmTest, ListsEveryTokenSlotWithItsDescriptionAndTheDriver) {
  SignerContext context;
  context.library = kLibrary;
  context.driverPath = vorn::test::kSoftHsmLibrary;
  std::vector<PKCS11Card> list;
  const std::size_t mark = vorn::test::logMark();
  ASSERT_EQ(listAvailablePKCS11Slots(&context, &list), 0);
  const std::string log = vorn::test::logSince(mark);
  const std::string path = vorn::test::kSoftHsmLibrary;
  EXPECT_NE(log.find("PKCS11 : " + std::string(kLibrary) + " - Listing PKCS11 slots for the library " + path),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PKCS11 : Number of slots identified for driver " + path + " is " + std::to_string(list.size())),
            std::string::npos)
      << log;
  std::vector<int> ids;
  for (const PKCS11Card& card : list) {
    ids.push_back(card.slotId);
    // This listing puts the library name in label; the token's own label appears in the executor
    // listing tested further down.
    EXPECT_EQ(card.label, kLibrary);
    EXPECT_EQ(card.driver, kLibrary);
    EXPECT_EQ(card.driverPath, QString(vorn::test::kSoftHsmLibrary));
    // "SoftHSM slot ID 0x..." blank-padded to 64: nothing to drop, every blank kept.
    char expected[32];
    snprintf(expected, sizeof expected, "SoftHSM slot ID 0x%x", card.slotId);
    EXPECT_EQ(card.cardType.substr(0, strlen(expected)), expected);
    EXPECT_EQ(card.cardType.size(), 64u);
  }
  // Membership is checked rather than an exact list, so additional slots do not fail the test.
  const Slots& s = tokenSlots();
  for (int id : {s.signer, s.single, s.nokey, s.blank}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // The listing loads the driver itself and must also release it, leaving the caller's context
  // without handle or function table.
  EXPECT_EQ(context.libraryHandle, nullptr);
  EXPECT_EQ(context.functionList, nullptr);
}

TEST_F(SoftHsmTest, ListsTheCertificatesOfASlotWithTheirTokenFields) {
  SignerContext context;
  context.library = kLibrary;
  context.driverPath = vorn::test::kSoftHsmLibrary;
  context.slotId = tokenSlots().signer;
  std::vector<vorn::x509::Certificate> list;
  ASSERT_EQ(listCertificatesOnSmartCardSlot(&context, &list), 0);
  ASSERT_EQ(list.size(), 5u);
  struct Expected {
    const char* label;
    unsigned char id;
    const char* serial;
    // True on either side of the validity period: 4663 starts an hour from now and is still
    // expected to be flagged.
    bool expired;
  };
  const Expected expected[] = {{"alpha", 0x0A, "4660", false},
                               {"beta", 0x0B, "4661", false},
                               {"expired", 0x0E, "4662", true},
                               {"future", 0x0F, "4663", true},
                               {"orphan", 0x1F, "123", false}};
  // SoftHSM2 returns its objects in an order of its own; each one is looked up by its label.
  for (const Expected& e : expected) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const vorn::x509::Certificate& c) { return c.label == e.label; });
    // A fatal check, because the lines below dereference the iterator; the length check after it
    // likewise guards the read of id[0].
    ASSERT_NE(found, list.end()) << e.label;
    ASSERT_EQ(found->idLength, 1u);
    EXPECT_EQ(found->id.get()[0], e.id);
    EXPECT_EQ(found->serialNumber, e.serial);
    EXPECT_EQ(found->isExpired, e.expired) << e.label;
    ASSERT_TRUE(found->x509);
    // X509_cmp gives 0 for equal certificates, so this compares the parsed object with the one the
    // fixture wrote, beyond the fields picked out above.
    EXPECT_EQ(X509_cmp(found->x509.get(), SoftHsm::instance().object(e.label).certificate.get()), 0);
  }
}

TEST_F(SoftHsmTest, CertificateListingFailuresThrow33AndReleaseTheDriver) {
  // The cases fail at different depths: two load the driver and fail at the slot, the third fails
  // at loading. The caller sees 33 for each.
  const struct {
    const char* name;
    QString path;
    int slot;
  } cases[] = {
      {"uninitialised slot", StandIn::path(), tokenSlots().blank},
      {"slot that does not exist", StandIn::path(), 4242},
      {"driver that does not load", "/nonexistent/libnone.so", tokenSlots().signer},
  };
  for (const auto& c : cases) {
    StandIn::clearJournal();
    SignerContext context;
    context.library = kLibrary;
    context.driverPath = c.path;
    context.slotId = c.slot;
    std::vector<vorn::x509::Certificate> list;
    EXPECT_EQ(thrown([&] { listCertificatesOnSmartCardSlot(&context, &list); }), "int 33") << c.name;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(context.libraryHandle, nullptr) << c.name;
    if (c.path == StandIn::path()) expectNothingLeft(StandIn::journal());
  }
}

TEST_F(SoftHsmTest, SignsWithTheKeyOfTheCertificateAskedForAndOpensslVerifies) {
  for (const char* label : {"alpha", "beta"}) {
    const std::string serial = label == std::string("alpha") ? "4660" : "4661";
    const QByteArray digest = digestOf(label);
    // Starts non-empty so that a result appended to old content would show up in the size check:
    // 256 octets is one RSA-2048 signature.
    QByteArray signature("left over");
    ASSERT_EQ(signPKCS1_Padding_1_5(kLibrary, vorn::test::kSoftHsmLibrary, vorn::test::kUserPin, serial,
                                    tokenSlots().signer, digest, &signature),
              0);
    EXPECT_EQ(signature.size(), 256);
    EXPECT_TRUE(vorn::test::opensslVerifies(keyOf(label), digest, signature)) << label;
    // The counter-check with the other key proves that the serial chose the key, not the token's
    // object order.
    const char* other = label == std::string("alpha") ? "beta" : "alpha";
    EXPECT_FALSE(vorn::test::opensslVerifies(keyOf(other), digest, signature)) << label;
  }
}

TEST_F(SoftHsmTest, WrapsADigestOfAnyLengthInTheSha256DigestInfo) {
  // The DER lengths depend on the digest. For 32 octets the outer length is 15 + 2 + 32 = 49
  // (0x31) and the last octet is 0x20; for 20 octets they become 37 (0x25) and 0x14. The algorithm
  // stays SHA-256 in both.
  const QByteArray prefix = QByteArray::fromHex("3031300D060960864801650304020105000420");
  const QByteArray digest32 = digestOf("x");
  EXPECT_EQ(buildDigestInfoSHA256(digest32), prefix + digest32);
  const QByteArray digest20 = vorn::crypto::digestSHA1("x");
  EXPECT_EQ(buildDigestInfoSHA256(digest20), QByteArray::fromHex("3025300D060960864801650304020105000414") + digest20);

  QByteArray signature;
  ASSERT_EQ(signPKCS1_Padding_1_5(kLibrary, vorn::test::kSoftHsmLibrary, vorn::test::kUserPin, "4660", tokenSlots().signer,
                                  digest20, &signature),
            0);
  // Recovering the signed block shows the exact octets that were signed, which a verification
  // assuming a 32-octet digest could not do for this 20-octet one.
  EXPECT_EQ(vorn::test::opensslRecover(keyOf("alpha"), signature), buildDigestInfoSHA256(digest20));
}

TEST_F(SoftHsmTest, TakesTheTokensOnlyPrivateKeyWhenNoneMatchesTheCertificate) {
  const QByteArray digest = digestOf("lonely");
  QByteArray signature;
  const std::size_t mark = vorn::test::logMark();
  ASSERT_EQ(signPKCS1_Padding_1_5(kLibrary, vorn::test::kSoftHsmLibrary, vorn::test::kUserPin, "777", tokenSlots().single,
                                  digest, &signature),
            0);
  // The certificate has ID 3A and the key 2A with another label, so matching by label and ID
  // fails, and so does matching by ID alone. The signature therefore verifies with the lone key,
  // not with the certificate's own; the log lines below show that both narrower lookups were
  // tried.
  EXPECT_TRUE(vorn::test::opensslVerifies(keyOf("k-only"), digest, signature));
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("No private key is found with label and ID"), std::string::npos);
  EXPECT_NE(log.find("Looking up private key with ID 3A"), std::string::npos);
}

// Every signing failure: the code thrown, and nothing of the token side left behind.
TEST_F(SoftHsmTest, SigningFailuresThrowTheirCodesAndLeaveNothingBehind) {
  const struct {
    const char* name;
    QString path;
    int slot;
    std::string pin;
    std::string serial;
    std::string code;
    // Whether the journal must show a C_Login. Certificate problems have to stop the signing
    // before the PIN reaches the token, so a bad serial or an expired certificate costs no PIN
    // attempt; a missing key shows only after login.
    bool logsIn;
  } cases[] = {
      // a PIN that no number in the log (slot IDs, handles, time stamps) can contain by chance
      {"wrong PIN", StandIn::path(), tokenSlots().signer, "wrong-PIN-5173", "4660", "int 27", true},
      {"empty PIN", StandIn::path(), tokenSlots().signer, "", "4660", "int 27", true},
      {"expired certificate", StandIn::path(), tokenSlots().signer, vorn::test::kUserPin, "4662", "int 23", false},
      {"not yet valid certificate", StandIn::path(), tokenSlots().signer, vorn::test::kUserPin, "4663", "int 23", false},
      {"serial not on the token", StandIn::path(), tokenSlots().signer, vorn::test::kUserPin, "999999", "int 516", false},
      {"serial with a leading zero", StandIn::path(), tokenSlots().signer, vorn::test::kUserPin, "0123", "int 516", false},
      {"no key for it among several", StandIn::path(), tokenSlots().signer, vorn::test::kUserPin, "123",
       "unsigned long 224", true},
      {"token without private keys", StandIn::path(), tokenSlots().nokey, vorn::test::kUserPin, "888", "unsigned long 224",
       true},
      {"uninitialised slot", StandIn::path(), tokenSlots().blank, vorn::test::kUserPin, "4660", "int 516", false},
      {"driver that does not load", "/nonexistent/libnone.so", tokenSlots().signer, vorn::test::kUserPin, "4660",
       "int 516", false},
      {"empty driver path", "", tokenSlots().signer, vorn::test::kUserPin, "4660", "int 516", false},
  };
  for (const auto& c : cases) {
    StandIn::clearJournal();
    // A failed signing must leave the caller's buffer as it was, hence the marker value compared
    // below.
    QByteArray signature("kept");
    const std::size_t mark = vorn::test::logMark();
    EXPECT_EQ(thrown([&] {
                signPKCS1_Padding_1_5(kLibrary, c.path, c.pin, c.serial, c.slot, digestOf(c.name), &signature);
              }),
              c.code)
        << c.name;
    EXPECT_EQ(signature, QByteArray("kept")) << c.name;
    const std::string journal = StandIn::journal();
    if (c.path == StandIn::path()) {
      expectNothingLeft(journal);
      // Compares two booleans, so an unexpected login fails the case just as a missing one does.
      EXPECT_EQ(journal.find("C_Login") != std::string::npos, c.logsIn) << c.name << "\n" << journal;
    }
    const std::string log = vorn::test::logSince(mark);
    // An empty PIN is skipped because find would match it in any log, and the ordinary user PIN
    // because its characters could turn up there by coincidence.
    if (!c.pin.empty() && c.pin != vorn::test::kUserPin) {
      EXPECT_EQ(log.find(c.pin), std::string::npos) << "PIN in the log";
    }
    // Wrapped in std::string to compare the text; two const char pointers would compare addresses.
    if (c.name == std::string("wrong PIN")) {
      EXPECT_NE(log.find("Provided PIN is incorrect"), std::string::npos);
      EXPECT_NE(log.find("Cancelling signing due to error code 160"), std::string::npos);
    }
  }
}

TEST_F(SoftHsmTest, ASuccessfulSignatureAlsoLeavesNothingBehind) {
  QByteArray signature;
  const QByteArray digest = digestOf("through the stand-in");
  ASSERT_EQ(signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, "4661", tokenSlots().signer, digest,
                                  &signature),
            0);
  EXPECT_TRUE(vorn::test::opensslVerifies(keyOf("beta"), digest, signature));
  const std::string journal = StandIn::journal();
  expectNothingLeft(journal);
  EXPECT_NE(journal.find("C_Logout rv=0"), std::string::npos) << journal;
  EXPECT_NE(journal.find("C_CloseSession rv=0"), std::string::npos) << journal;
}

TEST_F(SoftHsmTest, AContextLeftBetweenTheSigningStepsEndsItsTokenSideWhenItGoes) {
  {
    SignerContext context;
    context.library = kLibrary;
    context.driverPath = StandIn::path();
    context.slotId = tokenSlots().signer;
    context.pin = vorn::test::kUserPin;
    ASSERT_EQ(initializeSigningContextForSigning(&context), 0);
    vorn::x509::Certificate certificate = getCertificateWithProvidedSerialNumber(&context, "4660");
    EXPECT_EQ(certificate.label, "alpha");
    // Confirms that the context really holds the driver at this point; otherwise the check after
    // the block would pass with nothing to release.
    EXPECT_TRUE(StandIn::isLoaded());
  }  // the caller failed before signing and let the context go
  // Must stay outside the block: the journal gets its unload line when the context's destructor
  // lets the module go.
  expectNothingLeft(StandIn::journal());
}

TEST_F(SoftHsmTest, DriverLoadFailuresReturn37AndLeaveTheContextEmpty) {
  const struct {
    const char* name;
    QString path;
    // Text expected in the log. The path follows the message with no separator, as the second case
    // shows. The third library does load, so that case also checks that its handle is given back.
    const char* line;
  } cases[] = {
      {"empty path", "", "Cannot Load Driver at path"},
      {"missing file", "/nonexistent/libnone.so", "Cannot Load Driver at path/nonexistent/libnone.so"},
      {"library without C_GetFunctionList", "/lib/x86_64-linux-gnu/libz.so.1", "No usable function table"},
  };
  for (const auto& c : cases) {
    SignerContext context;
    context.library = kLibrary;
    context.driverPath = c.path;
    const std::size_t mark = vorn::test::logMark();
    EXPECT_EQ(loadPKCS11LibraryDynamically(&context), 37u) << c.name;
    EXPECT_EQ(context.libraryHandle, nullptr) << c.name;
    EXPECT_EQ(context.functionList, nullptr) << c.name;
    EXPECT_NE(vorn::test::logSince(mark).find(c.line), std::string::npos) << c.name;
    // Unloading a context that holds no driver reports 7.
    EXPECT_EQ(unloadPKCS11LibraryDynamically(&context), 7u) << c.name;
    std::vector<PKCS11Card> list;
    // Here a load failure comes back as a return value, whereas the certificate listing throws 33
    // for the same cause.
    EXPECT_EQ(listAvailablePKCS11Slots(&context, &list), 37) << c.name;
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(SoftHsmTest, SessionStepsWithoutASessionAnswer0xB3) {
  SignerContext context;
  context.library = kLibrary;
  const std::size_t mark = vorn::test::logMark();
  // 0xB3 is CKR_SESSION_HANDLE_INVALID. No driver is loaded, so both steps have to notice the
  // missing session before they touch the function table. They log the same sentence, hence the
  // count of two.
  EXPECT_EQ(logout(&context), 0xB3u);
  EXPECT_EQ(endSession(&context), 0xB3u);
  EXPECT_EQ(vorn::test::occurrences(vorn::test::logSince(mark), "No session handle is provided to logout"), 2);
}

// The driver copied to the path the shipped card configuration gives for library "aetpkss1" on
// Linux, inside a private view of /usr/lib.
TEST_F(SoftHsmTest, DriverCopiedToTheConfiguredPathServesTheListing) {
  if (getenv("VORN_PRIVATE_USR_LIB") == nullptr) GTEST_SKIP() << "needs the private /usr/lib view (root)";
  const std::string configuration = vorn::test::shippedCardConfiguration();
  ASSERT_FALSE(configuration.empty());
  ASSERT_EQ(vorn::smartcard::configure(configuration.c_str()), 0);
  QString path;
  vorn::smartcard::findDriverPathOfLibrary(6, kLibrary, &path);
  // Fatal on purpose: the copy below writes to this path, so an unexpected one must stop the test
  // first.
  ASSERT_EQ(path, QString("/usr/lib/libeTPkcs11.so"));
  {
    // Declared before the context, so it is destroyed after it: the driver is released first and
    // its file removed afterwards.
    vorn::test::InstalledDriverCopy copy(path.toStdString());
    ASSERT_TRUE(copy.ok());
    SignerContext context;
    context.library = kLibrary;
    context.driverPath = path;
    std::vector<PKCS11Card> list;
    ASSERT_EQ(listAvailablePKCS11Slots(&context, &list), 0);
    // Three tokens and the uninitialised slot make four.
    EXPECT_GE(list.size(), 4u);
  }
  EXPECT_FALSE(QFile::exists(path));
}

}  // namespace

namespace {

TEST(SignerContextTest, WipesThePinWhenItGoes) {
  // Raw storage outlives the object placed in it, so its octets can be examined after the explicit
  // destructor call, and no second destructor runs at the end of the scope.
  alignas(SignerContext) unsigned char storage[sizeof(SignerContext)];
  auto* context = new (storage) SignerContext;
  context->pin = "4321";  // short enough to live inside the record
  context->~SignerContext();
  const std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  // Looks for the tail of the PIN, because merely clearing a string may overwrite just its first
  // character: 4321 would then be gone while 321 was still readable.
  EXPECT_EQ(bytes.find("321"), std::string::npos);
}

TEST_F(SoftHsmTest, InspectionHelpersReadTheTokensKeys) {
  SignerContext context;
  context.library = kLibrary;
  context.driverPath = vorn::test::kSoftHsmLibrary;
  context.slotId = tokenSlots().signer;
  context.pin = vorn::test::kUserPin;
  ASSERT_EQ(initializeSigningContextForSigning(&context), 0);
  // Private keys are hidden until the user has logged in, so the reading below depends on this
  // step.
  ASSERT_EQ(loginToSmartCardAfterStartingSessionOnSlot(&context), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(readPrivateKeys(&context), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  // One line for each of alpha, beta, expired and future; orphan was written without its key. IDs
  // are printed in lower case, so 0A appears as 0a.
  EXPECT_EQ(vorn::test::occurrences(out, "\tKey label: "), 4) << out;
  EXPECT_NE(out.find("\tKey ID: 0a"), std::string::npos) << out;
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(getPublicKey(&context, nullptr, 0, &key), 42u);  // SoftHSM2 got no public key objects
}

}  // namespace

namespace {

TEST_F(SoftHsmTest, ExecutorSlotAndTokenQueriesReportTheTokenLabels) {
  SignerContext context;
  context.library = kLibrary;
  context.driverPath = vorn::test::kSoftHsmLibrary;
  // Unlike listAvailablePKCS11Slots, the queries below expect a context that is already loaded and
  // initialised, in that order.
  ASSERT_EQ(loadPKCS11LibraryDynamically(&context), 0u);
  initializePKCS11AfterLoadingLibrary(&context);
  ASSERT_TRUE(context.initialized);

  std::vector<PKCS11Card> list;
  SlotListingTask listing{&context, &list, 1};
  ASSERT_EQ(vorn::thread::executeMethodWithTimeout(asyncListSlotsAfterLoadingLibrary, &listing, 5,
                                                   asyncListSlotsAfterLoadingLibraryTimeout),
            0);
  // The executor's return value and the task's own result are separate: the first covers the run
  // under the time limit, the second the PKCS#11 outcome.
  EXPECT_EQ(listing.result, 0u);
  const auto signer = std::find_if(list.begin(), list.end(),
                                   [](const PKCS11Card& c) { return c.slotId == tokenSlots().signer; });
  ASSERT_NE(signer, list.end());
  // Token labels are fixed at 32 characters and padded with blanks: 6 for the name plus 26. The
  // padding is kept.
  EXPECT_EQ(signer->label, std::string("signer") + std::string(26, ' '));
  EXPECT_EQ(signer->cardType.size(), 64u);

  CK_TOKEN_INFO info{};
  // The cast is needed because brace initialisation refuses the narrowing from int to the unsigned
  // slot type.
  TokenInfoTask query{&context, static_cast<CK_SLOT_ID>(tokenSlots().single), &info, 1};
  ASSERT_EQ(vorn::thread::executeMethodWithTimeout(asyncGetTokenInfo, &query, 5, asyncGetTokenInfoTimeout), 0);
  EXPECT_EQ(query.result, 0u);
  // The label field has no terminating zero, so the string is built from an explicit length of 6.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 6), "single");
  EXPECT_FALSE(isDriverInitializationRunning(context.libraryHandle));
}

}  // namespace
