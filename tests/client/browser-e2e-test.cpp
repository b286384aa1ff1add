// The client library in headless Chromium against the staged service: the page of an allowed origin
// runs the handshake; a page of another origin, a browser that does not trust the service's root and a
// stopped service each get a clear error. The browser trusts the development root through an NSS database,
// as a user's browser would.
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <filesystem>

#include "../host/host-bench.h"

using namespace vorn::test;

namespace {

const QString kAllowedOrigin = QStringLiteral("http://localhost:8080");

std::string makeFolder(const char* prefix) {
  std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + prefix + "XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A home folder whose NSS database trusts the root certificate (none: an empty database).
std::string browserHome(const std::string& rootCertificate) {
  const std::string home = makeFolder("vorn-browser-home-");
  const std::string db = "sql:" + home + "/.pki/nssdb";
  std::filesystem::create_directories(home + "/.pki/nssdb");
  EXPECT_EQ(runProgram("certutil", {"-N", "-d", QString::fromStdString(db), "--empty-password"}).exitCode, 0);
  if (!rootCertificate.empty()) {
    const ProgramResult added = runProgram("certutil", {"-A", "-d", QString::fromStdString(db), "-n", "Vorn Development Root",
                                                        "-t", "C,,", "-i", QString::fromStdString(rootCertificate)});
    EXPECT_EQ(added.exitCode, 0) << added.output;
  }
  return home;
}

// Runs one flow of the test page in Chromium; the page's outcome.
QJsonObject runFlow(const std::string& home, const std::string& host, int port, const std::string& flow,
                    const std::string& args = "{}") {
  const ProgramResult run = runProgram(
      "node", {QStringLiteral(VORN_SOURCE_DIR "/tests/browser/browser-run.mjs"), QString::number(port),
               QString::fromStdString(flow), QString::fromStdString(args)},
      {{"HOME", home}, {"VORN_PAGE_HOST", host}, {"VORN_CLIENT", VORN_SOURCE_DIR "/client/vornsigner.js"},
       {"VORN_DRIVER", VORN_BINARY_DIR "/browser-driver"}, {"CHROMIUM", "/usr/bin/chromium"}},
      120000);
  const std::string last = run.output.substr(run.output.rfind('\n', run.output.size() - 2) + 1);
  const QJsonDocument outcome = QJsonDocument::fromJson(QByteArray::fromStdString(last));
  EXPECT_TRUE(outcome.isObject()) << run.output;
  EXPECT_FALSE(outcome.object().contains("driverError")) << run.output;
  return outcome.object();
}

std::string text(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(); }

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    credentials = new Credentials(makeCredentials({kAllowedOrigin}));
    trustingHome = new std::string(browserHome(credentials->rootCertificate()));
    service = new Service();
    ASSERT_TRUE(service->start(*credentials));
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
  const QJsonObject outcome = runFlow(*trustingHome, "localhost", 8080, "handshake");
  ASSERT_TRUE(outcome.contains("value")) << text(outcome);
  const QJsonObject value = outcome.value("value").toObject();
  EXPECT_EQ(outcome.value("origin").toString(), kAllowedOrigin);
  EXPECT_EQ(value.value("scriptVersion").toString(), "2.2.1");
  EXPECT_EQ(value.value("clientVersion").toString(), "34");
  EXPECT_TRUE(value.value("scriptIsTheLibrary").toBool()) << text(value);
  EXPECT_EQ(value.value("monitoring").toString(), "0");
  EXPECT_TRUE(value.value("global").toBool());
  const std::string log = service->logSince(mark);
  EXPECT_NE(log.find("Kavren: Client connected origin: http://localhost:8080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Web Application URL: http://localhost:8080/page.html\n"), std::string::npos) << log;
  EXPECT_NE(log.find("XVSigner : Completed monitorCardEventsAsJSON\n"), std::string::npos) << log;
}

TEST_F(BrowserTest, OtherOriginGetsNoReplyAndAClearError) {
  const std::size_t mark = service->logMark();
  const QJsonObject outcome = runFlow(*trustingHome, "127.0.0.1", 8081, "handshake");
  EXPECT_EQ(outcome.value("origin").toString(), "http://127.0.0.1:8081");
  EXPECT_EQ(outcome.value("error").toObject().value("name").toString(), "OriginNotAllowedError") << text(outcome);
  ASSERT_TRUE(service->waitForLog(mark, " is not allowed"));
  const std::string log = service->logSince(mark);
  EXPECT_NE(log.find("Kavren: Origin \"http://127.0.0.1:8081\" is not allowed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Executing method"), std::string::npos) << log;
}

TEST_F(BrowserTest, BrowserWithoutTheRootGetsAClearError) {
  const std::string home = browserHome("");
  const std::size_t mark = service->logMark();
  const QJsonObject outcome = runFlow(home, "localhost", 8080, "handshake");
  std::filesystem::remove_all(home);
  const QJsonObject error = outcome.value("error").toObject();
  EXPECT_EQ(error.value("name").toString(), "ServiceUnavailableError") << text(outcome);
  EXPECT_NE(error.value("message").toString().indexOf("does not trust its certificate"), -1) << text(outcome);
  EXPECT_EQ(service->logSince(mark).find("Client connected"), std::string::npos);
}

TEST_F(BrowserTest, StoppedServiceGivesAClearError) {
  service->stop();
  const QJsonObject outcome = runFlow(*trustingHome, "localhost", 8080, "handshake");
  const QJsonObject error = outcome.value("error").toObject();
  EXPECT_EQ(error.value("name").toString(), "ServiceUnavailableError") << text(outcome);
  EXPECT_NE(error.value("message").toString().indexOf("not running"), -1) << text(outcome);
}

}  // namespace
