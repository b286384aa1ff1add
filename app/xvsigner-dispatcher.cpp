#include "xvsigner-dispatcher.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>
#include <QWebSocket>

#include <exception>
#include <utility>

#include "kavren-log.h"
#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-response-codes.h"
#include "xvsigner-actions.h"
#include "xvsigner-nonce.h"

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
const std::string kUndefinedSignerException = std::to_string(vorn::codes::ERROR_UNDEFINED_SIGNER_EXCEPTION);

ActionTable& currentActionTable() {
  static ActionTable table = defaultActionTable();
  return table;
}

std::string member(const std::string& key, const std::string& value) {
  return "\"" + key + "\": \"" + value + "\"";
}

std::string nonceText() { return generateNonce().toStdString(); }

// Undefined action: responseCode, jobUUID (when not empty), nonce, transactionUUID.
std::string undefinedActionReply(const std::string& jobUUID, const std::string& transactionUUID) {
  std::string reply = "[{" + member("responseCode", std::to_string(vorn::codes::ERROR_UNDEFINED_ACTION));
  if (!jobUUID.empty()) reply += "," + member("jobUUID", jsonStringContent(jobUUID));
  reply += "," + member("nonce", nonceText());
  reply += "," + member("transactionUUID", jsonStringContent(transactionUUID)) + "}]";
  return reply;
}

// Exception: responseCode, nonce, jobUUID (when not empty), transactionUUID.
std::string exceptionReply(const std::string& code, const std::string& jobUUID,
                           const std::string& transactionUUID) {
  std::string reply = "[{" + member("responseCode", code);
  reply += "," + member("nonce", nonceText());
  if (!jobUUID.empty()) reply += "," + member("jobUUID", jsonStringContent(jobUUID));
  reply += "," + member("transactionUUID", jsonStringContent(transactionUUID)) + "}]";
  return reply;
}

std::string textMember(const QJsonObject& object, const char* key) {
  return object.value(QLatin1String(key)).toString().toStdString();
}

}  // namespace

const ActionTable& defaultActionTable() {
  // Match order. An action is built when its entry point stands here; until then its name is undefined.
  static const ActionTable table = {
      {"initialize", nullptr},
      {"listCardTypeAndSlots", nullptr},
      {"signPKCS1Padding1.5", nullptr},
      {"listSignerCertificatesAsJSON", nullptr},
      {"signCAdES_BES", signCadesBesAsJSON},
      {"signCAdES_BES_Digest", signCadesBesWithDigestAsJSON},
      {"signXaDES_BES_Enveloping", nullptr},
      {"signXaDES_BES_Enveloped", nullptr},
      {"listTCKKReaders", nullptr},
      {"retrieveTCKKCertificate", nullptr},
      {"signRSA_PSS_WithTCKKCertificate", nullptr},
      {"monitorSmartCardActivity", nullptr},
  };
  return table;
}

const ActionTable& actionTable() { return currentActionTable(); }

void replaceActionTable(ActionTable table) { currentActionTable() = std::move(table); }

void restoreDefaultActionTable() { currentActionTable() = defaultActionTable(); }

std::string dispatchRequest(const std::string& message) {
  const QByteArray json = QString::fromUtf8(QByteArray::fromStdString(base64_decode(message))).toUtf8();
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError || document.isNull()) {
    VORN_LOG(INFO, Kavren) << "The incoming message: ";  // the request text may hold a PIN
    return kUndecodableReply;
  }
  requestDocObj = document.object();  // a top-level array gives an empty object
  const std::string transactionUUID = textMember(requestDocObj, "transactionUUID");
  const std::string jobUUID = textMember(requestDocObj, "jobUUID");
  if (requestInProgress) {
    VORN_LOG(INFO, Kavren) << separatorLine;
    return kBusyReply;
  }
  requestInProgress = true;
  std::string reply;
  try {
    const std::string action = textMember(requestDocObj, "action");
    VORN_LOG(INFO, Kavren) << "Action : " << logSafe(action);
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
      VORN_LOG(ERROR, Kavren) << "Undefined action: " << logSafe(action);
      reply = undefinedActionReply(jobUUID, transactionUUID);
    }
    requestInProgress = false;
  } catch (int code) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << std::dec << code;
    reply = exceptionReply(std::to_string(code), jobUUID, transactionUUID);
    requestInProgress = false;
  } catch (unsigned long code) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << std::dec << code;
    reply = exceptionReply(std::to_string(code), jobUUID, transactionUUID);
    requestInProgress = false;
  } catch (const char* text) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << (text != nullptr ? text : "");
    reply = exceptionReply(kUndefinedSignerException, jobUUID, transactionUUID);
    requestInProgress = false;
  } catch (const std::exception& error) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Error code: " << error.what();
    reply = exceptionReply(kUndefinedSignerException, jobUUID, transactionUUID);
    requestInProgress = false;
  } catch (...) {
    VORN_LOG(ERROR, Kavren) << "Exception caught - Undefined";
    reply = exceptionReply(kUndefinedSignerException, jobUUID, transactionUUID);
    requestInProgress = false;
  }
  return reply;
}

void* asyncProcessRequest(void* request) {
  auto* record = static_cast<AsyncRequest*>(request);
  const std::string reply = dispatchRequest(record->message);
  if (record->socket != nullptr) record->socket->sendTextMessage(QString::fromUtf8(reply.data(), static_cast<int>(reply.size())));
  return nullptr;
}

void* asyncProcessRequestTimeout(void* request) {
  auto* record = static_cast<AsyncRequest*>(request);
  VORN_LOG(ERROR, Kavren) << "Request timed out - cancelling the request";
  if (record != nullptr && record->socket != nullptr) record->socket->sendTextMessage(QString::fromStdString(kUndecodableReply));
  return nullptr;
}

}  // namespace vorn::xvsigner::kavren
