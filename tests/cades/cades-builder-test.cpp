// The CAdES-BES builder against SoftHSM2 (through the journaling stand-in): every signature checked by
// openssl cms -verify and the strict BouncyCastle verifier, the structure and the order of the signed
// attributes, the signing time in UTC and past 2049, and the refusals with what they leave behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cms-check.h"
#include "softhsm-fixture.h"
#include "test-log.h"
#include "vorn-cades.h"
#include "vorn-pkcs11.h"

namespace {

using vorn::test::SoftHsm;
using vorn::test::StandIn;
using vorn::test::thrown;
using vorn::xvsigner::cades::SignatureProfile;
using vorn::xvsigner::cades::SigningTask;

const char* const kSignerSerial = "4660";
const char* const kLongNameSerial = "4661";
const char* const kTimelessSerial = "4662";  // valid from 1940 to 2070
const char* const kShortNameSerial = "4663";

// Years of 365 days, without leap days. 86 of them are about 2.7 billion seconds, more than a
// 32-bit long can hold.
const long kYear = 365L * 24 * 3600;

// The token is made on the first call and its slot kept for the whole run, so the suites in this
// program share one token and its four certificates.
int tokenSlot() {
  static const int slot = [] {
    vorn::test::CertSpec signer;
    signer.subject = {{"C", "TR"}, {"O", "Vorn Test"}, {"CN", "Ayşe Çelik"}, {"serialNumber", "12345678901"}};
    signer.serial = kSignerSerial;
    vorn::test::CertSpec longName;
    longName.subject = {{"C", "TR"},
                        {"L", "Ankara"},
                        {"O", "Vorn Elektronik Sertifika Hizmet Sağlayıcısı Anonim Şirketi"},
                        {"OU", "Nitelikli Elektronik Sertifika Hizmetleri Birimi"},
                        {"OU", "Kurumsal Sertifika Hizmetleri ve Zaman Damgası"},
                        {"CN", "Vorn Nitelikli Elektronik Sertifika Hizmet Sağlayıcısı Sürüm 4"}};
    longName.serial = kLongNameSerial;
    // The offsets count from the day of the run, so the window moves with it. It has to hold the
    // signing times tried below, from the end of 1949 to March 2061, because the verifiers check
    // the certificate at the signing time.
    vorn::test::CertSpec timeless;
    timeless.subject = {{"CN", "Timeless"}};
    timeless.serial = kTimelessSerial;
    timeless.notBeforeOffset = -86 * kYear;
    timeless.notAfterOffset = 44 * kYear;
    vorn::test::CertSpec shortName;
    shortName.subject = {{"CN", "Kisa"}};
    shortName.serial = kShortNameSerial;
    return SoftHsm::instance().addToken("cades", {{"signer", "0A", signer},
                                                  {"longname", "0B", longName},
                                                  {"timeless", "0C", timeless},
                                                  {"short", "0D", shortName}});
  }();
  return slot;
}

X509* certificateOf(const std::string& label) { return SoftHsm::instance().object(label).certificate.get(); }

SigningTask newTask(const std::string& serial) {
  SigningTask task;
  task.library = "aetpkss1";
  task.driverPath = StandIn::path();
  task.slotId = tokenSlot();
  task.pin = vorn::test::kUserPin;
  task.certSerialNumber = serial;
  return task;
}

// The policy digest begins with A1B2C3D4, which the test of the policy attribute looks for
// literally, so the two have to be changed together.
SignatureProfile fullProfile() {
  SignatureProfile profile;
  profile.policyOID = {2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1};
  profile.policyDigestAlgorithmOID = {2, 16, 840, 1, 101, 3, 4, 2, 1};
  profile.policyDigest = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
  profile.profileDocumentLink = "http://www.example.test/politika/kurumsal-imza-politikasi.pdf";
  profile.policyDescription = "Kurumsal İmza Politikası";
  return profile;
}

SignatureProfile emptyTextProfile() {
  SignatureProfile profile = fullProfile();
  profile.profileDocumentLink.clear();
  profile.policyDescription.clear();
  return profile;
}

QByteArray der(const QByteArray& hexText) { return QByteArray::fromHex(hexText); }

// Sets the process's time zone for one scope. The zone is global to the process, so no other
// thread should be converting times while an object of this class is being made or destroyed.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // The C library's time functions keep the zone they have read, so they have to be told to read
    // TZ again, here and after restoring it.
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ means the system's zone while an empty one means UTC, so a variable that was
      // absent has to be removed and not set to an empty text.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class CadesBuilder : public testing::Test {
 protected:
  static void SetUpTestSuite() { tokenSlot(); }
  void SetUp() override {
    // Fault and journal outlive a single test, so both are cleared before each one, and TearDown
    // clears the fault again for whatever suite runs next.
    StandIn::setFault("");
    StandIn::clearJournal();
  }
  void TearDown() override { StandIn::setFault(""); }
  vorn::test::TempDir dir_;
};

// ---- signatures every verifier accepts

struct SignatureCase {
  const char* name;
  const char* signer;  // token label
  const char* serial;
  bool attached;
  QByteArray content;
  bool addSigningTime;
  bool addPolicy;
  SignatureProfile profile;
  std::vector<std::string> attributeOrder;
};

std::vector<SignatureCase> signatureCases() {
  using namespace vorn::test;
  const AttributeOrders orders;
  // The attributes are sorted by their octets, length first. contentType starts 3018, a signing
  // time 301C (301E as a GeneralizedTime) and the message digest 302F, so these three keep their
  // places. The signing certificate and policy attributes vary with the issuer's name and the
  // policy's texts and can change places.
  const auto& [plain, timed, policy, policyFirst] = orders;
  const QByteArray text("Bu belge imzalanacak.\n");
  // The policy rows pair texts with names. Empty texts put the policy first for "signer", but the
  // very short name "Kisa" makes the certificate attribute shorter still and restores the order
  // policy. The binary content gives its length of 5 explicitly because its first octet is a zero,
  // which would otherwise end the string.
  return {
      {"attached", "signer", kSignerSerial, true, text, false, false, {}, plain},
      {"detached", "signer", kSignerSerial, false, text, false, false, {}, plain},
      {"attached_empty_content", "signer", kSignerSerial, true, QByteArray(), false, false, {}, plain},
      {"attached_binary", "signer", kSignerSerial, true, QByteArray("\x00\xff\r\n\x1a", 5), false, false, {}, plain},
      {"signing_time_now", "signer", kSignerSerial, true, text, true, false, {}, timed},
      {"policy", "signer", kSignerSerial, true, text, true, true, fullProfile(), policy},
      {"policy_without_signing_time_flag", "signer", kSignerSerial, false, text, false, true, fullProfile(), policy},
      {"policy_empty_texts", "signer", kSignerSerial, true, text, true, true, emptyTextProfile(), policyFirst},
      {"short_issuer_policy_empty_texts", "short", kShortNameSerial, true, text, true, true, emptyTextProfile(),
       policy},
      {"long_issuer", "longname", kLongNameSerial, true, text, false, false, {}, plain},
      {"long_issuer_policy_empty_texts", "longname", kLongNameSerial, false, text, true, true, emptyTextProfile(),
       policyFirst},
      {"long_issuer_policy", "longname", kLongNameSerial, true, text, true, true, fullProfile(), policyFirst},
  };
}

void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

class CadesSignatures : public CadesBuilder, public testing::WithParamInterface<SignatureCase> {};

TEST_P(CadesSignatures, VerifyWithOpensslAndBouncyCastleInTheGivenStructure) {
  const SignatureCase& c = GetParam();
  SigningTask task = newTask(c.serial);
  task.content = c.content;
  task.messageDigest = vorn::crypto::digestSHA256(c.content);
  task.isAttached = c.attached;
  task.addSigningTime = c.addSigningTime;
  task.addSignaturePolicy = c.addPolicy;
  task.signatureProfile = c.profile;
  // A wrong value on purpose: the builder has to replace it by 1, the CMS version for plain data
  // with a signer named by issuer and serial number.
  task.cmsVersion = 3;
  // The old text has to be replaced, not appended to. Its hex letters e, f and e would survive
  // fromHex and spoil the start of the structure.
  QByteArray out("left over");
  const std::size_t mark = vorn::test::logMark();
  ASSERT_EQ(vorn::xvsigner::cades::signData(&out, &task), 0);
  const QByteArray signature = der(out);
  ASSERT_FALSE(signature.isEmpty());
  EXPECT_EQ(task.cmsVersion, 1);
  // The task was given just the serial number; the certificate found on the token is put into it
  // during signing.
  EXPECT_EQ(task.certificate.serialNumber, c.serial);
  vorn::test::expectNothingLeft(StandIn::journal());

  // Empty content is not embedded even when attached is asked for: "attached_empty_content"
  // expects an absent eContent, and the verifiers are given the empty content separately.
  const bool embedded = c.attached && !c.content.isEmpty();
  X509* anchor = certificateOf(c.signer);
  vorn::test::expectBothVerify(dir_, signature, anchor, embedded ? nullptr : &c.content);

  const std::string printed = vorn::test::cmsPrint(dir_, signature);
  EXPECT_EQ(vorn::test::signedAttributeTypes(printed), c.attributeOrder) << printed;
  // The two versions are told apart by their indentation in the print: after the newline four
  // spaces belong to SignedData and eight to SignerInfo. The check therefore depends on the layout
  // of openssl's output.
  EXPECT_EQ(vorn::test::occurrences(printed, "\n    version: 1\n"), 1) << printed;           // SignedData
  EXPECT_EQ(vorn::test::occurrences(printed, "\n        version: 1\n"), 1) << printed;       // SignerInfo
  EXPECT_NE(printed.find("eContentType: pkcs7-data (1.2.840.113549.1.7.1)"), std::string::npos);
  EXPECT_EQ(printed.find("eContent: <ABSENT>") == std::string::npos, embedded) << printed;
  // Just the signer's certificate travels in the signature, with no issuer chain and no revocation
  // lists.
  EXPECT_EQ(vorn::test::occurrences(printed, "d.certificate:"), 1);
  EXPECT_NE(printed.find("crls:\n      <ABSENT>"), std::string::npos) << printed;
  EXPECT_NE(printed.find("d.issuerAndSerialNumber:"), std::string::npos);
  EXPECT_NE(printed.find("algorithm: sha256WithRSAEncryption (1.2.840.113549.1.1.11)"), std::string::npos);
  EXPECT_NE(printed.find("unsignedAttrs:\n          <ABSENT>"), std::string::npos) << printed;
  // Fixed elements as octets: digestAlgorithms, the id-data eContentType, contentType attribute.
  const QByteArray hex = signature.toHex().toUpper();
  EXPECT_TRUE(hex.startsWith("3082") || hex.startsWith("3081"));
  // The SHA-256 identifier here ends in an explicit NULL (0500). The one inside the policy
  // attribute has none, so the two must not be built by the same fixed text.
  EXPECT_TRUE(hex.contains("020101310F300D06096086480165030402010500"));
  EXPECT_TRUE(hex.contains("301806092A864886F70D010903310B06092A864886F70D010701"));

  const std::vector<QByteArray> attributes = vorn::test::signedAttributes(dir_, signature);
  // Checks the encoded attributes themselves, whereas the comparison of types above would also
  // accept a wrong expectation in the table.
  for (std::size_t i = 1; i < attributes.size(); ++i) EXPECT_LT(attributes[i - 1], attributes[i]) << i;

  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("CAdES : Starting generating CaDES signature"), std::string::npos);
  EXPECT_NE(log.find("CAdES : Completed generating CaDES signature"), std::string::npos);
  // The tail is the signature value only because unsignedAttrs is absent, as checked above, and
  // the keys are of 2048 bits. It is then looked for in the log as base64 and as hex in both
  // cases.
  const QByteArray value = signature.right(256);  // the RSA signature closes the structure
  EXPECT_EQ(log.find(value.toBase64().toStdString()), std::string::npos);
  EXPECT_EQ(log.find(value.toHex().toStdString()), std::string::npos);
  EXPECT_EQ(log.find(QByteArray(value.toHex()).toUpper().toStdString()), std::string::npos);
  if (c.addPolicy) {
    EXPECT_NE(log.find("CAdES : Adding Signature Profile " + c.profile.policyDescription), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CadesSignatures, testing::ValuesIn(signatureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A primitive element with a short or long length, upper-case hex.
QByteArray element(const char* tag, const QByteArray& content) {
  // Handles content up to 255 octets, enough for the texts used here. Below 128 the length is one
  // octet; from 128 on it is 81 and one more, so 130 gives 8182 and 200 gives 81C8.
  QByteArray length;
  if (content.size() < 128) {
    length = QByteArray(1, static_cast<char>(content.size()));
  } else {
    length = QByteArray(1, static_cast<char>(0x81)) + QByteArray(1, static_cast<char>(content.size()));
  }
  return QByteArray(tag) + length.toHex().toUpper() + content.toHex().toUpper();
}

// The policy attribute as built: both qualifiers always present; long texts in the long length form.
TEST_F(CadesBuilder, PolicyAttributeHoldsBothQualifiersAlsoWithEmptyTexts) {
  const QByteArray uri = "060B2A864886F70D0109100501";
  const QByteArray notice = "060B2A864886F70D0109100502";
  struct Case {
    std::string link;
    std::string description;
  } cases[] = {{"", ""},
               {fullProfile().profileDocumentLink, fullProfile().policyDescription},
               {std::string(130, 'l'), std::string(200, 'd')}};
  for (const Case& c : cases) {
    SigningTask task = newTask(kSignerSerial);
    task.signatureProfile = fullProfile();
    task.signatureProfile.profileDocumentLink = c.link;
    task.signatureProfile.policyDescription = c.description;
    // Only the encoder runs here, no signing. It is called without its namespace and found through
    // the type of its argument.
    const QByteArray policy = encodeSignaturePolicy(&task).toUpper().toLatin1();
    const QByteArray link = element("16", QByteArray::fromStdString(c.link));
    const QByteArray text = element("0C", QByteArray::fromStdString(c.description));
    // Identifier and value are joined before the search, so the value has to follow its own
    // qualifier directly. An empty text must still appear as an element of length zero, not be
    // left out.
    EXPECT_TRUE(policy.contains(uri + link)) << policy.data();
    // The description is a UTF8String inside one more sequence, while the link stands bare as an
    // IA5String. Lengths count octets, not characters: the İ of the full profile takes two.
    EXPECT_TRUE(policy.contains(notice + element("30", QByteArray::fromHex(text)))) << policy.data();
    EXPECT_TRUE(policy.contains("300B0609608648016503040201" "0420A1B2C3D4")) << policy.data();  // no NULL
  }
  // These check the helper against fixed text, so that it and the encoder cannot be wrong in the
  // same way unnoticed.
  EXPECT_EQ(element("16", ""), "1600");
  EXPECT_EQ(element("30", QByteArray::fromHex(element("0C", ""))), "30020C00");
  EXPECT_TRUE(element("0C", QByteArray(200, 'd')).startsWith("0C81C8"));
  EXPECT_TRUE(element("16", QByteArray(130, 'l')).startsWith("168182"));
}

// ---- the signing time

TEST_F(CadesBuilder, SigningTimeIsTheCallersLocalTimeInUtcAndGeneralizedFrom2050) {
  // UTCTime has two digits for the year and covers 1950 to 2049, so a time on either side needs a
  // GeneralizedTime. The year that counts is the one in UTC: 31/12/2049 20:00 in Anchorage is
  // 05:00 on 1 January 2050. The Anchorage rows for January and July also show that daylight
  // saving is applied at the signing time, not today's.
  struct Case {
    const char* zone;
    const char* local;  // dd/MM/yyyy HH:mm:ss
    const char* value;  // the time element, hex
  } cases[] = {
      {"Asia/Istanbul", "01/06/2024 14:05:09", "170D3234303630313131303530395A"},      // UTC+3
      {"America/Anchorage", "15/01/2024 10:00:00", "170D3234303131353139303030305A"},  // AKST, UTC-9
      {"America/Anchorage", "01/07/2024 10:00:00", "170D3234303730313138303030305A"},  // AKDT, UTC-8
      {"UTC", "31/12/2049 23:59:59", "170D3439313233313233353935395A"},
      {"UTC", "01/01/2050 00:00:00", "180F32303530303130313030303030305A"},
      {"Asia/Istanbul", "01/01/2050 02:30:00", "170D3439313233313233333030305A"},      // still 2049 in UTC
      {"America/Anchorage", "31/12/2049 20:00:00", "180F32303530303130313035303030305A"},  // 2050 in UTC
      {"Asia/Istanbul", "15/03/2061 12:00:00", "180F32303631303331353039303030305A"},
      {"UTC", "31/12/1949 23:59:59", "180F31393439313233313233353935395A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    // Set before the text is parsed, because the parsed time is local to the process's zone. It is
    // undone at the end of each round.
    TimeZone zone(c.zone);
    SigningTask task = newTask(kTimelessSerial);
    task.content = "time";
    task.messageDigest = vorn::crypto::digestSHA256(task.content);
    task.isAttached = true;
    task.addSigningTime = true;
    task.signingTime = QDateTime::fromString(c.local, "dd/MM/yyyy HH:mm:ss");
    // An invalid time would not be refused but replaced by the current one, so a mistyped row
    // would otherwise fail in a misleading way.
    ASSERT_TRUE(task.signingTime.isValid());
    QByteArray out;
    ASSERT_EQ(vorn::xvsigner::cades::signData(&out, &task), 0);
    const QByteArray signature = der(out);
    // The first text ends in half an octet: its 3 and the 1 that follows make the tag 31 of the
    // set. The length is counted from the expected value, so 15 octets give 0F for a UTCTime and
    // 17 give 11 for a GeneralizedTime.
    const QByteArray attribute = "06092A864886F70D0109053" + QByteArray::number(1) +
                                 QByteArray::number(QByteArray(c.value).size() / 2, 16).rightJustified(2, '0').toUpper() +
                                 c.value;
    EXPECT_TRUE(signature.toHex().toUpper().contains(attribute)) << attribute.data();
    vorn::test::expectBothVerify(dir_, signature, certificateOf("timeless"));
  }
}

TEST_F(CadesBuilder, WithoutAValidCallerTimeTheCurrentUtcTimeIsWritten) {
  // Anchorage is eight or nine hours from UTC, so a local time written by mistake would fall far
  // outside the one-second margins below.
  TimeZone zone("America/Anchorage");
  // The second text does not fit the format and parses to an invalid time. It has to be treated
  // like no time at all, without an error.
  for (const QDateTime& given : {QDateTime(), QDateTime::fromString("2021-03-05 14:30:00", "dd/MM/yyyy HH:mm:ss")}) {
    SigningTask task = newTask(kSignerSerial);
    task.addSigningTime = true;
    task.signingTime = given;
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QDateTime written = vorn::xvsigner::cades::signingTimeInUTC(&task);
    EXPECT_GE(written, before);
    EXPECT_LE(written, QDateTime::currentDateTimeUtc().addSecs(1));
    const QString value = vorn::xvsigner::cades::encodeSigningTimeValue(written);
    EXPECT_EQ(value.left(4), "170D");
    // hh without an AM/PM marker counts 24 hours in Qt. The four digits cut off are the tag and
    // length, and what remains has to be the ASCII text of the time.
    EXPECT_EQ(QByteArray::fromHex(value.mid(4).toLatin1()), written.toString("yyMMddhhmmss").toLatin1() + "Z");
  }
}

// ---- content and digest

TEST_F(CadesBuilder, ContentAndItsDigestWithTheSameTimeGiveIdenticalOctets) {
  TimeZone zone("Asia/Istanbul");
  const QDateTime time = QDateTime::fromString("05/03/2021 14:30:00", "dd/MM/yyyy HH:mm:ss");
  struct Case {
    bool addSigningTime;
    // Without either flag nothing in the signature depends on the clock; with one of them the
    // shared time keeps the two results equal.
    bool addPolicy;
  } cases[] = {{false, false}, {true, false}, {true, true}, {false, true}};
  for (const Case& c : cases) {
    SigningTask content = newTask(kTimelessSerial);
    content.content = QByteArray(100000, 'z');
    content.messageDigest = vorn::crypto::digestSHA256(content.content);
    // An attached signature would hold the content, which the digest task does not have, so the
    // two could not be equal.
    content.isAttached = false;
    content.addSigningTime = c.addSigningTime;
    content.signingTime = time;
    content.addSignaturePolicy = c.addPolicy;
    content.signatureProfile = fullProfile();
    SigningTask digest = newTask(kTimelessSerial);
    digest.messageDigest = content.messageDigest;
    digest.addSigningTime = c.addSigningTime;
    digest.signingTime = time;
    digest.addSignaturePolicy = c.addPolicy;
    digest.signatureProfile = fullProfile();
    QByteArray overContent;
    QByteArray overDigest;
    ASSERT_EQ(vorn::xvsigner::cades::signData(&overContent, &content), 0);
    const std::size_t mark = vorn::test::logMark();
    ASSERT_EQ(vorn::xvsigner::cades::signDigest(&overDigest, &digest), 0);
    EXPECT_EQ(overContent.toUpper(), overDigest.toUpper());
    const std::string log = vorn::test::logSince(mark);
    EXPECT_NE(log.find("CAdES : Starting signing digest"), std::string::npos);
    EXPECT_NE(log.find("CAdES : Completed signing digest"), std::string::npos);
    // 14:30 in Istanbul written in UTC. It is expected with the policy alone as well, since the
    // policy brings the signing time.
    if (c.addSigningTime || c.addPolicy) EXPECT_TRUE(der(overDigest).contains("210305113000Z"));
  }
}

TEST_F(CadesBuilder, TheTextIsTheSameInAByteArrayAndInAStdString) {
  for (const bool attached : {true, false}) {
    SigningTask task = newTask(kTimelessSerial);
    task.content = QByteArray(100000, 'z');
    task.messageDigest = vorn::crypto::digestSHA256(task.content);
    task.isAttached = attached;
    task.addSigningTime = true;
    task.signingTime = QDateTime::fromString("05/03/2021 14:30:00", "dd/MM/yyyy HH:mm:ss");
    task.addSignaturePolicy = true;
    task.signatureProfile = fullProfile();
    QByteArray array;
    std::string text("left over");
    ASSERT_EQ(vorn::xvsigner::cades::signData(&array, &task), 0);
    // The same task is signed a second time, so the builder must leave it fit for reuse. The fixed
    // time keeps the two texts equal.
    ASSERT_EQ(vorn::xvsigner::cades::signData(&text, &task), 0);
    EXPECT_EQ(text, array.toStdString()) << "attached " << attached;
    // toHex gives lower case, so this also shows that embedded content is written in lower case,
    // one reason why comparisons elsewhere first bring both texts to upper case.
    EXPECT_EQ(QByteArray::fromStdString(text).contains(QByteArray(100000, 'z').toHex()), attached);
  }
}

// ---- refusals

TEST_F(CadesBuilder, PolicyIdentifiersThatAreNoObjectIdentifierAreRefusedBeforeTheToken) {
  struct Case {
    QList<int> policy;
    QList<int> digestAlgorithm;
  } cases[] = {
      {{}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {{2}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {{1, 50}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {{3, 1}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {{-1, 5}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {{2, 16, -792}, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {{2, 16, 792, 1}, {}},
      {{2, 16, 792, 1}, {2}},
      {{2, 16, 792, 1}, {0, 40}},
  };
  for (const Case& c : cases) {
    // Content and digest have separate entry points, and each has to refuse a bad identifier by
    // itself.
    for (const bool overDigest : {false, true}) {
      StandIn::clearJournal();
      SigningTask task = newTask(kSignerSerial);
      task.content = "x";
      task.messageDigest = vorn::crypto::digestSHA256(task.content);
      task.addSignaturePolicy = true;
      task.signatureProfile = fullProfile();
      task.signatureProfile.policyOID = c.policy;
      task.signatureProfile.policyDigestAlgorithmOID = c.digestAlgorithm;
      QByteArray out("previous");
      EXPECT_EQ(thrown([&] {
                  overDigest ? vorn::xvsigner::cades::signDigest(&out, &task)
                             : vorn::xvsigner::cades::signData(&out, &task);
                }),
                "int 54");
      // The caller's output keeps its old text on a refusal.
      EXPECT_EQ(out, "previous");
      EXPECT_EQ(StandIn::journal(), "");  // the driver was never loaded
      EXPECT_FALSE(StandIn::isLoaded());
    }
  }
  // Not asked for a policy: the profile is not looked at.
  SigningTask task = newTask(kSignerSerial);
  task.messageDigest = vorn::crypto::digestSHA256("x");
  task.signatureProfile.policyOID = {7};
  QByteArray out;
  EXPECT_EQ(vorn::xvsigner::cades::signDigest(&out, &task), 0);
}

TEST_F(CadesBuilder, TokenFailuresPassThroughAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* fault;
    const char* serial;
    const char* pin;
    std::string expected;
  } cases[] = {
      {"unknown serial", "", "99999", vorn::test::kUserPin, "int 516"},
      {"wrong pin", "", kSignerSerial, "wrong-pin-4817", "int 27"},
      {"empty signature", "empty-signature", kSignerSerial, vorn::test::kUserPin, "int 75"},
      {"locked pin", "pin-locked", kSignerSerial, vorn::test::kUserPin, "int 38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets its own fault, and an empty one clears that of the row before.
    StandIn::setFault(c.fault);
    StandIn::clearJournal();
    SigningTask task = newTask(c.serial);
    task.pin = c.pin;
    task.content = "secret content";
    task.messageDigest = vorn::crypto::digestSHA256(task.content);
    task.isAttached = true;
    QByteArray out("previous");
    const std::size_t mark = vorn::test::logMark();
    EXPECT_EQ(thrown([&] { vorn::xvsigner::cades::signData(&out, &task); }), c.expected);
    EXPECT_EQ(out, "previous");
    // What was opened on the token has to be released also when an exception leaves the builder,
    // not just after a signature.
    vorn::test::expectNothingLeft(StandIn::journal());
    const std::string log = vorn::test::logSince(mark);
    if (std::string(c.pin) != vorn::test::kUserPin) EXPECT_EQ(log.find(c.pin), std::string::npos) << log;
    EXPECT_EQ(log.find("secret content"), std::string::npos);
    EXPECT_EQ(log.find("Completed generating CaDES signature"), std::string::npos);
  }
}

TEST_F(CadesBuilder, AnEmptySignatureIsNeverWrittenAsAnEmptyOctetString) {
  // The signature step itself refuses an empty value, whichever signer gave it.
  StandIn::setFault("empty-signature");
  SigningTask task = newTask(kSignerSerial);
  // The context is put together by hand so that encodeSignature can be called alone. Going through
  // signData would not show which step refused the empty value.
  vorn::xvsigner::pkcs11::SignerContext context;
  context.library = task.library;
  context.driverPath = task.driverPath;
  context.pin = task.pin;
  context.slotId = task.slotId;
  ASSERT_EQ(vorn::xvsigner::pkcs11::initializeSigningContextForSigning(&context), 0);
  task.certificate = vorn::xvsigner::pkcs11::getCertificateWithProvidedSerialNumber(&context, kSignerSerial);
  // The context keeps a pointer into the task, so the task has to outlive it; it is declared first
  // and therefore destroyed last.
  context.certificate = &task.certificate;
  // The hex is a small well-formed element around an empty sequence. Its content plays no part,
  // since the token returns an empty signature whatever it is given.
  EXPECT_EQ(thrown([&] { encodeSignature(&context, &task, QStringLiteral("A0023000")); }), "int 75");
}

}  // namespace
