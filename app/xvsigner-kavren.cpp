#include "xvsigner-kavren.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QSettings>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>
#include <climits>
#include <utility>

#include "kavren-held-bytes.h"
#include "kavren-opening-screen.h"
#include "kavren-reply-writer.h"
#include "kavren-request-reader.h"
#include "kavren-service.h"
#include "vorn-log.h"
#include "xvsigner-dispatcher.h"

namespace vorn::xvsigner::kavren {

const char* const settingsOrganization = "Vorn";
const char* const settingsApplication = "XVSignerKavren";
const char* const serverName = "XV Kavren Penquill App";

namespace {
constexpr int kCredentialKeyLength = 12;

const char* loaded(bool ok) { return ok ? "true" : "false"; }

// A positive integer setting, or its default.
qint64 limitSetting(const QSettings& settings, const char* key, qint64 defaultValue) {
  // ok stays false for a missing or non-numeric value. Zero and negative numbers also give the
  // default, so a setting of 0 does not switch a limit off.
  bool ok = false;
  const qint64 value = settings.value(QLatin1String(key)).toLongLong(&ok);
  return ok && value > 0 ? value : defaultValue;
}

int intLimitSetting(const QSettings& settings, const char* key, int defaultValue) {
  return static_cast<int>(std::min<qint64>(limitSetting(settings, key, defaultValue), INT_MAX));
}

// The TLS 1.2 suites: ECDHE key exchange (forward secrecy) with AEAD ciphers only, for the server's RSA key; no
// static RSA, CBC or PSK. TLS 1.3 keeps OpenSSL's own suites, which this list does not touch.
QList<QSslCipher> tls12Ciphers() {
  static const char* const kNames[] = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                                        "ECDHE-RSA-CHACHA20-POLY1305"};
  QList<QSslCipher> ciphers;
  for (const char* name : kNames) {
    const QSslCipher cipher(QString::fromLatin1(name));
    if (cipher.isNull()) {
      VORN_LOG(ERROR, Kavren) << "TLS suite " << name << " is not available";
    } else {
      ciphers.append(cipher);
    }
  }
  return ciphers;
}
}  // namespace

ServiceLimits readServiceLimits() {
  QSettings settings(QString::fromLatin1(settingsOrganization), QString::fromLatin1(settingsApplication));
  ServiceLimits limits;
  // A 64 MiB document signed attached: base64 of a JSON text that holds the document in base64 is about
  // 113.8 MiB; 120 MiB leaves room for the request's other fields.
  limits.maxMessageBytes = limitSetting(settings, "maxMessageBytes", 120 * 1024 * 1024);
  limits.maxConnections = intLimitSetting(settings, "maxConnections", 200);
  limits.handshakeTimeoutMs = intLimitSetting(settings, "handshakeTimeoutMs", 10 * 1000);
  limits.messageTimeoutMs = intLimitSetting(settings, "messageTimeoutMs", 60 * 1000);
  limits.idleTimeoutMs = intLimitSetting(settings, "idleTimeoutMs", 30 * 60 * 1000);
  // Above the largest reply: a 64 MiB document signed attached comes back as about 171 MiB of text (the
  // signature in base64 twice).
  limits.maxUnsentBytes = limitSetting(settings, "maxUnsentBytes", 256 * 1024 * 1024);
  // Above one largest request and one largest reply at once, far below a computer's memory.
  limits.maxHeldBytes = limitSetting(settings, "maxHeldBytes", 512 * 1024 * 1024);
  limits.acceptPauseMs = intLimitSetting(settings, "acceptPauseMs", 1000);
  limits.maxLogFileBytes = limitSetting(settings, "maxLogFileBytes", 16 * 1024 * 1024);
  return limits;
}

// The credential texts are returned still scrambled; the constructor unscrambles them with
// credentialKey. A missing setting gives an empty text or list, with no error here.
ServerSettings readServerSettings() {
  QSettings settings(QString::fromLatin1(settingsOrganization), QString::fromLatin1(settingsApplication));
  ServerSettings out;
  out.serverCertificateText = settings.value(QStringLiteral("serverCertificateText")).toString();
  out.serverPrivateKeyText = settings.value(QStringLiteral("serverPrivateKeyText")).toString();
  out.intermediateCertificateText = settings.value(QStringLiteral("intermediateCertificateText")).toString();
  out.credentialKey = settings.value(QStringLiteral("credentialKey")).toString();
  for (const QString& origin : settings.value(QStringLiteral("allowedOrigins")).toStringList()) {
    // isAllowedOrigin compares whole strings, so a stray space would keep an entry from matching.
    // Blank entries are dropped, which lets the constructor's isEmpty test recognise a list made
    // of nothing else.
    const QString trimmed = origin.trimmed();
    if (!trimmed.isEmpty()) out.allowedOrigins.append(trimmed);
  }
  return out;
}

// Twelve UTF-16 units, each ASCII, become exactly twelve octets in toLatin1; the modulo index in
// xorWithCredentialKey relies on that length.
bool isValidCredentialKey(const QString& key) {
  if (key.size() != kCredentialKeyLength) return false;
  for (const QChar c : key) {
    if (c.unicode() > 0x7F) return false;
  }
  return true;
}

// XOR undoes itself, so one function serves both directions: octet 0x41 with key octet 0x6B gives
// 0x2A, and 0x2A with 0x6B gives 0x41 again. An invalid key gives an empty array, not the input.
QByteArray xorWithCredentialKey(const QByteArray& octets, const QString& key) {
  if (!isValidCredentialKey(key)) return QByteArray();
  const QByteArray keyOctets = key.toLatin1();
  QByteArray out = octets;
  // The key repeats every twelve octets: octet 12 meets key octet 0 again, octet 13 key octet 1.
  for (int i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ keyOctets[i % kCredentialKeyLength]);
  return out;
}

// Undoes the layers in order: base64 to octets, XOR with the key, octets read as UTF-8. fromBase64
// skips characters outside its alphabet, so line breaks in a stored setting do no harm.
QString unscrambleSetting(const QString& text, const QString& key) {
  if (!isValidCredentialKey(key)) return QString();
  return QString::fromUtf8(xorWithCredentialKey(QByteArray::fromBase64(text.toLatin1()), key));
}

bool isAdmittedPeerAddress(const QHostAddress& address) {
  const QString text = address.toString();
  const bool textPasses = text.contains(QLatin1String("::1")) || text.contains(QLatin1String("127.0.0.1")) ||
                          text.contains(QLatin1String("::ffff:127.0.0.1"));
  // Both tests must hold. The text test turns away the other addresses of the IPv4 loopback range;
  // isLoopback turns away a routable IPv6 address that merely ends in ::1.
  return textPasses && address.isLoopback();
}

// The two refusals come before the list, so an entry "null" in the settings cannot admit the
// opaque origin that browsers send under that name. The rest is an exact match: another case, port
// or a trailing slash is a different origin.
bool isAllowedOrigin(const QString& origin, const QStringList& allowedOrigins) {
  if (origin.isEmpty() || origin == QLatin1String("null")) return false;
  return allowedOrigins.contains(origin, Qt::CaseSensitive);
}

int originHeaderCount(const QByteArray& header) {
  int count = 0;
  for (const QByteArray& line : header.split('\n')) {
    const int colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare("origin", Qt::CaseInsensitive) == 0) ++count;
  }
  return count;
}

}  // namespace vorn::xvsigner::kavren

using namespace vorn::xvsigner::kavren;

XVSignerKavrenServer::XVSignerKavrenServer(quint16 port, QObject* parent)
    : QObject(parent),
      limits(readServiceLimits()),
      heldTotal(std::make_shared<HeldTotal>(HeldTotal{limits.maxUnsentBytes, limits.maxHeldBytes})) {
  // TLS is the listener's: the WebSocket server gets sockets that finished their TLS handshake.
  webSocketServer = new QWebSocketServer(QString::fromLatin1(serverName), QWebSocketServer::NonSecureMode, this);
  webSocketServer->setHandshakeTimeout(limits.handshakeTimeoutMs);
  connect(webSocketServer, &QWebSocketServer::originAuthenticationRequired, this,
          &XVSignerKavrenServer::onOriginAuthenticationRequired);
  const ServerSettings settings = readServerSettings();
  credentialKey = settings.credentialKey;
  allowedOrigins = settings.allowedOrigins;
  if (!isValidCredentialKey(credentialKey)) {
    VORN_LOG(ERROR, Kavren) << "The credential key is not 12 ASCII characters: the credentials cannot be read";
  }
  if (allowedOrigins.isEmpty()) VORN_LOG(ERROR, Kavren) << "No allowed origins: every connection will be refused";

  const QSslCertificate certificate(decryptParam(settings.serverCertificateText).toUtf8(), QSsl::Pem);
  VORN_LOG(INFO, Kavren) << "The certificate is loaded: " << loaded(!certificate.isNull());
  const QSslKey key(decryptParam(settings.serverPrivateKeyText).toUtf8(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey,
                    QByteArray());
  VORN_LOG(INFO, Kavren) << "The key is loaded: " << loaded(!key.isNull());
  const QSslCertificate intermediate(decryptParam(settings.intermediateCertificateText).toUtf8(), QSsl::Pem);
  VORN_LOG(INFO, Kavren) << "The intermediate certificate is loaded: " << loaded(!intermediate.isNull());

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  tls.setCaCertificates(intermediate.isNull() ? QList<QSslCertificate>() : QList<QSslCertificate>{intermediate});
  if (intermediate.isNull()) {
    tls.setLocalCertificate(certificate);
  } else {
    tls.setLocalCertificateChain({certificate, intermediate});  // the chain sends the intermediate
  }
  tls.setPrivateKey(key);
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setCiphers(tls12Ciphers());

  listener = new KavrenListener(limits, tls, this);
  if (!listener->listen(QHostAddress::LocalHost, port)) {
    VORN_LOG(ERROR, Kavren) << "Failed to listen on 127.0.0.1 port " << std::dec << port << ": "
                            << listener->errorString().toStdString();
    return;
  }
  VORN_LOG(INFO, Kavren) << serverName << " started on port " << std::dec << port;
  connect(listener, &KavrenListener::encrypted, webSocketServer, [this](QSslSocket* socket) {
    OpeningScreen::screen(socket, [this](QSslSocket* screened) { webSocketServer->handleConnection(screened); });
  });
  connect(webSocketServer, &QWebSocketServer::newConnection, this, &XVSignerKavrenServer::onNewConnection);
  connect(listener, &KavrenListener::sslErrors, this, &XVSignerKavrenServer::onSslErrors);
}

// Both servers close first, so that no new client joins while the open ones are deleted.
XVSignerKavrenServer::~XVSignerKavrenServer() {
  listener->close();
  webSocketServer->close();
  // A socket deleted here signals its disconnection: it must not reach socketDisconnected and the list.
  const QList<QWebSocket*> open = std::exchange(clients, {});
  for (QWebSocket* socket : open) {
    disconnect(socket, nullptr, this, nullptr);
    delete socket;
  }
}

QString XVSignerKavrenServer::decryptParam(QString text) { return unscrambleSetting(text, credentialKey); }

// Works on raw octets, without the base64 step of decryptParam; calling it twice with a valid key
// gives the first text back.
std::string XVSignerKavrenServer::encryptDecrypt(std::string text) {
  return xorWithCredentialKey(QByteArray::fromStdString(text), credentialKey).toStdString();
}

bool XVSignerKavrenServer::isListening() const { return listener->isListening(); }

int XVSignerKavrenServer::heldConnections() const { return listener->heldConnections(); }

void XVSignerKavrenServer::onNewConnection() {
  QWebSocket* socket = webSocketServer->nextPendingConnection();
  if (socket == nullptr) return;
  // Above these the socket closes with 1009 (too much data) before the message is held whole.
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(limits.maxMessageBytes));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(limits.maxMessageBytes));
  // The TLS socket goes with its WebSocket (which does not delete it): its connection is given back then.
  QSslSocket* tls = listener->handedOnSocket(socket->peerAddress(), socket->peerPort());
  if (tls != nullptr) {
    listener->finishHandshakes(tls);
    connect(socket, &QObject::destroyed, tls, &QObject::deleteLater);
  }
  const QString address = socket->peerAddress().toString();
  const QString origin = socket->origin();
  if (!isAdmittedPeerAddress(socket->peerAddress())) {
    VORN_LOG(ERROR, Kavren) << "Address " << address.toStdString() << " is not allowed";
  } else if (!isAllowedOrigin(origin, allowedOrigins)) {
    VORN_LOG(ERROR, Kavren) << "Origin \"" << jsonStringContent(origin.toStdString()) << "\" is not allowed";
  } else {
    VORN_LOG(INFO, Kavren) << "Client connected origin: " << origin.toStdString();
    VORN_LOG(INFO, Kavren) << "Peer address: " << address.toStdString();
    connect(socket, &QWebSocket::disconnected, this, &XVSignerKavrenServer::socketDisconnected);
    // The requests' and the replies' frames, on the TLS socket itself.
    auto* held = tls != nullptr ? new HeldBytes(tls, heldTotal) : nullptr;
    auto* writer = tls != nullptr ? new ReplyWriter(tls, socket, held) : nullptr;
    const QPointer<QWebSocket> client = socket;
    const auto handler = [this, client](QByteArray json, std::size_t messageBytes) {
      dispatchLater(client, messageBytes, std::move(json));
    };
    if (tls == nullptr ||
        RequestReader::takeOver(tls, socket, writer, held, static_cast<quint64>(limits.maxMessageBytes),
                                limits.messageTimeoutMs, handler) == nullptr) {
      connect(socket, &QWebSocket::textMessageReceived, this, &XVSignerKavrenServer::processRequest);
    }
    clients.append(socket);
    return;
  }
  socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
  socket->deleteLater();
}

void XVSignerKavrenServer::processRequest(QString message) {
  const std::size_t messageBytes = static_cast<std::size_t>(message.size());
  // The WebSocket holds its own copy of the message until this slot returns: it is decoded after that, over its
  // own units.
  dispatchLater(qobject_cast<QWebSocket*>(sender()), messageBytes, std::move(message));
}

namespace {
std::string dispatchTaken(QByteArray decoded) { return dispatchDecodedRequest(std::move(decoded)); }
std::string dispatchTaken(QString message) { return dispatchRequestText(std::move(message)); }
}  // namespace

template <typename Request>
void XVSignerKavrenServer::dispatchLater(const QPointer<QWebSocket>& socket, std::size_t messageBytes,
                                         Request request) {
  // Never inside the socket's own signal: the action runs once the slot that took the message is over.
  QMetaObject::invokeMethod(
      this,
      [socket, messageBytes, request = std::move(request)]() mutable {
        // Closed meanwhile (what followed the request in the same read ended it): no action for nobody, no PIN
        // try spent.
        if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
          VORN_LOG(INFO, Kavren) << "Client gone before its request ran: not run";
          dropRequest(std::move(request));
          return;
        }
        std::string reply;
        {
          const ActionTime spent;
          reply = dispatchTaken(std::move(request));
        }
        releaseRequestObject();
        sendReply(socket, std::move(reply));
        releaseFreeMemoryAfter(messageBytes);
      },
      Qt::QueuedConnection);
}

void XVSignerKavrenServer::socketDisconnected() {
  auto* socket = qobject_cast<QWebSocket*>(sender());
  if (socket == nullptr) return;
  clients.removeAll(socket);
  // What the connection leaves in the heap (a message cut off half-way) goes back once its socket is gone.
  connect(socket, &QObject::destroyed, this, [this] {
    QMetaObject::invokeMethod(this, &releaseFreeMemory, Qt::QueuedConnection);
  });
  socket->deleteLater();
  // A request that would take what the connections hold past its bound was logged as such.
  if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData &&
      socket->closeReason() != QLatin1String(heldBytesCloseReason)) {
    VORN_LOG(ERROR, Kavren) << "Message above the limit of " << std::dec << limits.maxMessageBytes
                            << " bytes: connection closed";
  }
  VORN_LOG(INFO, Kavren) << "Client disconnected";
}

void XVSignerKavrenServer::onSslErrors(const QList<QSslError>& /*errors*/) {
  VORN_LOG(ERROR, Kavren) << "Ssl errors occurred";
}

void XVSignerKavrenServer::onPeerVerifyError(const QSslError& error) {
  VORN_LOG(ERROR, Kavren) << "Peer verification error" << error.errorString().toStdString();
}

void XVSignerKavrenServer::onServerError(QWebSocketProtocol::CloseCode code) {
  VORN_LOG(ERROR, Kavren) << "Server error" << std::dec << static_cast<int>(code);
}

void XVSignerKavrenServer::onOriginAuthenticationRequired(QWebSocketCorsAuthenticator* authenticator) {
  // Refused in the opening handshake (403): a page of another origin never sees the socket open.
  const QString origin = authenticator->origin();
  const bool allowed = isAllowedOrigin(origin, allowedOrigins);
  // Set for both outcomes: the authenticator allows by default, and the server reads the answer as
  // soon as the signal returns, so this slot must stay directly connected.
  authenticator->setAllowed(allowed);
  if (!allowed) {
    VORN_LOG(ERROR, Kavren) << "Origin \"" << jsonStringContent(origin.toStdString()) << "\" is not allowed";
  }
}
