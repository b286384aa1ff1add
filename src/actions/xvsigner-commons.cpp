#include "xvsigner-commons.h"

#include <QJsonValue>
#include <QString>
#include <openssl/crypto.h>

#include "vorn-commons.h"
#include "xvsigner-nonce.h"

namespace vorn::xvsigner {

std::string readText(const QJsonObject& request, const char* key) {
  return request.value(QLatin1String(key)).toString().toUtf8().toStdString();
}

bool readFlag(const QJsonObject& request, const char* key) {
  return request.value(QLatin1String(key)).toBool(false);
}

int readDecimal(const QJsonObject& request, const char* key) {
  return std::stoi(readText(request, key), nullptr, 10);
}

namespace {
// The field's base64 text decoded straight from its UTF-16 units (no Latin-1 copy); the units from
// `cut` on are left out.
QByteArray decodeField(const QString& text, int cut) {
  return vorn::text::base64DecodeSkipping(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(cut));
}
}  // namespace

QByteArray readBytes(const QJsonObject& request, const char* key, bool* textGiven) {
  const QString text = request.value(QLatin1String(key)).toString();
  if (textGiven != nullptr) *textGiven = !text.isEmpty();
  const int end = text.indexOf(QChar(0));
  return decodeField(text, end >= 0 ? end : text.size());
}

QByteArray readAllBytes(const QJsonObject& request, const char* key) {
  const QString text = request.value(QLatin1String(key)).toString();
  return decodeField(text, text.size());
}

SecretText::~SecretText() {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void readSecret(const QJsonObject& request, const char* key, SecretText* secret) {
  QString value = request.value(QLatin1String(key)).toString();
  QByteArray utf8 = value.toUtf8();
  secret->text.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  if (!utf8.isEmpty()) OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
  if (!value.isEmpty()) value.fill(QChar(0));  // detaches from the request's own text first
}

QDateTime readSigningTime(const QJsonObject& request) {
  const std::string text = readText(request, "signingTime");
  if (text.empty()) return QDateTime();
  return QDateTime::fromString(QString::fromStdString(text), QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

RequestFrame readRequestFrame(const QJsonObject& request) {
  RequestFrame frame;
  frame.transactionUUID = readText(request, "transactionUUID");
  frame.jobUUID = readText(request, "jobUUID");
  return frame;
}

std::string member(const std::string& key, const std::string& value) {
  std::string text;
  text.reserve(key.size() + value.size() + 6);
  text += '"';
  text += key;
  text += "\": \"";
  text += value;
  text += '"';
  return text;
}

std::string compactCodeMember(int code) { return "\"responseCode\":\"" + std::to_string(code) + "\""; }

std::string codeMember(int code) { return member("responseCode", std::to_string(code)); }

std::string codeMember(unsigned long code) { return member("responseCode", std::to_string(code)); }

std::string transactionMember(const RequestFrame& frame) {
  return member("transactionUUID", vorn::text::jsonStringContent(frame.transactionUUID));
}

std::string jobMember(const RequestFrame& frame) {
  return frame.jobUUID.empty() ? std::string() : member("jobUUID", vorn::text::jsonStringContent(frame.jobUUID));
}

std::string nonceMember() { return member("nonce", generateNonce().toStdString()); }

namespace {
void appendObject(std::string* reply, const std::vector<std::string>& members) {
  *reply += '{';
  bool first = true;
  for (const std::string& m : members) {
    if (m.empty()) continue;
    if (!first) *reply += ',';
    *reply += m;
    first = false;
  }
  *reply += '}';
}
}  // namespace

std::string replyObject(const std::vector<std::string>& members) {
  std::string reply;
  std::size_t size = 4 + members.size();  // brackets, braces and commas
  for (const std::string& m : members) size += m.size();
  reply.reserve(size);  // one allocation: a reply can carry a signature of many megabytes
  reply += '[';
  appendObject(&reply, members);
  reply += ']';
  return reply;
}

std::string replyList(const std::vector<std::vector<std::string>>& elements) {
  std::string reply = "[";
  for (const auto& element : elements) {
    appendObject(&reply, element);
    reply += ',';
  }
  if (reply.size() > 1) reply.pop_back();
  reply += ']';
  return reply;
}

std::string base64Of(const QByteArray& octets) { return octets.toBase64().toStdString(); }

std::string base64OfText(const std::string& text) { return base64Of(QByteArray::fromStdString(text)); }

}  // namespace vorn::xvsigner
