/*
 * Queues whole replies and cuts them into frames as the socket drains. send appends a text and
 * calls writeFrames, which runs again each time encrypted output leaves; offset marks how far the
 * first text has gone, and pending what the socket has not taken yet. Each round reports to the
 * connection's account, which may abort the socket. stop is final: it empties the queue, and later
 * sends are dropped.
 */
#include "kavren-reply-writer.h"

#include <QSslSocket>
#include <QVariant>
#include <QWebSocket>

#include <algorithm>
#include <cstring>

#include "kavren-frames.h"
#include "kavren-held-bytes.h"
#include "kavren-service.h"

namespace vorn::xvsigner::kavren {

namespace {
const char* const kWriterProperty = "vornReplyWriter";


// The header of an unmasked frame (server to client); returns its length.
int frameHeader(int opcode, bool final, std::size_t length, char* header) {
  int n = 0;
  header[n++] = static_cast<char>((final ? 0x80 : 0x00) | opcode);
  // Lengths go out high octet first: 125 fits the second octet, 65535 takes a 4-octet header, and
  // 1048576 one of 10, the most a caller's buffer must hold.
  if (length < 126) {
    header[n++] = static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    header[n++] = 126;
    header[n++] = static_cast<char>(length >> 8);
    header[n++] = static_cast<char>(length);
  } else {
    header[n++] = 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<char>(length >> shift);
  }
  return n;
}
}  // namespace

ReplyWriter::ReplyWriter(QSslSocket* tls, QWebSocket* webSocket, HeldBytes* held)
    : QObject(tls), tls(tls), held(held) {
  // Once the kernel took some: bytesWritten comes while the octets just encrypted are not yet counted anywhere.
  connect(tls, &QSslSocket::encryptedBytesWritten, this, &ReplyWriter::writeFrames);
  connect(tls, &QAbstractSocket::disconnected, this, &ReplyWriter::stop);
  // Nothing may follow the close frame.
  connect(webSocket, &QWebSocket::aboutToClose, this, &ReplyWriter::stop);
  connect(webSocket, &QObject::destroyed, this, &ReplyWriter::stop);
  webSocket->setProperty(kWriterProperty, QVariant::fromValue(static_cast<QObject*>(this)));
  // The writer may go before the WebSocket, and the property must not keep a dangling pointer.
  // With the WebSocket as context, the connection ends if that goes first.
  connect(this, &QObject::destroyed, webSocket, [webSocket] { webSocket->setProperty(kWriterProperty, QVariant()); });
}

ReplyWriter* ReplyWriter::of(const QWebSocket* webSocket) {
  return qobject_cast<ReplyWriter*>(webSocket->property(kWriterProperty).value<QObject*>());
}

ReplyWriter* ReplyWriter::of(const QSslSocket* tls) {
  return tls->findChild<ReplyWriter*>(QString(), Qt::FindDirectChildrenOnly);
}

void ReplyWriter::send(std::string text) {
  if (stopped) return;
  pending += static_cast<qint64>(text.size());
  messages.push_back(std::move(text));
  writeFrames();
}

void ReplyWriter::sendPong(const char* payload, std::size_t size) {
  if (stopped) return;
  size = std::min(size, frames::kControlBytes);
  char frame[10 + frames::kControlBytes];
  const int headerSize = frameHeader(frames::kPong, true, size, frame);
  std::memcpy(frame + headerSize, payload, size);
  const qint64 frameSize = headerSize + static_cast<qint64>(size);
  // After a short write the peer would take the next frame's octets for the rest of this one, so
  // nothing more may be sent.
  if (tls->write(frame, frameSize) != frameSize) return stop();
  countUnsent();
}

void ReplyWriter::writeFrames() {
  // A call that arrives during a write must not start a frame between another frame's header and
  // its payload.
  if (stopped || writing) return;
  if (tls->state() != QAbstractSocket::ConnectedState) {
    stop();
    return;
  }
  writing = true;
  // Tested before a frame, not after: just under 1 MiB waiting still lets a full frame in, so
  // about 2 MiB can wait in the socket.
  while (!messages.empty() && tls->bytesToWrite() + tls->encryptedBytesToWrite() < kSocketBytes) {
    const std::string& text = messages.front();
    // An empty text gives size 0 and goes out as one final frame without payload.
    std::size_t size = std::min(kFrameBytes, text.size() - offset);
    // A frame ends between two characters, for clients that decode frame by frame.
    while (offset + size < text.size() && (static_cast<unsigned char>(text[offset + size]) & 0xC0) == 0x80) --size;
    // An ASCII text of 2.5 MiB leaves as a text frame and a continuation of 1 MiB each, then a
    // final continuation of 0.5 MiB.
    const bool final = offset + size == text.size();
    char header[10];
    const int headerSize = frameHeader(offset == 0 ? frames::kText : frames::kContinuation, final, size, header);
    if (tls->write(header, headerSize) != headerSize ||
        tls->write(text.data() + offset, static_cast<qint64>(size)) != static_cast<qint64>(size)) {
      writing = false;
      stop();
      return;
    }
    pending -= static_cast<qint64>(size);
    offset += size;
    if (final) {
      // Taken before pop_front, which destroys the string that text refers to.
      const std::size_t written = text.size();
      messages.pop_front();
      offset = 0;
      releaseFreeMemoryAfter(written);
    }
  }
  writing = false;
  countUnsent();  // a reply queued or output drained: the bounds are checked here
}

void ReplyWriter::countUnsent() {
  if (held != nullptr) held->holdUnsent(pending);
}

void ReplyWriter::stop() {
  stopped = true;
  // Swapping with an empty deque gives the queue's memory back at once, which clear need not do.
  std::deque<std::string>().swap(messages);
  offset = 0;
  pending = 0;
  // Comes after pending is zeroed, so that the dropped replies leave the account too.
  countUnsent();
}

}  // namespace vorn::xvsigner::kavren
