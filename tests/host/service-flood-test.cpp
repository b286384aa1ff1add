// The staged service against connections that never finish their handshakes: a flood of silent ones at the
// connection cap, opening handshakes dripped an octet at a time or never ending, and the memory a flood leaves.
// Runs in a private network namespace.
#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host-bench.h"
#include "test-app.h"

using namespace vorn::test;

namespace {

const QString kOrigin = QStringLiteral("https://app.example.test");
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

QString request(const std::string& transactionUUID) {
  return QString::fromStdString(base64(R"({"action":"after","transactionUUID":")" + transactionUUID + "\"}"));
}

// A TLS connection to port on the loopback address, the server's certificate not checked, on its way.
std::unique_ptr<QSslSocket> tlsConnection(quint16 port = 16356) {
  auto socket = std::make_unique<QSslSocket>();
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);
  socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  return socket;
}

class ServiceFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base = new Credentials(makeCredentials({kOrigin}));
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    const rlimit raised{std::min<rlim_t>(own.rlim_max, 65536), own.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }
  static Credentials* base;
};
Credentials* ServiceFloodTest::base = nullptr;

// TCP connections that send opening (nothing, when empty) and then nothing more, perSecond of them, each closed by a
// reset once keep newer ones are open.
class Flood {
 public:
  Flood(int perSecond, std::size_t keep, std::string opening)
      : opening_(std::move(opening)), thread_([this, perSecond, keep] { run(perSecond, keep); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  void run(int perSecond, std::size_t keep) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(16356);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<int> open;
    QElapsedTimer clock;
    clock.start();
    while (!stop_) {
      // Paced per millisecond: the connections due by now.
      while (!stop_ && opened_ < clock.elapsed() * perSecond / 1000) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (!opening_.empty()) send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
        open.push_back(fd);
        ++opened_;
        while (open.size() > keep) {
          closeWithReset(open.front());
          open.pop_front();
        }
      }
      usleep(500);
    }
    for (const int fd : open) closeWithReset(fd);
  }
  static void closeWithReset(int fd) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }

  const std::string opening_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// A page that opens the service's WebSocket, sends one request and counts as in once it is answered; a failed
// attempt is tried again after 50 ms, one that hangs after 3 s.
class RetryingPage {
 public:
  RetryingPage(const Credentials& credentials, int number)
      : socket_(std::make_unique<QWebSocket>(kOrigin)), id_("page " + std::to_string(number)) {
    socket_->setSslConfiguration(trustingConfiguration(credentials));
    attemptTimer_.setSingleShot(true);
    QObject::connect(&attemptTimer_, &QTimer::timeout, socket_.get(), [this] { socket_->abort(); });
    QObject::connect(socket_.get(), &QWebSocket::connected, [this] { socket_->sendTextMessage(request(id_)); });
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& reply) {
      in_ = reply.endsWith(QString::fromStdString("\"" + id_ + "\"}]"));
      attemptTimer_.stop();
    });
    QObject::connect(socket_.get(), &QWebSocket::disconnected, [this] {
      if (!in_) QTimer::singleShot(50, socket_.get(), [this] { attempt(); });
    });
  }
  void attempt() {
    ++attempts_;
    attemptTimer_.start(3000);
    socket_->open(QUrl(QStringLiteral("wss://127.0.0.1:16356")));
  }
  bool in() const { return in_; }
  int attempts() const { return attempts_; }

 private:
  std::unique_ptr<QWebSocket> socket_;
  std::string id_;
  QTimer attemptTimer_;
  bool in_ = false;
  int attempts_ = 0;
};

// At the cap the connection that has shown the least goes first: one whose first TLS record is not whole before one
// in its TLS handshake, so that a flood that sends nothing, or a single octet, never drops a page on its way in.
TEST_F(ServiceFloodTest, PagesGetInThroughAFloodOfConnectionsThatNeverStartTls) {
  const struct {
    const char* name;
    std::string opening;
  } floods[] = {{"silent connections", ""}, {"connections of one octet", "\x16"}};
  for (const auto& row : floods) {
    SCOPED_TRACE(row.name);
    Service service;
    ASSERT_TRUE(service.start(*base));
    Client admitted(*base, kOrigin);
    ASSERT_TRUE(admitted.open());
    const std::size_t mark = service.logMark();
    Flood flood(4000, 2000, row.opening);
    ASSERT_TRUE(service.waitForLog(mark, "Connection limit of 200 reached"));
    std::vector<std::unique_ptr<RetryingPage>> pages;
    for (int i = 0; i < 20; ++i) {
      pages.push_back(std::make_unique<RetryingPage>(*base, i));
      pages.back()->attempt();
    }
    const auto inside = [&pages] {
      return static_cast<int>(std::count_if(pages.begin(), pages.end(), [](const auto& page) { return page->in(); }));
    };
    // The admitted client asks all along, for 5 s at least, while the pages come in.
    QElapsedTimer timer;
    timer.start();
    int answered = 0;
    int asked = 0;
    while (timer.elapsed() < 30000 && (inside() < 20 || timer.elapsed() < 5000)) {
      const std::string id = "admitted " + std::to_string(++asked);
      if (admitted.request(request(id)).endsWith(QString::fromStdString("\"" + id + "\"}]"))) ++answered;
      spin(200);
    }
    int attempts = 0;
    for (const auto& page : pages) attempts += page->attempts();
    EXPECT_GE(inside(), 15) << attempts << " attempts; " << flood.opened() << " connections of the flood";
    // A page is not dropped on its way in while the flood's connections are held: the first try mostly gets in.
    EXPECT_LT(attempts, 3 * static_cast<int>(pages.size())) << inside() << " pages in";
    EXPECT_EQ(answered, asked);
    EXPECT_GT(flood.opened(), 4000 * 4) << "the flood was slower than asked";
  }
}

// A relay on port 16357 to the service: the client's first octets go on one at a time, 100 ms apart; the rest, and
// everything the service says, as it comes.
class DrippingRelay {
 public:
  explicit DrippingRelay(int dripped) {
    server_.listen(QHostAddress::LocalHost, 16357);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, dripped] {
      client_ = server_.nextPendingConnection();
      service_.connectToHost(QHostAddress::LocalHost, 16356);
      QObject::connect(&service_, &QIODevice::readyRead, [this] { client_->write(service_.readAll()); });
      QObject::connect(&drip_, &QTimer::timeout, [this, dripped] {
        if (service_.state() != QAbstractSocket::ConnectedState || client_->bytesAvailable() == 0) return;
        service_.write(client_->read(1));
        if (++sent_ < dripped) return;
        drip_.stop();
        service_.write(client_->readAll());
        QObject::connect(client_, &QIODevice::readyRead, [this] { service_.write(client_->readAll()); });
      });
      drip_.start(100);
    });
  }

 private:
  QTcpServer server_;
  QTcpSocket* client_ = nullptr;
  QTcpSocket service_;
  QTimer drip_;
  int sent_ = 0;
};

// A first TLS record that comes in pieces starts TLS once it is whole.
TEST_F(ServiceFloodTest, AFirstTlsRecordThatComesInPiecesIsTakenOnceWhole) {
  Service service;
  ASSERT_TRUE(service.start(*base));
  for (const int dripped : {3, 9}) {  // inside the record's header, and past it
    SCOPED_TRACE(dripped);
    DrippingRelay relay(dripped);
    const auto socket = tlsConnection(16357);
    ASSERT_TRUE(spinUntil([&] { return socket->isEncrypted(); }, 10000));
    socket->write(RawClient::openingHandshake(kOrigin.toUtf8()));
    ASSERT_TRUE(spinUntil([&] { return socket->bytesAvailable() > 0; }, 5000));
    EXPECT_TRUE(socket->readAll().startsWith("HTTP/1.1 101 "));
  }
}

// One TLS record per octet: written and flushed one at a time.
void dripOctet(QSslSocket& socket, char octet) {
  socket.write(&octet, 1);
  socket.flush();
}

// Opening handshakes dripped an octet per TLS record are read in time linear in their length: an octet after 13 KiB
// of header costs what one after nothing costs. A header that passes 16 KiB without its end is dropped at once.
TEST_F(ServiceFloodTest, OpeningHandshakeHeadersAreReadInLinearTimeAndCappedAt16KiB) {
  const Credentials c = copyCredentials(*base, {{"handshakeTimeoutMs", "600000"}});
  Service service;
  ASSERT_TRUE(service.start(c));
  {
    SCOPED_TRACE("the cost of an octet dripped");
    constexpr int kConnections = 100;
    constexpr int kDripped = 1024;
    const QByteArray start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:16356\r\nX-Pad: ";
    // The processor time the service spends on kDripped octets dripped to each connection after ahead octets of
    // header that came in one write.
    const auto dripCost = [&](int ahead) {
      std::vector<std::unique_ptr<QSslSocket>> sockets;
      for (int i = 0; i < kConnections; ++i) {
        sockets.push_back(tlsConnection());
      }
      const bool encrypted = spinUntil(
          [&] { return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s->isEncrypted(); }); },
          20000);
      EXPECT_TRUE(encrypted);
      const QByteArray head = start + QByteArray(ahead - start.size(), 'a');
      for (const auto& socket : sockets) socket->write(head);
      const auto written = [&] {
        return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s->bytesToWrite() == 0; });
      };
      spinUntil(written, 5000);
      spin(500);
      const long before = service.cpuTimeMs();
      for (int octet = 0; octet < kDripped; ++octet) {
        for (const auto& socket : sockets) dripOctet(*socket, 'b');
        if (octet % 64 == 0) spin(1);
      }
      for (const auto& socket : sockets) socket->waitForBytesWritten(100);
      spin(1000);  // the service reads what is on its way
      const long cost = service.cpuTimeMs() - before;
      for (const auto& socket : sockets) EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
      return cost;
    };
    const long fresh = dripCost(64);
    const long late = dripCost(13 * 1024);
    EXPECT_LT(late, 2 * fresh + 100) << "after 64 octets: " << fresh << " ms; after 13 KiB: " << late << " ms";
  }
  // Header lines of 4 KiB each, CRLF included.
  const auto lines = [](int count) {
    QByteArray text;
    for (int i = 1; i <= count; ++i) {
      text += "X-Pad-" + QByteArray::number(i) + ": " + QByteArray(4096 - 11, 'a') + "\r\n";
    }
    return text;
  };
  const QByteArray handshake = RawClient::openingHandshake(kOrigin.toUtf8());
  const QByteArray requestLine = handshake.left(handshake.indexOf("\r\n") + 2);
  const QByteArray withThreeLines = requestLine + lines(3) + handshake.mid(requestLine.size());
  ASSERT_LT(withThreeLines.size(), 16 * 1024);
  {
    SCOPED_TRACE("a header of three 4 KiB lines");
    const auto socket = tlsConnection();
    ASSERT_TRUE(socket->waitForEncrypted(5000));
    socket->write(withThreeLines);
    ASSERT_TRUE(spinUntil([&] { return socket->bytesAvailable() > 0; }, 5000));
    const QByteArray answer = socket->readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 101 ")) << answer.toStdString();
  }
  {
    SCOPED_TRACE("a header that passes 16 KiB without its end");
    const std::size_t mark = service.logMark();
    const auto socket = tlsConnection();
    ASSERT_TRUE(socket->waitForEncrypted(5000));
    socket->write(requestLine + lines(4));
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(spinUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(service.waitForLog(
        mark, "ERROR [default] Kavren: Opening handshake header passes 16384 bytes without its end: dropped\n"))
        << service.logSince(mark);
  }
}

// The heap's free memory goes back to the system once a flood of unfinished connections has ended, as it does after
// an admitted connection.
TEST_F(ServiceFloodTest, MemoryGoesBackOnceAFloodOfUnfinishedConnectionsEnds) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine";
  Service service;
  ASSERT_TRUE(service.start(*base));
  {
    Client client(*base, kOrigin);
    ASSERT_TRUE(client.open());
    ASSERT_FALSE(client.request(request("before")).isEmpty());
  }
  spin(1500);
  const long idle = service.residentKiB();
  long during = 0;
  {
    // Each waits after its TLS handshake; the newest 200 are held.
    std::vector<std::unique_ptr<QSslSocket>> flood;
    for (int i = 0; i < 400; ++i) {
      flood.push_back(tlsConnection());
      if (i % 40 == 39) {
        const QSslSocket& last = *flood.back();
        spinUntil([&] { return last.isEncrypted() || last.state() == QAbstractSocket::UnconnectedState; }, 5000);
      }
    }
    spin(1000);
    during = service.residentKiB();
  }
  const bool back = spinUntil([&] { return service.residentKiB() < idle + 3 * 1024; }, 5000);
  EXPECT_TRUE(back) << "idle " << idle << " KiB, during the flood " << during << " KiB, now "
                    << service.residentKiB() << " KiB";
  EXPECT_GT(during, idle + 4 * 1024) << "the flood left no mark to take back";
  Client client(*base, kOrigin);
  ASSERT_TRUE(client.open());
  EXPECT_FALSE(client.request(request("after")).isEmpty());
}

}  // namespace
