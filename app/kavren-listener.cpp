#include "kavren-listener.h"

#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  QTimer::singleShot(limits.acceptPauseMs, notifier, [this] { notifier->setEnabled(true); });
}

void KavrenListener::hold(int socketDescriptor) {
  if (held < limits.maxConnections) {
    if (refusing) VORN_LOG(INFO, Kavren) << "Accepting connections again";
    refusing = crowded = false;
  } else if (!makeRoom()) {
    ::close(socketDescriptor);  // every connection held is admitted: they keep being served
    logAtTheCap(&refusing, "refusing new connections");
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
  // The socket's slot, given back when it goes: a child, as the WebSocket drops every connection of the socket's
  // own.
  auto* slot = new QObject(socket);
  connect(slot, &QObject::destroyed, this, [this, slot] { release(slot); });
  unfinished.append(slot);
  socket->setSslConfiguration(tls);
  // From the accept through TLS and the opening handshake; what arrives meanwhile does not restart it.
  auto* handshakeTimer = new QTimer(slot);
  handshakeTimer->setSingleShot(true);
  connect(handshakeTimer, &QTimer::timeout, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  handshakeTimer->start(limits.handshakeTimeoutMs);
  connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
          &KavrenListener::sslErrors);
  connect(socket, &QSslSocket::encrypted, this, [this, socket] { onEncrypted(socket); });
  socket->startServerEncryption();
}

bool KavrenListener::makeRoom() {
  if (unfinished.isEmpty()) return false;
  logAtTheCap(&crowded, "the oldest unfinished handshake makes room");
  QObject* oldest = unfinished.first();
  auto* socket = static_cast<QSslSocket*>(oldest->parent());
  delete oldest;  // its slot is free at once
  socket->abort();
  socket->deleteLater();
  return true;
}

void KavrenListener::logAtTheCap(bool* logged, const char* outcome) {
  if (*logged) return;  // once, until the connections are below the cap again
  *logged = true;
  VORN_LOG(ERROR, Kavren) << "Connection limit of " << std::dec << limits.maxConnections << " reached: " << outcome;
}

void KavrenListener::release(QObject* slot) {
  --held;
  unfinished.removeOne(slot);
}

void KavrenListener::onEncrypted(QSslSocket* socket) {
  // From here the WebSocket server owns the socket's lifetime (it deletes it once disconnected).
  disconnect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  emit encrypted(socket);
}

void KavrenListener::finishHandshakes(QSslSocket* socket) {
  const auto slot = std::find_if(unfinished.begin(), unfinished.end(),
                                 [socket](const QObject* candidate) { return candidate->parent() == socket; });
  if (slot == unfinished.end()) return;
  delete (*slot)->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);  // the handshake timer
  unfinished.erase(slot);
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
