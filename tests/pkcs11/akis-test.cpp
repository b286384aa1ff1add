// The "akisp11" path of the signing steps against an emulated AKIS card in the PC/SC bench: the
// same entry points as for PKCS#11 tokens, no driver loaded.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

#include "akis-card.h"
#include "card-emulator.h"
#include "pcsc-bench.h"
#include "test-log.h"
#include "vorn-pkcs11.h"

namespace {

using namespace vorn::xvsigner::pkcs11;

const char* const kSerial = "4660";

class AkisPath : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorn::test::TempDir;
    ca_ = new vorn::test::TestCA(vorn::test::makeTestCA("Test e-Signature CA"));
    object_ = new vorn::test::AkisObject(vorn::test::makeAkisObject(*dir_, kSerial, "Ayse Celik", 1,
                                                                    "A1A2A3A4A5A6A7A8A9A0A1A2A3A4A5A6A7A8A9A0",
                                                                    ca_->certificate.get(), ca_->key.get()));
  }
  static void TearDownTestSuite() {
    delete object_;
    delete ca_;
    delete dir_;
  }
  std::unique_ptr<vorn::test::CardEmulator> insertCard() {
    vorn::test::AkisCardSpec spec;
    spec.objects = {object_};
    return vorn::test::startCard("akis", vorn::test::kReader0Port, vorn::test::writeAkisCard(*dir_, "card", spec));
  }

  static vorn::test::TempDir* dir_;
  static vorn::test::TestCA* ca_;
  static vorn::test::AkisObject* object_;
};
vorn::test::TempDir* AkisPath::dir_ = nullptr;
vorn::test::TestCA* AkisPath::ca_ = nullptr;
vorn::test::AkisObject* AkisPath::object_ = nullptr;

TEST_F(AkisPath, SignsTheSha256DigestInfoOnTheCardAndOpensslVerifies) {
  auto card = insertCard();
  const QByteArray digest = vorn::test::sha256Of("akis");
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
  const QByteArray digest = vorn::test::sha256Of("akis");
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
