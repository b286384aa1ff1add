#pragma once
// The secure WebSocket server on the IPv4 loopback address and the admission of its peers.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QWebSocketProtocol>

#include <cstddef>
#include <memory>
#include <string>

#include "kavren-listener.h"

class QHostAddress;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;

namespace vorn::xvsigner::kavren {

struct HeldTotal;

// Where the settings live: QSettings(settingsOrganization, settingsApplication), per user.
extern const char* const settingsOrganization;
extern const char* const settingsApplication;
extern const char* const serverName;  // "XV Kavren Penquill App"

// The five settings of the server. The three documents are PEM text in scrambled form: the base64 text of the
// document's octets, octet i XORed beforehand with credentialKey[i % 12].
struct ServerSettings {
  QString serverCertificateText;
  QString serverPrivateKeyText;
  QString intermediateCertificateText;
  QString credentialKey;
  QStringList allowedOrigins;
};

ServerSettings readServerSettings();
// The limits from the settings; a missing, unreadable or non-positive value takes its default.
ServiceLimits readServiceLimits();

// A key of exactly 12 ASCII characters.
bool isValidCredentialKey(const QString& key);
// XOR of octet i with key[i % 12]; applying it twice gives the input back. The key must be valid.
QByteArray xorWithCredentialKey(const QByteArray& octets, const QString& key);
// The document behind one scrambled setting; empty text when the key is not valid.
QString unscrambleSetting(const QString& text, const QString& key);

// A loopback address whose text holds "::1", "127.0.0.1" or "::ffff:127.0.0.1".
bool isAdmittedPeerAddress(const QHostAddress& address);
// An origin that is one of the allowed ones, compared exactly; a missing origin and "null" never are.
bool isAllowedOrigin(const QString& origin, const QStringList& allowedOrigins);
// The Origin header lines (the name in any case) of an opening handshake's header.
int originHeaderCount(const QByteArray& header);

}  // namespace vorn::xvsigner::kavren

class XVSignerKavrenServer : public QObject {
  Q_OBJECT

 public:
  explicit XVSignerKavrenServer(quint16 port, QObject* parent = nullptr);
  ~XVSignerKavrenServer() override;

  // Unscrambles one setting with the configured key (empty text when the key is not valid).
  QString decryptParam(QString text);
  // The XOR with the configured key on a byte string (empty when the key is not valid).
  std::string encryptDecrypt(std::string text);

  bool isListening() const;
  int heldConnections() const;
  // The WebSockets of the admitted clients still connected.
  const QList<QWebSocket*>& admittedClients() const { return clients; }

 private slots:
  void onNewConnection();
  void processRequest(QString message);
  void socketDisconnected();
  void onSslErrors(const QList<QSslError>& errors);
  void onPeerVerifyError(const QSslError& error);
  void onServerError(QWebSocketProtocol::CloseCode code);
  void onOriginAuthenticationRequired(QWebSocketCorsAuthenticator* authenticator);

 private:
  // Dispatches a request (the reader's decoded text, or the WebSocket's message) once the current slot is over
  // and sends the reply on socket; a request whose connection is no longer open by then is dropped unrun.
  template <typename Request>
  void dispatchLater(const QPointer<QWebSocket>& socket, std::size_t messageBytes, Request request);

  vorn::xvsigner::kavren::ServiceLimits limits;
  std::shared_ptr<vorn::xvsigner::kavren::HeldTotal> heldTotal;  // what all connections hold
  vorn::xvsigner::kavren::KavrenListener* listener = nullptr;
  QWebSocketServer* webSocketServer = nullptr;
  QList<QWebSocket*> clients;
  QString credentialKey;
  QStringList allowedOrigins;
};
