#include "kavren-request-reader.h"

#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kavren-frames.h"
#include "kavren-held-bytes.h"
#include "kavren-reply-writer.h"
#include "kavren-service.h"
#include "vorn-log.h"

namespace vorn::xvsigner::kavren {

namespace {
using namespace frames;

bool isControl(int opcode) { return (opcode & 0x8) != 0; }

bool isKnownOpcode(int opcode) {
  switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      return true;
    default:
      return false;
  }
}

// A code a peer may send in its close frame (RFC 6455, section 7.4).
bool isValidCloseCode(int code) {
  // 1004 to 1006 fall in the gap: they are reserved and may not appear in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// The length of the header that starts with these two octets.
int headerLength(const unsigned char* start) {
  const int length = start[1] & 0x7F;
  // With a second octet of 0xFE, the length code is 126 and the mask bit is set: 2 + 2 + 4 = 8
  // octets. The largest sum is 14, the size of the header member.
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((start[1] & 0x80) != 0 ? 4 : 0);
}

// XOR with the mask key, the payload's octet at offset first.
void unmask(char* data, std::size_t size, const unsigned char* mask, quint64 offset) {
  unsigned char key[8];
  // Rotates the mask to the payload position: at offset 5 the key starts with mask[1], mask[2],
  // mask[3], mask[0]. Its 8 octets are two turns of the mask, so the same word serves each step,
  // whatever the machine's byte order.
  for (int i = 0; i < 8; ++i) key[i] = mask[(offset + static_cast<quint64>(i)) % 4];
  std::uint64_t word = 0;
  std::uint64_t keyWord = 0;
  std::memcpy(&keyWord, key, sizeof keyWord);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::memcpy(&word, data + i, sizeof word);
    word ^= keyWord;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 8]);
}

// Sets a flag for a scope and resets it on every way out.
class FlagScope {
 public:
  explicit FlagScope(bool* flag) : flag(flag) { *flag = true; }
  ~FlagScope() { *flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool* flag;
};
}  // namespace

RequestReader* RequestReader::takeOver(QSslSocket* tls, QWebSocket* webSocket, ReplyWriter* writer, HeldBytes* held,
                                       quint64 maxMessageBytes, int messageTimeoutMs, Handler handler) {
  // The WebSocket reads from the socket through its readyRead connection to it: without it, it reads nothing.
  if (!QObject::disconnect(tls, &QIODevice::readyRead, webSocket, nullptr)) return nullptr;
  auto* reader =
      new RequestReader(tls, webSocket, writer, held, maxMessageBytes, messageTimeoutMs, std::move(handler));
  reader->readAvailable();  // what came with the opening handshake
  return reader;
}

RequestReader::RequestReader(QSslSocket* tls, QWebSocket* webSocket, ReplyWriter* writer, HeldBytes* held,
                             quint64 maxMessageBytes, int messageTimeoutMs, Handler handler)
    : QObject(tls),
      tls(tls),
      webSocket(webSocket),
      writer(writer),
      held(held),
      maxMessageBytes(maxMessageBytes),
      messageTimeoutMs(messageTimeoutMs),
      handler(std::move(handler)) {
  messageTimer = new QTimer(this);
  messageTimer->setSingleShot(true);
  // A drip of a few octets at a time would otherwise hold the message's share as long as the sender likes.
  connect(messageTimer, &QTimer::timeout, this, &RequestReader::checkMessageTime);
  connect(tls, &QIODevice::readyRead, this, &RequestReader::readAvailable);
  connect(webSocket, &QWebSocket::aboutToClose, this, &RequestReader::stop);
  connect(tls, &QAbstractSocket::disconnected, this, &RequestReader::stop);
}

RequestReader::~RequestReader() { wipe(); }

void RequestReader::readAvailable() {
  // A nested readyRead while the handler runs returns here; the outer loop reads on until the
  // socket is empty and so picks up that data. Without this, two calls would share one frame's
  // state.
  if (reading) return;
  const FlagScope scope(&reading);
  while (!stopped) {
    if (!inPayload) {
      if (!readHeader()) return;
      startFrame();
    } else if (!readPayload()) {
      return;
    }
  }
}

bool RequestReader::readHeader() {
  for (;;) {
    // Two octets first, as they tell the rest: a masked frame of length code 127 then needs 14.
    // Nothing past the header is taken, so the payload stays in the socket for readPayload().
    const int need = headerBytes < 2 ? 2 : headerLength(header);
    if (headerBytes >= need) return true;
    const qint64 got = tls->read(reinterpret_cast<char*>(header) + headerBytes, need - headerBytes);
    if (got <= 0) return false;
    headerBytes += static_cast<int>(got);
  }
}

void RequestReader::startFrame() {
  final = (header[0] & 0x80) != 0;
  opcode = header[0] & 0x0F;
  const bool masked = (header[1] & 0x80) != 0;
  const int length = header[1] & 0x7F;
  int at = 2;
  frameBytes = static_cast<quint64>(length);
  if (length >= 126) {
    const int octets = length == 126 ? 2 : 8;
    frameBytes = 0;
    for (int i = 0; i < octets; ++i) frameBytes = (frameBytes << 8) | header[at++];
  }
  if (masked) std::memcpy(mask, header + at, 4);
  headerBytes = 0;
  frameRead = 0;
  inPayload = true;
  control.clear();
  pastLimit = false;

  if ((header[0] & 0x70) != 0) return fail(QWebSocketProtocol::CloseCodeProtocolError, "Reserved bits set");
  if (!isKnownOpcode(opcode)) return fail(QWebSocketProtocol::CloseCodeProtocolError, "Reserved opcode");
  // Every frame from a client is masked (RFC 6455, section 5.1).
  if (!masked) return fail(QWebSocketProtocol::CloseCodeProtocolError, "Unmasked frame");
  if ((frameBytes >> 63) != 0) {
    return fail(QWebSocketProtocol::CloseCodeProtocolError, "Highest bit of the payload length set");
  }
  if (isControl(opcode)) {
    if (!final) return fail(QWebSocketProtocol::CloseCodeProtocolError, "Fragmented control frame");
    if (frameBytes > kControlBytes) {
      return fail(QWebSocketProtocol::CloseCodeProtocolError, "Control frame longer than 125 bytes");
    }
  } else if (opcode == kContinuation && message == Message::None) {
    return fail(QWebSocketProtocol::CloseCodeProtocolError, "Continuation frame without a message");
  } else if (opcode != kContinuation && message != Message::None) {
    return fail(QWebSocketProtocol::CloseCodeProtocolError, "New message before the last one ended");
  } else {
    const quint64 limit = std::min<quint64>(maxMessageBytes, INT_MAX);  // the decoded text is a QByteArray
    if (frameBytes > limit) return fail(QWebSocketProtocol::CloseCodeTooMuchData, "Frame too big");
    // A frame within the limit that takes its message past it is read to its end, unkept, before the close.
    pastLimit = messageBytes + frameBytes > limit;
    if (opcode != kContinuation) startMessage();
    messageBytes += frameBytes;
    // Room for every octet the frame's text can give, and the last partial group's: made, not counted.
    if (message == Message::Text && !pastLimit) reserveRoom(jsonBytes + (frameBytes + 3) / 4 * 3 + 2);
  }
  if (frameBytes == 0) endFrame();
}

void RequestReader::startMessage() {
  message = opcode == kText ? Message::Text : Message::Binary;
  messageBytes = 0;
  messageClock.start();
  actionTimeAtStart = actionTimeMs();
  messageTimer->start(messageTimeoutMs);
}

void RequestReader::checkMessageTime() {
  // The time an action held the service is not the client's: nothing was read meanwhile.
  const qint64 waited = messageClock.elapsed() - (actionTimeMs() - actionTimeAtStart);
  if (waited < messageTimeoutMs) return messageTimer->start(static_cast<int>(messageTimeoutMs - waited));
  VORN_LOG(ERROR, Kavren) << "Request message not whole within " << std::dec << messageTimeoutMs
                          << " ms: connection closed";
  fail(QWebSocketProtocol::CloseCodePolicyViolated, "Message not whole in time");
}

void RequestReader::reserveRoom(quint64 room) {
  if (static_cast<quint64>(json.size()) >= room) return;
  if (json.isEmpty()) json.reserve(static_cast<int>(room));
  json.resize(static_cast<int>(room));
}

bool RequestReader::readPayload() {
  if (chunk == nullptr && frameBytes > 0) chunk.reset(new char[static_cast<std::size_t>(kReadBytes)]);
  while (frameRead < frameBytes) {
    const qint64 want = static_cast<qint64>(std::min<quint64>(frameBytes - frameRead, kReadBytes));
    const qint64 got = tls->read(chunk.get(), want);
    if (got <= 0) return false;
    const auto size = static_cast<std::size_t>(got);
    unmask(chunk.get(), size, mask, frameRead);
    frameRead += static_cast<quint64>(got);
    if (isControl(opcode)) {
      control.append(chunk.get(), static_cast<int>(size));
    } else if (message == Message::Text && !pastLimit) {
      chunkUsed = std::max(chunkUsed, size);
      takeText(chunk.get(), size);
      if (stopped) return false;
    }
  }
  endFrame();
  return true;
}

void RequestReader::takeText(char* text, std::size_t size) {
  jsonBytes = static_cast<std::size_t>(decoder.feed(text, size, json.data() + jsonBytes) - json.constData());
  // What has come is counted, never what the frame's header announced.
  if (held != nullptr && !held->holdRequest(static_cast<qint64>(jsonBytes))) {
    return fail(QWebSocketProtocol::CloseCodeTooMuchData, heldBytesCloseReason);
  }
  // Base64 digits are ASCII: the text is checked from the piece where they end.
  if (decoder.ended() && !utf8.feed(text, size)) {
    fail(QWebSocketProtocol::CloseCodeWrongDatatype, "Invalid UTF-8 text");
  }
}

void RequestReader::endFrame() {
  inPayload = false;
  if (pastLimit) {
    fail(QWebSocketProtocol::CloseCodeTooMuchData, "Message too big");
  } else if (opcode == kPing) {
    if (writer != nullptr) writer->sendPong(control.constData(), static_cast<std::size_t>(control.size()));
  } else if (opcode == kClose) {
    answerClose();
  } else if (!isControl(opcode) && final) {
    endMessage();
  }
}

void RequestReader::endMessage() {
  messageTimer->stop();
  const Message ended = std::exchange(message, Message::None);
  const std::size_t bytes = static_cast<std::size_t>(std::exchange(messageBytes, 0));
  if (ended != Message::Text) return;
  if (!utf8.whole()) return fail(QWebSocketProtocol::CloseCodeWrongDatatype, "Invalid UTF-8 text");
  jsonBytes = static_cast<std::size_t>(decoder.finish(json.data() + jsonBytes) - json.constData());
  json.truncate(static_cast<int>(jsonBytes));
  QByteArray text = std::exchange(json, QByteArray());
  if (held != nullptr) held->holdRequest(0);
  jsonBytes = 0;
  decoder = vorn::text::Base64PrefixDecoder();
  utf8 = Utf8Checker();
  wipe();  // the request's text left in the chunk, a PIN among it
  if (webSocket == nullptr) {  // no action for a client that is gone
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()));
    return;
  }
  handler(std::move(text), bytes);
}

void RequestReader::answerClose() {
  const QByteArray payload = std::exchange(control, QByteArray());
  stop();
  if (payload.isEmpty()) return closeWebSocket(QWebSocketProtocol::CloseCodeNormal);
  if (payload.size() == 1) {
    return closeWebSocket(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Close frame of 1 byte"));
  }
  const int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  if (!isValidCloseCode(code)) {
    return closeWebSocket(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Invalid close code"));
  }
  Utf8Checker reason;
  if (!reason.feed(payload.constData() + 2, static_cast<std::size_t>(payload.size() - 2)) || !reason.whole()) {
    return closeWebSocket(QWebSocketProtocol::CloseCodeWrongDatatype, QStringLiteral("Invalid UTF-8 reason"));
  }
  closeWebSocket(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromUtf8(payload.mid(2)));
}

void RequestReader::fail(QWebSocketProtocol::CloseCode code, const char* reason) {
  stop();
  closeWebSocket(code, QString::fromLatin1(reason));
}

void RequestReader::closeWebSocket(QWebSocketProtocol::CloseCode code, const QString& reason) {
  if (webSocket == nullptr) return;
  // First: the close frame's flush lets the writer go on writing, and no data frame may follow it.
  if (writer != nullptr) writer->stop();
  webSocket->close(code, reason);
}

void RequestReader::stop() {
  if (stopped) return;
  stopped = true;
  messageTimer->stop();
  wipe();
  json = QByteArray();
  if (held != nullptr) held->holdRequest(0);
  control = QByteArray();
}

void RequestReader::wipe() {
  // OPENSSL_cleanse is not optimised away, as a plain memset before a release may be. Only the
  // octets written are cleared, and a non-zero chunkUsed implies that chunk exists.
  if (jsonBytes > 0) OPENSSL_cleanse(json.data(), jsonBytes);
  jsonBytes = 0;
  if (chunkUsed > 0) OPENSSL_cleanse(chunk.get(), chunkUsed);
  chunkUsed = 0;
}

}  // namespace vorn::xvsigner::kavren
