// The staged service end to end: a real process, real TLS WebSocket clients, settings from
// scripts/dev-credentials. Runs in a private network namespace: nothing else listens on 16356.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <regex>
#include <sys/wait.h>

#include "test-log.h"
#include "host-bench.h"
#include "xvsigner-nonce.h"

using namespace vorn::test;

namespace {

// Runs the signing service as a separate process and checks what can be seen from outside: its
// replies, its log, its TLS behaviour and how the process ends. Requests travel as base64 text
// through a client, and the replies are compared as exact strings, with the nonce cut out of the
// reply itself. The first fixture shares one running service among its tests, so they take a log
// mark and read just what was written after it. The second fixture shares just a set of
// credentials, and its tests start services of their own. Both use the same port, so a service has
// to stop before another can listen.
const QString kAllowedOrigin = QStringLiteral("https://app.example.test");
const QString kSecondOrigin = QStringLiteral("http://localhost:8080");
// The service writes this run of dashes around its start banner and once per handled message, so
// the length must match the service's output exactly.
const std::string kSeparator(131, '-');

// Returns the matching lines joined, each with its newline, or an empty string when none contains
// the text.
std::string allLines(const std::string& log, const std::string& text) {
  std::string out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

// Expects exactly one space after the colon, as the service writes it. Without a match the result
// is a null string of size 0, so callers check the size before they index into it.
QString nonceOf(const QString& reply) {
  const QRegularExpression re(QStringLiteral("\"nonce\": \"([^\"]*)\""));
  const auto match = re.match(reply);
  return match.hasMatch() ? match.captured(1) : QString();
}

// The time hidden in a nonce, through the inverse digit table.
QString nonceTime(const QString& nonce) {
  // The first character is the distance between time digits. With '3' the 14 digits of
  // yyyyMMddHHmmss sit at positions 3, 6, 9 and so on up to 42. The nonce must not be empty and
  // must reach 14 times the stride.
  const int stride = nonce.at(0).unicode() - '0';
  QString time;
  for (int k = 1; k <= 14; ++k) {
    const char image = static_cast<char>(nonce.at(k * stride).unicode());
    // Searches the table backwards, from image to digit. A character that is no digit's image
    // appends nothing, so a malformed nonce gives fewer than 14 digits.
    for (int d = 0; d < 10; ++d) {
      if (vorn::xvsigner::nonceDigitImage[d] == image) time.append(QChar('0' + d));
    }
  }
  return time;
}

// Everything but the stride's time positions.
QString nonceFiller(const QString& nonce) {
  const int stride = nonce.at(0).unicode() - '0';
  QString filler;
  for (int i = 0; i < nonce.size(); ++i) {
    // Position 0 is kept, so comparing two fillers compares the strides as well. With stride 3,
    // positions 3 to 42 that divide by 3 are dropped, while 45 is kept because it lies past the
    // fourteenth digit.
    if (i == 0 || i % stride != 0 || i > 14 * stride) filler.append(nonce.at(i));
  }
  return filler;
}

// Wraps JSON the way the service expects a text message: base64 of the UTF-8 bytes. Tests of
// undecodable input bypass it.
QString request(const std::string& json) { return QString::fromStdString(base64(json)); }

// One process serves the whole suite, so its log grows from test to test. A test that stops the
// service must start it again before it ends.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    credentials = new Credentials(makeCredentials({kAllowedOrigin, kSecondOrigin}));
    service = new Service();
    // The unknown arguments and the root working folder are deliberate: the start and the place of
    // the log must not depend on either.
    ASSERT_TRUE(service->start(*credentials, {}, {"--unknown-option", "extra"}, "/"));
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
    delete credentials;
    credentials = nullptr;
  }
  static Credentials* credentials;
  static Service* service;
};
Credentials* ServiceTest::credentials = nullptr;
Service* ServiceTest::service = nullptr;

TEST_F(ServiceTest, StartsFromItsBundleWritingOnlyItsLog) {
  const std::string log = service->log();
  // The log lies three levels above the executable's folder, whatever the working folder and arguments.
  ASSERT_FALSE(log.empty()) << service->logFile();
  EXPECT_EQ(service->standardOutput(), "");
  // Each line must fit this pattern, so a message that spans two lines or has a level other than
  // INFO fails. The test therefore has to run before those that make the shared service log
  // errors. The group keeps the text after the logger name.
  const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[default\] (.*)$)");
  std::vector<std::string> messages;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    messages.push_back(m[1]);
  }
  const std::vector<std::string> banner = {"Kavren: " + kSeparator, "Kavren: VornSignerService Started Successfully",
                                           "Kavren: " + kSeparator};
  // The three banner lines must follow one another directly, but other messages may come before
  // them.
  const auto at = std::search(messages.begin(), messages.end(), banner.begin(), banner.end());
  ASSERT_NE(at, messages.end()) << log;
  const std::vector<std::string> server = {"Kavren: The certificate is loaded: true", "Kavren: The key is loaded: true",
                                           "Kavren: The intermediate certificate is loaded: true",
                                           "Kavren: XV Kavren Penquill App started on port 16356"};
  // The search starts after the banner, so the server lines must come later, though not
  // immediately. The assertion above guarantees that at + 3 stays within the vector.
  EXPECT_NE(std::search(at + 3, messages.end(), server.begin(), server.end()), messages.end()) << log;
}

TEST_F(ServiceTest, AnswersTheDispatcherRepliesExactly) {
  Client client(*credentials, kAllowedOrigin);
  ASSERT_TRUE(client.open());
  // This is plain JSON that was never base64 encoded; the next request is encoded properly but
  // holds JSON cut off before its closing brace. Both get the short reply with code 12, which has
  // no nonce.
  EXPECT_EQ(client.request(QStringLiteral("{\"action\":\"initialize\"}")), "[{\"responseCode\":\"12\"}]");
  EXPECT_EQ(client.request(request("{\"action\": \"x\"")), "[{\"responseCode\":\"12\"}]");

  // The nonce holds whole seconds, so the window is widened by one second at each end. The times
  // are fixed-width digit strings, year first, so comparing them as text orders them by time:
  // 20241231235959 sorts before 20250101000000.
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
  QString reply = client.request(request("[]"));
  const QString nonce = nonceOf(reply);
  // The expected text reuses the nonce found in the reply, so this line fixes everything around
  // it, including field order and spacing. The nonce itself is checked by the lines that follow.
  EXPECT_EQ(reply, "[{\"responseCode\": \"43\",\"nonce\": \"" + nonce + "\",\"transactionUUID\": \"\"}]");
  // Must stop the test here on a missing nonce, because nonceTime reads its first character. 141
  // is also long enough for the widest stride, whose last digit sits at 9 * 14 = 126.
  ASSERT_EQ(nonce.size(), 141);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[3-9][A-Za-z0-9]{140}$")).match(nonce).hasMatch()) << nonce.toStdString();
  const QString time = nonceTime(nonce);
  EXPECT_GE(time, before.toString(QStringLiteral("yyyyMMddHHmmss")));
  EXPECT_LE(time, QDateTime::currentDateTime().addSecs(1).toString(QStringLiteral("yyyyMMddHHmmss")));

  // In a raw literal the backslashes reach the service as JSON escapes. They decode to a quote, a
  // backslash, a newline and the control character 1, which the reply has to escape again.
  reply = client.request(request(R"({"action":"Initialize","jobUUID":"J-1","transactionUUID":"T\"q\\b\nl\u0001é"})"));
  EXPECT_EQ(reply, "[{\"responseCode\": \"43\",\"jobUUID\": \"J-1\",\"nonce\": \"" + nonceOf(reply) +
                       "\",\"transactionUUID\": \"T\\\"q\\\\b\\u000al\\u0001é\"}]");
  // Parsing the reply shows that the escapes are valid JSON and give back the original text, which
  // the string comparison alone does not prove.
  const QJsonDocument parsed = QJsonDocument::fromJson(reply.toUtf8());
  ASSERT_TRUE(parsed.isArray());
  EXPECT_EQ(parsed.array().at(0).toObject().value("transactionUUID").toString(), QStringLiteral("T\"q\\b\nl\u0001é"));

  // Values of the wrong type are not errors: the numeric jobUUID is left out of the reply, and the
  // rest is answered as usual.
  reply = client.request(request(R"({"action":42,"jobUUID":7,"transactionUUID":"T2"})"));
  EXPECT_EQ(reply, "[{\"responseCode\": \"43\",\"nonce\": \"" + nonceOf(reply) + "\",\"transactionUUID\": \"T2\"}]");
}

TEST_F(ServiceTest, AnswersBackToBackMessagesInOrderWithOwnNonces) {
  Client client(*credentials, kSecondOrigin);
  ASSERT_TRUE(client.open());
  const std::size_t mark = service->logMark();
  // Both messages go out before any reply is read, so the service has to keep their order itself.
  // The two transactionUUID values tell the replies apart.
  client.send(request(R"({"action":"first","transactionUUID":"A"})"));
  client.send(request(R"({"action":"second","transactionUUID":"B"})"));
  const QStringList replies = client.waitForReplies(2);
  ASSERT_EQ(replies.size(), 2);
  EXPECT_TRUE(replies[0].endsWith("\"transactionUUID\": \"A\"}]"));
  EXPECT_TRUE(replies[1].endsWith("\"transactionUUID\": \"B\"}]"));
  EXPECT_NE(nonceOf(replies[0]), nonceOf(replies[1]));
  // Replies can arrive before the log is complete. Waiting for the last message's final line makes
  // it sound to count lines from both messages below.
  ASSERT_TRUE(service->waitForLog(mark, "Undefined action: second"));
  const std::string log = service->logSince(mark);
  EXPECT_NE(log.find("INFO [default] Kavren: Action : first\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR [default] Kavren: Undefined action: first\n"), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "INFO [default] Kavren: " + kSeparator + "\n"), 2u) << log;
}

TEST_F(ServiceTest, AdmitsAllowedOriginsOnly) {
  for (const QString& origin : {kAllowedOrigin, kSecondOrigin}) {
    const std::size_t mark = service->logMark();
    Client client(*credentials, origin);
    ASSERT_TRUE(client.open());
    // An answered request shows that the connection has been handled, so the log can be read next
    // without waiting.
    EXPECT_FALSE(client.request(request("{}")).isEmpty());
    const std::string log = service->logSince(mark);
    EXPECT_NE(log.find("INFO [default] Kavren: Client connected origin: " + origin.toStdString() +
                       "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO [default] Kavren: Peer address: 127.0.0.1\n"), std::string::npos) << log;
  }
  // Near misses of the allowed origin: absent, the literal null, a trailing slash, other letter
  // case, a mere prefix, and an unrelated host. Admission needs an exact match.
  const QStringList refused = {QString(), QStringLiteral("null"), kAllowedOrigin + "/",
                               QStringLiteral("HTTPS://APP.EXAMPLE.TEST"), QStringLiteral("https://app.example"),
                               QStringLiteral("https://evil.example")};
  for (const QString& origin : refused) {
    SCOPED_TRACE(origin.toStdString());
    const std::size_t mark = service->logMark();
    Client client(*credentials, origin);
    client.open();  // refused in the opening handshake
    // Sent although the connection is refused, to show that the message is neither answered nor
    // logged as an action.
    client.send(request(R"({"action":"refused"})"));
    EXPECT_TRUE(client.waitForDisconnect(5000));
    EXPECT_TRUE(client.waitForReplies(1, 300).isEmpty());
    ASSERT_TRUE(service->waitForLog(mark, " is not allowed"));
    const std::string log = service->logSince(mark);
    EXPECT_NE(log.find("ERROR [default] Kavren: Origin \"" + origin.toStdString() + "\" is not allowed\n"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("Action : "), std::string::npos) << log;
    EXPECT_EQ(log.find("Client connected"), std::string::npos) << log;
  }
}

TEST_F(ServiceTest, ServesTwoClientsAndReleasesTheOneThatLeaves) {
  // Held by pointer so that this client can be destroyed in the middle of the test while the
  // second stays connected.
  auto first = std::make_unique<Client>(*credentials, kAllowedOrigin);
  Client second(*credentials, kAllowedOrigin);
  ASSERT_TRUE(first->open());
  ASSERT_TRUE(second.open());
  EXPECT_TRUE(first->request(request(R"({"transactionUUID":"one"})")).endsWith("\"one\"}]"));
  EXPECT_TRUE(second.request(request(R"({"transactionUUID":"two"})")).endsWith("\"two\"}]"));
  // Taken before the client goes, so the disconnect line cannot fall ahead of the mark.
  const std::size_t mark = service->logMark();
  first.reset();
  EXPECT_TRUE(service->waitForLog(mark, "INFO [default] Kavren: Client disconnected\n"));
  EXPECT_TRUE(second.request(request(R"({"transactionUUID":"again"})")).endsWith("\"again\"}]"));
}

TEST_F(ServiceTest, IgnoresBinaryMessages) {
  Client client(*credentials, kAllowedOrigin);
  ASSERT_TRUE(client.open());
  // The same content as a text message would be answered. The silence must last 700 ms, and the
  // text request after it shows that the connection survived.
  client.sendBinary(QByteArray::fromStdString(base64(R"({"action":"x"})")));
  EXPECT_TRUE(client.waitForReplies(1, 700).isEmpty());
  // A late answer to the binary message would carry an empty transactionUUID, so the ending also
  // proves which message was answered.
  EXPECT_TRUE(client.request(request(R"({"transactionUUID":"text"})")).endsWith("\"text\"}]"));
}

TEST_F(ServiceTest, AdmitsLoopbackPeersByTheirAddressText) {
  {
    const std::size_t mark = service->logMark();
    RawClient refused(QStringLiteral("127.0.0.2"));
    // Here the opening handshake succeeds and the service closes the connection afterwards, unlike
    // a refused origin. The result of the send is not checked, because the close may come first.
    ASSERT_TRUE(refused.open(kAllowedOrigin));
    refused.sendText(QByteArray::fromStdString(base64("{}")));
    EXPECT_TRUE(refused.readText(5000).isEmpty());
    EXPECT_TRUE(refused.closed());
    EXPECT_TRUE(service->waitForLog(mark, "ERROR [default] Kavren: Address 127.0.0.2 is not allowed\n"));
  }
  {
    const std::size_t mark = service->logMark();
    RawClient admitted(QStringLiteral("127.0.0.15"));
    ASSERT_TRUE(admitted.open(kAllowedOrigin));
    ASSERT_TRUE(admitted.sendText(QByteArray::fromStdString(base64(R"({"transactionUUID":"raw"})"))));
    EXPECT_TRUE(admitted.readText(5000).endsWith("\"transactionUUID\": \"raw\"}]"));
    EXPECT_TRUE(service->waitForLog(mark, "Peer address: 127.0.0.15\n"));
  }
}

TEST_F(ServiceTest, ListensOnTheIPv4LoopbackAddressOnly) {
  for (const char* address : {"[::1]:16356", "127.0.0.2:16356"}) {
    const ProgramResult r = runProgram("openssl", {"s_client", "-connect", address});
    EXPECT_NE(r.exitCode, 0) << address << r.output;
    // The exit code alone would also be nonzero after a failed TLS handshake. This text shows that
    // nothing accepts connections at the address.
    EXPECT_NE(r.output.find("Connection refused"), std::string::npos) << address << r.output;
  }
}

TEST_F(ServiceTest, SendsTheIntermediateAndAsksNoClientCertificate) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // The client is given just the root, so the chain verifies only if the server sends the
    // intermediate itself. The -msg option prints handshake message names, which gives the
    // CertificateRequest check below something to find.
    const ProgramResult r = runProgram(
        "openssl", {"s_client", "-connect", "127.0.0.1:16356", version, "-showcerts", "-msg", "-verify_return_error",
                    "-CAfile", QString::fromStdString(credentials->rootCertificate())});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
    // The server's own certificate has index 0 in the printed chain, so the intermediate is
    // expected at index 1. The match depends on how openssl prints names.
    EXPECT_NE(r.output.find(" 1 s:O = Vorn Development, CN = Vorn Development Intermediate"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("CertificateRequest"), std::string::npos) << r.output;
  }
}

// TLS 1.2 takes ECDHE key exchange with AEAD ciphers only; TLS 1.3 keeps OpenSSL's suites.
TEST_F(ServiceTest, TakesOnlyEcdheWithAeadCiphersInTlsOnePointTwo) {
  const struct {
    const char* name;
    QStringList arguments;
    const char* taken;  // null: refused before any ServerHello
  } rows[] = {
      {"static RSA key exchange", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, nullptr},
      {"CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, nullptr},
      {"PSK", {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk", "1a2b3c4d"}, nullptr},
      {"ECDHE-RSA, AES-128-GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA, AES-256-GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA, ChaCha20-Poly1305", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS 1.3", {"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3, AES-128-GCM", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3, ChaCha20-Poly1305", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row offers the server a narrow choice, so the outcome shows what the server accepts.
    // The -msg output is needed to tell whether a ServerHello ever arrived.
    const ProgramResult r =
        runProgram("openssl", QStringList{"s_client", "-connect", "127.0.0.1:16356", "-msg"} + row.arguments);
    if (row.taken == nullptr) {
      EXPECT_NE(r.exitCode, 0) << r.output;
      EXPECT_EQ(r.output.find("ServerHello"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      // The closing newline makes the cipher name match in full rather than as the start of a
      // longer one.
      EXPECT_NE(r.output.find(std::string("Cipher is ") + row.taken + "\n"), std::string::npos) << r.output;
    }
  }
}

TEST_F(ServiceTest, FirstNonceOfEveryRunHasTheSameStrideAndFiller) {
  QString firsts[2];
  for (QString& first : firsts) {
    // Each round starts a new process, and its destruction at the end of the round frees the port
    // for the next.
    Service own;
    service->stop();  // one service on the port at a time
    ASSERT_TRUE(own.start(*credentials));
    Client client(*credentials, kAllowedOrigin);
    ASSERT_TRUE(client.open());
    first = nonceOf(client.request(request("{}")));
    ASSERT_EQ(first.size(), 141);
  }
  // The time digits are left out because the two runs happen at different moments; everything
  // else, stride included, must be equal.
  EXPECT_EQ(nonceFiller(firsts[0]), nonceFiller(firsts[1]));
  // Gives the shared service back to the suite, since the loop stopped it.
  ASSERT_TRUE(service->start(*credentials));
}

// Services with settings of their own; each stops before the next starts.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base = new Credentials(makeCredentials({kAllowedOrigin}));
  }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }
  static Credentials* base;
};
Credentials* ServiceSettingsTest::base = nullptr;

TEST_F(ServiceSettingsTest, ScriptWritesAllFiveSettingsWithDefaultOrigins) {
  Credentials defaults = makeCredentials({});
  // Values are read as they stand in the settings, quotes included, so an expected string needs
  // its own inner quotes. An empty origin list makes the script fall back to these two.
  EXPECT_EQ(defaults.value("allowedOrigins"), "\"https://localhost:8443\", \"http://localhost:8080\"");
  EXPECT_TRUE(std::regex_match(defaults.value("credentialKey"), std::regex("\"[A-Za-z0-9]{12}\"")));
  EXPECT_NE(defaults.value("credentialKey"), base->value("credentialKey"));  // drawn fresh
  for (const char* key : {"serverCertificateText", "serverPrivateKeyText", "intermediateCertificateText"}) {
    EXPECT_TRUE(std::regex_match(defaults.value(key), std::regex("\"[A-Za-z0-9+/]+=*\""))) << key;
    EXPECT_EQ(defaults.value(key).find("BEGIN"), std::string::npos) << key;
  }
}

TEST_F(ServiceSettingsTest, CredentialKeyOfWrongLengthMakesCredentialsUnreadable) {
  // Lengths 11 and 13, one on each side of the required 12.
  for (const char* key : {"\"abcdefghijk\"", "\"abcdefghijklm\""}) {
    SCOPED_TRACE(key);
    Credentials c = copyCredentials(*base);
    c.setValue("credentialKey", key);
    Service s;
    // A start must succeed even with unreadable credentials: the service reports three failed
    // loads, still listens, and then cannot complete a TLS handshake.
    ASSERT_TRUE(s.start(c));
    const std::string log = s.log();
    EXPECT_NE(log.find("ERROR [default] Kavren: The credential key is not 12 ASCII characters"), std::string::npos);
    EXPECT_NE(log.find("Kavren: The certificate is loaded: false\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Kavren: The key is loaded: false\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Kavren: The intermediate certificate is loaded: false\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Kavren: XV Kavren Penquill App started on port 16356\n"), std::string::npos) << log;
    Client client(c, kAllowedOrigin);
    EXPECT_FALSE(client.open());
  }
}

TEST_F(ServiceSettingsTest, DocumentThatDoesNotUnscrambleIsReportedAndServerStillListens) {
  Credentials c = copyCredentials(*base);
  // Valid base64 whose content is no scrambled certificate. Just this document fails to load, and
  // the key must still be reported as loaded.
  c.setValue("serverCertificateText", "\"" + base64("not a certificate") + "\"");
  Service s;
  ASSERT_TRUE(s.start(c));
  const std::string log = s.log();
  EXPECT_NE(log.find("Kavren: The certificate is loaded: false\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Kavren: The key is loaded: true\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Kavren: XV Kavren Penquill App started on port 16356\n"), std::string::npos) << log;
  const ProgramResult r = runProgram("openssl", {"s_client", "-connect", "127.0.0.1:16356"});
  EXPECT_NE(r.exitCode, 0) << r.output;
  // A failed handshake must not bring the process down.
  EXPECT_TRUE(s.running());
}

TEST_F(ServiceSettingsTest, EmptyAllowedOriginsRefusesEveryConnection) {
  Credentials c = copyCredentials(*base);
  c.setValue("allowedOrigins", "");
  Service s;
  ASSERT_TRUE(s.start(c));
  EXPECT_NE(s.log().find("ERROR [default] Kavren: No allowed origins"), std::string::npos);
  const std::size_t mark = s.logMark();
  Client client(c, kAllowedOrigin);
  // The result is ignored because the refusal is judged by the disconnect and the log line.
  client.open();
  EXPECT_TRUE(client.waitForDisconnect(5000));
  EXPECT_TRUE(s.waitForLog(mark, "Origin \"" + kAllowedOrigin.toStdString() + "\" is not allowed"));
}

TEST_F(ServiceSettingsTest, FailedListenNamesPortAndReasonAndKeepsRunning) {
  Service first;
  ASSERT_TRUE(first.start(*base));
  Service second;
  // The first service holds the port, so this one cannot listen, yet start still reports success.
  // The log has to tell the difference.
  ASSERT_TRUE(second.start(*base));
  const std::string line = allLines(second.log(), "Failed to listen");
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(ERROR \[default\] Kavren: Failed to listen on 127\.0\.0\.1 port 16356: .+)")))
      << second.log();
  EXPECT_EQ(second.log().find("started on port"), std::string::npos);
  // Leaves time for a delayed exit to show before the process is checked.
  spin(300);
  EXPECT_TRUE(second.running());
  Client client(*base, kAllowedOrigin);
  ASSERT_TRUE(client.open());
  // The first service must go on answering after the second one's failed attempt.
  EXPECT_FALSE(client.request(request("{}")).isEmpty());
}

TEST_F(ServiceSettingsTest, RefusesTlsBelowOnePointTwoEvenWhenOpenSslAllowsIt) {
  // Lowered limits for the service and the clients: only the service's own setting can refuse TLS 1.0 and 1.1.
  const std::string conf = base->configHome + "/low-tls.cnf";
  // MinProtocol admits the old versions, and security level 0 admits the weak signatures they
  // need. Without both, OpenSSL itself could refuse and hide the service's own limit.
  writeFile(conf,
            "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
            "system_default = system_default_sect\n[system_default_sect]\nMinProtocol = TLSv1\n"
            "CipherString = DEFAULT@SECLEVEL=0\n");
  const std::map<std::string, std::string> low = {{"OPENSSL_CONF", conf}};
  {
    // The bench itself can speak TLS 1.0 with these limits.
    const std::string dir = base->configHome + "/Vorn";
    // A throwaway self-signed certificate, needed because s_server has to present one.
    ASSERT_EQ(runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=control",
                                     "-keyout", QString::fromStdString(dir + "/control.key"), "-out",
                                     QString::fromStdString(dir + "/control.pem"), "-days", "1"})
                  .exitCode,
              0);
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OPENSSL_CONF", QString::fromStdString(conf));
    server.setProcessEnvironment(env);
    server.start("openssl", {"s_server", "-accept", "127.0.0.1:16399", "-quiet", "-cert",
                             QString::fromStdString(dir + "/control.pem"), "-key",
                             QString::fromStdString(dir + "/control.key")});
    ASSERT_TRUE(server.waitForStarted());
    ProgramResult control;
    // A started process may not be listening yet, so a refused connection is retried up to 50
    // times with 100 ms between attempts. Any other outcome ends the loop and is judged below.
    for (int attempt = 0; attempt < 50; ++attempt) {
      control = runProgram("openssl", {"s_client", "-connect", "127.0.0.1:16399", "-tls1"}, low);
      if (control.output.find("Connection refused") == std::string::npos) break;
      spin(100);
    }
    // Stopped before the assertions, which may leave the test early.
    server.kill();
    server.waitForFinished();
    // The newline after TLSv1 keeps TLSv1.1 and TLSv1.2 from matching.
    ASSERT_NE(control.output.find("Protocol  : TLSv1\n"), std::string::npos) << control.output;
    ASSERT_EQ(control.output.find("Cipher is (NONE)"), std::string::npos) << control.output;
  }
  Service s;
  ASSERT_TRUE(s.start(*base, low));
  for (const char* version : {"-ssl3", "-tls1", "-tls1_1"}) {
    const ProgramResult r = runProgram("openssl", {"s_client", "-connect", "127.0.0.1:16356", version}, low);
    EXPECT_NE(r.exitCode, 0) << version << r.output;
    // No certificate in the output means that the handshake was refused before the server
    // presented one.
    EXPECT_EQ(r.output.find("BEGIN CERTIFICATE"), std::string::npos) << version << r.output;
  }
  // The newer versions must succeed under the same lowered limits, which shows that the refusals
  // above do not come from a broken configuration.
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const ProgramResult r = runProgram("openssl", {"s_client", "-connect", "127.0.0.1:16356", version}, low);
    EXPECT_EQ(r.exitCode, 0) << version << r.output;
  }
}

TEST_F(ServiceSettingsTest, CrashSignalWritesOneLineAndEndsTheProcessWithIt) {
  for (const int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    // The signal ends the process, so each one needs a service of its own.
    Service s;
    ASSERT_TRUE(s.start(*base));
    ASSERT_TRUE(s.sendSignal(sig));
    const int status = s.waitForExit(15000);
    // The value -1 is no wait status, so it must be ruled out before the macros below take it
    // apart.
    ASSERT_NE(status, -1);
    // The process must die from the signal itself rather than exit with a code after logging.
    // WTERMSIG has a meaning only when this holds, hence the condition on the next check.
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), sig);
    const std::string line = "ERROR [default] Catastrophic error occurred with signal " + std::to_string(sig) + "\n";
    // Exactly one line, so a handler that runs twice fails. This message has no Kavren prefix,
    // unlike the service's other lines checked here.
    EXPECT_EQ(occurrences(s.log(), line), 1u) << s.log();
  }
}

}  // namespace
