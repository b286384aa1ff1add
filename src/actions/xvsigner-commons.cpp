#include "xvsigner-commons.h"

#include <QCborMap>
#include <QCborValue>
#include <QJsonValue>
#include <QString>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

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
// A text field's UTF-8 octets as Qt encodes them straight from the request's own storage, without a UTF-16 copy
// of a large text: a CBOR text string, whose octets follow its head. None for a missing field or one that is not
// text. Base64 decoding that skips what is not a digit reads them as it reads the Latin-1 form of the text: a
// character above U+007F is no digit in either.
class FieldOctets {
 public:
  FieldOctets(const QJsonObject& request, const char* key) {
    QCborValue value = QCborMap::fromJsonObject(request).value(QLatin1String(key));
    if (!value.isString()) return;
    cbor = value.toCbor();
    const int info = cbor.isEmpty() ? 31 : static_cast<unsigned char>(cbor[0]) & 0x1F;
    const int head = info < 24 ? 1 : info <= 27 ? 1 + (1 << (info - 24)) : -1;  // a definite length only
    if (head < 0 || head > cbor.size()) return;
    octets = cbor.constData() + head;
    size = static_cast<std::size_t>(cbor.size() - head);
  }
  const char* data() const { return octets; }
  std::size_t length() const { return size; }

 private:
  QByteArray cbor;
  const char* octets = "";
  std::size_t size = 0;
};
}  // namespace

QByteArray readBytes(const QJsonObject& request, const char* key, bool* textGiven) {
  const FieldOctets text(request, key);
  if (textGiven != nullptr) *textGiven = text.length() > 0;
  const void* end = std::memchr(text.data(), 0, text.length());
  const std::size_t cut = end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text.data())
                                         : text.length();
  return vorn::text::base64DecodeSkipping(text.data(), cut);
}

QByteArray readHexBytes(const QJsonObject& request, const char* key) {
  const std::string hex = readText(request, key);
  if (hex.empty()) return QByteArray();
  char* octets = nullptr;
  int count = 0;
  hexStringToByteArray(hex, &octets, &count);
  const QByteArray out(octets, count);
  std::free(octets);
  return out;
}

QByteArray readAllBytes(const QJsonObject& request, const char* key) {
  const FieldOctets text(request, key);
  return vorn::text::base64DecodeSkipping(text.data(), text.length());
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
