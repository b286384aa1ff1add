// The raw signing actions end to end: PKCS#1 v1.5 on SoftHSM2 tokens (and the stand-in's faults) and AKIS
// cards, RSA-PSS on the identity card; every signature verified with openssl pkeyutl.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <thread>

#include "action-bench.h"

namespace {

using vorn::test::ActionBench;
using vorn::test::Driver;
using vorn::test::kReader0Port;
using vorn::test::kReader1Port;
using vorn::test::maskNonces;
using vorn::test::replyObjects;
using vorn::test::SoftHsm;
using vorn::test::StandIn;

// The wrong PIN differs from both card PINs, so it fails on either kind of card.
const char kAkisPin[] = "4711";
const char kTckkPin[] = "5826";
const char kWrongPin[] = "7391";

QByteArray sha256(const char* text) { return QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256); }
std::string b64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

// The reply with its signature value replaced by S (when there is one).
std::string maskSignature(const std::string& reply) {
  // The pattern needs at least one character between the quotes, so an empty signature is left as
  // it is. Comparing the result with signedReply() therefore also proves that signature bytes came
  // back.
  return QString::fromStdString(maskNonces(reply))
      .replace(QRegularExpression(QStringLiteral("\"signature\": \"[^\"]+\"")), QStringLiteral("\"signature\": \"S\""))
      .toStdString();
}

// Gives empty bytes unless the reply is exactly one object with a signature member. A refused
// request then shows up as a failed verification instead of an exception from at().
QByteArray signatureOf(const std::string& reply) {
  const auto objects = replyObjects(reply);
  if (objects.size() != 1 || objects[0].count("signature") == 0) return QByteArray();
  return QByteArray::fromBase64(QByteArray::fromStdString(objects[0].at("signature")));
}

// The reply of an action that reached its own signing code. The default "S" pairs with
// maskSignature(); failures on the identity card pass "" because their signature member is present
// but empty.
std::string signedReply(const std::string& code = "0", const std::string& signature = "S") {
  return "[{\"responseCode\": \"" + code + "\",\"transactionUUID\": \"T\",\"nonce\": \"N\",\"signature\": \"" +
         signature + "\"}]";
}

// The reply when the dispatcher answers with a bare code: there is no signature member, and the
// nonce comes before transactionUUID. Tests compare whole texts, so this order tells the two reply
// shapes apart.
std::string dispatcherReply(const std::string& code) {
  return "[{\"responseCode\": \"" + code + "\",\"nonce\": \"N\",\"transactionUUID\": \"T\"}]";
}

// The offset is in seconds and defaults to 365 days; a negative one, such as -3600, makes a
// certificate that has already expired.
vorn::test::CertSpec certSpec(const std::string& serial, const std::string& name, long notAfterOffset = 365L * 24 * 3600) {
  vorn::test::CertSpec spec;
  spec.serial = serial;
  spec.subject = {{"C", "TR"}, {"CN", name}};
  spec.notAfterOffset = notAfterOffset;
  return spec;
}

// One SoftHSM token with four certificates serves the whole suite: two usable signers, one without
// a private key and one expired. Tests pick among them by serial number. The card tests insert
// their own emulated cards and use the token only through the shared bench.
class Signing : public vorn::test::BenchSuite<Signing> {
 protected:
  static void SetUpTestSuite() {
    bench = new ActionBench();
    // With no usable bench the token is not created and signerSlot stays 0.
    if (!bench->ready()) return;
    vorn::test::TokenObject noKey{"nokey", "0C", certSpec("2003", "No Key")};
    // The certificate is stored without its private key, which is what the expected code 224
    // depends on.
    noKey.withKey = false;
    signerSlot = SoftHsm::instance().addToken(
        "Signer", {{"sign-a", "0A", certSpec("2001", "Signer A")},
                   {"sign-b", "0B", certSpec("2002", "Signer B")},
                   noKey,
                   {"expired-signer", "0D", certSpec("2004", "Expired", -3600)}});
  }
  // Runs after a failed assertion too. A test that stopped halfway through its cases would
  // otherwise leave its fault or its replacement driver to the next test.
  void TearDown() override {
    if (!bench->ready()) return;
    BenchSuite::TearDown();
    StandIn::setFault("");
    bench->installDriver(Driver::SoftHsm);
  }
  // The fields are a piece of JSON object text placed after a comma, so they must hold at least
  // one member and no trailing comma.
  static std::string pkcs1(const std::string& fields) {
    return bench->request(R"({"action":"signPKCS1Padding1.5","transactionUUID":"T",)" + fields + "}");
  }
  // The slot is inserted as raw JSON, not as text to be quoted. Left empty, it becomes the quoted
  // signerSlot; a caller passes "\"x\"" for a string and "1" for a bare number, which lets the
  // failure cases test the JSON type as well as the value.
  static std::string tokenFields(const std::string& serial, const std::string& pin = vorn::test::kUserPin,
                                 const std::string& slot = "") {
    return R"("pincode":")" + pin + R"(","certSerialNumber":")" + serial + R"(","library":"aetpkss1","slotId":)" +
           (slot.empty() ? "\"" + std::to_string(signerSlot) + "\"" : slot) + R"(,"dataBase64":")" +
           b64(sha256("document")) + "\"";
  }
  static std::string pss(const std::string& fields) {
    return bench->request(R"({"action":"signRSA_PSS_WithTCKKCertificate","transactionUUID":"T",)" + fields + "}");
  }

  static int signerSlot;
};
int Signing::signerSlot = 0;

// ---- signPKCS1Padding1.5 on a token

TEST_F(Signing, TwoKeysOnOneTokenEachSignWithTheCertificateAskedFor) {
  // Each signature must verify with its own key and fail with the other one. A service that used
  // the first key it found would pass for one label only.
  for (const char* label : {"sign-a", "sign-b"}) {
    const auto& object = SoftHsm::instance().object(label);
    // Converting one side to std::string compares the characters; two plain char pointers would be
    // compared by address.
    const std::string serial = label == std::string("sign-a") ? "2001" : "2002";
    const std::string reply = pkcs1(tokenFields(serial));
    EXPECT_EQ(maskSignature(reply), signedReply()) << label;
    const QByteArray signature = signatureOf(reply);
    EXPECT_TRUE(vorn::test::opensslVerifies(object.key.get(), sha256("document"), signature)) << label;
    const auto& other = SoftHsm::instance().object(label == std::string("sign-a") ? "sign-b" : "sign-a");
    EXPECT_FALSE(vorn::test::opensslVerifies(other.key.get(), sha256("document"), signature)) << label;
  }
  // The service's log must carry the request's values, with the digest length in bytes: 32 for
  // SHA-256.
  EXPECT_NE(log().find("XVSigner : Certificate Serial Number: 2001\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Driver: aetpkss1\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Driver Path: " + bench->driverPath() + "\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Slot ID: " + std::to_string(signerSlot) + "\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Digest Length: 32\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Completed signPKCS1"), std::string::npos);
}

TEST_F(Signing, AShortDigestIsSignedInASha256DigestInfo) {
  const QByteArray digest = QCryptographicHash::hash("document", QCryptographicHash::Sha1);  // 20 bytes
  // The slotId here is a space, the slot number and an "x", and it is still accepted. A leading
  // number is enough, while a text without one is refused with code 12 in the failure cases below.
  const std::string reply = pkcs1(R"("pincode":"1234","certSerialNumber":"2001","library":"aetpkss1","slotId":" )" +
                                  std::to_string(signerSlot) + R"(x","jobUUID":"J","dataBase64":")" + b64(digest) + "\"");
  // The jobUUID is echoed between transactionUUID and nonce when the request has one.
  EXPECT_EQ(maskSignature(reply),
            R"([{"responseCode": "0","transactionUUID": "T","jobUUID": "J","nonce": "N","signature": "S"}])");
  // Undoing the RSA operation shows what was really signed. The header names SHA-256 although the
  // digest has 20 bytes, and its lengths follow the data: 0x14 is 20, and 0x25 is 37, made of 15
  // bytes of algorithm, 2 of octet string header and 20 of digest.
  EXPECT_EQ(vorn::test::opensslRecover(SoftHsm::instance().object("sign-a").key.get(), signatureOf(reply)).toHex(),
            QByteArray("3025300d060960864801650304020105000414") + digest.toHex());
}

// Each case pairs a driver, a fault and request fields with the exact reply. All of them answer in
// the dispatcher's shape, without a signature member. Different causes may share a code: an
// unknown serial, a library without a driver, a file that is no library and a slow driver all give
// 516.
TEST_F(Signing, TokenFailuresReachTheClientAsTheirCodes) {
  const std::string slot = "\"" + std::to_string(signerSlot) + "\"";
  struct Case {
    const char* name;
    Driver driver;
    std::string fault;  // of the stand-in
    std::string fields;
    std::string expected;
  } cases[] = {
      {"wrong PIN", Driver::SoftHsm, "", tokenFields("2001", kWrongPin), dispatcherReply("27")},
      {"no such certificate", Driver::SoftHsm, "", tokenFields("9999"), dispatcherReply("516")},
      {"no key for the certificate", Driver::SoftHsm, "", tokenFields("2003"), dispatcherReply("224")},
      {"expired certificate", Driver::SoftHsm, "", tokenFields("2004"), dispatcherReply("23")},
      {"a library without a driver", Driver::SoftHsm, "",
       R"("pincode":"1234","certSerialNumber":"2001","library":"mobile","slotId":"1","dataBase64":"")",
       dispatcherReply("516")},
      {"slotId not a number", Driver::SoftHsm, "", tokenFields("2001", "1234", "\"x\""), dispatcherReply("12")},
      {"slotId empty", Driver::SoftHsm, "", tokenFields("2001", "1234", "\"\""), dispatcherReply("12")},
      {"slotId a JSON number", Driver::SoftHsm, "", tokenFields("2001", "1234", "1"), dispatcherReply("12")},
      {"slotId out of range", Driver::SoftHsm, "", tokenFields("2001", "1234", "\"99999999999\""),
       dispatcherReply("12")},
      {"PIN locked", Driver::StandIn, "pin-locked", tokenFields("2001"), dispatcherReply("38")},
      {"PIN expired", Driver::StandIn, "pin-expired", tokenFields("2001"), dispatcherReply("39")},
      {"PIN invalid", Driver::StandIn, "pin-invalid", tokenFields("2001"), dispatcherReply("27")},
      {"success without signature bytes", Driver::StandIn, "empty-signature", tokenFields("2001"),
       dispatcherReply("75")},
      {"driver not a library", Driver::NotALibrary, "", tokenFields("2001"), dispatcherReply("516")},
      {"slow driver", Driver::StandIn, "hang-initialize 6", tokenFields("2001"), dispatcherReply("516")},
  };
  // The driver goes in before the fault is set, and the fault is cleared after each request so
  // that it cannot colour the next case. The hanging driver comes last, so no other case runs
  // while its worker is still busy.
  for (const Case& c : cases) {
    ASSERT_TRUE(bench->installDriver(c.driver)) << c.name;
    StandIn::setFault(c.fault);
    EXPECT_EQ(maskNonces(pkcs1(c.fields)), c.expected) << c.name;
    StandIn::setFault("");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the slow driver's late worker lets it go
  EXPECT_NE(log().find("XVSigner : Driver Path: \n"), std::string::npos);  // "mobile"
}

// Line breaks in request values must reach the log as visible escapes. Written raw, they would let
// a client start a log line of its own, here one beginning with ERROR.
TEST_F(Signing, RequestTextsReachTheLogEscaped) {
  // In these raw strings \n and \r are JSON escapes of two characters each; the service decodes
  // them into real control characters before logging.
  const std::string reply = pkcs1(R"("pincode":"1234","certSerialNumber":"1\nERROR forged","library":"x\r\ny",)"
                                  R"("slotId":"1","dataBase64":"")");
  EXPECT_EQ(maskNonces(reply), dispatcherReply("516"));
  EXPECT_NE(log().find("XVSigner : Certificate Serial Number: 1\\u000aERROR forged\n"), std::string::npos) << log();
  EXPECT_NE(log().find("XVSigner : Driver: x\\u000d\\u000ay\n"), std::string::npos) << log();
  const std::string listing = bench->request(
      R"({"action":"listSignerCertificatesAsJSON","transactionUUID":"T","library":"a\nb","slotId":"1\n2"})");
  EXPECT_NE(log().find("at slotID 1\\u000a2\n"), std::string::npos) << log();
  bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T","usedUrl":"https://a.test/\nERROR x"})");
  EXPECT_NE(log().find("XVSigner : User URL: https://a.test/\\u000aERROR x\n"), std::string::npos) << log();
  // Catches an unescaped line break in front of either ERROR text, wherever it was logged.
  EXPECT_EQ(log().find("\nERROR"), std::string::npos) << log();
}

// ---- signPKCS1Padding1.5 on an AKIS card

TEST_F(Signing, AkisCardSignsWithTheCertificateAskedFor) {
  const vorn::test::AkisObject a =
      vorn::test::makeAkisObject(bench->dir(), "4660", "Ayse Celik", 1, "A1A2", bench->ca(), bench->caKey());
  const vorn::test::AkisObject b =
      vorn::test::makeAkisObject(bench->dir(), "4661", "Ayse Celik Imza", 2, "B1B2", bench->ca(), bench->caKey());
  // The slotId is fixed at 2, matching the card inserted at kReader1Port.
  const auto fields = [](const std::string& serial, const std::string& pin, const std::string& library = "akisp11") {
    return R"("pincode":")" + pin + R"(","certSerialNumber":")" + serial + R"(","library":")" + library +
           R"(","slotId":"2","dataBase64":")" + b64(sha256("akis document")) + "\"";
  };
  vorn::test::AkisCardSpec spec;
  spec.pin = kAkisPin;
  // The spec holds pointers, so both objects must stay alive as long as a card made from it is in
  // use.
  spec.objects = {&a, &b};
  {
    // The card lives in this inner block so that it is gone before the blocked card is inserted at
    // the same port.
    auto card = bench->insertAkisCard(kReader1Port, spec);
    ASSERT_TRUE(card);
    for (const vorn::test::AkisObject* object : {&a, &b}) {
      const std::string reply = pkcs1(fields(object->serial, kAkisPin));
      EXPECT_EQ(maskSignature(reply), signedReply()) << object->serial;
      EXPECT_TRUE(vorn::test::opensslVerifies(bench->dir(), object->certificate.get(), sha256("akis document"),
                                              signatureOf(reply)))
          << object->serial;
    }
    // An AKIS request logs no driver path. This is checked before the "AKISP11" request below,
    // which does not take the AKIS path.
    EXPECT_EQ(log().find("XVSigner : Driver Path:"), std::string::npos);
    EXPECT_EQ(maskNonces(pkcs1(fields("9999", kAkisPin))), dispatcherReply("516"));
    EXPECT_EQ(maskNonces(pkcs1(fields("4660", kWrongPin))), dispatcherReply("27"));
    EXPECT_EQ(maskNonces(pkcs1(fields("4660", kAkisPin, "AKISP11"))), dispatcherReply("516"));  // not the AKIS path
    // A pair of emulator commands that switch one refusal on and off, with the code the client
    // must see. A status word is passed on as a decimal number: 0x6982 is 27010.
    struct Fault {
      const char* on;
      const char* off;
      std::string code;
    } faults[] = {
        {"refuse-signature 6982", "refuse-signature off", "27010"},  // the card's status word
        {"refuse-mse on", "refuse-mse off", "2"},                    // the key setting refused
    };
    for (const Fault& f : faults) {
      ASSERT_EQ(card->command(f.on), "ok") << f.on;
      EXPECT_EQ(maskNonces(pkcs1(fields("4660", kAkisPin))), dispatcherReply(f.code)) << f.on;
      // A refusal left on would decide the next case's answer too.
      ASSERT_EQ(card->command(f.off), "ok") << f.off;
    }
  }
  // With no tries left, even the correct PIN must answer 38 and not the 27 of a wrong PIN.
  spec.tries = 0;
  auto blocked = bench->insertAkisCard(kReader1Port, spec);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(maskNonces(pkcs1(fields("4660", kAkisPin))), dispatcherReply("38"));
}

// ---- signRSA_PSS_WithTCKKCertificate

TEST_F(Signing, IdentityCardSignsWithRsaPss) {
  const vorn::test::TckkHolder holder =
      vorn::test::makeTckkHolder(bench->dir(), "Ayse Celik", "12345678901", bench->ca(), bench->caKey());
  vorn::test::TckkCardSpec spec;
  spec.pin = kTckkPin;
  // The card sits in the reader that the AKIS test addresses as slot 2, yet the request says
  // slotId 1. For this action the slot does not choose the reader, and 2 is refused with code 30
  // below.
  auto card = bench->insertTckkCard(kReader1Port, holder, spec);
  ASSERT_TRUE(card);
  const QByteArray digest = sha256("identity document");
  const std::string reply =
      pss(R"("pincode":")" + std::string(kTckkPin) + R"(","slotId":"1","dataBase64":")" + b64(digest) + "\"");
  EXPECT_EQ(maskSignature(reply), signedReply());
  EXPECT_TRUE(vorn::test::opensslVerifiesPss(bench->dir(), holder.certificate.get(), digest, signatureOf(reply)));
  EXPECT_NE(log().find("XVSigner : Slot ID: 1\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Digest Length: 32\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Completed signWithTCKKCertificate"), std::string::npos);
}

// Two reply shapes occur here. Once the slotId has been read as a number, failures come back with
// an empty signature member; a slotId that is not a numeric string is answered by the dispatcher
// with 12 and no signature.
TEST_F(Signing, IdentityCardFailuresAnswerTheirCodes) {
  const vorn::test::TckkHolder holder =
      vorn::test::makeTckkHolder(bench->dir(), "Mehmet Yilmaz", "10987654321", bench->ca(), bench->caKey());
  const std::string digest = b64(sha256("identity document"));
  const auto fields = [](const std::string& pin, const std::string& slot, const std::string& data) {
    return R"("pincode":")" + pin + R"(","slotId":)" + slot + R"(,"dataBase64":")" + data + "\"";
  };
  // What is in the readers for a case. Blocked is the identity card with no PIN tries left,
  // Refusing is one that turns down the signature command, and None leaves the readers without a
  // card.
  enum Card { Identity, Blocked, Refusing, Akis, None };
  // Data of no bytes and of 256 bytes are both refused with 41. The code for a missing card is the
  // PC/SC error 0x8010000C printed as a signed 32-bit number: 2148532236 - 4294967296 =
  // -2146435060.
  struct Case {
    const char* name;
    Card card;
    std::string fields;
    std::string expected;
  } cases[] = {
      {"slot 2", Identity, fields(kTckkPin, "\"2\"", digest), signedReply("30", "")},
      {"no data", Identity, fields(kTckkPin, "\"1\"", ""), signedReply("41", "")},
      {"256 bytes", Identity, fields(kTckkPin, "\"1\"", b64(QByteArray(256, 'x'))), signedReply("41", "")},
      {"wrong PIN", Identity, fields(kWrongPin, "\"1\"", digest), signedReply("27", "")},
      {"blocked PIN", Blocked, fields(kTckkPin, "\"1\"", digest), signedReply("38", "")},
      {"signature refused", Refusing, fields(kTckkPin, "\"1\"", digest), signedReply("75", "")},
      {"not an identity card", Akis, fields(kTckkPin, "\"1\"", digest), signedReply("71", "")},
      {"no card", None, fields(kTckkPin, "\"1\"", digest), signedReply("-2146435060", "")},
      {"slotId not a number", Identity, fields(kTckkPin, "\"abc\"", digest), dispatcherReply("12")},
      {"slotId a JSON number", Identity, fields(kTckkPin, "1", digest), dispatcherReply("12")},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each card is removed at the end of its case, before the
    // next one is inserted.
    std::unique_ptr<vorn::test::CardEmulator> card;
    vorn::test::TckkCardSpec spec;
    spec.pin = kTckkPin;
    if (c.card == Blocked) spec.tries = 0;
    if (c.card == Identity || c.card == Blocked || c.card == Refusing)
      card = bench->insertTckkCard(kReader0Port, holder, spec);
    if (c.card == Refusing) ASSERT_EQ(card->command("refuse-signature 6982"), "ok");
    if (c.card == Akis) card = bench->insertAkisCard(kReader1Port, {});  // the last reader gives the code
    if (c.card != None) ASSERT_TRUE(card) << c.name;
    EXPECT_EQ(maskNonces(pss(c.fields)), c.expected) << c.name;
  }
}

}  // namespace
