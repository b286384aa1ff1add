#include "kavren-listener.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "kavren-service.h"
#include "vorn-log.h"

namespace vorn::xvsigner::kavren {

namespace {
constexpr int kTrimAfterMs = 1000;  // at most one heap trim in this while, however many connections end
}  // namespace

KavrenListener::KavrenListener(const ServiceLimits& limits, const QSslConfiguration& tls, QObject* parent)
    : QObject(parent), limits(limits), tls(tls), trim(new QTimer(this)) {
  trim->setSingleShot(true);
  trim->setInterval(kTrimAfterMs);
  connect(trim, &QTimer::timeout, this, &releaseFreeMemory);
}

KavrenListener::~KavrenListener() { close(); }

bool KavrenListener::listen(const QHostAddress& address, quint16 port) {
  close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address.toIPv4Address());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is turned into text first, since ::close() may overwrite it.
    error = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return false;
  }
  descriptor = fd;
  notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &KavrenListener::acceptPending);
  notifier->setEnabled(true);
  return true;
}

void KavrenListener::close() {
  // The notifier goes before its descriptor: were the descriptor closed first, its number could be
  // reused while still being watched. Both members are reset, so a second call does nothing.
  delete notifier;
  notifier = nullptr;
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

void KavrenListener::acceptPending() {
  for (int i = 0; i < 64 && descriptor >= 0; ++i) {
    const int fd = accept4(descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      hold(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) pauseAccepting(errno);
    return;
  }
}

void KavrenListener::pauseAccepting(int acceptErrno) {
  // Out of descriptors, for instance: trying again at once would fail the same way in a loop.
  VORN_LOG(ERROR, Kavren) << "Accept failed: " << std::strerror(acceptErrno) << "; accepting again in "
                          << std::dec << limits.acceptPauseMs << " ms";
  notifier->setEnabled(false);
  // The notifier is the timer's context: if close() deletes it during the pause, the callback is
  // dropped instead of using a null pointer.
  QTimer::singleShot(limits.acceptPauseMs, notifier, [this] { notifier->setEnabled(true); });
}

// One connection held, from its accept until it is admitted or goes: how far it has come and, until its first TLS
// record is whole, its descriptor. A child of the listener until then, then of its TLS socket, with which it goes.
class KavrenListener::Slot : public QObject {
 public:
  // The order in which the cap drops them: the first TLS record not whole yet (nothing sent, or a part of it), in
  // the TLS handshake, in the opening handshake. Nothing sent ranks with a part: else a flood that sends one octet
  // each would outrank every page in the moment between its accept and its first record.
  enum class Stage { FirstRecord, Tls, Opening };

  Slot(QObject* parent, int descriptor) : QObject(parent), descriptor(descriptor) {}
  ~Slot() override {
    if (descriptor >= 0) ::close(descriptor);
  }

  Stage stage = Stage::FirstRecord;
  int descriptor;                          // owned until the TLS socket takes it
  QSocketNotifier* firstRecord = nullptr;  // until then
  QTimer* handshakeTimer = nullptr;
};

namespace {
constexpr unsigned char kHandshakeRecord = 0x16;
constexpr int kRecordHeaderBytes = 5;
constexpr int kMaxRecordBytes = kRecordHeaderBytes + 16384;  // a plaintext record at most

enum class Arrival { Nothing, Part, Whole, Closed };

// How much of its first TLS record the peer has sent; for a part, *whole is the octets of the whole record (of its
// header while that is not in). Anything but a TLS handshake record counts as whole: the TLS socket refuses it.
Arrival firstRecordArrival(int descriptor, int* whole) {
  unsigned char header[kRecordHeaderBytes];
  const ssize_t got = recv(descriptor, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Arrival::Nothing : Arrival::Closed;
  if (got == 0) return Arrival::Closed;
  if (header[0] != kHandshakeRecord) return Arrival::Whole;
  if (got < kRecordHeaderBytes) {
    *whole = kRecordHeaderBytes;
    return Arrival::Part;
  }
  *whole = kRecordHeaderBytes + ((header[3] << 8) | header[4]);
  int available = 0;
  if (*whole > kMaxRecordBytes || ioctl(descriptor, FIONREAD, &available) != 0 || available >= *whole) {
    return Arrival::Whole;
  }
  return Arrival::Part;
}

// The descriptor reads as ready once this many octets wait (or the peer closes): a part of a record does not wake
// the event loop again and again while it waits unread.
void wakeAt(int descriptor, int octets) {
  setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &octets, sizeof octets);
}
}  // namespace

void KavrenListener::hold(int socketDescriptor) {
  if (held < limits.maxConnections) {
    if (refusing) VORN_LOG(INFO, Kavren) << "Accepting connections again";
    refusing = crowded = false;
  } else if (!makeRoom()) {
    ::close(socketDescriptor);  // every connection held is admitted: they keep being served
    logAtTheCap(&refusing, "refusing new connections");
    return;
  }
  ++held;
  auto* slot = new Slot(this, socketDescriptor);
  connect(slot, &QObject::destroyed, this, [this, slot] { release(slot); });
  unfinished.append(slot);
  // From the accept through TLS and the opening handshake; what arrives meanwhile does not restart it. Queued: the
  // slot goes with the timer, which must not be deleted inside its own signal.
  slot->handshakeTimer = new QTimer(slot);
  slot->handshakeTimer->setSingleShot(true);
  connect(slot->handshakeTimer, &QTimer::timeout, slot, [slot] { drop(slot); }, Qt::QueuedConnection);
  slot->handshakeTimer->start(limits.handshakeTimeoutMs);
  // A bare descriptor until its first TLS record is whole: a silent connection or a drip costs no TLS socket.
  slot->firstRecord = new QSocketNotifier(socketDescriptor, QSocketNotifier::Read, slot);
  connect(slot->firstRecord, &QSocketNotifier::activated, slot, [this, slot] { readFirstRecord(slot); },
          Qt::QueuedConnection);
  readFirstRecord(slot);
}

void KavrenListener::readFirstRecord(Slot* slot) {
  if (slot->firstRecord == nullptr) return;  // an activation queued before the record was taken
  int whole = 0;
  switch (firstRecordArrival(slot->descriptor, &whole)) {
    case Arrival::Nothing:
      return;
    case Arrival::Part:
      return wakeAt(slot->descriptor, whole);
    case Arrival::Whole:
      return startTls(slot);
    case Arrival::Closed:
      delete slot;
      return;
  }
}

void KavrenListener::startTls(Slot* slot) {
  delete std::exchange(slot->firstRecord, nullptr);
  const int descriptor = std::exchange(slot->descriptor, -1);
  wakeAt(descriptor, 1);  // the TLS socket reads every octet as it comes
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    VORN_LOG(ERROR, Kavren) << "QSslSocket::setSocketDescriptor failed: " << socket->errorString().toStdString();
    ::close(descriptor);
    delete socket;
    delete slot;
    return;
  }
  // A child from here: the WebSocket drops every connection of the socket's own.
  slot->setParent(socket);
  slot->stage = Slot::Stage::Tls;
  socket->setSslConfiguration(tls);
  connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
          &KavrenListener::sslErrors);
  connect(socket, &QSslSocket::encrypted, this, [this, socket] { onEncrypted(socket); });
  socket->startServerEncryption();
}

bool KavrenListener::makeRoom() {
  if (unfinished.isEmpty()) return false;
  logAtTheCap(&crowded, "the unfinished connection that has shown the least makes room");
  // The one that has come the least way (Slot::Stage), the oldest of them.
  drop(*std::min_element(unfinished.begin(), unfinished.end(),
                         [](const Slot* a, const Slot* b) { return a->stage < b->stage; }));
  return true;
}

void KavrenListener::drop(Slot* slot) {
  auto* socket = qobject_cast<QSslSocket*>(slot->parent());
  delete slot;  // free at once; a silent one's descriptor closes with it
  if (socket == nullptr) return;
  socket->abort();
  socket->deleteLater();
}

void KavrenListener::logAtTheCap(bool* logged, const char* outcome) {
  if (*logged) return;  // once, until the connections are below the cap again
  *logged = true;
  VORN_LOG(ERROR, Kavren) << "Connection limit of " << std::dec << limits.maxConnections << " reached: " << outcome;
}

void KavrenListener::release(Slot* slot) {
  --held;
  if (!unfinished.removeOne(slot)) return;
  // What a flood of unfinished connections left in the heap goes back once it ends, not once per connection.
  if (!trim->isActive()) trim->start();
}

KavrenListener::Slot* KavrenListener::slotOf(const QSslSocket* socket) const {
  const auto slot = std::find_if(unfinished.begin(), unfinished.end(),
                                 [socket](const Slot* candidate) { return candidate->parent() == socket; });
  return slot == unfinished.end() ? nullptr : *slot;
}

void KavrenListener::onEncrypted(QSslSocket* socket) {
  if (Slot* slot = slotOf(socket)) slot->stage = Slot::Stage::Opening;
  // From here the WebSocket server owns the socket's lifetime (it deletes it once disconnected).
  disconnect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  emit encrypted(socket);
}

void KavrenListener::finishHandshakes(QSslSocket* socket) {
  Slot* slot = slotOf(socket);
  if (slot == nullptr) return;
  delete std::exchange(slot->handshakeTimer, nullptr);
  unfinished.removeOne(slot);
  watchActivity(socket);
}

QSslSocket* KavrenListener::handedOnSocket(const QHostAddress& peer, quint16 peerPort) const {
  for (QSslSocket* socket : findChildren<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (socket->peerPort() == peerPort && socket->peerAddress() == peer && socket->isEncrypted()) return socket;
  }
  return nullptr;
}

void KavrenListener::watchActivity(QSslSocket* socket) {
  auto* idleTimer = new QTimer(socket);
  idleTimer->setSingleShot(true);
  connect(idleTimer, &QTimer::timeout, socket, [this, socket] {
    VORN_LOG(INFO, Kavren) << "Connection idle for " << std::dec << limits.idleTimeoutMs << " ms: closed";
    socket->abort();
  });
  idleTimer->start(limits.idleTimeoutMs);
  connect(socket, &QIODevice::readyRead, idleTimer, [idleTimer] { idleTimer->start(); });
}

}  // namespace vorn::xvsigner::kavren
