#pragma once
// Bench of the end-to-end tests: the staged service as a real process with its own bundle copy, settings
// made by scripts/dev-credentials, and TLS WebSocket clients (Qt's, and a raw one that binds its own address).
#include <QByteArray>
#include <QString>
#include <QSslConfiguration>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test-app.h"

class QWebSocket;

namespace vorn::test {


// Defined with the key helpers (tests/support/test-pki.cpp).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
std::string base64(const std::string& text);

// A settings folder ($XDG_CONFIG_HOME) filled by scripts/dev-credentials.
struct Credentials {
  std::string configHome;
  std::shared_ptr<void> folder;  // removes configHome when the last copy goes
  std::string settingsFile() const { return configHome + "/Vorn/XVSignerKavren.conf"; }
  std::string rootCertificate() const { return configHome + "/Vorn/XVSignerKavren-root.pem"; }
  // The settings file with one key's line replaced (or added) by key=value.
  void setValue(const std::string& key, const std::string& rawValue);
  std::string value(const std::string& key) const;
};
// Makes a fresh folder and runs scripts/dev-credentials with the given --origin arguments.
Credentials makeCredentials(const QStringList& origins);
// A copy of credentials in a fresh folder, with the given settings (key, raw value) replaced or added.
Credentials copyCredentials(const Credentials& from, const std::map<std::string, std::string>& settings = {});

// The staged service, copied into a fresh bundle root, run as a child process.
class Service {
 public:
  ~Service();
  // Starts it and waits until its log says it listens (or failed to); false on time-out.
  bool start(const Credentials& credentials, const std::map<std::string, std::string>& environment = {},
             const std::vector<std::string>& arguments = {}, const std::string& workingFolder = "/");
  void stop();                 // SIGTERM, then waits
  bool sendSignal(int sig);    // kill(pid, sig)
  // Limit of open files (soft, hard) for the next start; 0 keeps the bench's own.
  void setOpenFileLimit(unsigned long soft, unsigned long hard) { fileLimit_ = {soft, hard}; }
  pid_t pid() const { return pid_; }
  // From /proc: resident memory now and its peak (KiB), processor time used (ms); -1 when not running.
  long residentKiB() const;
  long peakResidentKiB() const;
  long cpuTimeMs() const;
  // Waits for the process to end; its wait status, or -1 on time-out.
  int waitForExit(int timeoutMs);
  bool running();
  std::string root() const { return root_; }
  std::string logFile() const { return root_ + "/logs/vornsigner-kavren.log"; }
  std::string log() const { return readFile(logFile()); }
  std::size_t logMark() const { return log().size(); }
  std::string logSince(std::size_t mark) const { return log().substr(std::min(mark, log().size())); }
  // Waits until the log since mark holds text.
  bool waitForLog(std::size_t mark, const std::string& text, int timeoutMs = 10000) const;
  std::string standardOutput() const { return readFile(root_ + "/stdout.txt"); }

 private:
  std::string root_;
  pid_t pid_ = -1;
  std::pair<unsigned long, unsigned long> fileLimit_{0, 0};
};

// A Qt WebSocket client over TLS that trusts the development root.
class Client {
 public:
  explicit Client(const Credentials& credentials, const QString& origin);
  ~Client();
  // Opens wss://127.0.0.1:16356; true once connected.
  bool open();
  // Whether the server closed the connection within ms.
  bool waitForDisconnect(int ms);
  void send(const QString& text);
  void sendBinary(const QByteArray& bytes);
  // Waits until count replies have arrived (at most ms); returns all replies so far.
  QStringList waitForReplies(int count, int ms = 10000);
  QString request(const QString& text);
  bool connected() const;

 private:
  std::unique_ptr<QWebSocket> socket_;
  QStringList replies_;
  bool disconnected_ = false;
  bool connected_ = false;
};

// A raw TLS WebSocket client whose socket is bound to a local address of choice.
class RawClient {
 public:
  explicit RawClient(const QString& localAddress);
  ~RawClient();
  // TLS, then the opening handshake with the origin, following in the same write; true on "101".
  bool open(const QString& origin, const QByteArray& following = QByteArray());
  // The status line of the server's answer to the opening handshake.
  QByteArray status() const { return status_; }
  // The client's opening handshake for 127.0.0.1:16356 with origin.
  static QByteArray openingHandshake(const QByteArray& origin);
  bool sendText(const QByteArray& text);
  // One masked frame; false once the connection is gone.
  bool sendFrame(int opcode, const QByteArray& payload, bool final = true);
  static QByteArray maskedFrame(int opcode, const QByteArray& payload, bool final = true);
  // Only the header of a masked frame of length bytes, with the all-zero mask key: the payload follows as it is,
  // through writeRaw.
  bool sendFrameHeader(int opcode, quint64 length, bool final = true);
  // A whole frame with the all-zero mask key (the payload as it is), for writeRaw or writeStreamed: one write, so
  // that no small first segment waits for a delayed acknowledgement.
  static QByteArray zeroKeyFrame(int opcode, const QByteArray& payload, bool final = true);
  bool writeRaw(const QByteArray& bytes, int ms = 5000);
  // The same as a browser writes a long message: a piece of 1 MiB at a time, the next once less than that waits
  // in the socket, so that one piece is encrypted while the server reads the one before.
  bool writeStreamed(const QByteArray& bytes, int ms = 5000);
  // The next frame (text, binary, continuation, pong or close); opcode -1 when none came within ms or the
  // connection is gone.
  struct Frame {
    int opcode = -1;
    bool final = false;  // FIN: the last frame of its message
    QByteArray payload;
    int closeCode() const;  // of a close frame; -1 without one
  };
  Frame readFrame(int ms);
  // The next text message: its first frame and the continuations up to the final one, joined. Control frames met
  // on the way are kept in control; complete is false when none came whole within ms, the connection went, or a
  // frame of another kind broke into the message.
  struct Message {
    bool complete = false;
    QByteArray payload;
    int fragments = 0;
    std::vector<Frame> control;
  };
  Message readMessage(int ms);
  // The payload of the next complete text message (readMessage); empty with closed() true when the server closed.
  QByteArray readText(int ms);
  bool closed() const { return closed_; }
  bool connected() const;
  // Stops taking data from the kernel: what the server sends stays unread; resumeReading takes it again.
  void stopReading();
  void resumeReading();

 private:
  Frame readFrameInto(int ms, QByteArray* into);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  QByteArray status_;
  bool closed_ = false;
};

// Opens count TCP connections to the service, in batches that the listen queue can take (a burst beyond it is
// dropped by the kernel and retried only a second later); each batch waits at most a second to connect.
std::vector<int> openRawConnections(int count);
// How many of sockets the service has closed: a read would end at once.
int closedByTheService(const std::vector<int>& sockets);
// A TLS configuration that trusts the development root of credentials.
QSslConfiguration trustingConfiguration(const Credentials& credentials);

// Runs a program with stdin at end of file; its output and exit code.
struct ProgramResult {
  int exitCode = -1;
  std::string output;
};
ProgramResult runProgram(const std::string& program, const QStringList& arguments,
                         const std::map<std::string, std::string>& environment = {}, int timeoutMs = 30000);

}  // namespace vorn::test
