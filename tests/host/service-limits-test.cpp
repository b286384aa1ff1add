// The staged service under attack from a local program: oversized messages, connection floods, clients that never
// read, huge request texts, crashes under load and pages of a refused origin. After every attack a normal client
// must still be answered. Runs in a private network namespace.
#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test-log.h"
#include "host-bench.h"
#include "test-app.h"

using namespace vorn::test;

namespace {

// Each test starts its own Service, puts one kind of load on it, checks memory, CPU time, close
// codes or log lines, and in most cases ends by having a fresh client answered. The services use
// one fixed port, 16356, so a Service must leave its scope before the next one starts; loops over
// cases therefore declare it inside the loop body. Log checks first take a logMark and then look
// only at what was written after it. RawClient sends frames by hand where a test has to break the
// normal flow, while Client plays the ordinary page.
const QString kOrigin = QStringLiteral("https://app.example.test");
constexpr qint64 kMiB = 1024 * 1024;
// The limit that applies when a test sets none of its own, 125829120 bytes. The log text expected
// in the first test spells out the same number, so the two must change together.
constexpr qint64 kDefaultMaxMessage = 120 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) before the system gets it back, and its
// runtime needs file descriptors of its own to report.
constexpr long kSanitizerSlackKiB = 256 * 1024;
constexpr bool kSanitized = true;
#else
constexpr long kSanitizerSlackKiB = 0;
constexpr bool kSanitized = false;
#endif
// Used with regex_match, so a whole line must fit: two log entries run together or a line cut
// short at its start fails.
const std::regex kLogLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|ERROR|WARNING) \[default\] .*$)");

// The base64 text of a request of an undefined action, exactly size characters long (size a multiple of 4).
QByteArray paddedRequest(qint64 size, const std::string& transactionUUID) {
  // Base64 turns 3 bytes into 4 characters, so size / 4 * 3 bytes of JSON encode to exactly size
  // characters without padding: 125829120 characters come from 94371840 bytes. The size must leave
  // room for head and tail, since the filler length is what remains after them. The UUID goes in
  // unescaped, so it must not hold quotes or backslashes.
  const std::string head = R"({"action":"echo","transactionUUID":")" + transactionUUID + R"(","pad":")";
  const std::string tail = "\"}";
  const qint64 json = size / 4 * 3;
  std::string text = head;
  text.append(static_cast<std::size_t>(json - static_cast<qint64>(head.size() + tail.size())), 'A');
  text += tail;
  return QByteArray::fromStdString(text).toBase64();
}

// A normal client is answered.
void expectServed(const Credentials& credentials, const std::string& transactionUUID) {
  // Opens a new connection instead of reusing one, so accepting, the handshake and answering are
  // all covered. A failed ASSERT leaves only this helper; the calling test goes on with the
  // failure recorded.
  Client client(credentials, kOrigin);
  ASSERT_TRUE(client.open());
  const QString reply = client.request(
      QString::fromStdString(base64(R"({"action":"after","transactionUUID":")" + transactionUUID + "\"}")));
  EXPECT_TRUE(reply.startsWith("[{\"responseCode\": \"43\"")) << reply.toStdString();
  EXPECT_TRUE(reply.endsWith("\"transactionUUID\": \"" + QString::fromStdString(transactionUUID) + "\"}]"))
      << reply.toStdString();
}

class ServiceLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base = new Credentials(makeCredentials({kOrigin})); }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }
  static Credentials* base;
};
Credentials* ServiceLimitsTest::base = nullptr;

// Both attacks send far more than the limit but cross it differently: one announces its full size
// in the first header, the other uses small frames that pass it only as a sum, at fragment 121 of
// 1 MiB each.
TEST_F(ServiceLimitsTest, OversizedMessagesCloseTheirSenderOnlyAndMemoryStaysBounded) {
  struct Attack {
    const char* name;
    std::function<void(RawClient&)> send;
  };
  const QByteArray mebibyte(static_cast<int>(kMiB), 'A');
  const Attack attacks[] = {
      {"one frame of 1 GiB",
       [&](RawClient& raw) {
         // Opcode 0x1 starts a text message. The loop stops at the first failed write, which is
         // the expected outcome once the service has closed the connection.
         raw.sendFrameHeader(0x1, 1024 * kMiB);
         for (int i = 0; i < 1024 && raw.writeRaw(mebibyte); ++i) {
         }
       }},
      {"1,100 fragments of 1 MiB",
       [&](RawClient& raw) {
         // Only the first fragment carries the text opcode; the others are continuations (0x0),
         // and only the last of the 1,100 is marked final.
         for (int i = 0; i < 1100 && raw.sendFrame(i == 0 ? 0x1 : 0x0, mebibyte, i == 1099); ++i) {
         }
       }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Service service;
    ASSERT_TRUE(service.start(*base));
    // Connected before the attack and used again after it, which shows that only the sender lost
    // its connection. A client opened afterwards could not show that.
    Client bystander(*base, kOrigin);
    ASSERT_TRUE(bystander.open());
    // The peak is compared, not the current use, because a large buffer that was allocated and
    // freed again during the attack would otherwise go unnoticed. The allowed growth is four times
    // the limit, 491520 KiB.
    const long peakBefore = service.peakResidentKiB();
    const std::size_t mark = service.logMark();
    RawClient raw(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(raw.open(kOrigin));
    QElapsedTimer timer;
    timer.start();
    attack.send(raw);
    EXPECT_FALSE(raw.connected());
    EXPECT_LT(timer.elapsed(), 20000);
    ASSERT_TRUE(service.running());
    EXPECT_TRUE(service.waitForLog(mark, "Kavren: Message above the limit of 125829120 bytes: connection closed\n"))
        << service.logSince(mark);
    // The whole message is never held: far below the 7 to 8 copies of it that reading it whole would take.
    EXPECT_LT(service.peakResidentKiB() - peakBefore, 4 * kDefaultMaxMessage / 1024 + kSanitizerSlackKiB)
        << service.peakResidentKiB();
    EXPECT_TRUE(bystander.request(QString::fromStdString(base64(R"({"transactionUUID":"bystander"})")))
                    .endsWith("\"bystander\"}]"));
    expectServed(*base, "after the attack");
  }
}

// Two ways to be a single byte over the limit. Together with the next test, which sends exactly
// the limit and is answered, this fixes the boundary on both sides.
TEST_F(ServiceLimitsTest, FrameAboveTheLimitGetsCloseCode1009) {
  Service service;
  ASSERT_TRUE(service.start(*base));
  for (const bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "a fragment that takes the message past the limit" : "one frame");
    RawClient raw(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(raw.open(kOrigin));
    if (fragmented) {
      ASSERT_TRUE(raw.sendFrame(0x1, QByteArray(1024, 'A'), false));
      // The first fragment holds 1024 bytes and this one 125829120 - 1023 = 125828097, so the sum
      // is 125829121, one over the limit. A check of single frames alone would let it pass.
      const qint64 rest = kDefaultMaxMessage - 1023;  // a frame within the limit, a message past it
      ASSERT_TRUE(raw.sendFrameHeader(0x0, rest, true));
      const QByteArray chunk(static_cast<int>(kMiB), 'A');
      for (qint64 sent = 0; sent < rest; sent += chunk.size()) {
        // The header has promised exactly rest bytes, so the last chunk is trimmed: after 119 full
        // chunks of 1 MiB, 1047553 bytes remain.
        ASSERT_TRUE(raw.writeRaw(chunk.left(static_cast<int>(std::min<qint64>(chunk.size(), rest - sent)))));
      }
    } else {
      // Only the header is sent and no payload follows, so the service has to decide from the
      // announced length.
      ASSERT_TRUE(raw.sendFrameHeader(0x1, kDefaultMaxMessage + 1));
    }
    // Other frames may arrive before the close frame (opcode 0x8) and are skipped. An opcode of -1
    // ends the loop too, so a missing close frame fails the check below instead of hanging the
    // test.
    RawClient::Frame frame = raw.readFrame(5000);
    while (frame.opcode != -1 && frame.opcode != 0x8) frame = raw.readFrame(5000);
    // 1009 is the WebSocket status for a message that is too big to process.
    EXPECT_EQ(frame.closeCode(), 1009);
  }
  expectServed(*base, "after the close");
}

TEST_F(ServiceLimitsTest, RequestOfExactlyTheLimitIsAnswered) {
  Service service;
  ASSERT_TRUE(service.start(*base));
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  const QByteArray request = paddedRequest(kDefaultMaxMessage, "at the limit");
  ASSERT_EQ(request.size(), kDefaultMaxMessage);
  ASSERT_TRUE(raw.sendText(request));
  const QByteArray reply = raw.readText(60000);
  EXPECT_TRUE(reply.startsWith("[{\"responseCode\": \"43\"")) << reply.left(200).toStdString();
  EXPECT_TRUE(reply.endsWith("\"transactionUUID\": \"at the limit\"}]")) << reply.left(200).toStdString();
  expectServed(*base, "after the largest request");
}

// After a large request, answered or cut off, the service's resident memory comes back to what it was before.
TEST_F(ServiceLimitsTest, LargeMessagesGiveTheirMemoryBackOnceDoneWith) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine";
  Service service;
  ASSERT_TRUE(service.start(*base));
  expectServed(*base, "before");
  // Measured after one client has been served, so that what the service allocates for its first
  // connection counts as part of the baseline. It is not taken again between the rows, so memory
  // kept from the first would still count in the second.
  const long before = service.residentKiB();
  const QByteArray large = paddedRequest(48 * kMiB, "large");
  struct Row {
    const char* name;
    std::function<void()> send;
  };
  const Row rows[] = {
      {"answered",
       [&] {
         RawClient raw(QStringLiteral("127.0.0.1"));
         ASSERT_TRUE(raw.open(kOrigin));
         ASSERT_TRUE(raw.sendText(large));
         EXPECT_TRUE(raw.readText(60000).endsWith("\"transactionUUID\": \"large\"}]"));
       }},
      {"cut off after 40 of its 48 MiB",
       [&] {
         RawClient raw(QStringLiteral("127.0.0.1"));
         ASSERT_TRUE(raw.open(kOrigin));
         // The frame is not marked final, so the service is left with 40 MiB of an unfinished
         // message when raw goes out of scope and the connection ends.
         ASSERT_TRUE(raw.sendFrame(0x1, large.left(static_cast<int>(40 * kMiB)), false));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.send();
    // The margin of 16 MiB is well below the 40 or 48 MiB sent, so even one retained copy of the
    // message would show. The service gets up to five seconds, as it learns of the disconnect only
    // after the client has gone.
    const bool back = spinUntil([&] { return service.residentKiB() < before + 16 * 1024; }, 5000);
    EXPECT_TRUE(back) << "resident " << service.residentKiB() << " KiB, before " << before << " KiB";
    expectServed(*base, "after");
  }
}

TEST_F(ServiceLimitsTest, ConnectionFloodIsCappedWithoutSpinningAndServedAgainOnceItGoes) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  const rlimit raised{8192, std::max<rlim_t>(own.rlim_max, 8192)};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Case {
    const char* name;
    unsigned long fileLimit;
    int connections;
    const char* logLine;
    bool pastTheCap;  // each connection beyond the cap drops the oldest unfinished one; a newcomer is admitted
    QByteArray opening;  // what each connection sends, then nothing more
  };
  const char* const makingRoom =
      "ERROR [default] Kavren: Connection limit of 200 reached: the unfinished connection that has shown the least "
      "makes room\n";
  const Case cases[] = {
      // Beyond the cap of 200: the flood's handshakes are never finished, each newcomer takes the oldest one's
      // place.
      {"1,100 connections under a 1,024 file limit", 1024, 1100, makingRoom, true, ""},
      // Each waits, unread, for the rest of its first TLS record: it must not wake the service again and again.
      {"1,100 connections that stop inside their first TLS record", 1024, 1100, makingRoom, true,
       QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      // Descriptors run out below the cap: accepting pauses instead of failing in a loop.
      {"200 connections under a 100 file limit", 100, 200, "ERROR [default] Kavren: Accept failed: ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (kSanitized && !c.pastTheCap) continue;  // out of descriptors, the sanitizer cannot report
    Service service;
    service.setOpenFileLimit(c.fileLimit, c.fileLimit);
    ASSERT_TRUE(service.start(*base));
    EXPECT_NE(service.log().find("Kavren: Open file limit: " + std::to_string(c.fileLimit) + "\n"),
              std::string::npos);
    const std::size_t mark = service.logMark();
    std::vector<int> flood = openRawConnections(c.connections);
    ASSERT_EQ(static_cast<int>(flood.size()), c.connections);
    for (const int fd : flood) {
      send(fd, c.opening.constData(), static_cast<std::size_t>(c.opening.size()), MSG_NOSIGNAL);
    }
    ASSERT_TRUE(service.waitForLog(mark, c.logLine)) << service.logSince(mark);
    // Through with the flood once all but the newest 200 are dropped.
    if (c.pastTheCap) {
      ASSERT_TRUE(spinUntil([&] { return closedByTheService(flood) >= c.connections - 200; }, 60000))
          << closedByTheService(flood);
    }
    spin(300);
    const long cpuBefore = service.cpuTimeMs();
    spin(2000);
    EXPECT_LT(service.cpuTimeMs() - cpuBefore, 400) << "the service spins while the flood is held";
    ASSERT_TRUE(service.running());
    if (c.pastTheCap) {
      Client newcomer(*base, kOrigin);
      EXPECT_TRUE(newcomer.open());
      EXPECT_TRUE(newcomer.request(QString::fromStdString(base64(R"({"transactionUUID":"newcomer"})")))
                      .endsWith("\"newcomer\"}]"));
    }
    for (const int fd : flood) close(fd);
    const std::size_t served = service.logMark();
    Client client(*base, kOrigin);
    bool open = false;
    for (int attempt = 0; attempt < 10 && !open; ++attempt) {
      open = client.open();
      if (!open) spin(300);
    }
    ASSERT_TRUE(open);
    EXPECT_TRUE(client.request(QString::fromStdString(base64(R"({"transactionUUID":"back"})")))
                    .endsWith("\"back\"}]"));
    EXPECT_TRUE(service.waitForLog(served, "Client connected origin: "));
  }
  setrlimit(RLIMIT_NOFILE, &own);
}

TEST_F(ServiceLimitsTest, EveryWayOfLeavingGivesTheConnectionBack) {
  // More cycles of each kind than the cap: a connection not given back would lock the next client out.
  const Credentials c = copyCredentials(*base, {{"maxConnections", "10"}});
  Service service;
  ASSERT_TRUE(service.start(c));
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    {
      RawClient refused(QStringLiteral("127.0.0.1"));
      EXPECT_FALSE(refused.open(QStringLiteral("https://evil.example")));
    }
    {
      RawClient wrongAddress(QStringLiteral("127.0.0.2"));
      EXPECT_TRUE(wrongAddress.open(kOrigin));
      EXPECT_TRUE(wrongAddress.readText(5000).isEmpty());
    }
    for (const int fd : openRawConnections(1)) close(fd);
    Client client(c, kOrigin);
    ASSERT_TRUE(client.open()) << service.log();
    EXPECT_FALSE(client.request(QString::fromStdString(base64("{}"))).isEmpty());
  }
  EXPECT_EQ(service.log().find("Connection limit of 10 reached"), std::string::npos);
  expectServed(c, "after the cycles");
}

// At the cap a newcomer takes the place of the oldest connection that has not finished its TLS and opening
// handshakes; once every connection held is admitted, the newcomer is refused and no admitted one is dropped.
TEST_F(ServiceLimitsTest, NewcomerAtTheCapDropsTheOldestUnfinishedHandshake) {
  const Credentials c = copyCredentials(*base, {{"maxConnections", "6"}, {"handshakeTimeoutMs", "600000"}});
  Service service;
  ASSERT_TRUE(service.start(c));
  RawClient first(QStringLiteral("127.0.0.1"));
  RawClient second(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(first.open(kOrigin));
  ASSERT_TRUE(second.open(kOrigin));
  // Oldest first: TCP alone, part of a ClientHello, TLS alone, TLS and part of the opening handshake.
  QTcpSocket tcp;
  QTcpSocket hello;
  QSslSocket tls;
  QSslSocket request;
  for (QTcpSocket* socket : {&tcp, &hello}) {
    socket->connectToHost(QStringLiteral("127.0.0.1"), 16356);
    ASSERT_TRUE(socket->waitForConnected(5000));
  }
  hello.write(QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  ASSERT_TRUE(hello.waitForBytesWritten(5000));
  for (QSslSocket* socket : {&tls, &request}) {
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), 16356);
    ASSERT_TRUE(socket->waitForEncrypted(5000));
  }
  request.write(RawClient::openingHandshake(kOrigin.toUtf8()).left(40));
  ASSERT_TRUE(request.waitForBytesWritten(5000));
  QAbstractSocket* const unfinished[] = {&tcp, &hello, &tls, &request};
  const std::size_t mark = service.logMark();
  std::vector<std::unique_ptr<Client>> newcomers;
  for (std::size_t dropped = 0; dropped < 4; ++dropped) {
    SCOPED_TRACE(dropped);
    newcomers.push_back(std::make_unique<Client>(c, kOrigin));
    ASSERT_TRUE(newcomers.back()->open());
    EXPECT_TRUE(unfinished[dropped]->state() == QAbstractSocket::UnconnectedState ||
                unfinished[dropped]->waitForDisconnected(5000));
    for (std::size_t later = dropped + 1; later < 4; ++later) {
      EXPECT_EQ(unfinished[later]->state(), QAbstractSocket::ConnectedState) << later;
    }
  }
  EXPECT_TRUE(service.waitForLog(
      mark, "ERROR [default] Kavren: Connection limit of 6 reached: the unfinished connection that has shown the "
            "least makes room\n"));
  // All six are admitted now.
  Client refused(c, kOrigin);
  EXPECT_FALSE(refused.open());
  EXPECT_TRUE(
      service.waitForLog(mark, "ERROR [default] Kavren: Connection limit of 6 reached: refusing new connections\n"));
  for (RawClient* admitted : {&first, &second}) {
    ASSERT_TRUE(admitted->sendText(QByteArray::fromStdString(base64(R"({"transactionUUID":"kept"})"))));
    EXPECT_TRUE(admitted->readText(5000).endsWith("\"kept\"}]"));
  }
  for (const auto& newcomer : newcomers) {
    EXPECT_TRUE(newcomer->request(QString::fromStdString(base64(R"({"transactionUUID":"in"})"))).endsWith("\"in\"}]"));
  }
}

TEST_F(ServiceLimitsTest, RaisesTheSoftOpenFileLimitToTheHardOne) {
  Service service;
  service.setOpenFileLimit(512, 2048);
  ASSERT_TRUE(service.start(*base));
  EXPECT_NE(service.log().find("INFO [default] Kavren: Open file limit: 2048\n"), std::string::npos);
  // The log line only says what the service believes. The kernel's own table shows that the limit
  // is in force, with both the soft and the hard column at 2048.
  const std::string limits = readFile("/proc/" + std::to_string(service.pid()) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files\s+2048\s+2048\s)"))) << limits;
}

// The handshake limit runs from the accept through TLS and the opening handshake; bytes that come meanwhile do not
// restart it. The idle limit, well above it, covers admitted connections only.
TEST_F(ServiceLimitsTest, StalledHandshakesAndIdleClientsAreClosed) {
  const Credentials c = copyCredentials(*base, {{"handshakeTimeoutMs", "1500"}, {"idleTimeoutMs", "6000"}});
  Service service;
  ASSERT_TRUE(service.start(c));
  // TCP that never starts TLS.
  std::vector<int> stalled = openRawConnections(1);
  ASSERT_EQ(stalled.size(), 1u);
  const int flags = fcntl(stalled[0], F_GETFL);
  fcntl(stalled[0], F_SETFL, flags & ~O_NONBLOCK);
  timeval wait{5, 0};
  setsockopt(stalled[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  QElapsedTimer timer;
  timer.start();
  char byte = 0;
  EXPECT_LE(read(stalled[0], &byte, 1), 0);
  EXPECT_LT(timer.elapsed(), 4000);
  close(stalled[0]);
  // TLS, then an opening handshake that never ends: what is written at once, then a piece every 300 ms.
  const QByteArray request = RawClient::openingHandshake(kOrigin.toUtf8());
  const struct {
    const char* name;
    QByteArray atOnce;
    QByteArray dripped;
  } rows[] = {
      {"nothing", "", ""},
      {"a partial request", request.left(request.indexOf("Upgrade:")), ""},
      {"a request with LF-only line ends", QByteArray(request).replace("\r\n", "\n"), ""},
      {"a header line every 300 ms", "GET / HTTP/1.1\r\n", "X-Drip: 1\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), 16356);
    ASSERT_TRUE(socket.waitForEncrypted(5000));
    timer.restart();
    socket.write(row.atOnce);
    qint64 dripAt = 300;
    bool closed = false;
    while (!closed && timer.elapsed() < 5000) {
      if (!row.dripped.isEmpty() && timer.elapsed() >= dripAt) {
        socket.write(row.dripped);
        dripAt += 300;
      }
      closed = socket.waitForDisconnected(50) || socket.state() == QAbstractSocket::UnconnectedState;
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_LT(timer.elapsed(), 4000);
  }

  Client idle(c, kOrigin);
  Client busy(c, kOrigin);
  ASSERT_TRUE(idle.open());
  ASSERT_TRUE(busy.open());
  const std::size_t mark = service.logMark();
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(busy.request(QString::fromStdString(base64("{}"))).isEmpty());
    spin(300);
  }
  EXPECT_TRUE(idle.waitForDisconnect(6000));
  EXPECT_TRUE(busy.connected());
  EXPECT_NE(service.logSince(mark).find("INFO [default] Kavren: Connection idle for 6000 ms: closed\n"),
            std::string::npos);
  expectServed(c, "after the idle one");
}

// count frames, each a request of the action whose reply is the client script (about 42 KB).
QByteArray initializeRequests(int count) {
  const std::string request = R"({"action":"initialize","transactionUUID":"I"})";
  const QByteArray frame = RawClient::maskedFrame(0x1, QByteArray::fromStdString(base64(request)));
  return frame.repeated(count);
}

// The bound holds whether what waits is answers to the client's pings or replies queued after it went silent.
TEST_F(ServiceLimitsTest, ClientThatNeverReadsIsCutOffAtTheBound) {
  const Credentials c = copyCredentials(*base, {{"maxUnsentBytes", std::to_string(4 * kMiB)}});
  Service service;
  ASSERT_TRUE(service.start(c));
  QByteArray pings;
  for (int i = 0; i < 1000; ++i) {
    pings.append(static_cast<char>(0x89));
    pings.append(static_cast<char>(0x80 | 125));
    pings.append(4, '\0');
    pings.append(125, 'p');
  }
  const std::string cut = "bytes passes the limit of 4194304: connection closed\n";
  const struct {
    const char* name;
    std::function<void(RawClient&, std::size_t mark)> send;
  } rows[] = {
      {"pings, until cut off",
       [&](RawClient& flood, std::size_t mark) {
         int batches = 0;  // 400,000 pings at most
         while (batches < 400 && flood.writeRaw(pings) && service.logSince(mark).find(cut) == std::string::npos) {
           ++batches;
         }
         EXPECT_LT(batches, 400) << "never cut off";
       }},
      // About 8 MiB of replies to one write of 13 KB (a single TLS record, read at once), then silence.
      {"two hundred requests in one write", [](RawClient& flood, std::size_t) {
         EXPECT_TRUE(flood.writeRaw(initializeRequests(200)));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient flood(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(flood.open(kOrigin));
    flood.stopReading();
    const long residentBefore = service.residentKiB();
    const std::size_t mark = service.logMark();
    row.send(flood, mark);
    EXPECT_TRUE(service.waitForLog(mark, cut)) << service.logSince(mark).substr(0, 2000);
    // The client notices once its next writes meet the closed connection.
    bool noticed = false;
    for (int i = 0; i < 50 && !noticed; ++i) noticed = !flood.writeRaw(pings, 200);
    EXPECT_TRUE(noticed) << "the connection stayed open for the client";
    EXPECT_LT(service.residentKiB() - residentBefore, 64 * 1024 + kSanitizerSlackKiB);
    expectServed(c, "after the flood");
  }
}

// One bound over what all connections hold: the unfinished requests their readers hold and their unsent output.
// The connection that would take the total past it is closed; the others go on.
TEST_F(ServiceLimitsTest, WhatAllConnectionsHoldHasOneBound) {
  {
    SCOPED_TRACE("unfinished requests");
    const Credentials c = copyCredentials(*base, {{"maxHeldBytes", std::to_string(64 * kMiB)}});
    Service service;
    ASSERT_TRUE(service.start(c));
    const std::size_t mark = service.logMark();
    // Each first fragment makes its reader hold about 30 MiB of decoded text as it comes: the third passes 64 MiB
    // on its way.
    const qint64 first = 40 * kMiB - 1000;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<QByteArray> requests;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<RawClient>(QStringLiteral("127.0.0.1")));
      ASSERT_TRUE(clients.back()->open(kOrigin));
      requests.push_back(paddedRequest(40 * kMiB, "held " + std::to_string(i)));
      const QByteArray fragment = RawClient::zeroKeyFrame(0x1, requests.back().left(first), false);
      ASSERT_TRUE(clients.back()->writeStreamed(fragment, 20000));
    }
    RawClient third(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(third.open(kOrigin));
    third.writeStreamed(RawClient::zeroKeyFrame(0x1, paddedRequest(40 * kMiB, "third").left(first), false), 20000);
    EXPECT_EQ(third.readFrame(10000).closeCode(), 1009);
    EXPECT_TRUE(service.waitForLog(mark, " bytes, past the limit of 67108864: connection closed\n"))
        << service.logSince(mark);
    EXPECT_EQ(service.logSince(mark).find("Message above the limit"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(clients[i]->writeRaw(RawClient::zeroKeyFrame(0x0, requests[i].mid(first))));
      EXPECT_TRUE(clients[i]->readText(30000).endsWith("\"held " + QByteArray::number(i) + "\"}]")) << i;
    }
    expectServed(c, "after the requests");
  }
  {
    SCOPED_TRACE("replies not read");
    const Credentials c =
        copyCredentials(*base, {{"maxUnsentBytes", std::to_string(40 * kMiB)},
                                {"maxHeldBytes", std::to_string(48 * kMiB)}});
    Service service;
    ASSERT_TRUE(service.start(c));
    const std::size_t mark = service.logMark();
    // About 25 MiB of replies wait for the first client, below its own bound and the total.
    RawClient kept(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(kept.open(kOrigin));
    kept.stopReading();
    ASSERT_TRUE(kept.writeRaw(initializeRequests(600)));
    ASSERT_TRUE(
        spinUntil([&] { return occurrences(service.logSince(mark), "Completed action - initialize") == 600; }, 30000));
    // The second passes the total long before its own bound of 40 MiB.
    RawClient cut(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(cut.open(kOrigin));
    cut.stopReading();
    ASSERT_TRUE(cut.writeRaw(initializeRequests(1000)));
    EXPECT_TRUE(service.waitForLog(mark, " bytes, past the limit of 50331648: connection closed\n"))
        << service.logSince(mark).substr(0, 2000);
    EXPECT_EQ(service.logSince(mark).find("passes the limit of 41943040"), std::string::npos);
    kept.resumeReading();
    int replies = 0;
    while (replies < 600 && kept.readText(10000).contains("\"transactionUUID\": \"I\"")) ++replies;
    EXPECT_EQ(replies, 600);
    expectServed(c, "after the replies");
  }
}

// The total counts what has come of each request, never what a frame's header announces; a request message must
// be whole within messageTimeoutMs of its first header, or its connection is closed and its share goes back.
TEST_F(ServiceLimitsTest, AnnouncedFramesHoldNothingAndAMessageMustBeWholeInTime) {
  {
    SCOPED_TRACE("six headers of frames near the limit, no payload");
    Service service;
    ASSERT_TRUE(service.start(*base));
    const std::size_t mark = service.logMark();
    std::vector<std::unique_ptr<RawClient>> announcers;
    for (int i = 0; i < 6; ++i) {
      announcers.push_back(std::make_unique<RawClient>(QStringLiteral("127.0.0.1")));
      ASSERT_TRUE(announcers.back()->open(kOrigin));
      ASSERT_TRUE(announcers.back()->sendFrameHeader(0x1, kDefaultMaxMessage - 16));
    }
    Client page(*base, kOrigin);
    ASSERT_TRUE(page.open());
    const QString script = page.request(
        QString::fromStdString(base64(R"({"action":"initialize","transactionUUID":"init"})")));
    EXPECT_TRUE(script.startsWith("[{\"responseCode\": \"0\"")) << script.left(200).toStdString();
    // The reply of about 42 KB whole, not cut off.
    EXPECT_TRUE(script.contains("\"transactionUUID\": \"init\"") && script.endsWith("\"}]") && script.size() > 40000)
        << script.size() << " " << script.right(200).toStdString();
    RawClient large(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(large.open(kOrigin));
    ASSERT_TRUE(large.writeStreamed(RawClient::zeroKeyFrame(0x1, paddedRequest(10 * kMiB, "ten"))));
    EXPECT_TRUE(large.readText(30000).endsWith("\"transactionUUID\": \"ten\"}]"));
    EXPECT_EQ(service.logSince(mark).find("past the limit"), std::string::npos) << service.logSince(mark);
    for (const auto& announcer : announcers) EXPECT_TRUE(announcer->connected());
  }
  {
    SCOPED_TRACE("a message dripped an octet every 0.5 s");
    const Credentials c =
        copyCredentials(*base, {{"messageTimeoutMs", "3000"}, {"maxHeldBytes", std::to_string(kMiB)}});
    Service service;
    ASSERT_TRUE(service.start(c));
    const std::size_t mark = service.logMark();
    // 1 MiB of base64 text: 768 KiB of decoded text held, the rest of the frame still to come.
    RawClient drip(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(drip.open(kOrigin));
    QElapsedTimer sinceHeader;
    sinceHeader.start();
    ASSERT_TRUE(drip.sendFrameHeader(0x1, 2 * kMiB));
    ASSERT_TRUE(drip.writeRaw(QByteArray(static_cast<int>(kMiB), 'A')));
    // With that share held, another request of 600 KiB would pass the total.
    const QByteArray request = paddedRequest(800 * 1024, "after");
    {
      RawClient refused(QStringLiteral("127.0.0.1"));
      ASSERT_TRUE(refused.open(kOrigin));
      refused.writeRaw(RawClient::zeroKeyFrame(0x1, request));
      EXPECT_EQ(refused.readFrame(10000).closeCode(), 1009);
    }
    int closeCode = -1;
    while (closeCode == -1 && sinceHeader.elapsed() < 10000) {
      drip.writeRaw("A");
      const RawClient::Frame frame = drip.readFrame(500);
      if (frame.opcode == 0x8) closeCode = frame.closeCode();
    }
    EXPECT_EQ(closeCode, 1008);
    EXPECT_GE(sinceHeader.elapsed(), 2700);  // a coarse timer may fire 5 % early
    EXPECT_LT(sinceHeader.elapsed(), 5000);
    EXPECT_TRUE(service.waitForLog(mark, "ERROR [default] Kavren: Request message not whole within 3000 ms: "
                                         "connection closed\n"))
        << service.logSince(mark);
    RawClient after(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(after.open(kOrigin));
    ASSERT_TRUE(after.writeRaw(RawClient::zeroKeyFrame(0x1, request)));
    EXPECT_TRUE(after.readText(10000).endsWith("\"transactionUUID\": \"after\"}]"));
  }
}

// Once the service has sent its close frame, nothing but the TCP close follows: the reply in progress stops there
// and no request behind it is answered.
TEST_F(ServiceLimitsTest, NothingButTheTcpCloseFollowsTheServicesCloseFrame) {
  Service service;
  ASSERT_TRUE(service.start(*base));
  const QByteArray closeFrame = RawClient::maskedFrame(0x8, QByteArray("\x03\xE8", 2));
  const std::string largeReply = R"({"action":"echo","transactionUUID":")" + std::string(8 * kMiB, 'u') + "\"}";
  const struct {
    const char* name;
    QByteArray requests;
    bool afterWholeReply;  // the close goes once the first reply is whole, else after its first frame
  } rows[] = {
      {"a close during an 8 MiB reply", RawClient::maskedFrame(0x1, QByteArray::fromStdString(base64(largeReply))),
       false},
      {"200 pipelined requests, a close after the first reply", initializeRequests(200), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient raw(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(raw.open(kOrigin));
    ASSERT_TRUE(raw.writeRaw(row.requests, 20000));
    if (row.afterWholeReply) {
      ASSERT_TRUE(raw.readMessage(20000).complete);
    } else {
      const RawClient::Frame first = raw.readFrame(20000);
      ASSERT_EQ(first.opcode, 0x1);
      ASSERT_FALSE(first.final);
    }
    ASSERT_TRUE(raw.writeRaw(closeFrame));
    int closeCode = -1;
    int dataFramesAfterClose = 0;
    for (RawClient::Frame frame = raw.readFrame(10000); frame.opcode != -1; frame = raw.readFrame(10000)) {
      if (frame.opcode == 0x8) {
        closeCode = frame.closeCode();
      } else if (closeCode != -1 && frame.opcode <= 0x2) {
        ++dataFramesAfterClose;
      }
    }
    EXPECT_EQ(closeCode, 1000);
    EXPECT_EQ(dataFramesAfterClose, 0);
    EXPECT_FALSE(raw.connected());
  }
  expectServed(*base, "after the closes");
}

TEST_F(ServiceLimitsTest, LongRequestTextsAreLoggedCutAndTheLogRollsOver) {
  {
    Service service;
    ASSERT_TRUE(service.start(*base));
    Client client(*base, kOrigin);
    ASSERT_TRUE(client.open());
    const std::size_t before = service.log().size();
    const std::string action(10 * 1000 * 1000, 'x');
    const QString reply =
        client.request(QString::fromStdString(base64(R"({"action":")" + action + R"(","transactionUUID":"T"})")));
    EXPECT_TRUE(reply.startsWith("[{\"responseCode\": \"43\"")) << reply.left(100).toStdString();
    ASSERT_TRUE(service.waitForLog(before, "Undefined action: "));
    const std::string added = service.logSince(before);
    EXPECT_LT(added.size(), 2000u) << added.substr(0, 2000);
    const std::string shown = std::string(200, 'x') + "... (10000000 bytes)\n";
    EXPECT_NE(added.find("INFO [default] Kavren: Action : " + shown), std::string::npos) << added;
    EXPECT_NE(added.find("ERROR [default] Kavren: Undefined action: " + shown), std::string::npos) << added;
  }
  // A request whose lines include an error (written out at once) and one whose lines are all held INFO lines.
  const struct {
    const char* name;
    std::string request;
    bool errors;
  } rolls[] = {
      {"undefined action", R"({"action":")" + std::string(150, 'r') + "\"}", true},
      {"INFO lines only", R"({"action":"initialize","transactionUUID":"T","usedUrl":")" + std::string(150, 'u') + "\"}",
       false},
  };
  for (const auto& row : rolls) {
    SCOPED_TRACE(row.name);
    const std::size_t maxLog = 64 * 1024;
    const Credentials c = copyCredentials(*base, {{"maxLogFileBytes", std::to_string(maxLog)}});
    Service service;
    ASSERT_TRUE(service.start(c));
    Client client(c, kOrigin);
    ASSERT_TRUE(client.open());
    const QString request = QString::fromStdString(base64(row.request));
    for (int i = 0; i < 500; ++i) client.send(request);
    EXPECT_EQ(client.waitForReplies(500, 30000).size(), 500);
    const std::string rolled = readFile(service.logFile() + ".1");
    EXPECT_GT(rolled.size(), maxLog / 2);
    EXPECT_LE(rolled.size(), maxLog + 1024);
    EXPECT_LE(service.log().size(), maxLog + 1024);
    EXPECT_EQ(rolled.find(" ERROR ") != std::string::npos, row.errors);
    // The crash line follows the log into its new file.
    ASSERT_TRUE(service.sendSignal(SIGABRT));
    ASSERT_NE(service.waitForExit(10000), -1);
    EXPECT_EQ(occurrences(service.log(), "ERROR [default] Catastrophic error occurred with signal 6\n"), 1u);
  }
}

TEST_F(ServiceLimitsTest, CrashUnderPipelinedLoadAlwaysEndsTheProcessWithALineOfItsOwn) {
  const QString request = QString::fromStdString(base64(R"({"action":")" + std::string(180, 'L') + "\"}"));
  for (int round = 0; round < 10; ++round) {
    // Even rounds use SIGSEGV and odd ones SIGABRT, five of each.
    const int sig = round % 2 == 0 ? SIGSEGV : SIGABRT;
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
    Service service;
    ASSERT_TRUE(service.start(*base));
    ASSERT_NE(service.log().find(" started on port 16356"), std::string::npos) << "the port is still taken";
    RawClient client(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(client.open(kOrigin));
    QByteArray frame;
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(client.sendText(request.toLatin1()));
    // Reads 20 replies in the first round and 83 in the last, so the signal lands at a different
    // point of the work each time, with at least 317 of the 400 replies still unread.
    for (int i = 0; i < 20 + round * 7; ++i) ASSERT_FALSE(client.readText(5000).isEmpty());
    ASSERT_TRUE(service.sendSignal(sig));
    const int status = service.waitForExit(5000);
    ASSERT_NE(status, -1) << "the process did not end";
    // The process must die of the signal itself. A handler that logged the crash and then exited
    // normally would hide it from whoever waits for the process.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    const std::string log = service.log();
    std::istringstream in(log);
    int crashLines = 0;
    for (std::string line; std::getline(in, line);) {
      // Every line is checked, not just the crash line, because a crash in the middle of a write
      // could leave half a line with the crash text joined to it.
      EXPECT_TRUE(std::regex_match(line, kLogLine)) << line.substr(0, 300);
      if (line.find("Catastrophic") == std::string::npos) continue;
      ++crashLines;
      EXPECT_TRUE(std::regex_match(
          line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR \[default\] Catastrophic error occurred )"
                           "with signal " + std::to_string(sig) + "$")))
          << line;
      // Local time, as the logger writes it.
      const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
      // The minute may change between the crash and this check: a line stamped 12:00 and examined
      // at 12:01 is still right. The first 16 characters of a line are the date and the time down
      // to the minute.
      const QString before = QDateTime::currentDateTime().addSecs(-60).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
      const QString stamp = QString::fromStdString(line.substr(0, 16));
      EXPECT_TRUE(stamp == now || stamp == before) << line;
    }
    EXPECT_EQ(crashLines, 1) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_TRUE(log.empty() || log.back() == '\n');
  }
}

// A page of another origin, or a request that names more than one origin (the last one allowed or not), is
// refused in the opening handshake.
TEST_F(ServiceLimitsTest, RefusedOriginGets403InTheOpeningHandshake) {
  Service service;
  ASSERT_TRUE(service.start(*base));
  const QString twice = QStringLiteral("\r\nOrigin: ");  // RawClient writes "Origin: " before and CRLF after
  const struct {
    const char* name;
    QString origin;  // the Origin header's value as RawClient writes it
    std::string logLine;
  } rows[] = {
      {"an origin not allowed", QStringLiteral("https://evil.example"),
       "ERROR [default] Kavren: Origin \"https://evil.example\" is not allowed\n"},
      {"two, the last one allowed", QStringLiteral("https://evil.example") + twice + kOrigin,
       "ERROR [default] Kavren: Opening handshake with 2 Origin headers: refused\n"},
      {"the allowed one twice, in two cases", kOrigin + QStringLiteral("\r\norigin: ") + kOrigin,
       "ERROR [default] Kavren: Opening handshake with 2 Origin headers: refused\n"},
      {"three", kOrigin + twice + kOrigin + QStringLiteral("\r\nORIGIN : ") + kOrigin,
       "ERROR [default] Kavren: Opening handshake with 3 Origin headers: refused\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t mark = service.logMark();
    RawClient raw(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(raw.open(row.origin));
    EXPECT_EQ(raw.status(), "HTTP/1.1 403 Access Forbidden");
    EXPECT_TRUE(service.waitForLog(mark, row.logLine)) << service.logSince(mark);
    EXPECT_EQ(service.logSince(mark).find("Client connected"), std::string::npos);
  }
  {
    const std::size_t mark = service.logMark();
    Client page(*base, QStringLiteral("https://evil.example"));
    EXPECT_FALSE(page.open());
    EXPECT_TRUE(service.waitForLog(mark, "Origin \"https://evil.example\" is not allowed\n"));
  }
  expectServed(*base, "after the refused page");
}

}  // namespace
