// "signCAdES_BES" and "signCAdES_BES_Digest" end to end: the staged service (run in Asia/Istanbul)
// over its TLS WebSocket, SoftHSM2 at the configured driver path and an emulated AKIS card; every
// signature checked by openssl cms -verify and the BouncyCastle verifier.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <random>

#include "action-bench.h"
#include "cms-check.h"
#include "test-app.h"
#include "vorn-pkcs11.h"

namespace {

using vorn::test::ActionBench;
using vorn::test::replyObjects;

// The signing times in requests are local to this zone, and the expected hex in the cases is the
// same instant in UTC, three hours earlier. Another zone here would make those values wrong.
const char* const kZone = "Asia/Istanbul";  // UTC+3 all year
const char* const kSoftSerial = "8801";
const char* const kLongSerial = "8802";
const char* const kAkisSerial = "8803";
const char* const kAkisPin = "735190";
const long kYear = 365L * 24 * 3600;

// The OIDs travel as arrays of JSON numbers, one per arc. The digest hex is 64 digits, so 32
// octets as SHA-256 needs, and it mixes upper and lower case, so a signature made with it also
// shows that both are read.
QJsonObject fullPolicy() {
  return QJsonObject{{"policyDescription", "Kurumsal İmza Politikası"},
                     {"profileDocumentLink", "http://www.example.test/politika.pdf"},
                     {"policyDigestHex", "0A1b2C3d4E5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"},
                     {"policyOID", QJsonArray{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}},
                     {"policyDigestAlgorithmOID", QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 1}}};
}

// Both members stay in the request with empty text. That shortens the encoded policy attribute,
// which can move it ahead of another signed attribute (see cases()).
QJsonObject emptyTextPolicy() {
  QJsonObject policy = fullPolicy();
  policy["policyDescription"] = "";
  policy["profileDocumentLink"] = "";
  return policy;
}

std::string text(const QJsonObject& request) {
  return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

// Service, token and AKIS object are static and shared by the tests of a suite, while a test
// builds its own request and inserts a card when it needs one. googletest runs the set-up again
// for each parameterised suite derived from this class.
class CadesActions : public vorn::test::BenchSuite<CadesActions> {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the ActionBench is made: a process gets its environment when it starts,
    // so a later change would not reach the service.
    setenv("TZ", kZone, 1);  // the service inherits it
    bench = new ActionBench();
    if (!bench->ready()) return;
    vorn::test::CertSpec signer;
    signer.subject = {{"C", "TR"}, {"CN", "Zaman Imzaci"}, {"serialNumber", "10000000146"}};
    signer.serial = kSoftSerial;
    signer.notBeforeOffset = -10 * kYear;  // valid at the signing times of the tests (BouncyCastle checks)
    // The validity window has to hold the earliest and the latest signing time used with this
    // certificate, 05/03/2021 and 01/01/2051, since the certificate is checked at the signing time
    // and not on the day of the run.
    signer.notAfterOffset = 30 * kYear;
    // No validity offsets here, because the cases with this certificate send no signingTime and
    // are signed at the current time. The long name matters for the attribute order: with the full
    // policy "zaman" gives the order policy, while this certificate gives policyFirst.
    vorn::test::CertSpec longName;
    longName.subject = {{"C", "TR"},
                        {"O", "Vorn Elektronik Sertifika Hizmet Sağlayıcısı Anonim Şirketi"},
                        {"OU", "Nitelikli Elektronik Sertifika Hizmetleri Birimi"},
                        {"OU", "Kurumsal Sertifika Hizmetleri ve Zaman Damgası"},
                        {"CN", "Vorn Nitelikli Elektronik Sertifika Hizmet Sağlayıcısı Sürüm 4"}};
    longName.serial = kLongSerial;
    // "zaman" and "uzun" are the labels softCertificate() looks up later. The slot number is known
    // only after the token exists, so requests must be built after this step.
    slot = vorn::test::SoftHsm::instance().addToken("CAdES", {{"zaman", "0A", signer}, {"uzun", "0B", longName}});
    // The card's certificate is issued by the bench's CA, so its signatures are verified against
    // bench->ca(), whereas a SoftHSM certificate serves as its own trust anchor.
    akis = new vorn::test::AkisObject(vorn::test::makeAkisObject(bench->dir(), kAkisSerial, "Akis Imzaci", 1,
                                                                 "C1A2A3A4A5A6A7A8A9A0A1A2A3A4A5A6A7A8A9A0",
                                                                 bench->ca(), bench->caKey()));
  }
  static void TearDownTestSuite() {
    // Card emulators borrow this object through their spec. They are locals of the tests and gone
    // by now, so it can be freed before the base class does its own tear-down.
    delete akis;
    BenchSuite::TearDownTestSuite();
  }

  // The smallest request that names a key. It has neither dataBase64 nor the isAttached, signing
  // time and policy members, so each test adds what it is about, and a refusal case can leave the
  // data out simply by adding nothing. The slot goes out as decimal text, not as a number.
  static QJsonObject softRequest(const char* action, const char* serial = kSoftSerial) {
    return QJsonObject{{"action", action},
                       {"transactionUUID", "T-cades"},
                       {"pincode", vorn::test::kUserPin},
                       {"certSerialNumber", serial},
                       {"library", "aetpkss1"},
                       {"slotId", QString::number(slot)}};
  }
  // The transactionUUID differs from that of softRequest(), so an expected reply also tells which
  // of the two requests was answered.
  static QJsonObject akisRequest(const char* action) {
    return QJsonObject{{"action", action},  {"transactionUUID", "T-akis"}, {"pincode", kAkisPin},
                       {"certSerialNumber", kAkisSerial}, {"library", "akisp11"}, {"slotId", "1"}};
  }
  // The caller owns the emulator and has to hold it until the reply has arrived. The spec takes
  // the suite's akis pointer without owning it.
  std::unique_ptr<vorn::test::CardEmulator> insertAkis() {
    vorn::test::AkisCardSpec spec;
    spec.pin = kAkisPin;
    spec.objects = {akis};
    return bench->insertAkisCard(vorn::test::kReader0Port, spec);
  }
  // The reply's signature as DER, after the checks every success reply passes.
  QByteArray signatureOf(const std::string& reply) {
    const auto objects = replyObjects(reply);
    // ADD_FAILURE with an empty result is used because the fatal ASSERT macros work only in
    // functions returning void. Callers therefore test the result for emptiness before they go on.
    if (objects.size() != 1 || objects[0].count("signature") == 0) {
      ADD_FAILURE() << reply;
      return QByteArray();
    }
    EXPECT_EQ(objects[0].at("responseCode"), "0") << reply;
    EXPECT_EQ(objects[0].at("signedMime"), objects[0].at("signature"));
    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(objects[0].at("signature")));
    // 256 octets is the value of a 2048-bit RSA key. It is the tail of the DER only while no
    // unsigned attributes follow it, so another key size or such an attribute would make this cut
    // the wrong octets.
    bench->addSecret(der.right(256).toBase64().toStdString());  // the RSA value closes the structure
    return der;
  }

  vorn::test::TempDir work;
  static int slot;
  static vorn::test::AkisObject* akis;
};
int CadesActions::slot = 0;
vorn::test::AkisObject* CadesActions::akis = nullptr;

// The pointer is borrowed from the SoftHsm instance and must not be freed by the caller.
X509* softCertificate(const char* label) { return vorn::test::SoftHsm::instance().object(label).certificate.get(); }

// ---- signatures

struct Case {
  const char* name;
  bool onAkis;
  bool overDigest;
  // Has no effect together with overDigest: the service never sees the content then, so the
  // signature is detached.
  bool attached;
  const char* signingTime;  // request text, or null
  // False does not by itself mean that the signature has no signing time: a policy brings one too,
  // as the cases "policy" and "akis_policy" expect.
  bool addSigningTime;
  QJsonObject policy;  // empty: none
  const char* signer;  // SoftHSM label ("" on the card)
  const char* serial;
  const char* timeValue;  // expected signing-time element, upper-case hex, or null
  std::vector<std::string> attributeOrder;
};

// googletest finds this overload through the argument's namespace and prints the name in place of
// a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
  using namespace vorn::test;
  const AttributeOrders orders;
  // DER sorts the attributes of a set by their encoded octets, and the length stands right after
  // the tag, so a shorter attribute goes first. With signer "zaman" the full policy gives the
  // order policy. Emptying its texts shortens the policy attribute and the long issuer name
  // outgrows it, so both lead to policyFirst.
  const auto& [plain, timed, policy, policyFirst] = orders;
  return {
      {"attached", false, false, true, nullptr, false, {}, "zaman", kSoftSerial, nullptr, plain},
      {"detached", false, false, false, nullptr, false, {}, "zaman", kSoftSerial, nullptr, plain},
      {"over_digest", false, true, false, nullptr, false, {}, "zaman", kSoftSerial, nullptr, plain},
      // 14:30 in Istanbul is 11:30 UTC.
      {"signing_time", false, false, true, "05/03/2021 14:30:00", true, {}, "zaman", kSoftSerial,
       "170D3231303330353131333030305A", timed},
      {"signing_time_over_digest", false, true, false, "05/03/2021 14:30:00", true, {}, "zaman", kSoftSerial,
       "170D3231303330353131333030305A", timed},
      // After 2049 a GeneralizedTime; 01:30 on 1 January 2051 in Istanbul is still 2050 in UTC.
      {"signing_time_2051", false, false, true, "01/01/2051 01:30:00", true, {}, "zaman", kSoftSerial,
       "180F32303530313233313232333030305A", timed},
      {"signing_time_2050_in_utc", false, false, false, "01/01/2050 03:00:00", true, {}, "zaman", kSoftSerial,
       "180F32303530303130313030303030305A", timed},
      {"signing_time_2049_in_utc", false, false, false, "01/01/2050 02:59:59", true, {}, "zaman", kSoftSerial,
       "170D3439313233313233353935395A", timed},
      {"policy", false, false, true, "05/03/2021 14:30:00", false, fullPolicy(), "zaman", kSoftSerial,
       "170D3231303330353131333030305A", policy},
      {"policy_empty_texts", false, true, false, nullptr, true, emptyTextPolicy(), "zaman", kSoftSerial, nullptr,
       policyFirst},
      {"long_issuer_policy", false, false, true, nullptr, true, fullPolicy(), "uzun", kLongSerial, nullptr,
       policyFirst},
      {"long_issuer_policy_empty_texts", false, true, false, nullptr, true, emptyTextPolicy(), "uzun", kLongSerial,
       nullptr, policyFirst},
      {"akis_attached", true, false, true, nullptr, true, {}, "", kAkisSerial, nullptr, timed},
      {"akis_over_digest", true, true, false, nullptr, true, {}, "", kAkisSerial, nullptr, timed},
      {"akis_policy", true, false, false, nullptr, false, fullPolicy(), "", kAkisSerial, nullptr, policy},
  };
}

class CadesSignatureActions : public CadesActions, public testing::WithParamInterface<Case> {};

TEST_P(CadesSignatureActions, VerifyWithOpensslAndBouncyCastle) {
  const Case& c = GetParam();
  // Declared outside the if so that the card stays inserted until the end of the test and not just
  // to the end of the block.
  std::unique_ptr<vorn::test::CardEmulator> card;
  if (c.onAkis) {
    card = insertAkis();
    ASSERT_TRUE(card);
  }
  const char* action = c.overDigest ? "signCAdES_BES_Digest" : "signCAdES_BES";
  QJsonObject request = c.onAkis ? akisRequest(action) : softRequest(action, c.serial);
  const QByteArray content("Bu belge servis üzerinden imzalanacak.\n");
  request["dataBase64"] =
      QString::fromLatin1((c.overDigest ? vorn::crypto::digestSHA256(content) : content).toBase64());
  request["isAttached"] = c.attached;
  // A null leaves the member out of the request altogether, which is a different input from an
  // empty text.
  if (c.signingTime != nullptr) request["signingTime"] = c.signingTime;
  // In the case "policy" this sends false and the time 14:30:00, and the signature is still
  // expected to hold 11:30:00 UTC, because the policy brings the signing time with it.
  request["addSigningTime"] = c.addSigningTime;
  request["addSignaturePolicy"] = !c.policy.isEmpty();
  if (!c.policy.isEmpty()) request["signaturePolicy"] = c.policy;

  const QByteArray der = signatureOf(bench->request(text(request)));
  ASSERT_FALSE(der.isEmpty());
  X509* anchor = c.onAkis ? bench->ca() : softCertificate(c.signer);
  const bool embedded = c.attached && !c.overDigest;
  // A null content tells the check to use what the signature embeds. A detached one carries no
  // content, so it has to be handed over.
  vorn::test::expectBothVerify(work, der, anchor, embedded ? nullptr : &content);
  const std::string printed = vorn::test::cmsPrint(work, der);
  EXPECT_EQ(vorn::test::signedAttributeTypes(printed), c.attributeOrder) << printed;
  EXPECT_EQ(printed.find("eContent: <ABSENT>") == std::string::npos, embedded) << printed;
  // The expected hex starts with tag and length, so it also fixes the time's type: 170D is a
  // UTCTime of 13 characters and 180F a GeneralizedTime of 15. For 14:30 in Istanbul on 05/03/2021
  // the text is 210305113000Z.
  if (c.timeValue != nullptr) EXPECT_TRUE(der.toHex().toUpper().contains(c.timeValue)) << der.toHex().data();
  const std::vector<QByteArray> attributes = vorn::test::signedAttributes(work, der);
  // Strictly ascending is the order DER asks of a set, and it also rules out the same attribute
  // twice. An encoding in another order could still print well but would not be DER.
  for (std::size_t i = 1; i < attributes.size(); ++i) EXPECT_LT(attributes[i - 1], attributes[i]) << i;
}

// The name becomes part of the test's name, so it has to be unique in the list and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CadesSignatureActions, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CadesActions, ReplyMembersAndLogLinesOfTheContentAction) {
  QJsonObject request = softRequest("signCAdES_BES");
  request["jobUUID"] = "J-1";
  // Five octets become eight base64 characters, so the log line "Data Length: 5" below shows that
  // the decoded length is logged.
  request["dataBase64"] = QString::fromLatin1(QByteArray("12345").toBase64());
  request["isAttached"] = true;
  const std::string reply = bench->request(text(request));
  const auto objects = replyObjects(reply);
  ASSERT_EQ(objects.size(), 1u) << reply;
  const std::string b64 = objects[0].at("signature");
  // The nonce differs from reply to reply and is masked. The rest is compared as text, which also
  // fixes the order of the members and the spacing, something a parsed comparison would not
  // notice.
  EXPECT_EQ(vorn::test::maskNonces(reply), "[{\"responseCode\": \"0\",\"transactionUUID\": \"T-cades\",\"jobUUID\": "
                                           "\"J-1\",\"signedMime\": \"" + b64 + "\",\"nonce\": \"N\",\"signature\": \"" +
                                               b64 + "\"}]");
  // Called for its checks on the reply and to register the signature value with the bench; the
  // returned DER is not needed here.
  signatureOf(reply);
  const std::string lines[] = {"XVSigner : Executing method signCadesBesAsJSON",
                               std::string("XVSigner : Certificate Serial Number: ") + kSoftSerial,
                               "XVSigner : Driver: aetpkss1",
                               "XVSigner : Driver Path: " + bench->driverPath(),
                               "XVSigner : Slot ID: " + std::to_string(slot),
                               "XVSigner : Data to be signed is provided: true",
                               "XVSigner : Data Length: 5",
                               "XVSigner : Attach data to CaDES Signature: 1",
                               "XVSigner : Add Signing Time: 0",
                               "XVSigner : Add Signature Policy: 0",
                               "CAdES : Starting generating CaDES signature",
                               "CAdES : Completed generating CaDES signature",
                               "XVSigner : Completed signing in ",
                               "XVSigner : Completed signCadesBesAsJSON"};
  const std::string written = log();
  std::size_t at = 0;
  for (const std::string& line : lines) {
    // Each search starts at the previous match, so the lines must come in this order while others
    // may stand between them. "Completed signing in " ends before the duration, which changes from
    // run to run.
    at = written.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << written;
  }
}

// The reply's base64 is written a piece at a time over the signature's own text: contents that end its pieces
// differently, each signature whole in both members, the content inside it, verified.
TEST_F(CadesActions, AttachedSignaturesOverSeveralPiecesOfTheReplyAreWhole) {
  // The fixed seed gives the same contents on each run, so a failing length can be repeated.
  std::mt19937 random(11);
  // 12288 is a multiple of 3, so that many octets encode to 16384 characters with no padding. The
  // lengths 11588, 36865, 100000 and 1048576, each with the certificate and the other parts on
  // top, end at different places relative to that size.
  for (const int length : {12288 - 700, 3 * 12288 + 1, 100000, 1 << 20}) {
    SCOPED_TRACE(length);
    QByteArray content(length, '\0');
    for (char& c : content) c = static_cast<char>(random());
    QJsonObject request = softRequest("signCAdES_BES");
    request["isAttached"] = true;
    request["dataBase64"] = QString::fromLatin1(content.toBase64());
    const QByteArray der = signatureOf(bench->request(text(request)));
    ASSERT_FALSE(der.isEmpty());
    // The content has to stand in the DER in one run. An octet string split into segments would
    // verify but fail here.
    EXPECT_TRUE(der.contains(content));
    vorn::test::expectBothVerify(work, der, softCertificate("zaman"));
  }
}

// A large attached signature: once its reply is out, the service's resident memory is what it was before.
TEST_F(CadesActions, ALargeSignatureGivesItsMemoryBackOnceItsReplyIsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine";
#endif
  QJsonObject request = softRequest("signCAdES_BES");
  request["isAttached"] = true;
  request["dataBase64"] = QString::fromLatin1(QByteArray(16 * 1024 * 1024, 'm').toBase64());
  // Turned into text now because the same object is given the small content on the next line. 16
  // MiB of content makes about 22.4 million base64 characters.
  const std::string large = text(request);
  request["dataBase64"] = QString::fromLatin1(QByteArray("small").toBase64());
  ASSERT_EQ(replyObjects(bench->request(text(request))).at(0).at("responseCode"), "0");
  // Measured after a first small signature, so what the service keeps from loading its driver and
  // opening the connection is already counted. The bound is this value plus 16384 KiB, and it is
  // polled because memory may be given back only after the reply has gone out.
  const long before = bench->service().residentKiB();
  const std::string reply = bench->request(large);
  ASSERT_EQ(replyObjects(reply).at(0).at("responseCode"), "0");
  // What stays is what the connection and the libraries keep (6 to 9 MiB here); kept freed memory made it 24 MiB.
  const bool back = vorn::test::spinUntil(
      [&] { return bench->service().residentKiB() < before + 16 * 1024; }, 5000);
  EXPECT_TRUE(back) << "resident " << bench->service().residentKiB() << " KiB, before " << before << " KiB";
}

// Equal octets are possible because RSA with PKCS #1 v1.5 padding is deterministic, the signing
// time is given and both signatures are detached. The clock or an embedded content would make them
// differ.
TEST_F(CadesActions, ContentAndItsDigestWithTheSameKeyAndTimeGiveIdenticalOctets) {
  const QByteArray content(300000, 'i');
  for (const bool onAkis : {false, true}) {
    SCOPED_TRACE(onAkis ? "akis" : "softhsm");
    std::unique_ptr<vorn::test::CardEmulator> card;
    if (onAkis) card = insertAkis();
    // isAttached is left out here and the signature comes out detached, which the comparison
    // relies on.
    QJsonObject overContent = onAkis ? akisRequest("signCAdES_BES") : softRequest("signCAdES_BES");
    QJsonObject overDigest = onAkis ? akisRequest("signCAdES_BES_Digest") : softRequest("signCAdES_BES_Digest");
    overContent["dataBase64"] = QString::fromLatin1(content.toBase64());
    overDigest["dataBase64"] = QString::fromLatin1(vorn::crypto::digestSHA256(content).toBase64());
    overDigest["isAttached"] = true;  // never read: the digest signature is detached
    // addSigningTime is not sent. The policy is enough for the given time to be written: 09:15 in
    // Istanbul is 06:15 UTC, the 301029061500Z of the last check.
    for (QJsonObject* request : {&overContent, &overDigest}) {
      (*request)["signingTime"] = "29/10/2030 09:15:00";
      (*request)["addSignaturePolicy"] = true;
      (*request)["signaturePolicy"] = fullPolicy();
    }
    const QByteArray a = signatureOf(bench->request(text(overContent)));
    const QByteArray b = signatureOf(bench->request(text(overDigest)));
    ASSERT_FALSE(a.isEmpty());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.toHex().toUpper().contains("170D3330313032393036313530305A"));
  }
}

// ---- refusals: the dispatcher's error reply, no signature anywhere

struct Refusal {
  const char* name;
  bool onAkis;
  const char* action;
  QJsonObject fields;  // merged over the base request
  const char* code;
  const char* logLine;  // expected in the log, or null
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

// An undefined value stands for a member that is absent, while a JSON null stays in the policy as
// null, so the two can be tried as separate cases. The flag is set as well, since without it the
// policy would not be looked at.
QJsonObject withPolicy(const char* key, const QJsonValue& value) {
  QJsonObject policy = fullPolicy();
  if (value.isUndefined()) {
    policy.remove(key);
  } else {
    policy[key] = value;
  }
  return QJsonObject{{"addSignaturePolicy", true}, {"signaturePolicy", policy}};
}

std::vector<Refusal> refusals() {
  // 32 octets is a proper SHA-256 length, so a digest case with this value gets past the length
  // check to the failure it is about.
  const QString digest32 = QString::fromLatin1(QByteArray(32, '\x11').toBase64());
  const char* d = "signCAdES_BES_Digest";
  const char* s = "signCAdES_BES";
  // The base request has no data, so rows about something else bring their own: "YQ==" is the
  // single octet a. "====" decodes to nothing and is refused like a missing digest.
  return {
      {"digest_missing", false, d, {}, "41", "XVSigner : No digest is provided to be signed"},
      {"digest_empty_after_decoding", false, d, {{"dataBase64", "===="}}, "41",
       "XVSigner : No digest is provided to be signed"},
      {"digest_20_octets", false, d, {{"dataBase64", QString::fromLatin1(QByteArray(20, 'x').toBase64())}}, "41",
       "XVSigner : The data digest to be signed is invalid 20"},
      {"digest_33_octets", false, d, {{"dataBase64", QString::fromLatin1(QByteArray(33, 'x').toBase64())}}, "41",
       "XVSigner : The data digest to be signed is invalid 33"},
      {"unknown_serial", false, s, {{"certSerialNumber", "424242"}, {"dataBase64", "YQ=="}}, "516", nullptr},
      {"unknown_serial_on_card", true, d, {{"certSerialNumber", "424242"}, {"dataBase64", digest32}}, "516", nullptr},
      {"unknown_library", false, s, {{"library", "mobile"}, {"dataBase64", "YQ=="}}, "516", "XVSigner : Driver Path: \n"},
      {"wrong_pin", false, s, {{"pincode", "wrong-9137"}, {"dataBase64", "YQ=="}}, "27", nullptr},
      {"wrong_pin_on_card", true, d, {{"pincode", "000000"}, {"dataBase64", digest32}}, "27", nullptr},
      {"slot_not_decimal", false, s, {{"slotId", "x"}, {"dataBase64", "YQ=="}}, "12", nullptr},
  };
}

std::vector<Refusal> policyRefusals() {
  const char* s = "signCAdES_BES";
  const char* d = "signCAdES_BES_Digest";
  // An OID needs at least two arcs, because the first two are encoded together, and its first arc
  // is at most 2. 4294967296 is 2 to the 32nd: cut to 32 bits it would turn into the valid arc 0,
  // so it has to be refused before any narrowing.
  std::vector<Refusal> list = {
      {"policy_missing", false, s, {{"addSignaturePolicy", true}}, "54", nullptr},
      {"policy_oid_one_arc", false, s, withPolicy("policyOID", QJsonArray{2}), "54", nullptr},
      {"policy_oid_empty", false, d, withPolicy("policyOID", QJsonArray{}), "54", nullptr},
      {"policy_oid_absent", false, s, withPolicy("policyOID", QJsonValue::Undefined), "54", nullptr},
      {"policy_oid_texts", false, s, withPolicy("policyOID", QJsonArray{"1", "3"}), "54",
       "XVSigner : The signature policy's policyOID holds an arc that is not an integer"},
      {"policy_oid_fraction", false, d, withPolicy("policyOID", QJsonArray{2, 16.5, 3}), "54", nullptr},
      {"policy_oid_as_text", false, s, withPolicy("policyOID", "2.16.792.1"), "54", nullptr},
      {"policy_oid_negative", false, s, withPolicy("policyOID", QJsonArray{2, -16}), "54", nullptr},
      {"policy_oid_first_arc_3", false, s, withPolicy("policyOID", QJsonArray{3, 1}), "54", nullptr},
      {"policy_oid_beyond_int", false, s, withPolicy("policyOID", QJsonArray{2, 16, 4294967296.0}), "54", nullptr},
      {"digest_algorithm_one_arc", false, d, withPolicy("policyDigestAlgorithmOID", QJsonArray{2}), "54", nullptr},
      {"digest_algorithm_null", false, s, withPolicy("policyDigestAlgorithmOID", QJsonValue::Null), "54", nullptr},
      {"digest_algorithm_object", false, d, withPolicy("policyDigestAlgorithmOID", QJsonArray{2, QJsonObject{}}), "54",
       nullptr},
      {"policy_on_card", true, d, withPolicy("policyOID", QJsonArray{1}), "54", nullptr},
  };
  const QString digest32 = QString::fromLatin1(QByteArray(32, '\x11').toBase64());
  // This compares pointers, not text. It works because the rows take their action from s or d
  // above; a row with its own string literal could be given the wrong kind of data.
  for (Refusal& r : list) r.fields["dataBase64"] = r.action == d ? digest32 : QStringLiteral("YQ==");
  return list;
}

class CadesRefusals : public CadesActions, public testing::WithParamInterface<Refusal> {};

TEST_P(CadesRefusals, AnswerTheCodeWithoutSignature) {
  const Refusal& r = GetParam();
  std::unique_ptr<vorn::test::CardEmulator> card;
  if (r.onAkis) {
    card = insertAkis();
    ASSERT_TRUE(card);
    // Drops whatever the insertion itself exchanged, so the later check for an empty list speaks
    // of this request alone.
    card->clearApdus();
  }
  QJsonObject request = r.onAkis ? akisRequest(r.action) : softRequest(r.action);
  // A field of the row replaces the base request's member of the same name or is added to it.
  for (auto it = r.fields.begin(); it != r.fields.end(); ++it) request[it.key()] = it.value();
  const std::string reply = bench->request(text(request));
  // Compared whole, so a signature or signedMime member in a refusal would fail here.
  EXPECT_EQ(vorn::test::maskNonces(reply), std::string("[{\"responseCode\": \"") + r.code +
                                               "\",\"nonce\": \"N\",\"transactionUUID\": \"" +
                                               (r.onAkis ? "T-akis" : "T-cades") + "\"}]");
  const std::string written = log();
  if (r.logLine != nullptr) EXPECT_NE(written.find(r.logLine), std::string::npos) << written;
  EXPECT_EQ(written.find("Completed signing in"), std::string::npos) << written;
  EXPECT_EQ(written.find("Completed signCadesBes"), std::string::npos) << written;
  // The policy is judged before the driver is loaded or the card addressed, so a malformed policy
  // never costs a PIN attempt.
  if (std::string(r.code) == "54") {
    EXPECT_EQ(written.find("PKCS11 : Loading library"), std::string::npos) << written;  // no token touched
    if (card) EXPECT_TRUE(card->apdus().empty());
  }
  // The digest is refused before the CAdES builder begins; its start line would otherwise be in
  // the log.
  if (std::string(r.code) == "41") EXPECT_EQ(written.find("CAdES : Starting"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Codes, CadesRefusals, testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Policy, CadesRefusals, testing::ValuesIn(policyRefusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CadesActions, AnEmptySignatureFromTheTokenOrTheCardIsCode75) {
  ASSERT_TRUE(bench->installDriver(vorn::test::Driver::StandIn));
  vorn::test::StandIn::setFault("empty-signature");
  QJsonObject request = softRequest("signCAdES_BES");
  request["dataBase64"] = "YQ==";
  std::string reply = bench->request(text(request));
  // Fault and driver are put back before the reply is judged, because the service is shared with
  // the other tests and they need the real driver.
  vorn::test::StandIn::setFault("");
  ASSERT_TRUE(bench->installDriver(vorn::test::Driver::SoftHsm));
  EXPECT_EQ(vorn::test::maskNonces(reply),
            "[{\"responseCode\": \"75\",\"nonce\": \"N\",\"transactionUUID\": \"T-cades\"}]");

  auto card = insertAkis();
  ASSERT_TRUE(card);
  // 9000 is the card's status word for success, so the card claims to have signed but returns no
  // signature. That has to end in code 75 as well, not in a reply with an empty value.
  ASSERT_EQ(card->command("refuse-signature 9000"), "ok");
  request = akisRequest("signCAdES_BES");
  request["dataBase64"] = "YQ==";
  reply = bench->request(text(request));
  EXPECT_EQ(vorn::test::maskNonces(reply),
            "[{\"responseCode\": \"75\",\"nonce\": \"N\",\"transactionUUID\": \"T-akis\"}]");
}

}  // namespace
