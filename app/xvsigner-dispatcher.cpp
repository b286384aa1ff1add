#include "xvsigner-dispatcher.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>
#include <QWebSocket>
#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "kavren-log.h"
#include "kavren-reply-writer.h"
#include "kavren-utf8.h"
#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-response-codes.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"

namespace vorn::xvsigner::kavren {

using vorn::text::logSafe;

const char* const separatorLine =
    "-----------------------------------------------------------------------------------------------------------"
    "------------------------";

QJsonObject requestDocObj;

namespace {

bool requestInProgress = false;

// The compact replies: [{"responseCode":"12"}] and [{"responseCode":"72"}].
std::string compactReply(int code) { return "[{\"responseCode\":\"" + std::to_string(code) + "\"}]"; }
const std::string kUndecodableReply = compactReply(vorn::codes::ERROR_UNDEFINED_SIGNER_EXCEPTION);
const std::string kBusyReply = compactReply(vorn::codes::ERROR_REQUEST_IN_PROGRESS);

ActionTable& currentActionTable() {
  static ActionTable table = defaultActionTable();
  return table;
}

// Undefined action: responseCode, jobUUID (when not empty), nonce, transactionUUID.
std::string undefinedActionReply(const RequestFrame& frame) {
  return replyObject({codeMember(vorn::codes::ERROR_UNDEFINED_ACTION), jobMember(frame), nonceMember(),
                      transactionMember(frame)});
}

// Exception: responseCode, nonce, jobUUID (when not empty), transactionUUID.
template <typename Code>
std::string exceptionReply(Code code, const RequestFrame& frame) {
  return replyObject({codeMember(code), nonceMember(), jobMember(frame), transactionMember(frame)});
}

// A request text as the log shows it: whole when short, else its first bytes and its full length.
std::string logExcerpt(const std::string& text) {
  constexpr std::size_t kShown = 200;
  if (text.size() <= kShown) return logSafe(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return logSafe(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

void wipe(std::string* text, QByteArray* octets) {
  if (text != nullptr && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
  if (octets != nullptr && !octets->isEmpty()) OPENSSL_cleanse(octets->data(), static_cast<std::size_t>(octets->size()));
}

}  // namespace

const ActionTable& defaultActionTable() {
  // Match order. An action is built when its entry point stands here; until then its name is undefined.
  static const ActionTable table = {
      {"initialize", initializeAsJSON},
      {"listCardTypeAndSlots", listCardTypeAndSlotsAsJSON},
      {"signPKCS1Padding1.5", signPKCS1AsJSON},
      {"listSignerCertificatesAsJSON", listSignerCertificatesAsJSON},
      {"signCAdES_BES", signCadesBesAsJSON},
      {"signCAdES_BES_Digest", signCadesBesWithDigestAsJSON},
      {"signXaDES_BES_Enveloping", signXadesBesEnvelopingAsJSON},
      {"signXaDES_BES_Enveloped", signXadesBesEnvelopedAsJSON},
      {"listTCKKReaders", listTCKKReadersAsJSON},
      {"retrieveTCKKCertificate", retrieveTCKKCertificateFromReaderAsJSON},
      {"signRSA_PSS_WithTCKKCertificate", signWithTCKKCertificateAsJSON},
      {"monitorSmartCardActivity", monitorCardEventsAsJSON},
  };
  return table;
}

const ActionTable& actionTable() { return currentActionTable(); }

void replaceActionTable(ActionTable table) { currentActionTable() = std::move(table); }

void restoreDefaultActionTable() { currentActionTable() = defaultActionTable(); }

std::string dispatchRequest(std::string message) {
  std::string decoded = base64_decode(message);
  std::string().swap(message);  // each form of the request goes once the next one stands
  return dispatchDecodedRequest(std::move(decoded));
}

namespace {
// The request's JSON text parsed; the text is wiped, it may hold a PIN.
QJsonDocument parseRequestText(char* text, std::size_t size, QJsonParseError* parseError) {
  QJsonDocument document;
  if (keepsItsOctetsThroughUtf16(text, size)) {
    // The UTF-16 round trip would give the same octets: parsed where they are.
    document = QJsonDocument::fromJson(QByteArray::fromRawData(text, static_cast<int>(size)), parseError);
  } else {
    // The round trip drops a leading byte order mark and replaces invalid sequences, as the parser needs.
    QByteArray json = QString::fromUtf8(text, static_cast<int>(size)).toUtf8();
    document = QJsonDocument::fromJson(json, parseError);
    wipe(nullptr, &json);
  }
  OPENSSL_cleanse(text, size);
  return document;
}

std::string dispatchDocument(const QJsonDocument& document, const QJsonParseError& parseError);
}  // namespace

std::string dispatchDecodedRequest(std::string decoded) {
  QJsonParseError parseError{};
  const QJsonDocument document = parseRequestText(decoded.data(), decoded.size(), &parseError);
  std::string().swap(decoded);
  return dispatchDocument(document, parseError);
}

std::string dispatchDecodedRequest(QByteArray decoded) {
  QJsonParseError parseError{};
  const QJsonDocument document =
      parseRequestText(decoded.data(), static_cast<std::size_t>(decoded.size()), &parseError);
  decoded = QByteArray();
  return dispatchDocument(document, parseError);
}

std::string dispatchRequestText(QString message) {
  if (!message.isDetached()) {  // its units are shared: decoded into a text of its own
    std::string decoded = base64_decode(reinterpret_cast<const char16_t*>(message.utf16()),
                                        static_cast<std::size_t>(message.size()));
    message = QString();
    return dispatchDecodedRequest(std::move(decoded));
  }
  auto* units = reinterpret_cast<char16_t*>(message.data());
  const std::size_t size = vorn::text::base64DecodeInPlace(units, static_cast<std::size_t>(message.size()));
  QJsonParseError parseError{};
  const QJsonDocument document = parseRequestText(reinterpret_cast<char*>(units), size, &parseError);
  message = QString();  // before the action runs
  return dispatchDocument(document, parseError);
}

void dropRequest(QByteArray decoded) { wipe(nullptr, &decoded); }

void dropRequest(QString message) {
  if (message.isDetached() && !message.isEmpty()) {  // shared units are not this request's own to wipe
    OPENSSL_cleanse(message.data(), static_cast<std::size_t>(message.size()) * sizeof(QChar));
  }
}

namespace {
std::string dispatchDocument(const QJsonDocument& document, const QJsonParseError& parseError) {
  if (parseError.error != QJsonParseError::NoError || document.isNull()) {
    VORN_LOG(INFO, Kavren) << "The incoming message: ";  // the request text may hold a PIN
    return kUndecodableReply;
  }
  // The running action reads requestDocObj: a refused request leaves it as it is.
  if (requestInProgress) {
    VORN_LOG(INFO, Kavren) << separatorLine;
    return kBusyReply;
  }
  requestDocObj = document.object();  // a top-level array gives an empty object
  const RequestFrame frame = readRequestFrame(requestDocObj);
  requestInProgress = true;
  std::string reply;
  try {
    const std::string action = readText(requestDocObj, "action");
    VORN_LOG(INFO, Kavren) << "Action : " << logExcerpt(action);
    VORN_LOG(INFO, Kavren) << separatorLine;
    const ActionEntryPoint* entryPoint = nullptr;
    for (const Action& candidate : actionTable()) {
      if (candidate.name == action) {
        entryPoint = &candidate.entryPoint;
        break;
      }
    }
    if (entryPoint != nullptr && *entryPoint) {
      reply = (*entryPoint)(requestDocObj);
    } else {
      VORN_LOG(ERROR, Kavren) << "Undefined action: " << logExcerpt(action);
      reply = undefinedActionReply(frame);
    }
    requestInProgress = false;
  } catch (int code) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << std::dec << code;
    reply = exceptionReply(code, frame);
    requestInProgress = false;
  } catch (unsigned long code) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << std::dec << code;
    reply = exceptionReply(code, frame);
    requestInProgress = false;
  } catch (const char* text) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << (text != nullptr ? text : "");
    reply = exceptionReply(vorn::codes::ERROR_UNDEFINED_SIGNER_EXCEPTION, frame);
    requestInProgress = false;
  } catch (const std::exception& error) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << error.what();
    reply = exceptionReply(vorn::codes::ERROR_UNDEFINED_SIGNER_EXCEPTION, frame);
    requestInProgress = false;
  } catch (...) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Undefined";
    reply = exceptionReply(vorn::codes::ERROR_UNDEFINED_SIGNER_EXCEPTION, frame);
    requestInProgress = false;
  }
  requestDocObj.remove(QStringLiteral("pincode"));  // the PIN does not outlive its request
  return reply;
}
}  // namespace

void sendReply(QWebSocket* socket, std::string reply) {
  if (socket == nullptr) return;
  if (!keepsItsOctetsThroughUtf16(reply.data(), reply.size())) {
    // The octets the WebSocket's own text conversion made of it: invalid sequences replaced, a leading byte
    // order mark dropped.
    const QByteArray converted = QString::fromUtf8(reply.data(), static_cast<int>(reply.size())).toUtf8();
    reply.assign(converted.constData(), static_cast<std::size_t>(converted.size()));
  }
  vorn::log::flush();  // the request's lines are in the file before its reply leaves
  if (ReplyWriter* writer = ReplyWriter::of(socket)) {
    writer->send(std::move(reply));
  } else {
    socket->sendTextMessage(QString::fromUtf8(reply.data(), static_cast<int>(reply.size())));
  }
}

void releaseRequestObject() {
  if (!requestInProgress) requestDocObj = QJsonObject();
}

void* asyncProcessRequest(void* request) {
  auto* record = static_cast<AsyncRequest*>(request);
  std::string reply = dispatchRequest(std::move(record->message));
  releaseRequestObject();
  sendReply(record->socket, std::move(reply));
  return nullptr;
}

void* asyncProcessRequestTimeout(void* request) {
  auto* record = static_cast<AsyncRequest*>(request);
  VORN_LOG(ERROR, Kavren) << "Request timed out - cancelling the request";
  if (record != nullptr) sendReply(record->socket, kUndecodableReply);
  return nullptr;
}

}  // namespace vorn::xvsigner::kavren
