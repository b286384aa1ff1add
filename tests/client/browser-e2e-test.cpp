// The client library in headless Chromium against the staged service: the page of an allowed origin
// runs the handshake, the browser in UTC and the service in Europe/Istanbul; a page of another origin, a page
// the browser keeps from the local network, a browser that does not trust the service's root, a stopped service
// and a busy one each get a clear error. The browser trusts the development root through an NSS database, as a
// user's browser would.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <filesystem>

#include "../host/host-bench.h"
#include "browser-bench.h"

using namespace vorn::test;

namespace {

const QString kAllowedOrigin = QStringLiteral("http://localhost:8080");
// Allowed by the service too, but served as if from a public address: the browser's local network access
// check stands between it and the service.
const QString kPublicOrigin = QStringLiteral("http://localhost:8082");

// The service's zone: three hours ahead of UTC all year, the browser's zone.
const char kServiceZone[] = "Europe/Istanbul";

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    credentials = new Credentials(makeCredentials({kAllowedOrigin, kPublicOrigin}));
    trustingHome = new std::string(browserHome(credentials->rootCertificate()));
    service = new Service();
    ASSERT_TRUE(service->start(*credentials, {{"TZ", kServiceZone}}));
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
    std::filesystem::remove_all(*trustingHome);
    std::filesystem::remove_all(credentials->configHome);
    delete trustingHome;
    delete credentials;
  }
  static Credentials* credentials;
  static Service* service;
  static std::string* trustingHome;
};
Credentials* BrowserTest::credentials = nullptr;
Service* BrowserTest::service = nullptr;
std::string* BrowserTest::trustingHome = nullptr;

TEST_F(BrowserTest, AllowedOriginRunsTheHandshakeWithTheLibraryItLoaded) {
  const std::size_t mark = service->logMark();
  const QJsonObject outcome = runBrowserFlow(*trustingHome, "localhost", 8080, "handshake");
  ASSERT_TRUE(outcome.contains("value")) << jsonText(outcome);
  const QJsonObject value = outcome.value("value").toObject();
  EXPECT_EQ(outcome.value("origin").toString(), kAllowedOrigin);
  EXPECT_EQ(outcome.value("zone").toString(), "UTC");
  EXPECT_EQ(value.value("scriptVersion").toString(), "2.2.1");
  EXPECT_EQ(value.value("clientVersion").toString(), "34");
  EXPECT_TRUE(value.value("scriptIsTheLibrary").toBool()) << jsonText(value);
  EXPECT_EQ(value.value("monitoring").toString(), "0");
  EXPECT_TRUE(value.value("global").toBool());
  // No PC/SC here: the compact code-8 reply, its nonce checked, as a named error.
  EXPECT_EQ(value.value("listing").toObject().value("error").toObject().value("name").toString(), "ERROR_NO_TERMINAL_FOUND")
      << jsonText(value);
  const std::string log = service->logSince(mark);
  EXPECT_NE(log.find("Kavren: Client connected origin: http://localhost:8080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Web Application URL: http://localhost:8080/page.html\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Completed monitorCardEventsAsJSON\n"), std::string::npos) << log;
  // The service's clock, which its nonces carry, is three hours ahead of the browser's.
  const std::size_t at = log.rfind('\n', log.find("XVSigner : Executing method initialize")) + 1;
  QDateTime written = QDateTime::fromString(QString::fromStdString(log.substr(at, 19)), "yyyy-MM-dd HH:mm:ss");
  written.setTimeSpec(Qt::UTC);
  ASSERT_TRUE(written.isValid()) << log;
  EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(written), 3 * 3600, 120) << log;
}

TEST_F(BrowserTest, OtherOriginGetsNoReplyAndAClearError) {
  const std::size_t mark = service->logMark();
  const QJsonObject outcome = runBrowserFlow(*trustingHome, "127.0.0.1", 8081, "handshake");
  EXPECT_EQ(outcome.value("origin").toString(), "http://127.0.0.1:8081");
  // The service refuses the opening handshake (403): the page sees no socket and no reply, and the error names
  // its origin among the causes it cannot tell apart.
  const QJsonObject error = outcome.value("error").toObject();
  EXPECT_EQ(error.value("name").toString(), "ServiceUnavailableError") << jsonText(outcome);
  EXPECT_NE(error.value("message").toString().indexOf("does not allow pages of this origin (http://127.0.0.1:8081)"), -1)
      << jsonText(outcome);
  ASSERT_TRUE(service->waitForLog(mark, " is not allowed"));
  const std::string log = service->logSince(mark);
  EXPECT_NE(log.find("Kavren: Origin \"http://127.0.0.1:8081\" is not allowed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Executing method"), std::string::npos) << log;
}

TEST_F(BrowserTest, PageKeptFromTheLocalNetworkGetsAClearError) {
  const std::size_t mark = service->logMark();
  const QJsonObject outcome = runBrowserFlow(*trustingHome, "localhost", 8082, "handshake", "{}",
                                             "--ip-address-space-overrides=127.0.0.1:8082=public");
  EXPECT_EQ(outcome.value("origin").toString(), kPublicOrigin);
  EXPECT_EQ(outcome.value("error").toObject().value("name").toString(), "LocalNetworkAccessError") << jsonText(outcome);
  EXPECT_EQ(service->logSince(mark).find("Client connected"), std::string::npos);
}

TEST_F(BrowserTest, BrowserWithoutTheRootGetsAClearError) {
  const std::string home = browserHome("");
  const std::size_t mark = service->logMark();
  const QJsonObject outcome = runBrowserFlow(home, "localhost", 8080, "handshake");
  std::filesystem::remove_all(home);
  const QJsonObject error = outcome.value("error").toObject();
  EXPECT_EQ(error.value("name").toString(), "ServiceUnavailableError") << jsonText(outcome);
  EXPECT_NE(error.value("message").toString().indexOf("does not trust its certificate"), -1) << jsonText(outcome);
  EXPECT_EQ(service->logSince(mark).find("Client connected"), std::string::npos);
}

TEST_F(BrowserTest, StoppedServiceGivesAClearError) {
  service->stop();
  const QJsonObject outcome = runBrowserFlow(*trustingHome, "localhost", 8080, "handshake");
  const QJsonObject error = outcome.value("error").toObject();
  EXPECT_EQ(error.value("name").toString(), "ServiceUnavailableError") << jsonText(outcome);
  EXPECT_NE(error.value("message").toString().indexOf("not running"), -1) << jsonText(outcome);
}

TEST_F(BrowserTest, BusyServiceIsToldFromAStoppedOne) {
  service->stop();
  SilentListener listener;
  ASSERT_TRUE(listener.listening());
  const QJsonObject outcome =
      runBrowserFlow(*trustingHome, "localhost", 8080, "handshake", R"({"connectTimeoutMs":2000})");
  EXPECT_GE(listener.taken(), 1u);
  const QJsonObject error = outcome.value("error").toObject();
  EXPECT_EQ(error.value("name").toString(), "ServiceBusyError") << jsonText(outcome);
  EXPECT_NE(error.value("message").toString().indexOf("did not answer the connection in time: it is running but may be "
                                                      "busy with another page's request"), -1) << jsonText(outcome);
  EXPECT_EQ(error.value("possibleCauses").toArray().first().toString(), "service-busy") << jsonText(outcome);
}

}  // namespace
