// The card, reader and certificate listings end to end: the staged service over its TLS WebSocket,
// SoftHSM2 at the configured driver path, pcscd with the virtual reader and the card emulator.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <QCryptographicHash>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "action-bench.h"
#include "vorn-openssl.h"

namespace {

using vorn::test::ActionBench;
using vorn::test::base64;
using vorn::test::Driver;
using vorn::test::fromBase64;
using vorn::test::kReader0Port;
using vorn::test::kReader1Port;
using vorn::test::maskNonces;
using vorn::test::replyObjects;
using vorn::test::SoftHsm;

// A slot of SoftHSM2 as softhsm2-util reports it: id and description reduced as the listing reduces it.
struct HsmSlot {
  // Holds the decimal digits of the "Slot N" line as text, because the listing's slotId member is
  // the Base64 of that text.
  std::string id;
  std::string cardType;
};

// Runs the tool anew on each call and reads its output line by line: a "Slot N" line opens an
// entry, and a later "Description:" line fills in the entry opened last. With no slot found it
// records a test failure that quotes the tool's output and returns an empty list.
std::vector<HsmSlot> softHsmSlots() {
  const std::string out = vorn::test::runCommand("softhsm2-util --show-slots 2>&1");
  std::vector<HsmSlot> found;
  std::istringstream lines(out);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    // The match must cover the whole line, so a heading that merely starts with "Slot" but has no
    // number opens no entry.
    if (std::regex_match(line, match, std::regex("Slot ([0-9]+)\\s*"))) found.push_back({match[1], ""});
    // The check for an open entry comes first because back() on an empty vector is undefined.
    if (!found.empty() && std::regex_search(line, match, std::regex("Description:\\s*(.*)$"))) {
      std::string reduced;
      for (char c : std::string(match[1])) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') reduced += c;
      }
      // Pads with blanks or cuts to exactly 64 characters, the fixed width of a PKCS#11 slot
      // description. "Slot-ID 0x1" loses its hyphen above, leaving 10 characters, and gets 54
      // blanks here. The padding is part of the text that is Base64-encoded, so it affects the
      // comparison.
      reduced.resize(64, ' ');
      found.back().cardType = reduced;
    }
  }
  if (found.empty()) ADD_FAILURE() << "softhsm2-util --show-slots: " << out;
  return found;
}

// Brings its own leading comma, so it can be dropped in after any member. An empty job gives no
// member at all, which makes an empty jobUUID in a request look the same in the expected reply as
// an absent one.
std::string jobPart(const std::string& job) { return job.empty() ? "" : ",\"jobUUID\": \"" + job + "\""; }

// One element of the "listCardTypeAndSlots" reply, nonce masked.
std::string slotElement(const std::string& cardType, const std::string& slot, const std::string& library,
                        const std::string& transaction, const std::string& job = "") {
  // Replies are compared as text, so member order and spacing count. The transaction goes in as it
  // stands, so a caller must pass it already JSON-escaped. The card type appears twice, as
  // terminal and as cardType, and "N" is what maskNonces leaves in place of a nonce.
  return "{\"terminal\": \"" + base64(cardType) + "\",\"slotId\": \"" + base64(slot) +
         "\",\"responseCode\": \"0\",\"library\": \"" + base64(library) + "\",\"transactionUUID\": \"" + transaction +
         "\"" + jobPart(job) + ",\"nonce\": \"N\",\"smartCardType\": \"dG9rZW4=\",\"cardType\": \"" + base64(cardType) +
         "\"}";
}

// Expects one element for each slot the tool shows, whether or not its token holds certificates,
// in the tool's order.
std::string softHsmElements(const std::string& transaction, const std::string& job = "") {
  std::string text;
  for (const HsmSlot& slot : softHsmSlots()) text += slotElement(slot.cardType, slot.id, "aetpkss1", transaction, job) + ",";
  // Drops the comma after the last element, so the caller can add brackets or join the text with
  // further elements.
  text.pop_back();
  return text;
}

// One element of the "listTCKKReaders" reply, nonce masked.
std::string readerElement(const std::string& reader, bool card, const std::string& transaction) {
  // Here slotId tells whether a card is in the reader, not which reader it is: with cards in both
  // readers, both elements carry the Base64 of "1".
  return "{\"responseCode\": \"0\",\"transactionUUID\": \"" + transaction + "\",\"nonce\": \"N\",\"terminal\": \"" +
         base64(reader) + "\",\"slotId\": \"" + base64(card ? "1" : "0") +
         "\",\"smartCardType\": \"dGNray1zdGFuZGFyZC1jYXJkLXJlYWRlcg==\",\"providesPINReader\": \"ZmFsc2U=\"" +
         ",\"isCardInserted\": \"" + base64(card ? "true" : "false") + "\",\"cardType\": \"" + base64(reader) + "\"}";
}

// What `openssl x509` says of a certificate, in the forms the certificate element reports.
struct OpensslView {
  // The der member is hex text rather than raw bytes, and subject is the attribute values joined
  // by blanks, not a distinguished name.
  std::string der, serial, notBefore, notAfter, subject, commonName, identityNumber, issuer, issuerCommonName;
  bool expired = false;
};

// Returns "?" for text that does not parse, so a missing date shows up as a mismatch in the
// comparison.
std::string opensslDate(const std::string& text) {  // "Feb  1 00:00:00 2031 GMT" -> "2031-02-01 00:00:00 GMT"
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Three letters and the terminating null that %3s writes.
  char month[4] = {0};
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  // Each %d skips leading blanks, so the two blanks before a one-digit day do no harm. All six
  // fields must be read; the zone is not parsed, and GMT is written as fixed text below.
  if (std::sscanf(text.c_str(), "%3s %d %d:%d:%d %d", month, &day, &hour, &minute, &second, &year) != 6) return "?";
  // Ends at the month's index, so "Feb" stops at 1 and prints as 02. An unknown name ends at 12
  // and prints as 13, which matches no real date.
  int m = 0;
  while (m < 12 && std::string(months[m]) != month) ++m;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d GMT", year, m + 1, day, hour, minute, second);
  return out;
}

// Gives the rest of the line after the first "key=" in the text, or an empty string when there is
// none. The key is used as a regular expression, so special characters in it would need escaping.
std::string after(const std::string& text, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(key + "=([^\n]*)"))) return "";
  return match[1];
}

// Has the openssl command line read the certificate from a PEM file, so the expected values do not
// depend on the service's own parsing.
OpensslView opensslView(X509* certificate) {
  vorn::test::TempDir dir;
  const std::string pem = dir.file("c.pem");
  vorn::test::writeFile(pem, vorn::test::certificatePem(certificate));
  OpensslView v;
  const std::string in = " -in " + pem + " -noout";
  // RFC2253 puts the issuer on one line with commas and no blanks between attributes, and -esc_msb
  // turns off the escaping of non-ASCII bytes, so such letters stay as they are encoded.
  const std::string fields =
      vorn::test::runCommand("openssl x509" + in + " -serial -startdate -enddate -issuer -nameopt RFC2253,-esc_msb");
  // openssl prints the serial number in hex while the listing reports it in decimal: "03E9"
  // becomes "1001". Going through a BIGNUM also handles serials too long for a built-in integer.
  // BN_hex2bn allocates the number because the pointer is null, and BignumPtr then takes
  // ownership.
  BIGNUM* read = nullptr;
  BN_hex2bn(&read, after(fields, "serial").c_str());
  const vorn::openssl::BignumPtr number(read);
  // BN_bn2dec returns memory from OpenSSL's allocator, which must be released by OpenSSL's own
  // free function and not by delete.
  const std::unique_ptr<char, vorn::openssl::Deleter<vorn::openssl::freeMemory>> decimal(BN_bn2dec(number.get()));
  v.serial = decimal.get();
  v.notBefore = opensslDate(after(fields, "notBefore"));
  v.notAfter = opensslDate(after(fields, "notAfter"));
  v.issuer = after(fields, "issuer");
  std::smatch match;
  // CN must start the text or follow a comma, so the letters cannot match inside another
  // attribute's name. From "CN=Test CA,O=Test" this takes "Test CA"; an issuer without a CN leaves
  // the field empty.
  if (std::regex_search(v.issuer, match, std::regex("(^|,)CN=([^,]*)"))) v.issuerCommonName = match[2];
  std::istringstream subject(
      vorn::test::runCommand("openssl x509" + in + " -subject -nameopt multiline,utf8,-esc_msb"));
  std::string line;
  while (std::getline(subject, line)) {
    // The multiline form indents each attribute as "name = value" on its own line; the heading
    // line has no such shape and is skipped.
    if (!std::regex_match(line, match, std::regex("\\s+(\\w+)\\s+= (.*)"))) continue;
    // Every value is followed by a blank, the last one too. The attributes C=TR,
    // serialNumber=22222222222 and CN=Ayse Feb, encoded in that order, give "TR 22222222222 Ayse
    // Feb " with the trailing blank.
    v.subject += std::string(match[2]) + " ";
    if (match[1] == "commonName") v.commonName = match[2];
    if (match[1] == "serialNumber") v.identityNumber = match[2];
  }
  int status = 0;
  // With -checkend 0 openssl exits with a nonzero status when the certificate has already ended.
  // The answer holds for the moment of this call, so a certificate ending between here and the
  // service's reply could be judged differently.
  vorn::test::runCommand("openssl x509" + in + " -checkend 0 >/dev/null", &status);
  v.expired = status != 0;
  vorn::test::runCommand("openssl x509 -in " + pem + " -outform DER -out " + dir.file("c.der"));
  // The DER bytes are turned into lowercase hex, the form certificateHex is compared in.
  v.der = QByteArray::fromStdString(vorn::test::readFile(dir.file("c.der"))).toHex().toStdString();
  return v;
}

// The certificate element built from openssl's view, nonce masked.
std::string certificateElement(X509* certificate, const std::string& transaction, const std::string& job,
                               bool withIssuerCommonName = true) {
  // Both commonName and subject carry the joined subject values; the CN alone goes into
  // subjectCommonName. The reply for an identity card's certificate has no issuerCommonName, which
  // is why a caller can switch that member off.
  const OpensslView v = opensslView(certificate);
  // A subject without a serialNumber attribute, such as that of "noid-2035", is reported with this
  // fixed text instead of an empty value.
  const std::string identity = v.identityNumber.empty() ? "No Subject Serial Number" : v.identityNumber;
  return "{\"responseCode\": \"0\",\"certificateHex\": \"" + v.der + "\",\"serialNumber\": \"" + base64(v.serial) +
         "\",\"commonName\": \"" + base64(v.subject) + "\",\"isExpired\": \"" + base64(v.expired ? "true" : "false") +
         "\",\"issuer\": \"" + base64(v.issuer) + "\"" +
         (withIssuerCommonName ? ",\"issuerCommonName\": \"" + base64(v.issuerCommonName) + "\"" : "") +
         ",\"notAfter\": \"" + base64(v.notAfter) + "\",\"notBefore\": \"" + base64(v.notBefore) +
         "\",\"subject\": \"" + base64(v.subject) + "\",\"transactionUUID\": \"" + transaction + "\"" + jobPart(job) +
         ",\"nonce\": \"N\",\"subjectCommonName\": \"" + base64(v.commonName) + "\",\"subjectSerialNumber\": \"" +
         base64(identity) + "\"}";
}

// In this reply jobUUID stands between the nonce and the transaction, unlike in the slot and
// certificate elements, where it follows the transaction.
std::string codeReply(const std::string& code, const std::string& transaction, const std::string& job = "") {
  return "[{\"responseCode\": \"" + code + "\",\"nonce\": \"N\"" + jobPart(job) + ",\"transactionUUID\": \"" +
         transaction + "\"}]";
}

// There is no blank after the first colon here, so codeReply("8", ...) would not match this reply.
std::string noTerminalReply(const std::string& transaction, const std::string& job = "") {
  return "[{\"responseCode\":\"8\",\"nonce\": \"N\"" + jobPart(job) + ",\"transactionUUID\": \"" + transaction + "\"}]";
}

std::string invalidSlotReply(const std::string& transaction) {
  return "[{\"responseCode\": \"30\",\"transactionUUID\": \"" + transaction +
         "\",\"nonce\": \"N\",\"errorMessage\": \"invalid slot id\"}]";
}

// A caller gives either a fixed end such as "20310201000000Z" or an empty time with an offset in
// seconds. The default offset is one year of 365 days; the "expired" object uses -3600.
vorn::test::CertSpec certSpec(const std::string& serial, std::vector<std::pair<std::string, std::string>> subject,
                              const std::string& notAfterTime = "", long notAfterOffset = 365L * 24 * 3600) {
  vorn::test::CertSpec spec;
  spec.serial = serial;
  spec.subject = std::move(subject);
  spec.notAfterTime = notAfterTime;
  spec.notAfterOffset = notAfterOffset;
  return spec;
}

class Listings : public vorn::test::BenchSuite<Listings> {
 protected:
  // Runs once for the suite, so both tokens are there for all its tests and softHsmSlots() finds
  // them among the slots. When the bench is not ready no token is added and the slot numbers stay
  // 0.
  static void SetUpTestSuite() {
    bench = new ActionBench();
    if (!bench->ready()) return;
    // Written in an order the listing must change.
    orderSlot = SoftHsm::instance().addToken(
        "Order", {{"noid-2035", "01", certSpec("1001", {{"CN", "No Number"}}, "20350101000000Z")},
                  {"jan31", "02", certSpec("1002", {{"C", "TR"}, {"serialNumber", "11111111111"}, {"CN", "Ayse Jan"}},
                                           "20310131235959Z")},
                  {"expired", "03", certSpec("1003", {{"serialNumber", "33333333333"}, {"CN", "Old"}}, "", -3600)},
                  {"feb01", "04", certSpec("1004", {{"C", "TR"}, {"serialNumber", "22222222222"}, {"CN", "Ayse Feb"}},
                                           "20310201000000Z")}});
    // A token without certificates, for which the certificate listing must answer code 23.
    emptySlot = SoftHsm::instance().addToken("Empty", {});
  }
  // Some tests install another driver or none. Putting SoftHSM2 back after each test lets the
  // others rely on it without installing it themselves.
  void TearDown() override {
    BenchSuite::TearDown();
    bench->installDriver(Driver::SoftHsm);
  }
  // The slot goes into the JSON as it stands, so callers add the quotes themselves and can also
  // send a bare number or null. The library is quoted here, and an empty job leaves the member
  // out.
  static std::string certificates(const std::string& library, const std::string& slot, const std::string& job = "") {
    return bench->request(R"({"action":"listSignerCertificatesAsJSON","transactionUUID":"T","library":")" + library +
                          R"(","slotId":)" + slot + (job.empty() ? "" : R"(,"jobUUID":")" + job + "\"") + "}");
  }
  // The pointer is borrowed: the SoftHsm object keeps ownership, so callers must not free it.
  static X509* object(const std::string& label) { return SoftHsm::instance().object(label).certificate.get(); }

  static int orderSlot;
  static int emptySlot;
};
int Listings::orderSlot = 0;
int Listings::emptySlot = 0;

// ---- listCardTypeAndSlots

TEST_F(Listings, TokenSlotsOfTheCardsDriverExactly) {
  auto card = bench->insertTokenCard(kReader0Port);
  ASSERT_TRUE(card);
  struct Case {
    std::string request, expected;
  } cases[] = {
      {R"({"action":"listCardTypeAndSlots","transactionUUID":"T1","usedUrl":"https://a.test/p"})",
       "[" + softHsmElements("T1") + "]"},
      {R"({"action":"listCardTypeAndSlots","transactionUUID":"q\"b\\\n","jobUUID":"J1"})",
       "[" + softHsmElements(R"(q\"b\\\u000a)", "J1") + "]"},
      {R"({"action":"listCardTypeAndSlots","jobUUID":""})", "[" + softHsmElements("") + "]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> nonces;
    const std::string reply = bench->request(c.request);
    EXPECT_EQ(maskNonces(reply, &nonces), c.expected) << c.request;
    EXPECT_FALSE(vorn::test::parseReply(reply).isEmpty()) << reply;
    // One nonce per element is expected. Each is compared with the first only, which is enough to
    // catch one nonce being reused for the whole reply.
    ASSERT_EQ(nonces.size(), softHsmSlots().size());
    for (const std::string& nonce : nonces) EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9]{141}")));
    for (std::size_t i = 1; i < nonces.size(); ++i) EXPECT_NE(nonces[i], nonces[0]);
  }
  EXPECT_NE(log().find("XVSigner : User URL: https://a.test/p\n"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Completed action - listCardTypeAndSlots"), std::string::npos);
}

TEST_F(Listings, AkisAndTokenCardsSideBySide) {
  vorn::test::AkisCardSpec akis;
  struct Case {
    const char* name;
    int akisPort;  // 0: none
    int tokenPort;
    std::string expected;
  } cases[] = {
      {"AKIS alone in the second reader", kReader1Port, 0,
       "[" + slotElement("Virtual PCD 00 01", "2", "akisp11", "T") + "]"},
      {"AKIS in the first reader, a token card in the second", kReader0Port, kReader1Port,
       "[" + slotElement("Virtual PCD 00 00", "1", "akisp11", "T") + "," + softHsmElements("T") + "]"},
      {"a token card in the first reader, AKIS in the second", kReader1Port, kReader0Port,
       "[" + slotElement("Virtual PCD 00 01", "2", "akisp11", "T") + "," + softHsmElements("T") + "]"},
  };
  // The AKIS element comes first whichever reader holds the card, and its slot is the reader's
  // number plus one: "Virtual PCD 00 01" gives "2". Both card objects are local to the loop body,
  // so they last for one case only.
  for (const Case& c : cases) {
    auto akisCard = bench->insertAkisCard(c.akisPort, akis);
    ASSERT_TRUE(akisCard) << c.name;
    std::unique_ptr<vorn::test::CardEmulator> token;
    if (c.tokenPort != 0) {
      token = bench->insertTokenCard(c.tokenPort);
      ASSERT_TRUE(token) << c.name;
    }
    EXPECT_EQ(maskNonces(bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T"})")), c.expected)
        << c.name;
  }
}

TEST_F(Listings, TwoReadersWithTheSameDriverListItOnce) {
  auto first = bench->insertTokenCard(kReader0Port);
  auto second = bench->insertTokenCard(kReader1Port);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(maskNonces(bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T"})")),
            "[" + softHsmElements("T") + "]");
  // The reply alone would not show a driver that was listed twice and then reduced to one entry;
  // the single log line does.
  EXPECT_EQ(vorn::test::occurrences(log(), "Listing PKCS11 slots for the library"), 1) << log();
}

TEST_F(Listings, NoUsableCardAnswersCode8) {
  const std::string request = R"({"action":"listCardTypeAndSlots","transactionUUID":"T","jobUUID":"J"})";
  struct Case {
    const char* name;
    Driver driver;
    bool tokenCard;
    bool completionLine;
  } cases[] = {
      {"no card at all", Driver::SoftHsm, false, false},
      {"a token card whose driver is not installed", Driver::None, true, false},
      {"a token card whose driver is not a library", Driver::NotALibrary, true, true},
  };
  // All three cases give the same reply and differ in the log: the completion line appears only
  // when a driver file is present but cannot be used. Reading from the mark keeps the lines of
  // earlier cases out of the check.
  for (const Case& c : cases) {
    ASSERT_TRUE(bench->installDriver(c.driver)) << c.name;
    std::unique_ptr<vorn::test::CardEmulator> card;
    if (c.tokenCard) card = bench->insertTokenCard(kReader0Port);
    const auto at = bench->logMark();
    EXPECT_EQ(maskNonces(bench->request(request)), noTerminalReply("T", "J")) << c.name;
    const std::string lines = bench->logSince(at);
    EXPECT_NE(lines.find("XVSigner : No smartcard detected"), std::string::npos) << c.name;
    // Compares presence with expectation, so the test fails both when the line is missing and when
    // it appears unexpectedly.
    EXPECT_EQ(lines.find("Completed action - listCardTypeAndSlots") != std::string::npos, c.completionLine) << c.name;
  }
}

TEST_F(Listings, ASlowDriverIsGivenUpAndTheListingAnswersCode8) {
  ASSERT_TRUE(bench->installDriver(Driver::StandIn));
  // The fault must be set before the request, since it acts while the driver is being initialised.
  vorn::test::StandIn::setFault("hang-initialize 6");
  auto card = bench->insertTokenCard(kReader0Port);
  ASSERT_TRUE(card);
  EXPECT_EQ(maskNonces(bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T"})")),
            noTerminalReply("T"));
  vorn::test::StandIn::setFault("");
  // The hang of 6 seconds outlasts the 5 seconds the service waits, so about one second of it
  // remains when the reply arrives. Two seconds cover that rest, and the second listing then
  // starts with a driver no longer in use.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the late worker lets the driver go
  EXPECT_EQ(maskNonces(bench->request(R"({"action":"listCardTypeAndSlots","transactionUUID":"T"})")),
            "[" + softHsmElements("T") + "]");
}

TEST_F(Listings, ACardPulledOutAndPutBackIsFoundAgain) {
  auto card = bench->insertTokenCard(kReader1Port);
  ASSERT_TRUE(card);
  const std::string request = R"({"action":"listCardTypeAndSlots","transactionUUID":"T"})";
  const std::string listed = "[" + softHsmElements("T") + "]";
  EXPECT_EQ(maskNonces(bench->request(request)), listed);
  ASSERT_TRUE(card->remove());
  // SoftHSM2's slots still exist while the card is out, so code 8 here shows that the listing
  // depends on the card in the reader and not just on what the driver offers.
  EXPECT_EQ(maskNonces(bench->request(request)), noTerminalReply("T"));
  ASSERT_TRUE(card->insert());
  EXPECT_EQ(maskNonces(bench->request(request)), listed);
}

TEST_F(Listings, AnArrayOrAScalarIsNoRequest) {
  struct Case {
    std::string json, expected;
  } cases[] = {
      {R"([{"action":"listCardTypeAndSlots","transactionUUID":"T"}])",
       R"([{"responseCode": "43","nonce": "N","transactionUUID": ""}])"},
      {R"("listCardTypeAndSlots")", R"([{"responseCode":"12"}])"},
      {"5", R"([{"responseCode":"12"}])"},
  };
  // An array gets code 43 with an empty transactionUUID, even though the object inside it has one.
  // A bare string or number gets code 12 with no nonce or transaction at all.
  for (const Case& c : cases) EXPECT_EQ(maskNonces(bench->request(c.json)), c.expected) << c.json;
  EXPECT_EQ(log().find("Executing method listCardTypeAndSlots"), std::string::npos);
}

// ---- listTCKKReaders

TEST_F(Listings, IdentityCardReaders) {
  const vorn::test::TckkHolder holder =
      vorn::test::makeTckkHolder(bench->dir(), "Ayse Celik", "12345678901", bench->ca(), bench->caKey());
  const std::string request = R"({"action":"listTCKKReaders","transactionUUID":"T"})";
  {
    SCOPED_TRACE("both readers empty");
    // Empty readers are listed as well, so having no card in any reader is not an error for this
    // action, unlike for listCardTypeAndSlots.
    EXPECT_EQ(maskNonces(bench->request(request)), "[" + readerElement("Virtual PCD 00 00", false, "T") + "," +
                                                       readerElement("Virtual PCD 00 01", false, "T") + "]");
  }
  {
    SCOPED_TRACE("an identity card in the second reader");
    auto card = bench->insertTckkCard(kReader1Port, holder);
    ASSERT_TRUE(card);
    EXPECT_EQ(maskNonces(bench->request(request)), "[" + readerElement("Virtual PCD 00 00", false, "T") + "," +
                                                       readerElement("Virtual PCD 00 01", true, "T") + "]");
  }
  {
    SCOPED_TRACE("identity cards in both readers");
    auto a = bench->insertTckkCard(kReader0Port, holder);
    auto b = bench->insertTckkCard(kReader1Port, holder);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(maskNonces(bench->request(request)), "[" + readerElement("Virtual PCD 00 00", true, "T") + "," +
                                                       readerElement("Virtual PCD 00 01", true, "T") + "]");
  }
  {
    SCOPED_TRACE("only other cards");
    // Both readers must be filled for this case, because an empty one would still be listed. A
    // reader holding another kind of card is left out, so nothing remains and the answer is code
    // 8.
    auto akis = bench->insertAkisCard(kReader0Port, {});
    auto token = bench->insertTokenCard(kReader1Port);
    ASSERT_TRUE(akis && token);
    const auto at = bench->logMark();
    EXPECT_EQ(maskNonces(bench->request(R"({"action":"listTCKKReaders","transactionUUID":"T","jobUUID":"J"})")),
              noTerminalReply("T", "J"));
    EXPECT_EQ(bench->logSince(at).find("Completed action - listTCKKReadersAsJSON"), std::string::npos);
  }
}

// ---- listSignerCertificatesAsJSON

TEST_F(Listings, CertificatesInTheirOrderWithEveryMemberAsOpensslReadsIt) {
  // 1 February 00:00:00 ends after 31 January 23:59:59; numbers first; the expired one is listed too.
  const std::string expected = "[" + certificateElement(object("feb01"), "T", "J") + "," +
                               certificateElement(object("jan31"), "T", "J") + "," +
                               certificateElement(object("expired"), "T", "J") + "," +
                               certificateElement(object("noid-2035"), "T", "J") + "]";
  std::vector<std::string> nonces;
  // Having an identity number outweighs the end date: "noid-2035" ends last of all yet comes last,
  // after even the expired certificate, which has a number.
  EXPECT_EQ(maskNonces(certificates("aetpkss1", "\"" + std::to_string(orderSlot) + "\"", "J"), &nonces), expected);
  // Stops the test here on a wrong count, since the next check indexes the vector.
  ASSERT_EQ(nonces.size(), 4u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(log().find("XVSigner : Found 4 certificates"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Completed retrieving certificates from the smart card"), std::string::npos);
}

TEST_F(Listings, CertificateListingFailures) {
  const std::string order = std::to_string(orderSlot);
  struct Case {
    std::string library, slot, expected;
  } cases[] = {
      {"aetpkss1", "\" " + order + "abc\"", ""},  // read as the slot: the listing
      {"aetpkss1", "\"" + std::to_string(emptySlot) + "\"", codeReply("23", "T")},
      {"aetpkss1", "\"\"", invalidSlotReply("T")},
      {"aetpkss1", "\"abc\"", invalidSlotReply("T")},
      {"aetpkss1", order, invalidSlotReply("T")},  // a JSON number
      {"aetpkss1", "null", invalidSlotReply("T")},
      {"aetpkss1", "\"99999999999\"", invalidSlotReply("T")},
      {"unknown", "\"" + order + "\"", codeReply("33", "T")},
      {"AKISP11", "\"1\"", codeReply("33", "T")},
      {"akisp11", "\"2\"", codeReply("23", "T")},  // no AKIS card in that reader
  };
  // An empty expected text marks the case that must succeed, which is checked by its four
  // certificates. Leading blanks and trailing letters around the digits are ignored, but a JSON
  // number is refused even with the right value. 99999999999 is beyond a 32-bit integer, and
  // "AKISP11" shows that library names are case-sensitive.
  for (const Case& c : cases) {
    const std::string reply = maskNonces(certificates(c.library, c.slot));
    if (c.expected.empty()) {
      EXPECT_EQ(replyObjects(reply).size(), 4u) << c.slot << reply;
    } else {
      EXPECT_EQ(reply, c.expected) << c.library << " " << c.slot;
    }
  }
  EXPECT_NE(log().find("XVSigner : No slot information with ID abc"), std::string::npos);
  EXPECT_NE(log().find("XVSigner : Cannot query the list of certificates at slot ID " + order), std::string::npos);
}

TEST_F(Listings, AkisCertificates) {
  const vorn::test::AkisObject a =
      vorn::test::makeAkisObject(bench->dir(), "4660", "Ayse Celik", 1, "A1A2", bench->ca(), bench->caKey());
  const vorn::test::AkisObject b =
      vorn::test::makeAkisObject(bench->dir(), "4661", "Ayse Celik Imza", 2, "B1B2", bench->ca(), bench->caKey());
  vorn::test::AkisCardSpec spec;
  // The spec holds the addresses of the two objects, so they are declared before the card and
  // outlive it.
  spec.objects = {&a, &b};
  auto card = bench->insertAkisCard(kReader1Port, spec);
  ASSERT_TRUE(card);
  // Slot "2" is the second reader, numbered from one as in the slot listing.
  const std::string reply = maskNonces(certificates("akisp11", "\"2\""));
  // Both end within the same second or so: their order is not defined.
  const std::string ab = "[" + certificateElement(a.certificate.get(), "T", "") + "," +
                         certificateElement(b.certificate.get(), "T", "") + "]";
  const std::string ba = "[" + certificateElement(b.certificate.get(), "T", "") + "," +
                         certificateElement(a.certificate.get(), "T", "") + "]";
  EXPECT_TRUE(reply == ab || reply == ba) << reply;
  EXPECT_NE(log().find("XVSigner : Retrieved AKIS certificates with result: 0"), std::string::npos);
  // Retrieving certificates from an AKIS card must not pass through the step that logs a driver
  // path.
  EXPECT_EQ(log().find("XVSigner : Driver Path: "), std::string::npos);
}

// ---- retrieveTCKKCertificate

TEST_F(Listings, IdentityCardCertificate) {
  const vorn::test::TckkHolder holder =
      vorn::test::makeTckkHolder(bench->dir(), "Mehmet Yilmaz", "10987654321", bench->ca(), bench->caKey());
  // The slot is inserted unquoted, as in certificates(), so each case writes its own JSON quotes.
  // No capture is needed because bench is static.
  const auto request = [](const std::string& slot) {
    return bench->request(R"({"action":"retrieveTCKKCertificate","transactionUUID":"T","jobUUID":"J","slotId":)" +
                          slot + "}");
  };
  // Sent before the card goes in, so the same slot is seen first failing and then succeeding.
  EXPECT_EQ(maskNonces(request("\"1\"")), codeReply("23", "T", "J"));  // no card
  auto card = bench->insertTckkCard(kReader1Port, holder);
  ASSERT_TRUE(card);
  struct Case {
    std::string slot, expected;
  } cases[] = {
      {"\"1\"", "[" + certificateElement(holder.certificate.get(), "T", "J", false) + "]"},
      {"\" 1x\"", "[" + certificateElement(holder.certificate.get(), "T", "J", false) + "]"},
      {"\"2\"", codeReply("23", "T", "J")},
      {"\"x\"", "[{\"responseCode\": \"30\",\"transactionUUID\": \"T\",\"jobUUID\": \"J\",\"nonce\": \"N\","
                "\"errorMessage\": \"invalid slot id\"}]"},
  };
  // Slots count from zero for this action: "1" is the second reader, which AKIS listings call "2",
  // and "2" here names no reader with a card and gives code 23. As with the certificate listing, "
  // 1x" is read as 1, while text without leading digits is an invalid slot.
  for (const Case& c : cases) EXPECT_EQ(maskNonces(request(c.slot)), c.expected) << c.slot;
}

}  // namespace
