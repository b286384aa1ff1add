/*
 * Keeps one connection's two figures, request and unsent, inside a sum that all accounts share.
 * Both hold methods work out with totalWith what the sum would become, then take the new figure
 * over through count. A refused request changes nothing; refused output aborts the socket.
 */
#include "kavren-held-bytes.h"

#include <QSslSocket>

#include <utility>

#include "vorn-log.h"

namespace vorn::xvsigner::kavren {

const char* const heldBytesCloseReason = "Held bytes past the limit";

HeldBytes::HeldBytes(QSslSocket* tls, std::shared_ptr<HeldTotal> total)
    : QObject(tls), tls(tls), total(std::move(total)) {}

HeldBytes::~HeldBytes() { count(0, 0); }

bool HeldBytes::holdRequest(qint64 bytes) {
  // Only growth is tested, so a smaller request is taken even with the sum past its limit. With a
  // limit of 100, a sum of 90 and a request of 20, growing to 30 gives exactly 100 and passes; 31
  // is refused.
  if (bytes > request && totalWith(bytes, unsent) > total->maxHeldBytes) {
    logTotal(bytes, unsent);
    return false;
  }
  count(bytes, unsent);
  return true;
}

bool HeldBytes::holdUnsent(qint64 writerBytes) {
  // A socket that is gone holds nothing; its buffers are not looked at, as it may be on its way out.
  if (tls->state() == QAbstractSocket::UnconnectedState) {
    count(request, 0);
    return true;
  }
  const qint64 now = tls->bytesToWrite() + tls->encryptedBytesToWrite() + writerBytes;
  const bool passesOwn = now > total->maxUnsentBytes;
  const bool passes = passesOwn || (now > unsent && totalWith(request, now) > total->maxHeldBytes);
  // Once cut off, only counted: the socket's abort comes back here through the writer.
  if (!passes || cutOff) {
    count(request, now);
    return !passes;
  }
  if (passesOwn) {
    VORN_LOG(ERROR, Kavren) << "Unsent output of " << std::dec << now << " bytes passes the limit of "
                            << total->maxUnsentBytes << ": connection closed";
  } else {
    logTotal(request, now);
  }
  // Set before the abort, so that a call coming back from it cannot log and abort again.
  cutOff = true;
  count(request, 0);
  tls->abort();
  return false;
}

void HeldBytes::count(qint64 newRequest, qint64 newUnsent) {
  // Works on differences, so the old shares must still be in place here.
  total->bytes += newRequest - request + newUnsent - unsent;
  request = newRequest;
  unsent = newUnsent;
}

qint64 HeldBytes::totalWith(qint64 newRequest, qint64 newUnsent) const {
  return total->bytes - request - unsent + newRequest + newUnsent;
}

void HeldBytes::logTotal(qint64 newRequest, qint64 newUnsent) const {
  VORN_LOG(ERROR, Kavren) << "Connections would hold " << std::dec << totalWith(newRequest, newUnsent)
                          << " bytes, past the limit of " << total->maxHeldBytes << ": connection closed";
}

}  // namespace vorn::xvsigner::kavren
