#pragma once
// The request dispatcher: decodes one message, calls the action it names and answers the requests no action
// answers (undecodable, busy, undefined action, exception).
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "vorn-commons.h"

class QWebSocket;

namespace vorn::xvsigner::kavren {

// One message of an admitted client, built on the stack of the server's request slot.
struct AsyncRequest {
  QWebSocket* socket = nullptr;  // not owned; null: no reply is sent
  std::string message;           // UTF-8
};

using ActionEntryPoint = std::function<std::string(const QJsonObject& requestDocObj)>;

// One action name and its entry point; an empty entry point is answered as an undefined action.
struct Action {
  std::string name;
  ActionEntryPoint entryPoint;
};
using ActionTable = std::vector<Action>;

// The service's twelve actions in match order.
const ActionTable& defaultActionTable();
// The table the dispatcher uses (the default one unless replaced).
const ActionTable& actionTable();
// Replaces the table the dispatcher uses (tests); restoreDefaultActionTable undoes it.
void replaceActionTable(ActionTable table);
void restoreDefaultActionTable();

// The current request: replaced by every message that parses and is not refused as busy, read by the action
// called; it stays unchanged while an action runs.
extern QJsonObject requestDocObj;
// Empties requestDocObj unless an action runs: nothing reads it once its action is over, and it may hold a large
// document until the next request.
void releaseRequestObject();

// Dispatches one message (base64 text) and returns the reply text (UTF-8).
std::string dispatchRequest(std::string message);
// The same for a message already decoded from base64 (the JSON text, wiped once parsed).
std::string dispatchDecodedRequest(std::string decoded);
std::string dispatchDecodedRequest(QByteArray decoded);
// The same for a message as the WebSocket gives it: decoded over its own units when nothing else holds them (no
// copy of the JSON text), and released before the action runs.
std::string dispatchRequestText(QString message);
// Wipes a request that is not dispatched (its client went first): its text may hold a PIN.
void dropRequest(QByteArray decoded);
void dropRequest(QString message);
// Sends reply text (UTF-8) to the client of socket through the connection's reply writer (the WebSocket's own
// sending for a socket without one); nothing when socket is null. Text that is not valid UTF-8, or starts with a
// byte order mark, goes as its UTF-16 round trip made it.
void sendReply(QWebSocket* socket, std::string reply);
// Dispatches the AsyncRequest behind request and sends the reply on its socket; returns nullptr.
void* asyncProcessRequest(void* request);
// Answers a request that ran out of time; nothing in the service calls it. Returns nullptr.
void* asyncProcessRequestTimeout(void* request);

using vorn::text::jsonStringContent;

}  // namespace vorn::xvsigner::kavren
