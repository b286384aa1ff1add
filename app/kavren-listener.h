#pragma once
// The service's own TCP and TLS listener: it caps the connections held at once (at the cap the unfinished
// connection that has shown the least makes room for a newcomer), gives the TLS and then the opening handshake one
// time limit from the accept, closes admitted connections idle too long, pauses after an accept error, and hands
// every socket that finished its TLS handshake on (encrypted). A connection is a bare descriptor until its first TLS
// record is whole: a silent one, or one that drips its first octets, costs no TLS socket. IPv4 only.
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

class QSocketNotifier;
class QSslSocket;
class QTimer;

namespace vorn::xvsigner::kavren {

// Limits of the connections, from the settings (defaults in readServiceLimits).
struct ServiceLimits {
  qint64 maxMessageBytes = 0;    // largest incoming frame and message
  int maxConnections = 0;        // sockets held at once, from accept to close
  int handshakeTimeoutMs = 0;    // TLS handshake, then the WebSocket opening handshake
  int messageTimeoutMs = 0;      // a request message must be whole this long after its first frame's header
  int idleTimeoutMs = 0;         // an admitted connection that receives nothing for this long is closed
  qint64 maxUnsentBytes = 0;     // output waiting for a client that does not read
  qint64 maxHeldBytes = 0;       // unfinished requests and unsent output of all connections together
  int acceptPauseMs = 0;         // no accepting for this long after an accept error
  qint64 maxLogFileBytes = 0;    // the log rolls over at this size
};

// Accepts on its own socket: an accept error (out of descriptors) stops accepting for a moment instead of failing
// again at once.
class KavrenListener : public QObject {
  Q_OBJECT

 public:
  KavrenListener(const ServiceLimits& limits, const QSslConfiguration& tls, QObject* parent);
  ~KavrenListener() override;

  bool listen(const QHostAddress& address, quint16 port);
  bool isListening() const { return descriptor >= 0; }
  void close();
  QString errorString() const { return error; }
  int heldConnections() const { return held; }
  // The handed-on socket of a peer, or null. The WebSocket made from it does not own it: its owner must delete it.
  QSslSocket* handedOnSocket(const QHostAddress& peer, quint16 peerPort) const;
  // Both handshakes of a handed-on socket are over (the WebSocket server has its WebSocket): its handshake limit
  // ends, its idle limit starts, and it is never dropped to make room.
  void finishHandshakes(QSslSocket* socket);

 signals:
  void encrypted(QSslSocket* socket);
  void sslErrors(const QList<QSslError>& errors);

 private:
  class Slot;

  void acceptPending();
  void pauseAccepting(int acceptErrno);
  void hold(int socketDescriptor);
  void readFirstRecord(Slot* slot);
  void startTls(Slot* slot);
  bool makeRoom();
  static void drop(Slot* slot);
  void logAtTheCap(bool* logged, const char* outcome);
  void release(Slot* slot);
  void onEncrypted(QSslSocket* socket);
  void watchActivity(QSslSocket* socket);
  Slot* slotOf(const QSslSocket* socket) const;

  ServiceLimits limits;
  QSslConfiguration tls;
  QTimer* trim;  // the heap's free memory goes back a while after unfinished connections end
  int descriptor = -1;
  QSocketNotifier* notifier = nullptr;
  QString error;
  int held = 0;
  // The slots of the connections whose handshakes are not finished, oldest first.
  QList<Slot*> unfinished;
  bool refusing = false;  // at the cap with every connection admitted
  bool crowded = false;   // at the cap, making room
};

}  // namespace vorn::xvsigner::kavren
