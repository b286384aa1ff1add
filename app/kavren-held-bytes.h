#pragma once
// What the connections hold, accounted in one place, a frame or a chunk at a time (never per octet): each
// connection's unsent output (its TLS socket's buffers and the replies its writer has not framed yet) against
// maxUnsentBytes, and over all connections the unfinished requests their readers hold plus their unsent output
// against maxHeldBytes. The connection that would pass a bound is cut off; the others go on.
#include <QObject>

#include <memory>

class QSslSocket;

namespace vorn::xvsigner::kavren {

// The bounds and what all connections hold now, shared by their accounts.
struct HeldTotal {
  qint64 maxUnsentBytes = 0;
  qint64 maxHeldBytes = 0;
  qint64 bytes = 0;
};

// The reason of the close (code 1009) of a connection whose request would take the total past its bound.
extern const char* const heldBytesCloseReason;

// One connection's share: a child of its TLS socket, made before the connection's reader and writer; its share
// goes back when it goes.
class HeldBytes : public QObject {
  Q_OBJECT

 public:
  HeldBytes(QSslSocket* tls, std::shared_ptr<HeldTotal> total);
  ~HeldBytes() override;

  // The room the reader holds for its unfinished request. False, with nothing counted and the line logged, when
  // that would take the total past its bound: the reader then closes with 1009 and heldBytesCloseReason.
  bool holdRequest(qint64 bytes);
  // The connection's unsent output now: its socket's buffers and writerBytes (nothing once the socket is
  // unconnected). False once it passes the connection's bound or takes the total past its own: the line is logged
  // and the socket aborted.
  bool holdUnsent(qint64 writerBytes);

 private:
  void count(qint64 newRequest, qint64 newUnsent);
  qint64 totalWith(qint64 newRequest, qint64 newUnsent) const;  // the total with this connection's share changed
  void logTotal(qint64 newRequest, qint64 newUnsent) const;

  QSslSocket* tls;
  const std::shared_ptr<HeldTotal> total;
  qint64 request = 0;
  qint64 unsent = 0;
  bool cutOff = false;
};

}  // namespace vorn::xvsigner::kavren
