// The client library under Node with the ws package against the staged service, as the README's Node host: a
// socket that trusts the service's root and sends an allowed Origin runs the handshake; a root not trusted, an
// Origin the service refuses (403) and a stopped service each reject at once with ServiceUnavailableError, the
// one cause that happened and ws's own error; a busy service after the connect time-out. The node process lives
// on through them all and ends by itself.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "../host/host-bench.h"
#include "browser-bench.h"

using namespace vorn::test;

namespace {

const QString kAllowedOrigin = QStringLiteral("http://localhost:8080");
const int kConnectTimeoutMs = 10000;

struct Case {
  const char* what;
  bool root;  // the socket is given the service's root as ca
  QString origin;
  const char* name = nullptr;      // the error's; nullptr for a handshake that succeeds
  const char* cause = nullptr;     // its one possible cause
  const char* hostSays = nullptr;  // in ws's error (its code or message), which the error keeps; nullptr for none
  int connectTimeoutMs = kConnectTimeoutMs;
};

// Runs tests/client/node-host-run.mjs over the cases and checks each outcome; the printed JSON.
QJsonObject expectOutcomes(const Credentials& credentials, const std::vector<Case>& cases) {
  QJsonArray list;
  for (const Case& c : cases) {
    list.append(QJsonObject{{"root", c.root}, {"origin", c.origin}, {"connectTimeoutMs", c.connectTimeoutMs}});
  }
  const ProgramResult run = runProgram(
      "node", {QStringLiteral(VORN_SOURCE_DIR "/tests/client/node-host-run.mjs"),
               QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))},
      {{"VORN_CLIENT", VORN_SOURCE_DIR "/client/vornsigner.js"}, {"VORN_DRIVER", VORN_BINARY_DIR "/browser-driver"},
       {"VORN_ROOT", credentials.rootCertificate()}},
      60000);
  // The process ended by itself: no unhandled error, nothing left open.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const QJsonObject printed = QJsonDocument::fromJson(QByteArray::fromStdString(run.output)).object();
  const QJsonArray outcomes = printed.value("outcomes").toArray();
  EXPECT_EQ(outcomes.size(), static_cast<int>(cases.size())) << run.output;
  for (int i = 0; i < std::min<int>(outcomes.size(), static_cast<int>(cases.size())); ++i) {
    const Case& c = cases[i];
    const QJsonObject outcome = outcomes.at(i).toObject();
    SCOPED_TRACE(std::string(c.what) + ": " + jsonText(outcome));
    if (!c.name) {
      EXPECT_EQ(outcome.value("value").toString().toStdString(), "2.2.1");
      continue;
    }
    const QJsonObject error = outcome.value("error").toObject();
    EXPECT_EQ(error.value("name").toString().toStdString(), c.name);
    EXPECT_EQ(error.value("possibleCauses").toArray(), QJsonArray{c.cause});
    const int ms = outcome.value("ms").toInt(-1);
    if (!c.hostSays) {
      EXPECT_GE(ms, c.connectTimeoutMs);
      continue;
    }
    const QJsonObject cause = error.value("cause").toObject();
    EXPECT_NE((cause.value("code").toString() + " " + cause.value("message").toString()).indexOf(c.hostSays), -1);
    EXPECT_NE(error.value("message").toString().indexOf(c.hostSays), -1);
    EXPECT_LT(ms, c.connectTimeoutMs / 5);  // at once, not at the time-out
  }
  return printed;
}

class NodeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials = makeCredentials({kAllowedOrigin});
    ASSERT_TRUE(service.start(credentials));
  }
  Credentials credentials;
  Service service;
};

TEST_F(NodeHostTest, TrustedRootAndAllowedOriginConnectTheOthersRejectAtOnceWithTheirCause) {
  const std::size_t mark = service.logMark();
  const QJsonObject printed = expectOutcomes(
      credentials,
      {{"the service's root and an allowed Origin", true, kAllowedOrigin},
       {"no root", false, kAllowedOrigin, "ServiceUnavailableError", "certificate-not-trusted",
        "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"},
       {"an Origin the service refuses", true, "http://127.0.0.1:8081", "ServiceUnavailableError",
        "origin-not-allowed", "403"},
       {"the service's root again", true, kAllowedOrigin}});
  EXPECT_EQ(printed.value("ws").toString().toStdString(), "8.23.4");
  const std::string log = service.logSince(mark);
  EXPECT_NE(log.find("Kavren: Origin \"http://127.0.0.1:8081\" is not allowed\n"), std::string::npos) << log;
}

TEST_F(NodeHostTest, StoppedServiceRejectsAtOnceABusyOneAfterTheConnectTimeOut) {
  service.stop();
  expectOutcomes(credentials, {{"nothing on the port", true, kAllowedOrigin, "ServiceUnavailableError",
                                "service-not-running", "ECONNREFUSED"}});
  SilentListener listener;
  ASSERT_TRUE(listener.listening());
  // The attempt dropped at the time-out is still opening in ws, which then reports an error of its own.
  expectOutcomes(credentials, {{"a listener that never answers", true, kAllowedOrigin, "ServiceBusyError",
                                "service-busy", nullptr, 1000}});
  EXPECT_GE(listener.taken(), 1u);
}

}  // namespace
