#include "xvsigner-commons.h"

#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QIODevice>
#include <QJsonValue>
#include <QString>
#include <openssl/crypto.h>

#include <cstring>
#include <optional>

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
// Decodes a text field's base64 from its UTF-8 octets as Qt writes them out of the request's own storage, as CBOR
// onto this device: no copy of a large text, in UTF-16 or in UTF-8. Skipping what is not a digit reads the octets
// as it reads the Latin-1 form of the text: a character above U+007F is no digit in either.
class Base64FieldDecoder : public QIODevice {
 public:
  // With cutAtNull, the text ends before its first U+0000.
  Base64FieldDecoder(const QJsonObject& request, const char* key, bool cutAtNull) : cutAtNull(cutAtNull) {
    QCborValue value = QCborMap::fromJsonObject(request).value(QLatin1String(key));
    if (!value.isString()) return;
    open(QIODevice::WriteOnly);
    QCborStreamWriter writer(this);
    value.toCbor(writer);
  }
  // Whether the field is a text of at least one character.
  bool textGiven() const { return length > 0; }
  QByteArray octets() { return decoder ? decoder->finish() : QByteArray(); }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    std::size_t left = static_cast<std::size_t>(size);
    for (; left > 0 && !decoder && !broken; --left) readHead(static_cast<unsigned char>(*data++));
    if (!decoder || stopped || left == 0) return size;
    const void* null = cutAtNull ? std::memchr(data, 0, left) : nullptr;
    if (null != nullptr) {
      left = static_cast<std::size_t>(static_cast<const char*>(null) - data);
      stopped = true;
    }
    decoder->feed(data, left);
    return size;
  }

 private:
  // The text string's head: its major type and a definite length, in the octets after the first.
  void readHead(unsigned char octet) {
    if (headOctets++ == 0) {
      const int info = octet & 0x1F;
      if ((octet >> 5) != 3 || info > 27) {
        broken = true;
        return;
      }
      lengthOctets = info < 24 ? 0 : 1 << (info - 24);
      length = info < 24 ? static_cast<std::size_t>(info) : 0;
    } else {
      length = (length << 8) | octet;
    }
    if (headOctets == 1 + lengthOctets) decoder.emplace(length);
  }

  const bool cutAtNull;
  int headOctets = 0;
  int lengthOctets = 0;
  std::size_t length = 0;
  bool broken = false;
  bool stopped = false;
  std::optional<vorn::text::Base64SkippingDecoder> decoder;
};
}  // namespace

QByteArray readBytes(const QJsonObject& request, const char* key, bool* textGiven) {
  Base64FieldDecoder field(request, key, true);
  if (textGiven != nullptr) *textGiven = field.textGiven();
  return field.octets();
}

QByteArray readHexBytes(const QJsonObject& request, const char* key) {
  const std::string hex = readText(request, key);
  QByteArray out(static_cast<int>(hex.size() / 2), Qt::Uninitialized);
  vorn::text::readHexPairs(hex.data(), hex.size() / 2, out.data());
  return out;
}

QByteArray readAllBytes(const QJsonObject& request, const char* key) {
  return Base64FieldDecoder(request, key, false).octets();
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
