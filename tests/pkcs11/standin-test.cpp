// Faults SoftHSM2 cannot make, from the stand-in module that forwards everything else to it: an
// initialisation that outlasts the 5-second limit, locked, expired and invalid PINs, a user
// already logged in, a token that signs with no octets, and certificate attributes read one at a time
// or not given.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "softhsm-fixture.h"
#include "test-log.h"
#include "vorn-pkcs11-driver.h"
#include "vorn-pkcs11.h"

using namespace vorn::xvsigner::pkcs11;
using vorn::test::SoftHsm;
using vorn::test::StandIn;
using vorn::test::expectNothingLeft;
using vorn::test::thrown;

namespace {

const char* const kLibrary = "aetpkss1";
const char* const kSerial = "5001";

int signerSlot() {
  static const int slot = [] {
    vorn::test::CertSpec spec;
    spec.subject = {{"CN", "Stand-in signer"}};
    spec.serial = kSerial;
    return SoftHsm::instance().addToken("standin", {{"signer", "5A", spec}});
  }();
  return slot;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The messages of the certificate check in a log excerpt, each line without its time and level.
std::string certificateCheckLines(const std::string& log) {
  const std::size_t from = log.find("Checking certificate object");
  const std::size_t to = log.find("Successfully checked certificate object");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  std::istringstream in(log.substr(from, to - from));
  std::string lines;
  for (std::string line; std::getline(in, line);) {
    const std::size_t message = line.find("] ");
    lines += (message == std::string::npos ? line : line.substr(message + 2)) + "\n";
  }
  return lines;
}

class StandInTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { signerSlot(); }
  void SetUp() override {
    StandIn::setFault("");
    StandIn::clearJournal();
  }
  void TearDown() override { StandIn::setFault(""); }
};

TEST_F(StandInTest, LoginFaultsBecomeTheirCodesAfterTheTokenSideIsReleased) {
  const struct {
    const char* fault;
    const char* code;
    const char* line;  // logged by the login, or "" for none
  } cases[] = {
      {"pin-locked", "int 38", "Provided PIN is locked"},
      {"pin-expired", "int 39", "Provided PIN is expired"},
      {"pin-invalid", "int 27", ""},
  };
  for (const auto& c : cases) {
    StandIn::setFault(c.fault);
    StandIn::clearJournal();
    const std::size_t mark = vorn::test::logMark();
    QByteArray signature;
    EXPECT_EQ(thrown([&] {
                signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, kSerial, signerSlot(),
                                      vorn::crypto::digestSHA256("x"), &signature);
              }),
              c.code)
        << c.fault;
    const std::string log = vorn::test::logSince(mark);
    if (*c.line) EXPECT_NE(log.find(c.line), std::string::npos) << c.fault;
    EXPECT_EQ(log.find("Provided PIN is incorrect"), std::string::npos) << c.fault;
    EXPECT_EQ(log.find(std::string("pin ") + vorn::test::kUserPin), std::string::npos);
    expectNothingLeft(StandIn::journal());
  }
}

TEST_F(StandInTest, AUserAlreadyLoggedInSignsAsAfterALogin) {
  StandIn::setFault("already-logged-in");
  const QByteArray digest = vorn::crypto::digestSHA256("already");
  QByteArray signature;
  ASSERT_EQ(signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, kSerial, signerSlot(), digest,
                                  &signature),
            0);
  EXPECT_TRUE(vorn::test::opensslVerifies(SoftHsm::instance().object("signer").key.get(), digest, signature));
  expectNothingLeft(StandIn::journal());
}

TEST_F(StandInTest, ASignatureWithoutOctetsIsAFailure) {
  StandIn::setFault("empty-signature");
  const std::size_t mark = vorn::test::logMark();
  QByteArray signature("kept");
  EXPECT_EQ(thrown([&] {
              signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, kSerial, signerSlot(),
                                    vorn::crypto::digestSHA256("x"), &signature);
            }),
            "int 75");
  EXPECT_EQ(signature, QByteArray("kept"));
  EXPECT_NE(vorn::test::logSince(mark).find("Cannot perform signing of data due to 0"), std::string::npos);
  const std::string journal = StandIn::journal();
  EXPECT_NE(journal.find("C_Sign rv=0 length=0"), std::string::npos) << journal;
  expectNothingLeft(journal);
}

// A driver that gives one attribute per call has its certificate read as one that gives them together,
// the same lines written; one that gives no label fails the lookup with that line and releases the token.
TEST_F(StandInTest, CertificateAttributesReadTogetherOrOneByOneGiveTheSameCertificate) {
  const QByteArray digest = vorn::crypto::digestSHA256("attributes");
  std::string expected;
  for (const char* fault : {"", "single-attributes", ""}) {
    SCOPED_TRACE(fault);
    StandIn::setFault(fault);
    StandIn::clearJournal();
    const std::size_t mark = vorn::test::logMark();
    QByteArray signature;
    ASSERT_EQ(signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, kSerial, signerSlot(), digest,
                                    &signature),
              0);
    EXPECT_TRUE(vorn::test::opensslVerifies(SoftHsm::instance().object("signer").key.get(), digest, signature));
    const std::string lines = certificateCheckLines(vorn::test::logSince(mark));
    EXPECT_NE(lines.find("Certificate : Serial number: 5001\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("PKCS11 : Certificate label: signer\n"), std::string::npos) << lines;
    if (expected.empty()) expected = lines;
    EXPECT_EQ(lines, expected);
    expectNothingLeft(StandIn::journal());
  }

  StandIn::setFault("no-label");
  StandIn::clearJournal();
  const std::size_t mark = vorn::test::logMark();
  QByteArray signature;
  EXPECT_EQ(thrown([&] {
              signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, kSerial, signerSlot(), digest,
                                    &signature);
            }),
            "int 516");
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("Serial number: 5001\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot retrieve label of the certificate due to 18\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Certificate label:"), std::string::npos) << log;
  expectNothingLeft(StandIn::journal());
}

// An initialisation that outlasts 5 seconds: the request goes on without the driver, makes no
// further call into it and does not unload it under its worker; a second request meanwhile starts
// no second initialisation; the late worker finalizes and lets the driver go.
TEST_F(StandInTest, AnInitialisationPastFiveSecondsTimesOutAndTheDriverOutlivesItsWorker) {
  StandIn::setFault("hang-initialize 8");
  const std::size_t mark = vorn::test::logMark();
  const auto start = std::chrono::steady_clock::now();
  {
    SignerContext context;  // freed while the worker still runs
    context.library = kLibrary;
    context.driverPath = StandIn::path();
    std::vector<PKCS11Card> list;
    EXPECT_EQ(listAvailablePKCS11Slots(&context, &list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(context.initialized);
  }
  const double waited = secondsSince(start);
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 7.0);
  EXPECT_NE(vorn::test::logSince(mark).find("Timeout - Cannot initialize pkcs11 library aetpkss1"), std::string::npos);
  EXPECT_TRUE(StandIn::isLoaded()) << "unloaded under its worker";

  // Requests for the same driver while the worker runs fail at once, as the time-out does.
  const auto second = std::chrono::steady_clock::now();
  {
    SignerContext context;
    context.library = kLibrary;
    context.driverPath = StandIn::path();
    context.slotId = signerSlot();
    std::vector<vorn::x509::Certificate> list;
    EXPECT_EQ(thrown([&] { listCertificatesOnSmartCardSlot(&context, &list); }), "int 33");
  }
  QByteArray signature;
  EXPECT_EQ(thrown([&] {
              signPKCS1_Padding_1_5(kLibrary, StandIn::path(), vorn::test::kUserPin, kSerial, signerSlot(),
                                    vorn::crypto::digestSHA256("x"), &signature);
            }),
            "int 516");
  EXPECT_LT(secondsSince(second), 1.5);
  std::string journal = StandIn::journal();
  EXPECT_EQ(vorn::test::occurrences(journal, "C_Initialize begin"), 1) << journal;
  EXPECT_EQ(journal.find("C_Finalize"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("C_OpenSession"), std::string::npos) << journal;
  EXPECT_TRUE(StandIn::isLoaded());

  // The worker ends: it finalizes what it initialised and the module leaves the process.
  const auto waitStart = std::chrono::steady_clock::now();
  while (StandIn::isLoaded() && secondsSince(waitStart) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  journal = StandIn::journal();
  EXPECT_NE(journal.find("C_Initialize end rv=0"), std::string::npos) << journal;
  EXPECT_NE(journal.find("C_Finalize rv=0"), std::string::npos) << journal;
  expectNothingLeft(journal);

  // And the driver serves the next request as if nothing had happened.
  StandIn::setFault("");
  StandIn::clearJournal();
  SignerContext context;
  context.library = kLibrary;
  context.driverPath = StandIn::path();
  std::vector<PKCS11Card> list;
  EXPECT_EQ(listAvailablePKCS11Slots(&context, &list), 0);
  EXPECT_FALSE(list.empty());
  EXPECT_NE(StandIn::journal().find("C_Initialize end rv=0"), std::string::npos);
}

}  // namespace
