// The server object on a thread of its own, with test actions, against real TLS WebSocket clients: requests decoded
// from their UTF-16 text, actions run after the request slot, and the replies as the client receives them.
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host-bench.h"
#include "test-app.h"
#include "xvsigner-dispatcher.h"
#include "xvsigner-kavren.h"

using namespace vorn::test;
using namespace vorn::xvsigner::kavren;

namespace {

const QString kOrigin = QStringLiteral("https://app.example.test");

// The server in this process, built and run on its own thread.
class ServerThread {
 public:
  ServerThread() {
    thread_.start();
    context_.moveToThread(&thread_);
    run([this] { server_ = new XVSignerKavrenServer(16356); });
  }
  ~ServerThread() {
    run([this] {
      delete server_;
      restoreDefaultActionTable();
    });
    thread_.quit();
    thread_.wait();
  }
  // Runs work on the server's thread and waits for it.
  void run(const std::function<void()>& work) {
    QMetaObject::invokeMethod(&context_, work, Qt::BlockingQueuedConnection);
  }
  void setActions(ActionTable table) {
    run([&table] { replaceActionTable(std::move(table)); });
  }
  XVSignerKavrenServer* server() const { return server_; }

 private:
  QThread thread_;
  QObject context_;
  XVSignerKavrenServer* server_ = nullptr;
};

std::string echo(const QJsonObject& request) {
  return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

class MessagePathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    credentials = new Credentials(makeCredentials({kOrigin}));
    // Read once by QSettings: every server of this program uses these settings.
    setenv("XDG_CONFIG_HOME", credentials->configHome.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(credentials->configHome, ignored);
    delete credentials;
    credentials = nullptr;
  }
  static Credentials* credentials;
};
Credentials* MessagePathTest::credentials = nullptr;

TEST_F(MessagePathTest, DecodesTheRequestFromItsUtf16TextAsFromItsUtf8Text) {
  ServerThread server;
  server.setActions({{"echo", echo}});
  // 27 octets: base64 text without padding, so that decoding may go on after it.
  const QString json = QString::fromStdString(base64(R"({"action":"echo","v":"xyz"})"));
  const QString nonAscii = QString::fromStdString(base64("{\"action\":\"echo\",\"v\":\"\xC3\xA7\xE4\xB8\xAD\xF0\x9F\x98\x80\"}"));
  const QString bom = QString::fromStdString(base64("\xEF\xBB\xBF{\"action\":\"echo\",\"v\":\"after the mark\"}"));
  const QString invalid = QString::fromStdString(base64("{\"action\":\"echo\",\"v\":\"bad \xFF\xED\xA0\x80 octets\"}"));
  const QString more = QStringLiteral("QUFB");  // "AAA": text after the JSON value, were it decoded
  const QString messages[] = {
      json,
      nonAscii,
      bom,
      invalid,
      json + QStringLiteral("\u00e9\u4e2d trailing"),                   // decoding ends at the é
      json + QStringLiteral("\u0141") + more,                           // Ł: its low octet is "A"
      json + QStringLiteral("\u4e41") + more,                           // 乁: its low octet is "A"
      json + QString::fromUtf8("\xF0\x9F\x98\x80") + more,               // a surrogate pair
      json.left(8) + QStringLiteral("\u00e9") + json.mid(8),             // a JSON text cut short
      QStringLiteral("\u00e9") + json,                                   // nothing decoded
  };
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  for (const QString& message : messages) {
    SCOPED_TRACE(message.toStdString());
    std::string before;  // what the UTF-8 text gave
    server.run([&] { before = dispatchRequest(message.toStdString()); });
    const QString reply = client.request(message);
    EXPECT_EQ(reply.toStdString(), before);
  }
}

TEST_F(MessagePathTest, RefusesARequestThatArrivesDuringAnActionWithCode72) {
  ServerThread server;
  QJsonObject seenAfter;
  server.setActions({{"slow",
                      [&seenAfter](const QJsonObject&) {
                        QEventLoop loop;  // as an action that waits for a card does
                        QTimer::singleShot(700, &loop, &QEventLoop::quit);
                        loop.exec();
                        seenAfter = requestDocObj;
                        return std::string("slow done");
                      }},
                     {"echo", echo}});
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  client.send(QString::fromStdString(base64(R"({"action":"slow","transactionUUID":"S"})")));
  spin(200);
  client.send(QString::fromStdString(base64(R"({"action":"echo","transactionUUID":"E"})")));
  const QStringList replies = client.waitForReplies(2);
  ASSERT_EQ(replies.size(), 2);
  EXPECT_EQ(replies[0], "[{\"responseCode\":\"72\"}]");
  EXPECT_EQ(replies[1], "slow done");
  EXPECT_EQ(seenAfter, QJsonDocument::fromJson(R"({"action":"slow","transactionUUID":"S"})").object());
  EXPECT_EQ(client.request(QString::fromStdString(base64(R"({"action":"echo","transactionUUID":"A"})"))),
            R"({"action":"echo","transactionUUID":"A"})");
  // Once its action is over the request object goes: it may hold a large document.
  QJsonObject kept{{"any", 1}};
  server.run([&kept] { kept = requestDocObj; });
  EXPECT_TRUE(kept.isEmpty());
}

}  // namespace
