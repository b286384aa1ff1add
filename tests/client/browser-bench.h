#pragma once
// Headless Chromium for the end-to-end tests: a home folder whose NSS database trusts a root (as a user
// would trust the service's certificate), and one flow of the test page (tests/browser/) run in the browser;
// and a busy service's stand-in, for the browser and for Node.
#include <QJsonObject>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

// A fresh home folder with an NSS database (HOME/.pki/nssdb) that trusts rootCertificate; an empty database
// when rootCertificate is empty. The caller removes it.
std::string browserHome(const std::string& rootCertificate);
// Serves the test page on 127.0.0.1:port as http://host:port and runs the page's flow with args (JSON) in
// Chromium with that home (and further command-line switches, blank-separated); the page's outcome:
// {"value": ...} or {"error": {name, message, code}}, and "origin".
QJsonObject runBrowserFlow(const std::string& home, const std::string& host, int port, const std::string& flow,
                           const std::string& args = "{}", const std::string& chromiumSwitches = "");
// Compact JSON text of an outcome, for messages.
std::string jsonText(const QJsonObject& object);

// A loopback TCP listener on the service's port that takes connections and never answers: what a page meets while
// the service works on another page's request.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return listening_; }
  std::size_t taken() const { return taken_; }

 private:
  int fd_;
  bool listening_ = false;
  std::atomic<std::size_t> taken_{0};
  std::vector<int> held_;  // the accepter's own
  std::thread accepter_;
};

}  // namespace vorn::test
