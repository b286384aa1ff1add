// "initialize" and "monitorSmartCardActivity" over the staged service's TLS WebSocket.
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "../host/host-bench.h"
#include "test-app.h"

using namespace vorn::test;

namespace {

const QString kOrigin = QStringLiteral("https://app.example.test");

// Matches the service's exact spacing, one blank after the colon. The quote that closes the key
// keeps "nonce" from matching "nonce2". The value ends at the first quote, so a value with an
// escaped quote would come back cut; a missing key gives a null string, whose size is 0.
QString field(const QString& reply, const QString& key) {
  const QRegularExpression re("\"" + key + "\": \"([^\"]*)\"");
  const auto match = re.match(reply);
  return match.hasMatch() ? match.captured(1) : QString();
}

QString request(const std::string& json) { return QString::fromStdString(base64(json)); }

QString resourceText() {
  // A non-fatal check, because ASSERT_TRUE cannot be used in a function that returns a value. If
  // the file does not open, the text is empty and the caller's own assertions fail too.
  QFile file(QStringLiteral(VORN_BINARY_DIR "/client-resources/VornSignerJS-2.2.1.js"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

// Undoes the scrambling: each character of the UTF-8 text of nonce2, its low byte XOR the key character.
// byKeyIndexOfBytes indexes the key by byte position instead (what a byte-wise client would do).
QString unscramble(const QString& nonce, const QString& nonce2, bool byKeyIndexOfBytes = false) {
  const QByteArray bytes = QByteArray::fromBase64(nonce2.toLatin1());
  QString script;
  if (byKeyIndexOfBytes) {
    for (int i = 0; i < bytes.size(); ++i) {
      script.append(QChar(static_cast<ushort>(static_cast<unsigned char>(bytes[i]) ^ nonce.at(i % nonce.size()).unicode())));
    }
    return script;
  }
  const QString text = QString::fromUtf8(bytes.constData(), bytes.size());  // past the NUL of c == key
  for (int i = 0; i < text.size(); ++i) {
    // The mask drops the widening of high characters. With key "B" (0x42), U+00C3 travels as
    // U+FF81: the low byte 0x81 XOR 0x42 gives 0xC3 again.
    script.append(QChar(static_cast<ushort>((text.at(i).unicode() & 0xFF) ^ nonce.at(i % nonce.size()).unicode())));
  }
  return script;
}

// Log messages (after "[default] ") with their level, since mark.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  const std::string tag = " [default] ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    // The tag begins with the blank after the level, so the search for the blank before the level
    // starts one character earlier. A line ending in "INFO [default] text" gives "INFO text". If
    // the level opens the line, npos + 1 wraps to 0 and the cut still holds.
    const std::size_t level = line.rfind(' ', at - 1);
    out.push_back(line.substr(level + 1, at - level - 1) + " " + line.substr(at + tag.size()));
  }
  return out;
}

// Keeps the action's own lines in order, so that lines from other parts of the service cannot
// disturb an exact comparison.
std::vector<std::string> actionLines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& m : messages(log)) {
    if (m.find("XVSigner : ") != std::string::npos) out.push_back(m);
  }
  return out;
}

// One service process and one set of credentials serve the whole suite. Tests therefore open their
// own client and read the log only from their own mark.
class HandshakeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    credentials = new Credentials(makeCredentials({kOrigin}));
    service = new Service();
    ASSERT_TRUE(service->start(*credentials));
  }
  static void TearDownTestSuite() {
    // The service goes before the directory and the credentials it was started with.
    delete service;
    service = nullptr;
    std::filesystem::remove_all(credentials->configHome);
    delete credentials;
    credentials = nullptr;
  }
  static Credentials* credentials;
  static Service* service;
};
Credentials* HandshakeServiceTest::credentials = nullptr;
Service* HandshakeServiceTest::service = nullptr;

TEST_F(HandshakeServiceTest, InitializeTwiceGivesOwnNoncesEachUnscramblingToTheScript) {
  const QString script = resourceText();
  int latin1 = 0;
  for (const QChar c : script) {
    // The scrambling keeps one byte of a character, so a character above U+00FF in the script
    // could not be recovered by the page.
    ASSERT_LE(c.unicode(), 0xFF) << "every character of the client script survives the scrambling";
    if (c.unicode() >= 0x80) ++latin1;
  }
  // Without a character from 0x80 up, character and byte positions would agree and the
  // byte-indexed check below would prove nothing.
  ASSERT_GT(latin1, 0) << "the client script holds Latin-1 letters";

  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  const std::size_t mark = service->logMark();
  const QString first = client.request(request(R"({"action":"initialize","transactionUUID":"T1","usedUrl":"https://app.example.test/sign?x=1\nERROR forged"})"));
  // The other variant: a jobUUID, which the reply puts before the transactionUUID, and no usedUrl,
  // which the log shows as an empty URL.
  const QString second = client.request(request(R"({"action":"initialize","transactionUUID":"T2","jobUUID":"J-2"})"));

  const QString n1 = field(first, "nonce"), n2 = field(second, "nonce");
  const QString s1 = field(first, "nonce2"), s2 = field(second, "nonce2");
  // The received nonces are spliced into the expected text, so everything else, member order and
  // spacing included, is compared exactly.
  EXPECT_EQ(first, "[{\"responseCode\": \"0\",\"transactionUUID\": \"T1\",\"nonce\": \"" + n1 + "\",\"nonce2\": \"" + s1 +
                       "\",\"clientVersion\": \"34\"}]");
  EXPECT_EQ(second, "[{\"responseCode\": \"0\",\"jobUUID\": \"J-2\",\"transactionUUID\": \"T2\",\"nonce\": \"" + n2 +
                        "\",\"nonce2\": \"" + s2 + "\",\"clientVersion\": \"34\"}]");
  // Fatal, because unscramble takes positions modulo the nonce's length and an empty nonce would
  // divide by zero.
  ASSERT_EQ(n1.size(), 141);
  ASSERT_EQ(n2.size(), 141);
  EXPECT_NE(n1, n2);
  EXPECT_NE(s1, s2);
  for (const auto& [nonce, nonce2] : {std::pair{n1, s1}, std::pair{n2, s2}}) {
    const QString back = unscramble(nonce, nonce2);
    int at = 0;
    while (at < back.size() && at < script.size() && back[at] == script[at]) ++at;
    EXPECT_TRUE(back == script) << "unscrambled text differs from the resource at " << at << " of " << script.size()
                                << " / " << back.size() << ": " << back.mid(at, 20).toStdString();
    // With an ASCII key, a character below 0x80 stays one byte, while one from 0x80 up is widened
    // to U+FFxx and takes three bytes in UTF-8. Ten characters with one Latin-1 letter among them
    // make 12 bytes.
    EXPECT_EQ(QByteArray::fromBase64(nonce2.toLatin1()).size(), script.size() + 2 * latin1);
    EXPECT_FALSE(unscramble(nonce, nonce2, true) == script) << "a byte-indexed key must not give the script";
  }
  // A nonce opens only the script of its own reply.
  EXPECT_FALSE(unscramble(n2, s1) == script);

  const std::vector<std::string> expected = {
      "INFO XVSigner : Executing method initialize",
      "INFO XVSigner : Web Application URL: https://app.example.test/sign?x=1\\u000aERROR forged",
      "INFO XVSigner : Completed action - initialize",
      "INFO XVSigner : Executing method initialize",
      "INFO XVSigner : Web Application URL: ",
      "INFO XVSigner : Completed action - initialize",
  };
  std::vector<std::string> lines;
  // The log may trail the reply, so it is polled until enough lines are there. The last lines read
  // stay in the variable, and a timeout shows up as a readable difference in the comparison that
  // follows.
  spinUntil([&] { return (lines = actionLines(service->logSince(mark))).size() >= expected.size(); }, 5000);
  EXPECT_EQ(lines, expected);
}

TEST_F(HandshakeServiceTest, MonitorValidatesTheDurationAsDecimalText) {
  struct Case {
    std::string durationJson;  // the member as sent, or empty for none
    std::string logged;        // the text as the service read it
    bool valid;
  };
  // A leading integer is enough, so "5 minutes" and even "-3" pass. The JSON number 10 is not text
  // and reads as empty, like a missing member, and 99999999999 does not fit in 32 bits.
  const std::vector<Case> cases = {
      {R"("10")", "10", true},          {R"("5 minutes")", "5 minutes", true}, {R"("-3")", "-3", true},
      {R"("")", "", false},             {R"("abc")", "abc", false},             {"10", "", false},
      {R"("99999999999")", "99999999999", false}, {"", "", false},
  };
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  for (const Case& c : cases) {
    for (const std::string job : {"", "J\"1"}) {
      SCOPED_TRACE(c.durationJson + " job " + job);
      // The JSON holds T\\m, which is T\m once parsed. The reply must escape the backslash again,
      // as it must the quote in the job's id.
      std::string json = R"({"action":"monitorSmartCardActivity","transactionUUID":"T\\m")";
      if (!job.empty()) json += R"(,"jobUUID":"J\"1")";
      if (!c.durationJson.empty()) json += R"(,"duration":)" + c.durationJson;
      json += "}";
      // A fresh mark for each request, so that the wait below cannot be satisfied by the same line
      // from an earlier case.
      const std::size_t mark = service->logMark();
      const QString reply = client.request(request(json));
      const QString nonce = field(reply, "nonce");
      EXPECT_EQ(nonce.size(), 141);
      // Here the jobUUID follows the nonce, whereas in the reply to initialize it comes before the
      // transactionUUID.
      const QString jobMember = job.empty() ? QString() : QStringLiteral(",\"jobUUID\": \"J\\\"1\"");
      const QString head = "[{\"responseCode\": \"" + QString(c.valid ? "0" : "30") +
                           "\",\"transactionUUID\": \"T\\\\m\",\"nonce\": \"" + nonce + "\"" + jobMember;
      // MA== is the base64 form of the single character 0.
      EXPECT_EQ(reply, head + (c.valid ? ",\"monitoringResult\": \"MA==\"}]" : ",\"errorMessage\": \"invalid durationInSeconds\"}]"));

      // The closing line break makes the wait last until the whole line is written, which also
      // pins the case where the logged duration is empty.
      const std::string last = c.valid ? "Completed monitorCardEventsAsJSON\n" : "Invalid duration information " + c.logged + "\n";
      ASSERT_TRUE(service->waitForLog(mark, last));
      std::vector<std::string> expected = {"INFO XVSigner : Executing method monitorCardEventsAsJSON",
                                           "INFO XVSigner : Monitoring smartcard activity for " + c.logged + " seconds"};
      expected.push_back(c.valid ? "INFO XVSigner : Completed monitorCardEventsAsJSON"
                                 : "ERROR XVSigner : Invalid duration information " + c.logged);
      EXPECT_EQ(actionLines(service->logSince(mark)), expected);
    }
  }
}

}  // namespace
