// The CAdES-BES builder with an emulated AKIS card in the PC/SC bench: the signature made by the
// card's PSO, checked by openssl and BouncyCastle, and the card's failures passed through.
#include <gtest/gtest.h>

#include <memory>

#include "akis-card.h"
#include "card-emulator.h"
#include "cms-check.h"
#include "softhsm-fixture.h"
#include "test-log.h"
#include "vorn-cades.h"

namespace {

using vorn::test::thrown;
using vorn::xvsigner::cades::SigningTask;

const char* const kSerial = "74565";
const char* const kPin = "482915";

// Keys, CA and card object are made once, as RSA key generation is slow. The emulator is new for
// each test, so a fault or a wrong PIN in one test does not carry over to the next.
class CadesAkis : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorn::test::TempDir;
    caKey_ = new vorn::test::KeyPtr(vorn::test::makeRsaKey());
    vorn::test::CertSpec ca;
    ca.subject = {{"C", "TR"}, {"O", "Vorn Test"}, {"CN", "Test Nitelikli e-İmza CA"}};
    ca.isCA = true;
    ca_ = new vorn::test::CertPtr(vorn::test::makeCertificate(ca, caKey_->get()));
    object_ = new vorn::test::AkisObject(vorn::test::makeAkisObject(
        *dir_, kSerial, "Ayse Celik", 1, "B1A2A3A4A5A6A7A8A9A0A1A2A3A4A5A6A7A8A9A0", ca_->get(), caKey_->get()));
  }
  static void TearDownTestSuite() {
    // Freed in the reverse order of creation, because the card object was made from the CA, its
    // key and the directory.
    delete object_;
    delete ca_;
    delete caKey_;
    delete dir_;
  }
  void SetUp() override {
    vorn::test::AkisCardSpec spec;
    spec.pin = kPin;
    spec.objects = {object_};
    card_ = std::make_unique<vorn::test::CardEmulator>("akis", vorn::test::kReader0Port,
                                                       vorn::test::writeAkisCard(*dir_, "card", spec));
    // A fatal failure in SetUp keeps googletest from running the test body, so the bodies can use
    // card_ without checking it.
    ASSERT_TRUE(card_->running());
    ASSERT_TRUE(card_->insert());
  }
  // No driverPath is set, unlike for a SoftHSM token: this library is served by APDUs sent to the
  // card. The caller still has to set messageDigest, also when it gives the content.
  static SigningTask newTask() {
    SigningTask task;
    task.library = "akisp11";
    task.slotId = 1;
    task.pin = kPin;
    task.certSerialNumber = kSerial;
    return task;
  }

  std::unique_ptr<vorn::test::CardEmulator> card_;
  vorn::test::TempDir work_;
  static vorn::test::TempDir* dir_;
  static vorn::test::KeyPtr* caKey_;
  static vorn::test::CertPtr* ca_;
  static vorn::test::AkisObject* object_;
};
vorn::test::TempDir* CadesAkis::dir_ = nullptr;
vorn::test::KeyPtr* CadesAkis::caKey_ = nullptr;
vorn::test::CertPtr* CadesAkis::ca_ = nullptr;
vorn::test::AkisObject* CadesAkis::object_ = nullptr;

vorn::xvsigner::cades::SignatureProfile profile() {
  vorn::xvsigner::cades::SignatureProfile p;
  p.policyOID = {2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1};
  p.policyDigestAlgorithmOID = {2, 16, 840, 1, 101, 3, 4, 2, 1};
  p.policyDigest = QByteArray(32, '\x5a');
  p.profileDocumentLink = "http://policy.example.test/p.pdf";
  p.policyDescription = "Kurumsal İmza";
  return p;
}

TEST_F(CadesAkis, CardSignaturesVerifyWithOpensslAndBouncyCastle) {
  const QByteArray content("AKIS ile imzalanan belge\n");
  struct Case {
    const char* name;
    bool attached;
    bool time;
    bool policy;
  } cases[] = {{"attached", true, false, false}, {"detached", false, true, false}, {"policy", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningTask task = newTask();
    task.content = content;
    task.messageDigest = vorn::crypto::digestSHA256(content);
    task.isAttached = c.attached;
    task.addSigningTime = c.time;
    task.addSignaturePolicy = c.policy;
    // The profile is filled in for all three cases, so the flag above alone decides whether it is
    // used.
    task.signatureProfile = profile();
    QByteArray out;
    const std::size_t mark = vorn::test::logMark();
    ASSERT_EQ(vorn::xvsigner::cades::signData(&out, &task), 0);
    // The builder writes its result as hex text, not as DER octets.
    const QByteArray der = QByteArray::fromHex(out);
    vorn::test::expectBothVerify(work_, der, ca_->get(), c.attached ? nullptr : &content);
    const std::string log = vorn::test::logSince(mark);
    EXPECT_NE(log.find("PKCS11 : Using AKIS APDU as signer"), std::string::npos);
    EXPECT_EQ(log.find(kPin), std::string::npos);
    const QByteArray value = der.right(256);  // the RSA signature closes the structure
    EXPECT_EQ(log.find(value.toBase64().toStdString()), std::string::npos);
    EXPECT_EQ(log.find(value.toHex().toStdString()), std::string::npos);  // nor in an APDU answer
    // The first 64 octets are looked for on their own, since a log line with just part of the
    // value would escape the two searches for the whole.
    EXPECT_EQ(log.find(value.left(64).toHex().toStdString()), std::string::npos);
  }
}

TEST_F(CadesAkis, ContentAndItsDigestGiveIdenticalOctets) {
  // One fixed time for both tasks: with the current time, two signings on either side of a second
  // would differ. The zone does not matter here because the results are only compared with each
  // other.
  const QDateTime time = QDateTime::fromString("05/03/2021 14:30:00", "dd/MM/yyyy HH:mm:ss");
  SigningTask overContent = newTask();
  overContent.content = QByteArray(5000, 'k');
  overContent.messageDigest = vorn::crypto::digestSHA256(overContent.content);
  overContent.addSignaturePolicy = true;
  overContent.signatureProfile = profile();
  overContent.signingTime = time;
  SigningTask overDigest = newTask();
  overDigest.messageDigest = overContent.messageDigest;
  overDigest.addSignaturePolicy = true;
  overDigest.signatureProfile = profile();
  overDigest.signingTime = time;
  QByteArray a;
  QByteArray b;
  ASSERT_EQ(vorn::xvsigner::cades::signData(&a, &overContent), 0);
  ASSERT_EQ(vorn::xvsigner::cades::signDigest(&b, &overDigest), 0);
  // Upper and lower case hex digits stand for the same octets, so the case is evened out first.
  EXPECT_EQ(a.toUpper(), b.toUpper());
}

TEST_F(CadesAkis, CardFailuresPassThroughAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* fault;  // a control command of the emulator, or ""
    const char* serial;
    const char* pin;
    // The text names the type thrown as well as the value, and the type matters because a catch
    // clause does not convert between integer types: a handler for int misses an unsigned long.
    // Status 6982 comes through unchanged, since 0x6982 is 27010.
    std::string expected;
  } cases[] = {
      {"wrong pin", "", kSerial, "000000", "unsigned long 27"},
      {"unknown serial", "", "99", kPin, "int 516"},
      {"empty signature", "refuse-signature 9000", kSerial, kPin, "unsigned long 75"},
      {"refused signature", "refuse-signature 6982", kSerial, kPin, "unsigned long 27010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.fault) ASSERT_EQ(card_->command(c.fault), "ok");
    SigningTask task = newTask();
    task.certSerialNumber = c.serial;
    task.pin = c.pin;
    task.content = "x";
    task.messageDigest = vorn::crypto::digestSHA256(task.content);
    // The earlier text must survive a failure, which shows that the output is not touched before
    // the signature is complete.
    QByteArray out("previous");
    EXPECT_EQ(thrown([&] { vorn::xvsigner::cades::signData(&out, &task); }), c.expected);
    EXPECT_EQ(out, "previous");
    // Sent after each row, also those without a fault, so the next row starts with a card that
    // signs.
    card_->command("refuse-signature off");
  }
}

TEST_F(CadesAkis, BadPolicyArcsReachNoCard) {
  // SetUp has inserted the card already, so APDUs from that are dropped before the count matters.
  card_->clearApdus();
  SigningTask task = newTask();
  task.messageDigest = QByteArray(32, '\x01');
  task.addSignaturePolicy = true;
  task.signatureProfile = profile();
  task.signatureProfile.policyOID = {1};
  QByteArray out;
  EXPECT_EQ(thrown([&] { vorn::xvsigner::cades::signDigest(&out, &task); }), "int 54");
  EXPECT_TRUE(card_->apdus().empty());
}

}  // namespace
