#pragma once
// The opening handshake's header, read before the WebSocket server reads it: in a read transaction on the TLS
// socket, only what is new at each arrival, so that a header dripped an octet at a time costs its length once.
// A header that passes kMaxOpeningHeaderBytes without its end is dropped; one with more than one Origin header is
// refused with 403, as the WebSocket server would take the last of them. A header that passes goes back unread
// (the transaction is rolled back) and the socket is handed on.
#include <QObject>

#include <functional>

class QSslSocket;

namespace vorn::xvsigner::kavren {

constexpr int kMaxOpeningHeaderBytes = 16 * 1024;  // its end, CRLF CRLF, included

class OpeningScreen : public QObject {
 public:
  using HandOn = std::function<void(QSslSocket* tls)>;

  // Screens tls, a socket that has just finished its TLS handshake; the screen is its child and owns its lifetime
  // until handOn takes it.
  static void screen(QSslSocket* tls, HandOn handOn);

 private:
  OpeningScreen(QSslSocket* tls, HandOn handOn);
  void readNew();
  void pass(int headerBytes);

  QSslSocket* tls;
  const HandOn handOn;
  int seen = 0;       // octets of the header read so far
  char tail[3] = {};  // the last of them: the end of the header may straddle two arrivals
  int tailBytes = 0;
};

}  // namespace vorn::xvsigner::kavren
