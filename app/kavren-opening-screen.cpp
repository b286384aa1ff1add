/*
 * Looks for the blank line that ends the header, piece by piece, inside a read transaction on the
 * socket. readNew runs at each arrival and keeps only a count and the last three octets; once the
 * end is found, pass puts everything back, counts the Origin headers and either refuses or hands
 * on. Handing on deletes the screen, so nothing may touch it afterwards.
 */
#include "kavren-opening-screen.h"

#include <QSslSocket>

#include <algorithm>
#include <cstring>
#include <utility>

#include "vorn-log.h"
#include "xvsigner-kavren.h"

namespace vorn::xvsigner::kavren {

namespace {
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr int kHeaderEndBytes = 4;
}  // namespace

void OpeningScreen::screen(QSslSocket* tls, HandOn handOn) {
  auto* screen = new OpeningScreen(tls, std::move(handOn));
  if (tls->bytesAvailable() > 0) screen->readNew();  // what came with the end of the TLS handshake
}

OpeningScreen::OpeningScreen(QSslSocket* tls, HandOn handOn) : QObject(tls), tls(tls), handOn(std::move(handOn)) {
  tls->startTransaction();
  connect(tls, &QIODevice::readyRead, this, &OpeningScreen::readNew);
  // Until it is handed on, nobody else deletes the socket.
  connect(tls, &QAbstractSocket::disconnected, this, [tls] { tls->deleteLater(); });
}

void OpeningScreen::readNew() {
  char piece[sizeof tail + 4096];
  while (seen < kMaxOpeningHeaderBytes) {
    std::memcpy(piece, tail, static_cast<std::size_t>(tailBytes));
    const qint64 room = std::min<qint64>(sizeof piece - tailBytes, kMaxOpeningHeaderBytes - seen);
    const qint64 got = tls->read(piece + tailBytes, room);
    if (got <= 0) return;
    const int searched = tailBytes + static_cast<int>(got);
    const char* end = std::search(piece, piece + searched, kHeaderEnd, kHeaderEnd + kHeaderEndBytes);
    // The piece starts tailBytes before seen. With seen 100, a tail of 3 and the end found at
    // index 1, the header is 100 - 3 + 1 + 4 = 102 octets long.
    if (end != piece + searched) return pass(seen - tailBytes + static_cast<int>(end - piece) + kHeaderEndBytes);
    seen += static_cast<int>(got);
    // Three octets are enough: a whole end of four would have been found above.
    tailBytes = std::min(searched, static_cast<int>(sizeof tail));
    std::memcpy(tail, piece + searched - tailBytes, static_cast<std::size_t>(tailBytes));
  }
  VORN_LOG(ERROR, Kavren) << "Opening handshake header passes " << std::dec << kMaxOpeningHeaderBytes
                          << " bytes without its end: dropped";
  disconnect(tls, &QIODevice::readyRead, this, &OpeningScreen::readNew);
  tls->abort();
}

void OpeningScreen::pass(int headerBytes) {
  disconnect(tls, &QIODevice::readyRead, this, &OpeningScreen::readNew);
  tls->rollbackTransaction();
  const int origins = originHeaderCount(tls->peek(headerBytes - kHeaderEndBytes));
  if (origins > 1) {
    VORN_LOG(ERROR, Kavren) << "Opening handshake with " << std::dec << origins << " Origin headers: refused";
    tls->write("HTTP/1.1 403 Access Forbidden\r\n\r\n");
    // The screen stays alive here, so its disconnected handler still deletes the socket.
    tls->close();
    return;
  }
  // Both are copied out because the delete destroys the members. It also ends the screen's
  // disconnected handler, which would otherwise delete a socket that now has another owner.
  QSslSocket* const socket = tls;
  const HandOn next = handOn;
  delete this;  // the socket is the WebSocket server's from here
  next(socket);
}

}  // namespace vorn::xvsigner::kavren
