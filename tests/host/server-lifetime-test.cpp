// The server object inside this process: deleting it with clients still connected releases them.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "test-app.h"
#include "test-log.h"
#include "xvsigner-kavren.h"

namespace {

using vorn::test::occurrences;

TEST(ServerLifetime, DeletingTheServerReleasesTheConnectedClients) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Set before the script starts and before the server is built: the script inherits the variable,
  // so both use the same settings folder.
  setenv("XDG_CONFIG_HOME", home.path().toLocal8Bit().constData(), 1);
  QProcess script;
  script.start(VORN_SOURCE_DIR "/scripts/dev-credentials", {"--origin", "https://a.example"});
  ASSERT_TRUE(script.waitForFinished(60000));
  ASSERT_EQ(script.exitCode(), 0);

  const std::size_t mark = vorn::test::logMark();
  auto server = std::make_unique<XVSignerKavrenServer>(16356, nullptr);
  ASSERT_TRUE(server->isListening());
  std::vector<std::unique_ptr<QWebSocket>> clients;
  int connected = 0, disconnected = 0;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The development certificate has no root that this machine knows, so the clients do not verify
  // it.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<QWebSocket>(QStringLiteral("https://a.example")));
    clients.back()->setSslConfiguration(tls);
    QObject::connect(clients.back().get(), &QWebSocket::connected, [&connected] { ++connected; });
    QObject::connect(clients.back().get(), &QWebSocket::disconnected, [&disconnected] { ++disconnected; });
    clients.back()->open(QUrl(QStringLiteral("wss://127.0.0.1:16356")));
  }
  ASSERT_TRUE(vorn::test::spinUntil([&] { return connected == 3; }, 10000));
  // A client can report its connection before the server has finished admitting it. Waiting for
  // three log lines makes sure the server holds all three when it is deleted.
  ASSERT_TRUE(vorn::test::spinUntil([&] { return occurrences(vorn::test::logSince(mark), "Kavren: Peer address: ") == 3; }, 5000));

  // The clients stay alive here, so their disconnected signals can only come from the server's
  // end. The event loop must run afterwards for them to be delivered.
  server.reset();
  EXPECT_TRUE(vorn::test::spinUntil([&] { return disconnected == 3; }, 10000));
}

}  // namespace
