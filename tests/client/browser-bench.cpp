/*
 * Sets up and drives the browser side of the end-to-end tests by running outside programs and
 * reading what they print. The home path made by browserHome is passed to runBrowserFlow, which
 * gives it to the Node driver as HOME and turns the driver's last output line into the outcome
 * object. SilentListener occupies the service's port instead, so it can listen only while the
 * service is stopped.
 */
#include "browser-bench.h"

#include <QJsonDocument>
#include <QStringList>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../host/host-bench.h"

namespace vorn::test {

std::string browserHome(const std::string& rootCertificate) {
  std::string home = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/vorn-browser-home-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on home holds the real path; on failure the
  // caller gets an empty string.
  if (mkdtemp(home.data()) == nullptr) return "";
  const QString db = QString::fromStdString("sql:" + home + "/.pki/nssdb");
  std::filesystem::create_directories(home + "/.pki/nssdb");
  const ProgramResult made = runProgram("certutil", {"-N", "-d", db, "--empty-password"});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  if (!rootCertificate.empty()) {
    // "C,," trusts the root as an issuer of TLS server certificates only, not for mail or code
    // signing.
    const ProgramResult added = runProgram("certutil", {"-A", "-d", db, "-n", "Vorn Development Root", "-t", "C,,",
                                                        "-i", QString::fromStdString(rootCertificate)});
    EXPECT_EQ(added.exitCode, 0) << added.output;
  }
  return home;
}

QJsonObject runBrowserFlow(const std::string& home, const std::string& host, int port, const std::string& flow,
                           const std::string& args, const std::string& chromiumSwitches) {
  const ProgramResult run = runProgram(
      "node", {QStringLiteral(VORN_SOURCE_DIR "/tests/browser/browser-run.mjs"), QString::number(port),
               QString::fromStdString(flow), QString::fromStdString(args)},
      {{"HOME", home}, {"VORN_PAGE_HOST", host}, {"VORN_CLIENT", VORN_SOURCE_DIR "/client/vornsigner.js"},
       {"VORN_DRIVER", VORN_BINARY_DIR "/browser-driver"}, {"CHROMIUM", "/usr/bin/chromium"},
       {"VORN_CHROMIUM_ARGS", chromiumSwitches}},
      120000);
  // Trailing newlines go first, or the text after the last one would be empty: "note\n{}\n" gives
  // "{}".
  std::string output = run.output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::string last = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
  const QJsonDocument outcome = QJsonDocument::fromJson(QByteArray::fromStdString(last));
  EXPECT_TRUE(outcome.isObject()) << run.output;
  EXPECT_FALSE(outcome.object().contains("driverError")) << run.output;
  return outcome.object();
}

std::string jsonText(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

SilentListener::SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(16356);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 16) == 0;
  if (listening_) accepter_ = std::thread([this] {
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++taken_) held_.push_back(client);
  });
}

SilentListener::~SilentListener() {
  // Join must follow the shutdown, or it would wait on a blocked accept; held_ is read only once
  // its thread has ended.
  shutdown(fd_, SHUT_RDWR);  // ends the accept
  if (accepter_.joinable()) accepter_.join();
  for (const int client : held_) close(client);
  close(fd_);
}

}  // namespace vorn::test
