/*
 * Runs the staged service as a child process and talks to it over TLS on port 16356 of the
 * loopback address. Credentials stand for a temporary settings folder, which Service::start()
 * hands to the child through XDG_CONFIG_HOME; the service's log then tells when clients may
 * connect. Client goes through QWebSocket and needs the Qt event loop, while RawClient builds and
 * parses the frames itself on a QSslSocket, so that tests control each octet sent. Waits are
 * bounded by time limits, and running out of time shows in the return value rather than as an
 * exception.
 */
#include "host-bench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vorn::test {

namespace {

// mkdtemp() overwrites the six X characters in place, so it needs a writable, null-terminated
// buffer and not the string's constant text. An empty TMPDIR counts as unset, and the result is
// empty on failure.
std::string makeTempFolder(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return "";
  return buffer.data();
}

}  // namespace

QSslConfiguration trustingConfiguration(const Credentials& credentials) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // This replaces the list of authorities instead of adding to it, so only a chain that ends at
  // the development root is accepted.
  tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(credentials.rootCertificate())));
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return tls;
}

std::string base64(const std::string& text) {
  return QByteArray::fromStdString(text).toBase64().toStdString();
}

// Rewrites the whole file line by line. A key matches only at the start of a line and together
// with its "=", so setting "port" leaves "portable=1" alone. The value is written raw: any quoting
// the format needs is up to the caller. A key not found is appended at the end.
void Credentials::setValue(const std::string& key, const std::string& rawValue) {
  std::istringstream in(readFile(settingsFile()));
  std::string line, out;
  bool replaced = false;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) {
      line = key + "=" + rawValue;
      replaced = true;
    }
    out += line + "\n";
  }
  if (!replaced) out += key + "=" + rawValue + "\n";
  writeFile(settingsFile(), out);
}

// Returns the text after the first "key=" as it stands in the file. A missing key and an empty
// value both give an empty string.
std::string Credentials::value(const std::string& key) const {
  std::istringstream in(readFile(settingsFile()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// Runs a program to its end with the given variables laid over the inherited environment. If it
// does not start, or is killed at the time limit, the exit code keeps the initial value of
// ProgramResult; a crash gives -1.
ProgramResult runProgram(const std::string& program, const QStringList& arguments,
                         const std::map<std::string, std::string>& environment, int timeoutMs) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : environment) env.insert(QString::fromStdString(k), QString::fromStdString(v));
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromStdString(program), arguments);
  ProgramResult result;
  if (!process.waitForStarted(10000)) return result;
  // A program that reads its standard input now sees the end of it instead of waiting until the
  // time limit.
  process.closeWriteChannel();
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    result.output = process.readAll().toStdString();
    return result;
  }
  result.output = process.readAll().toStdString();
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return result;
}

namespace {
// A fresh settings folder, removed with the last copy of its credentials.
Credentials freshCredentials() {
  Credentials c;
  c.configHome = makeTempFolder("vorn-settings-");
  const std::string path = c.configHome;
  // A shared_ptr that holds a null pointer still runs its deleter when the last owner goes, so it
  // serves as a pure clean-up hook. The path is captured by value because the Credentials object
  // it came from may be gone by then.
  c.folder = std::shared_ptr<void>(nullptr, [path](void*) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  });
  return c;
}
}  // namespace

// A failing script is only reported on stderr; the caller still gets a folder, with whatever the
// script left in it.
Credentials makeCredentials(const QStringList& origins) {
  Credentials c = freshCredentials();
  QStringList args;
  for (const QString& o : origins) args << QStringLiteral("--origin") << o;
  const ProgramResult r =
      runProgram(VORN_SOURCE_DIR "/scripts/dev-credentials", args, {{"XDG_CONFIG_HOME", c.configHome}}, 180000);
  if (r.exitCode != 0) fprintf(stderr, "dev-credentials failed: %s\n", r.output.c_str());
  return c;
}

// Copying keeps the keys and certificates of the source, so a client that trusts one set trusts
// the other. The changed settings touch only the copy.
Credentials copyCredentials(const Credentials& from, const std::map<std::string, std::string>& settings) {
  Credentials c = freshCredentials();
  fs::copy(from.configHome, c.configHome, fs::copy_options::recursive);
  for (const auto& [key, value] : settings) c.setValue(key, value);
  return c;
}

// The process has to end before its folder is removed, or it could still be writing there.
Service::~Service() {
  stop();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

// True means that the log shows an outcome, which includes "Failed to listen"; a test that cares
// which one it was reads the log. False means that the process ended without either line or that
// 30 seconds passed.
bool Service::start(const Credentials& credentials, const std::map<std::string, std::string>& environment,
                    const std::vector<std::string>& arguments, const std::string& workingFolder) {
  if (!root_.empty()) {  // a restart: the earlier run and its bundle root go first
    stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  root_ = makeTempFolder("vorn-stage-");
  // Four steps up from the executable: MacOS, Contents, the .app bundle, and then the folder that
  // holds the bundle.
  const fs::path staged = fs::path(VORN_STAGED_EXE).parent_path().parent_path().parent_path().parent_path();
  // Each run works on its own copy, so its Plugins and logs folders start empty and the staged
  // tree stays unchanged.
  fs::copy(staged / "XVSignerKavren.app", fs::path(root_) / "XVSignerKavren.app", fs::copy_options::recursive);
  fs::create_directories(fs::path(root_) / "Plugins");
  fs::create_directories(fs::path(root_) / "logs");
  const std::string exe = root_ + "/XVSignerKavren.app/Contents/MacOS/xvsigner-kavren";
  const std::string out = root_ + "/stdout.txt";
  const std::string err = root_ + "/stderr.txt";
  pid_ = fork();
  if (pid_ == 0) {
    // Set after the fork, so the test's own environment is not affected. The entries of the map
    // come later and may override this one.
    setenv("XDG_CONFIG_HOME", credentials.configHome.c_str(), 1);
    for (const auto& [k, v] : environment) setenv(k.c_str(), v.c_str(), 1);
    // The pair holds the soft and the hard limit for open files; a hard limit of 0 leaves the
    // inherited limits in place.
    if (fileLimit_.second != 0) {
      const rlimit files{fileLimit_.first, fileLimit_.second};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
    }
    if (chdir(workingFolder.c_str()) != 0) _exit(126);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv() fails. _exit() skips the exit handlers and stdio buffers that the
    // child inherited from the test, which exit() would run a second time. The codes 125, 126 and
    // 127 tell apart the limit, the folder and the start.
    _exit(127);
  }
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 30000) {
    const std::string text = log();
    if (text.find(" started on port ") != std::string::npos ||
        text.find("Failed to listen") != std::string::npos)
      return true;
    // Asked after the log, so a service that wrote its line and then ended still counts by that
    // line.
    if (!running()) return false;
    QThread::msleep(20);
  }
  return false;
}

// waitpid() gives 0 while the child runs. The status of a child that has ended is collected and
// dropped here, so a test that wants the status calls waitForExit() instead.
bool Service::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

bool Service::sendSignal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

namespace {
// For a line such as "VmRSS:   5120 kB", stol() skips the blanks, stops at the unit and gives
// 5120. The result is -1 when there is no process or no such line.
long statusKiB(pid_t pid, const std::string& field) {
  if (pid <= 0) return -1;
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
}  // namespace

long Service::residentKiB() const { return statusKiB(pid_, "VmRSS"); }

long Service::peakResidentKiB() const { return statusKiB(pid_, "VmHWM"); }

long Service::cpuTimeMs() const {
  if (pid_ <= 0) return -1;
  const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so counting starts after the last one. The text from end + 2 begins with field 3.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // fields 14 and 15: user and system time in ticks
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Ticks become milliseconds: at 100 ticks per second, 12 user and 3 system ticks give 150.
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Returns the raw wait status, to be read with WIFEXITED, WTERMSIG and the like: an exit code of 1
// arrives as 256. -1 means that no status could be had within the limit, and pid_ is cleared only
// once the child has been collected.
int Service::waitForExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  QElapsedTimer timer;
  timer.start();
  int status = 0;
  while (timer.elapsed() < timeoutMs) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0) return -1;
    QThread::msleep(10);
  }
  return -1;
}

// Asks with SIGTERM first, which gives the service 15 seconds to end in its own way, and uses
// SIGKILL only after that.
void Service::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (waitForExit(15000) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitForExit(5000);
  }
  // With the number forgotten, a second call, such as the one from the destructor, does nothing
  // and cannot signal an unrelated process that got the same number.
  pid_ = -1;
}

bool Service::waitForLog(std::size_t mark, const std::string& text, int timeoutMs) const {
  QElapsedTimer timer;
  timer.start();
  do {
    if (logSince(mark).find(text) != std::string::npos) return true;
    // Clients in this thread live on the event loop, so their traffic must go on while the test
    // waits for the log. The loop looks at least once, even with a limit of 0.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  } while (timer.elapsed() < timeoutMs);
  return false;
}

Client::Client(const Credentials& credentials, const QString& origin)
    : socket_(std::make_unique<QWebSocket>(origin)) {
  socket_->setSslConfiguration(trustingConfiguration(credentials));
  // The three handlers capture this, so the object has to stay at its address for as long as the
  // socket can emit signals.
  QObject::connect(socket_.get(), &QWebSocket::textMessageReceived,
                   [this](const QString& m) { replies_.append(m); });
  QObject::connect(socket_.get(), &QWebSocket::connected, [this] { connected_ = true; });
  QObject::connect(socket_.get(), &QWebSocket::disconnected, [this] { disconnected_ = true; });
}

Client::~Client() {
  if (connected_ && !disconnected_) {
    socket_->close();
    // The closing handshake needs the event loop to run; the wait is bounded in case the service
    // does not answer.
    spinUntil([this] { return disconnected_; }, 2000);
  }
}

bool Client::open() {
  socket_->open(QUrl(QStringLiteral("wss://127.0.0.1:16356")));
  // A disconnect ends the wait early. connected_ is not reset afterwards, so true means that the
  // handshake succeeded; connected() tells whether the connection still stands.
  return spinUntil([this] { return connected_ || disconnected_; }, 10000) && connected_;
}

bool Client::waitForDisconnect(int ms) { return spinUntil([this] { return disconnected_; }, ms); }

void Client::send(const QString& text) { socket_->sendTextMessage(text); }

void Client::sendBinary(const QByteArray& bytes) { socket_->sendBinaryMessage(bytes); }

// The count covers all replies since the client was made, not those since this call. At the time
// limit the list may be shorter than asked for.
QStringList Client::waitForReplies(int count, int ms) {
  spinUntil([this, count] { return replies_.size() >= count; }, ms);
  return replies_;
}

// Replies are matched by order alone: with 2 already held, the answer is the one at index 2. No
// earlier request may therefore still be waiting for its reply. A null string means that none came
// in time.
QString Client::request(const QString& text) {
  const int before = replies_.size();
  send(text);
  const QStringList all = waitForReplies(before + 1);
  return all.size() > before ? all.at(before) : QString();
}

bool Client::connected() const { return connected_ && !disconnected_; }

struct RawClient::Impl {
  QSslSocket socket;
  QByteArray buffer;
  int start = 0;  // where the unread part of buffer begins: frames are taken without moving what follows
};

RawClient::RawClient(const QString& localAddress) : impl_(std::make_unique<Impl>()) {
  // The local address is what the service sees as its peer, so a test can pose as another loopback
  // address. Port 0 lets the system choose.
  impl_->socket.bind(QHostAddress(localAddress), 0);
  impl_->socket.setPeerVerifyMode(QSslSocket::VerifyNone);
}

RawClient::~RawClient() = default;

bool RawClient::open(const QString& origin, const QByteArray& following) {
  QSslSocket& s = impl_->socket;
  s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), 16356);
  if (!s.waitForEncrypted(10000)) return false;
  // The extra octets go out in the same write as the handshake, so they can reach the service
  // before it has answered.
  s.write(openingHandshake(origin.toUtf8()) + following);
  QElapsedTimer timer;
  timer.start();
  while (!impl_->buffer.contains("\r\n\r\n") && timer.elapsed() < 10000) {
    if (s.waitForReadyRead(200)) impl_->buffer += s.readAll();
  }
  const int end = impl_->buffer.indexOf("\r\n\r\n");
  if (end < 0) return false;
  const QByteArray head = impl_->buffer.left(end);
  // Frames may arrive together with the answer; what follows the blank line stays in the buffer
  // for readFrameInto().
  impl_->buffer.remove(0, end + 4);
  impl_->start = 0;
  // Kept for refusals too, so a test can see which status made open() return false.
  status_ = head.left(head.indexOf("\r\n") < 0 ? head.size() : head.indexOf("\r\n"));
  return head.startsWith("HTTP/1.1 101");
}

bool RawClient::sendText(const QByteArray& text) { return sendFrame(0x1, text); }

namespace {
// The length takes the shortest of three forms: 125 fits in the second octet, 300 becomes the
// marker 126 and the octets 0x01 0x2C, and anything above 65535 takes the marker 127 and eight
// octets, highest first. The mask bit 0x80 is set throughout, since a client has to mask its
// frames.
QByteArray frameHeader(int opcode, quint64 length, bool final) {
  QByteArray header;
  header.append(static_cast<char>((final ? 0x80 : 0x00) | (opcode & 0x0F)));
  if (length < 126) {
    header.append(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    header.append(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) header.append(static_cast<char>((length >> shift) & 0xFF));
  } else {
    header.append(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) header.append(static_cast<char>((length >> shift) & 0xFF));
  }
  return header;
}
}  // namespace

bool RawClient::sendFrame(int opcode, const QByteArray& payload, bool final) {
  return writeRaw(maskedFrame(opcode, payload, final));
}

QByteArray RawClient::maskedFrame(int opcode, const QByteArray& payload, bool final) {
  QByteArray frame = frameHeader(opcode, static_cast<quint64>(payload.size()), final);
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  const int start = frame.size();
  frame.append(payload);
  // The mask position counts from the first payload octet, not from the start of the frame.
  for (int i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// Announces a payload without sending it. The caller supplies it through writeRaw(), in pieces or
// in part, which allows frames whose announced length is not yet, or never, fulfilled.
bool RawClient::sendFrameHeader(int opcode, quint64 length, bool final) {
  QByteArray header = frameHeader(opcode, length, final);
  header.append(4, '\0');  // mask key 0: the payload goes as it is
  return writeRaw(header);
}

QByteArray RawClient::openingHandshake(const QByteArray& origin) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:16356\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
         origin + "\r\n\r\n";
}

// XOR with a key of zeros changes nothing, so the payload is appended in one go, without the loop
// of maskedFrame().
QByteArray RawClient::zeroKeyFrame(int opcode, const QByteArray& payload, bool final) {
  QByteArray frame = frameHeader(opcode, static_cast<quint64>(payload.size()), final);
  frame.append(4, '\0');
  frame.append(payload);
  return frame;
}

bool RawClient::writeRaw(const QByteArray& bytes, int ms) {
  QSslSocket& s = impl_->socket;
  if (s.state() != QAbstractSocket::ConnectedState) return false;
  s.write(bytes);
  QElapsedTimer timer;
  timer.start();
  // Both queues count: octets leave the plain one when they are encrypted and the other when the
  // system takes them. Nothing else drives the socket here, so it moves on only while waited for.
  // True says that the connection stands; at the time limit some octets may still be queued.
  while (s.bytesToWrite() + s.encryptedBytesToWrite() > 0 && timer.elapsed() < ms) {
    if (!s.waitForBytesWritten(200) && s.state() != QAbstractSocket::ConnectedState) return false;
  }
  return s.state() == QAbstractSocket::ConnectedState;
}

bool RawClient::writeStreamed(const QByteArray& bytes, int ms) {
  constexpr int kPiece = 1 << 20;
  QSslSocket& s = impl_->socket;
  QElapsedTimer timer;
  timer.start();
  for (int at = 0; at < bytes.size();) {
    if (s.state() != QAbstractSocket::ConnectedState || timer.elapsed() > ms) return false;
    // A new piece is queued only when less than 1 MiB is waiting, so a large message never has
    // much more than 2 MiB in the socket's queues.
    if (s.bytesToWrite() + s.encryptedBytesToWrite() < kPiece) {
      const int count = std::min(kPiece, bytes.size() - at);
      s.write(bytes.constData() + at, count);
      at += count;
    } else {
      s.waitForBytesWritten(200);
    }
  }
  // An empty write drains what is still queued within the time left.
  return writeRaw(QByteArray(), static_cast<int>(std::max<qint64>(0, ms - timer.elapsed())));
}

bool RawClient::connected() const { return impl_->socket.state() == QAbstractSocket::ConnectedState; }

// With room for a single octet Qt stops taking data from the system, so the service finds its peer
// no longer reading. A size of 0, set by resumeReading(), lifts the limit.
void RawClient::stopReading() { impl_->socket.setReadBufferSize(1); }

void RawClient::resumeReading() { impl_->socket.setReadBufferSize(0); }

int RawClient::Frame::closeCode() const {
  if (opcode != 0x8 || payload.size() < 2) return -1;
  // Highest octet first: 0x03 0xE8 gives 1000. The casts matter where char is signed, as 0xE8
  // would otherwise turn negative.
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

RawClient::Frame RawClient::readFrame(int ms) { return readFrameInto(ms, nullptr); }

// Once its header is in, a frame's payload goes straight from the socket to its place: the frame's own payload, or
// the end of *into. A frame cut off by the time limit goes back to the buffer, to be read on by the next call.
RawClient::Frame RawClient::readFrameInto(int ms, QByteArray* into) {
  QSslSocket& s = impl_->socket;
  QByteArray& b = impl_->buffer;
  int& start = impl_->start;
  QElapsedTimer timer;
  timer.start();
  // Marks octets as used. The unread rest moves to the front only when more than half is used:
  // with 100 octets held, start 40 stays as it is, while start 60 moves the remaining 40.
  const auto take = [&b, &start](int count) {
    start += count;
    if (start == b.size()) {
      b.clear();
      start = 0;
    } else if (start > b.size() / 2) {  // each octet moves at most once more than it is read
      b.remove(0, start);
      start = 0;
    }
  };
  while (timer.elapsed() < ms) {
    const int held = b.size() - start;
    if (held >= 2) {
      const auto* h = reinterpret_cast<const unsigned char*>(b.constData() + start);
      qint64 length = h[1] & 0x7F;
      int header = 2;
      if (length == 126) {
        header = 4;
        // -1 marks a length whose octets have not all arrived yet; the frame is then left in the
        // buffer until more data is in.
        length = held >= 4 ? (h[2] << 8) | h[3] : -1;
      } else if (length == 127) {
        header = 10;
        length = 0;
        for (int i = 2; held >= 10 && i < 10; ++i) length = (length << 8) | h[i];
        if (held < 10) length = -1;
      }
      if (length >= 0 && held >= header) {
        Frame frame;
        frame.opcode = h[0] & 0x0F;
        frame.final = (h[0] & 0x80) != 0;
        // take() may drop the header from the buffer, but a frame that is cut off needs it back,
        // so it is copied first.
        const QByteArray head = b.mid(start, header);
        QByteArray* payload = into != nullptr ? into : &frame.payload;
        const int at = payload->size();
        payload->resize(at + static_cast<int>(length));
        qint64 got = std::min<qint64>(held - header, length);
        // Has to come before take(), which may clear or shift the buffer being copied from.
        std::memcpy(payload->data() + at, b.constData() + start + header, static_cast<std::size_t>(got));
        take(header + static_cast<int>(got));
        while (got < length && timer.elapsed() < ms) {
          if (s.bytesAvailable() == 0 && !s.waitForReadyRead(100) && s.state() != QAbstractSocket::ConnectedState) {
            break;
          }
          // read() gives -1 on an error; without the lower bound that would move the position
          // back.
          got += std::max<qint64>(0, s.read(payload->data() + at + got, length - got));
        }
        if (got < length) {
          // Header and partial payload return to the front, so the next pass parses the frame as
          // if it had not been touched, and *into shrinks back to its earlier size.
          b = head + QByteArray(payload->constData() + at, static_cast<int>(got)) + b.mid(start);
          start = 0;
          payload->resize(at);
          continue;
        }
        if (frame.opcode == 0x8) closed_ = true;
        return frame;
      }
    }
    // The end of the connection counts only when no octet is left to read, so frames sent just
    // before it are still delivered.
    if (s.state() != QAbstractSocket::ConnectedState && s.bytesAvailable() == 0) {
      closed_ = true;
      return Frame();
    }
    if (s.waitForReadyRead(100) || s.bytesAvailable() > 0) b += s.readAll();
  }
  return Frame();
}

// Joins the fragments of one text message until the final one. complete stays false when the time
// runs out, the connection ends, a close frame comes or a frame is out of order; the payload then
// holds the fragments gathered so far.
RawClient::Message RawClient::readMessage(int ms) {
  Message message;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    // A message's text frames go straight onto its payload; what breaks into it is told apart afterwards.
    const int before = message.payload.size();
    Frame frame = readFrameInto(static_cast<int>(ms - timer.elapsed()), &message.payload);
    if (frame.opcode == -1 || frame.opcode == 0x8) {
      message.payload.resize(before);
      if (frame.opcode == 0x8) message.control.push_back(std::move(frame));
      return message;
    }
    if (frame.opcode >= 0x8) {  // ping, pong: allowed between fragments
      // The frame was read onto the end of the message. With 10 octets gathered and a ping of 4,
      // octets 10 to 13 move to the ping and the message is cut back to 10.
      frame.payload = message.payload.mid(before);
      message.payload.resize(before);
      message.control.push_back(std::move(frame));
      continue;
    }
    // A message starts with a text frame; after that only continuations may come until the final one.
    if (frame.opcode != (message.fragments == 0 ? 0x1 : 0x0)) {
      message.payload.resize(before);
      return message;
    }
    ++message.fragments;
    if (frame.final) {
      message.complete = true;
      return message;
    }
  }
  return message;
}

// An incomplete message gives an empty array, just like an empty one; readMessage() tells them
// apart.
QByteArray RawClient::readText(int ms) {
  Message message = readMessage(ms);
  return message.complete ? std::move(message.payload) : QByteArray();
}

// Makes plain TCP connections that send nothing, in batches of 40 with up to a second of waiting
// after each. The caller owns the descriptors and has to close them. The list is shorter than
// asked for when the system refuses another socket.
std::vector<int> openRawConnections(int count) {
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(16356);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kBatch = 40;
  for (int first = 0; first < count; first += kBatch) {
    std::vector<pollfd> batch;
    for (int i = first; i < std::min(count, first + kBatch); ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return sockets;
      // A non-blocking connect returns before the connection is made; poll() reports how it went.
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // EINPROGRESS
      sockets.push_back(fd);
      batch.push_back({fd, POLLOUT, 0});
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1000) {
      for (pollfd& p : batch) p.revents = 0;
      poll(batch.data(), batch.size(), 50);
      const bool all = std::all_of(batch.begin(), batch.end(), [](const pollfd& p) { return p.revents != 0; });
      if (all) break;
      for (pollfd& p : batch) {
        if (p.revents != 0) p.events = 0;
      }
    }
  }
  return sockets;
}

// Looks once, without waiting. In TLS the client speaks first and these sockets have sent nothing,
// so one that becomes readable or reports an error has been ended by the other side. The
// descriptors stay open.
int closedByTheService(const std::vector<int>& sockets) {
  std::vector<pollfd> polls;
  for (const int fd : sockets) polls.push_back({fd, POLLIN, 0});
  poll(polls.data(), polls.size(), 0);
  return static_cast<int>(std::count_if(polls.begin(), polls.end(), [](const pollfd& p) { return p.revents != 0; }));
}

}  // namespace vorn::test
