/*
 * Brings up a complete test environment for the service and carries requests and replies over its
 * WebSocket. Construction goes step by step, from the token store and test CA to the driver file,
 * the service process and the TLS connection; the first step that fails leaves a reason in
 * whyNotReady_ and the later members null. Replies arrive through a signal into replies_, which
 * requestRaw empties before it sends and reads after a nested event loop. PINs and signatures met
 * on the way collect in secrets_, and leakedSecrets searches the service's log for them.
 */
#include "action-bench.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include <cstdlib>
#include <filesystem>

#include "test-app.h"
#include "vorn-smartcard.h"

namespace vorn::test {

namespace {

// Both the origin the bench's socket presents and the first one in the list the credentials are
// made for, so the two must stay the same value.
const QString kOrigin = QStringLiteral("https://app.example.test");
constexpr int kLinux = 6;

// Where text holds word with no letter or digit right before or after it; npos when nowhere. A number that
// a duration line gives ("in 1234 ms") is no PIN.
std::size_t findWord(const std::string& text, const std::string& word) {
  // An empty word would match at position 0, so it counts as found nowhere.
  if (word.empty()) return std::string::npos;
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // Searching for "1234" in "in 1234 ms\npin=1234" rejects the hit at 3 as a duration, goes on
  // from 4 and returns 15. In "12345" the digit after the hit rules it out.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && isWordChar(text[at - 1]);
    const bool after = at + word.size() < text.size() && isWordChar(text[at + word.size()]);
    const bool duration = text.compare(at + word.size(), 4, " ms.") == 0 || text.compare(at + word.size(), 4, " ms\n") == 0;
    if (!before && !after && !duration) return at;
  }
  return std::string::npos;
}

// The log line around position at.
std::string lineAt(const std::string& text, std::size_t at) {
  // For "ab\ncd\nef" and position 4, begin is 2 and end is 5, so two characters from 3 give "cd".
  // On the first line begin is npos, and the unsigned arithmetic end - begin - 1 wraps round to
  // end, the right length.
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// Runs the event loop until signal of sender fires or ms pass; false on time-out.
template <typename Signal>
bool waitFor(QWebSocket* sender, Signal signal, int ms) {
  // The nested loop keeps Qt delivering socket events while the caller waits. The lambdas refer to
  // locals, and having loop as their context object ends the connections when it is destroyed.
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  bool fired = false;
  QObject::connect(sender, signal, &loop, [&] {
    fired = true;
    loop.quit();
  });
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A lost connection ends the wait early, so false can also mean the peer went away before ms had
  // passed.
  QObject::connect(sender, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
  timer.start(ms);
  loop.exec();
  return fired;
}

std::string configuredDriverPath() {
  // A configuration that fails to load gives the same empty path as a lookup that leaves path
  // unset; the constructor treats both as not ready.
  if (vorn::smartcard::configure(shippedCardConfiguration().c_str()) != 0) return "";
  QString path;
  vorn::smartcard::findDriverPathOfLibrary(kLinux, "aetpkss1", &path);
  return path.toStdString();
}

}  // namespace

const QString& ActionBench::origin() { return kOrigin; }

ActionBench::ActionBench(const QStringList& moreOrigins) {
  // Must come before the service starts, since a child process gets a copy of the environment as
  // it is at that moment.
  SoftHsm::instance();  // SOFTHSM2_CONF and the stand-in's files, inherited by the service
  // The CA is made before the first readiness check, so ca() and caKey() work even on a bench that
  // is not ready.
  caKey_ = makeRsaKey();
  CertSpec ca;
  ca.subject = {{"C", "TR"}, {"O", "Vorn Test"}, {"CN", "Vorn Test CA"}};
  ca.isCA = true;
  ca_ = makeCertificate(ca, caKey_.get());
  if (getenv("VORN_PRIVATE_USR_LIB") == nullptr) {
    whyNotReady_ = "needs the private /usr/lib view (tests/pkcs11/in-private-usr-lib, as root)";
    return;
  }
  driverPath_ = configuredDriverPath();
  if (driverPath_.empty()) {
    whyNotReady_ = "the card configuration names no Linux driver for aetpkss1";
    return;
  }
  if (!installDriver(Driver::SoftHsm)) {
    whyNotReady_ = "cannot install the driver at " + driverPath_;
    return;
  }
  // The service starts on these credentials, and the TLS setup below trusts only their root
  // certificate, so they are made before both.
  credentials_ = std::make_unique<Credentials>(makeCredentials(QStringList{kOrigin} + moreOrigins));
  service_ = std::make_unique<Service>();
  if (!service_->start(*credentials_)) {
    whyNotReady_ = "the service did not start: " + readFile(service_->root() + "/stderr.txt");
    return;
  }
  socket_ = std::make_unique<QWebSocket>(kOrigin);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(credentials_->rootCertificate())));
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket_->setSslConfiguration(tls);
  // Connected before open() and before any waitFor on the same signal. Qt calls direct connections
  // in the order they were made, so the text is already in replies_ when a waiting loop quits.
  QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& m) { replies_.append(m); });
  socket_->open(QUrl(QStringLiteral("wss://127.0.0.1:16356")));
  if (!waitFor(socket_.get(), &QWebSocket::connected, 10000)) whyNotReady_ = "no WebSocket connection to the service";
}

ActionBench::~ActionBench() {
  // Teardown runs against the order of construction: the socket closes while the service still
  // runs, and the service goes before the driver file and the configuration folder it was started
  // with. The null checks cover a constructor that returned early.
  if (socket_) {
    socket_->close();
    waitFor(socket_.get(), &QWebSocket::disconnected, 2000);
    socket_.reset();
  }
  service_.reset();
  driver_.reset();
  if (credentials_) {
    // With an error_code remove_all reports a failure instead of throwing, and an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(credentials_->configHome, ignored);
  }
}

std::string ActionBench::request(const std::string& json, int timeoutMs) {
  const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  const QString pin = object.value(QStringLiteral("pincode")).toString();
  // Remembered before sending, so a PIN that gets logged is found even when no reply comes.
  // requestRaw does not look for PINs in its text; a test that sends one that way has to call
  // addSecret itself.
  if (!pin.isEmpty()) addSecret(pin.toStdString());
  return requestRaw(base64(json), timeoutMs);
}

std::string ActionBench::requestRaw(const std::string& text, int timeoutMs) {
  if (!socket_ || !ready()) return "";
  // Drops replies that came late for an earlier request, which would otherwise be taken as the
  // answer to this one.
  replies_.clear();
  socket_->sendTextMessage(QString::fromStdString(text));
  if (replies_.isEmpty()) waitFor(socket_.get(), &QWebSocket::textMessageReceived, timeoutMs);
  if (replies_.isEmpty()) return "";
  // Only the first reply is returned; further ones stay queued until the next call clears them.
  const std::string reply = replies_.takeFirst().toStdString();
  for (const auto& object : replyObjects(reply)) {
    const auto signature = object.find("signature");
    if (signature != object.end() && !signature->second.empty()) addSecret(signature->second);
  }
  return reply;
}

bool ActionBench::installDriver(Driver driver) {
  // The old copy goes first because both use the same path: assigning alone would build the new
  // one before destroying the old. For Driver::None this is all there is to do.
  driver_.reset();
  if (driver == Driver::None) return true;
  std::string source = kSoftHsmLibrary;
  if (driver == Driver::StandIn) source = StandIn::path().toStdString();
  if (driver == Driver::NotALibrary) {
    source = dir_.file("not-a-library.so");
    writeFile(source, "this is a text file, not a shared object\n");
  }
  driver_ = std::make_unique<InstalledDriverCopy>(driverPath_, source);
  return driver_->ok();
}

std::unique_ptr<CardEmulator> ActionBench::insertTokenCard(int port, const std::string& atr) {
  AkisCardSpec spec;  // only its ATR counts: the driver, not the card's commands, serves the token
  spec.atr = atr;
  return insertAkisCard(port, spec);
}

std::unique_ptr<CardEmulator> ActionBench::insertAkisCard(int port, const AkisCardSpec& spec) {
  // Registered here as well as in request, so the card's PIN is searched for even if no request
  // carries it.
  addSecret(spec.pin);
  auto card = std::make_unique<CardEmulator>("akis", port,
                                             writeAkisCard(dir_, "akis-" + std::to_string(++cards_), spec));
  // Callers get null when the emulator is not running or the card does not go in, so they must
  // check before use.
  if (!card->running() || !card->insert()) return nullptr;
  return card;
}

std::unique_ptr<CardEmulator> ActionBench::insertTckkCard(int port, const TckkHolder& holder,
                                                          const TckkCardSpec& spec, const std::string& readerName) {
  addSecret(spec.pin);
  // cards_ is shared by both card kinds and gives each card a file name of its own: an AKIS card
  // first is "akis-1", a TCKK card after it "tckk-2".
  auto card = std::make_unique<CardEmulator>(
      "tckk", port, writeTckkCard(dir_, "tckk-" + std::to_string(++cards_), holder, spec), readerName);
  if (!card->running() || !card->insert()) return nullptr;
  return card;
}

void ActionBench::addSecret(const std::string& text) {
  if (text.empty()) return;
  // A secret sent in several requests is kept once, so a leak of it is reported once.
  for (const std::string& known : secrets_)
    if (known == text) return;
  secrets_.push_back(text);
}

std::vector<std::string> ActionBench::leakedSecrets() const {
  std::vector<std::string> leaked;
  if (!service_) return leaked;
  const std::string text = log();
  for (const std::string& secret : secrets_) {
    std::vector<std::string> forms = {secret};
    // Decoding tells signatures from PINs by length: "8642" gives 3 octets and stays as it is,
    // while 16 or more add both hexadecimal spellings.
    const QByteArray octets = QByteArray::fromBase64(QByteArray::fromStdString(secret));
    if (octets.size() >= 16) {  // a signature: also as hexadecimal
      forms.push_back(octets.toHex().toStdString());
      forms.push_back(octets.toHex().toUpper().toStdString());
    }
    for (const std::string& form : forms) {
      // The secret itself must stand as a whole word, as a short PIN easily occurs inside longer
      // numbers. The hexadecimal forms are long enough to search for anywhere.
      const std::size_t at = form == secret ? findWord(text, form) : text.find(form);
      if (at != std::string::npos) {
        leaked.push_back(secret + " in the line: " + lineAt(text, at));
        break;
      }
    }
  }
  return leaked;
}

std::string maskNonces(const std::string& reply, std::vector<std::string>* nonces) {
  static const QRegularExpression nonce(QStringLiteral("\"nonce\": \"([^\"]*)\""));
  QString text = QString::fromStdString(reply);
  QString masked;
  int from = 0;
  auto matches = nonce.globalMatch(text);
  // Copies the text between matches and puts N in place of each value; from is the end of the last
  // match. The pattern wants exactly one space after the colon, so a member written "nonce":"x"
  // stays unmasked.
  while (matches.hasNext()) {
    const auto match = matches.next();
    masked += text.mid(from, match.capturedStart() - from) + QStringLiteral("\"nonce\": \"N\"");
    from = match.capturedEnd();
    if (nonces != nullptr) nonces->push_back(match.captured(1).toStdString());
  }
  masked += text.mid(from);
  return masked.toStdString();
}

QJsonArray parseReply(const std::string& reply) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).array();
}

std::vector<std::map<std::string, std::string>> replyObjects(const std::string& reply) {
  std::vector<std::map<std::string, std::string>> objects;
  // Gives one map per array element, so positions match the reply. An element that is no object
  // gives an empty map, and a value that is no JSON string reads as empty text.
  for (const auto& element : parseReply(reply)) {
    std::map<std::string, std::string> members;
    const QJsonObject object = element.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
      members[it.key().toStdString()] = it.value().toString().toStdString();
    objects.push_back(members);
  }
  return objects;
}

std::string fromBase64(const std::string& text) {
  return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
}

}  // namespace vorn::test
