// The "akisp11" path of the signing steps against an emulated AKIS card in the PC/SC bench: the
// same entry points as for PKCS#11 tokens, no driver loaded.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>

#include <memory>

#include "akis-card.h"
#include "card-emulator.h"
#include "test-log.h"
#include "vorn-pkcs11.h"

namespace {

using namespace vorn::xvsigner::pkcs11;

const char* const kSerial = "4660";

class AkisPath : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorn::test::TempDir;
    caKey_ = new vorn::test::KeyPtr(vorn::test::makeRsaKey());
    vorn::test::CertSpec ca;
    ca.subject = {{"C", "TR"}, {"CN", "Test e-Signature CA"}};
    ca.isCA = true;
    ca_ = new vorn::test::CertPtr(vorn::test::makeCertificate(ca, caKey_->get()));
    object_ = new vorn::test::AkisObject(vorn::test::makeAkisObject(
        *dir_, kSerial, "Ayse Celik", 1, "A1A2A3A4A5A6A7A8A9A0A1A2A3A4A5A6A7A8A9A0", ca_->get(), caKey_->get()));
  }
  static void TearDownTestSuite() {
    delete object_;
    delete ca_;
    delete caKey_;
    delete dir_;
  }
  std::unique_ptr<vorn::test::CardEmulator> insertCard() {
    vorn::test::AkisCardSpec spec;
    spec.objects = {object_};
    auto card = std::make_unique<vorn::test::CardEmulator>(
        "akis", vorn::test::kReader0Port, vorn::test::writeAkisCard(*dir_, "card", spec));
    EXPECT_TRUE(card->running());
    EXPECT_TRUE(card->insert());
    return card;
  }

  static vorn::test::TempDir* dir_;
  static vorn::test::KeyPtr* caKey_;
  static vorn::test::CertPtr* ca_;
  static vorn::test::AkisObject* object_;
};
vorn::test::TempDir* AkisPath::dir_ = nullptr;
vorn::test::KeyPtr* AkisPath::caKey_ = nullptr;
vorn::test::CertPtr* AkisPath::ca_ = nullptr;
vorn::test::AkisObject* AkisPath::object_ = nullptr;

TEST_F(AkisPath, SignsTheSha256DigestInfoOnTheCardAndOpensslVerifies) {
  auto card = insertCard();
  const QByteArray digest = QCryptographicHash::hash("akis", QCryptographicHash::Sha256);
  QByteArray signature("left over");
  const std::size_t mark = vorn::test::logMark();
  ASSERT_EQ(signPKCS1_Padding_1_5("akisp11", QString(), "1234", kSerial, 1, digest, &signature), 0);
  EXPECT_TRUE(vorn::test::opensslVerifies(*dir_, object_->certificate.get(), digest, signature));
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("PKCS11 : Using AKIS APDU as signer"), std::string::npos);
  EXPECT_EQ(log.find("PKCS11 : Loading library"), std::string::npos);  // no driver on this path
}

TEST_F(AkisPath, ACardFailureIsThrownAsItsCodeWidenedWithItsSign) {
  auto card = insertCard();
  const QByteArray digest = QCryptographicHash::hash("akis", QCryptographicHash::Sha256);
  QByteArray signature;
  // Wrong PIN: the card's 63Cx becomes 27; the next right PIN restores the counter.
  try {
    signPKCS1_Padding_1_5("akisp11", QString(), "9999", kSerial, 1, digest, &signature);
    ADD_FAILURE() << "no throw";
  } catch (unsigned long code) {
    EXPECT_EQ(code, 27ul);
  }
  // A reader position without a reader: a negative PC/SC result keeps its sign in 64 bits.
  try {
    signPKCS1_Padding_1_5("akisp11", QString(), "1234", kSerial, 1, digest, &signature);  // cached serial
    SignerContext context;
    context.library = "akisp11";
    context.slotId = 7;
    context.pin = "1234";
    vorn::x509::Certificate certificate = getCertificateWithProvidedSerialNumber(&context, kSerial);
    context.certificate = &certificate;
    vorn::xvsigner::Signature job;
    job.data = buildDigestInfoSHA256(digest);
    signDigestWithProvidedSlotAndCertificate(&context, &job);
    ADD_FAILURE() << "no throw";
  } catch (unsigned long code) {
    EXPECT_GE(code, 0xFFFFFFFF00000000ul) << code;
  }
}

}  // namespace
