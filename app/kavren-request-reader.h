#pragma once
// The requests of one connection, read straight from the TLS socket under its QWebSocket in place of the
// WebSocket's own reader: the base64 text of each text message is decoded as its frames arrive, so that neither a
// frame nor its text is ever held whole. Pings are answered through the connection's reply writer; binary messages
// are read and dropped; a close frame, a protocol fault, text that is not UTF-8 and a message past the limit close
// the WebSocket with the code RFC 6455 gives them (1009 for the limit), and so does a message not whole in time
// (1008). Nothing of the connection's replies follows its close frame.
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWebSocketProtocol>

#include <cstddef>
#include <functional>
#include <memory>

#include "kavren-utf8.h"
#include "vorn-commons.h"

class QSslSocket;
class QTimer;
class QWebSocket;

namespace vorn::xvsigner::kavren {

class HeldBytes;
class ReplyWriter;

class RequestReader : public QObject {
  Q_OBJECT

 public:
  // One text message: the octets base64_decode gives of its text, and the text's length in octets.
  using Handler = std::function<void(QByteArray json, std::size_t messageBytes)>;
  static constexpr qint64 kReadBytes = 256 * 1024;  // taken from the socket at a time

  // Takes the reading of tls over from webSocket, the WebSocket on it; the reader is a child of tls. Null when the
  // WebSocket's own reader cannot be taken off: it then reads on. The text an unfinished request has decoded so far
  // is counted in held (none: not counted), a read at a time; a message must be whole within messageTimeoutMs of
  // its first frame's header.
  static RequestReader* takeOver(QSslSocket* tls, QWebSocket* webSocket, ReplyWriter* writer, HeldBytes* held,
                                 quint64 maxMessageBytes, int messageTimeoutMs, Handler handler);
  ~RequestReader() override;

 private:
  enum class Message { None, Text, Binary };

  RequestReader(QSslSocket* tls, QWebSocket* webSocket, ReplyWriter* writer, HeldBytes* held,
                quint64 maxMessageBytes, int messageTimeoutMs, Handler handler);
  void readAvailable();
  bool readHeader();   // false while the header is not whole
  bool readPayload();  // false while the payload is not whole
  void startFrame();
  void startMessage();
  void checkMessageTime();
  void takeText(char* text, std::size_t size);
  void reserveRoom(quint64 room);
  void endFrame();
  void endMessage();
  void answerClose();
  void fail(QWebSocketProtocol::CloseCode code, const char* reason);
  void closeWebSocket(QWebSocketProtocol::CloseCode code, const QString& reason = QString());
  void stop();
  void wipe();

  QSslSocket* tls;
  QPointer<QWebSocket> webSocket;
  QPointer<ReplyWriter> writer;
  QPointer<HeldBytes> held;
  const quint64 maxMessageBytes;
  const int messageTimeoutMs;
  const Handler handler;
  bool stopped = false;
  bool reading = false;

  // The frame being read.
  unsigned char header[14] = {};
  int headerBytes = 0;
  bool inPayload = false;
  int opcode = 0;
  bool final = false;
  unsigned char mask[4] = {};
  quint64 frameBytes = 0;
  quint64 frameRead = 0;
  bool pastLimit = false;  // the frame takes its message past the limit
  QByteArray control;  // a control frame's payload

  // The message being read.
  Message message = Message::None;
  QTimer* messageTimer = nullptr;  // from its first frame's header
  QElapsedTimer messageClock;
  qint64 actionTimeAtStart = 0;
  quint64 messageBytes = 0;
  QByteArray json;
  std::size_t jsonBytes = 0;
  vorn::text::Base64PrefixDecoder decoder;
  Utf8Checker utf8;

  std::unique_ptr<char[]> chunk;  // kReadBytes, made at the first payload and not zeroed: untouched pages cost nothing
  std::size_t chunkUsed = 0;      // how far the chunk ever held request text
};

}  // namespace vorn::xvsigner::kavren
