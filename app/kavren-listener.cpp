/*
 * Takes TCP connections from a non-blocking listening descriptor and turns each into a QSslSocket
 * that finishes its TLS handshake in time or is dropped. The notifier wakes acceptPending(),
 * admit() applies the connection cap and starts the handshake, and onEncrypted() arms the idle and
 * output checks before it emits encrypted(). The held count and the refusing flag are shared by
 * admit() and the callback that runs when a socket is destroyed.
 */
#include "kavren-listener.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kavren-reply-writer.h"
#include "vorn-log.h"

namespace vorn::xvsigner::kavren {

KavrenListener::KavrenListener(const ServiceLimits& limits, const QSslConfiguration& tls, QObject* parent)
    : QObject(parent), limits(limits), tls(tls) {}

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
  // At most 64 accepts a turn, so a burst cannot keep the event loop from the connections already
  // held; the notifier fires again while some are still queued.
  for (int i = 0; i < 64 && descriptor >= 0; ++i) {
    const int fd = accept4(descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    // These two concern a single attempt, so the next queued connection is tried; EAGAIN below
    // means the queue is empty.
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

void KavrenListener::admit(int socketDescriptor) {
  if (held >= limits.maxConnections) {
    ::close(socketDescriptor);  // the newest is refused; those held keep being served
    // Logged once per spell of refusal. With a limit of 2, a third and a fourth connection are
    // closed with one log line; when a held one goes, held is 1 and the flag resets.
    if (!refusing) {
      refusing = true;
      VORN_LOG(ERROR, Kavren) << "Connection limit of " << std::dec << limits.maxConnections
                              << " reached: refusing new connections";
    }
    return;
  }
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(socketDescriptor)) {
    VORN_LOG(ERROR, Kavren) << "QSslSocket::setSocketDescriptor failed: " << socket->errorString().toStdString();
    ::close(socketDescriptor);
    delete socket;
    return;
  }
  ++held;
  // Counted down when the socket goes: by a child, as the WebSocket drops every connection of the socket's own.
  auto* heldToken = new QObject(socket);
  connect(heldToken, &QObject::destroyed, this, [this] {
    --held;
    if (refusing && held < limits.maxConnections) {
      refusing = false;
      VORN_LOG(INFO, Kavren) << "Accepting connections again";
    }
  });
  socket->setSslConfiguration(tls);
  auto* handshakeTimer = new QTimer(socket);
  handshakeTimer->setSingleShot(true);
  connect(handshakeTimer, &QTimer::timeout, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  handshakeTimer->start(limits.handshakeTimeoutMs);
  connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
          &KavrenListener::sslErrors);
  connect(socket, &QSslSocket::encrypted, this, [this, socket, handshakeTimer] {
    // Left running, the timer would abort a connection that had finished its handshake in time.
    delete handshakeTimer;
    onEncrypted(socket);
  });
  socket->startServerEncryption();
}

void KavrenListener::onEncrypted(QSslSocket* socket) {
  // From here the WebSocket server owns the socket's lifetime (it deletes it once disconnected).
  disconnect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  // Before the signal, so that this readyRead connection precedes those a receiver makes.
  watchActivity(socket);
  emit encrypted(socket);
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
  // Connected before the WebSocket's own reader: runs first on every arrival of data.
  connect(socket, &QIODevice::readyRead, idleTimer, [this, socket, idleTimer] {
    // Restarts the full interval. Only incoming data does so: a client that merely reads a long
    // reply still reaches the limit.
    idleTimer->start();
    // The socket's own output and the replies its writer still holds.
    const ReplyWriter* writer = ReplyWriter::of(socket);
    const qint64 unsent = socket->bytesToWrite() + socket->encryptedBytesToWrite() +
                          (writer != nullptr ? writer->pendingBytes() : 0);
    // The bound is tested only when data arrives: it stops a client that keeps asking without
    // reading. One that sends nothing is left to the idle timer.
    if (unsent > limits.maxUnsentBytes) {
      VORN_LOG(ERROR, Kavren) << "Unsent output of " << std::dec << unsent << " bytes passes the limit of "
                              << limits.maxUnsentBytes << ": connection closed";
      socket->abort();
    }
  });
}

}  // namespace vorn::xvsigner::kavren
