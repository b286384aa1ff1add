#pragma once
// The replies of one connection, written as WebSocket text frames straight onto the TLS socket under its
// QWebSocket: each reply a fragmented message of about 1 MiB per frame, the next frame handed over only once the
// socket's own unsent output is small, so that the TLS buffers never hold a whole large reply. One writer per
// connection: its replies leave whole and in order; the WebSocket's control frames (pong, close) may fall between
// two fragments, as RFC 6455 allows.
#include <QObject>
#include <QPointer>

#include <cstddef>
#include <deque>
#include <string>

class QSslSocket;
class QWebSocket;

namespace vorn::xvsigner::kavren {

class HeldBytes;

class ReplyWriter : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kFrameBytes = 1024 * 1024;  // payload of a frame at most
  static constexpr qint64 kSocketBytes = 1024 * 1024;       // the next frame goes once the socket holds less

  // A child of tls, the socket under webSocket; it stops at the WebSocket's close or the socket's disconnection.
  // What waits for the client is counted in held (none: not counted) as replies are queued and output drains.
  ReplyWriter(QSslSocket* tls, QWebSocket* webSocket, HeldBytes* held);

  // The writer of a WebSocket, or of a TLS socket; null without one.
  static ReplyWriter* of(const QWebSocket* webSocket);
  static ReplyWriter* of(const QSslSocket* tls);

  // Queues one text message: valid UTF-8 that does not start with a byte order mark.
  void send(std::string text);
  // Writes a pong frame at once, between two frames of a reply; payload of 125 octets at most.
  void sendPong(const char* payload, std::size_t size);
  // Octets of queued text not yet handed to the socket.
  qint64 pendingBytes() const { return pending; }
  // Sends nothing more and drops what waits. Called before the WebSocket's close frame, whose flush would let the
  // next frame out after it.
  void stop();

 private:
  void writeFrames();
  void countUnsent();

  QSslSocket* tls;
  QPointer<HeldBytes> held;
  std::deque<std::string> messages;
  std::size_t offset = 0;  // into the first message: what the socket has already
  qint64 pending = 0;
  bool stopped = false;
  bool writing = false;
};

}  // namespace vorn::xvsigner::kavren
