#pragma once
// What every action shares: reading request fields, composing the reply text, the common members.
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>

#include <string>
#include <vector>

namespace vorn::xvsigner {

// Request fields, read leniently: a missing field or one of another JSON type reads as empty text / false.
std::string readText(const QJsonObject& request, const char* key);   // toString(), as UTF-8
bool readFlag(const QJsonObject& request, const char* key);          // only the JSON literal true
int readDecimal(const QJsonObject& request, const char* key);        // std::stoi of the text; throws its exceptions
// QByteArray::fromBase64 up to the first U+0000; *textGiven (when asked) tells whether the text was non-empty.
// "signingTime" as "dd/MM/yyyy HH:mm:ss" local time; null when absent or empty, invalid when it does not match.
QDateTime readSigningTime(const QJsonObject& request);
QByteArray readBytes(const QJsonObject& request, const char* key, bool* textGiven = nullptr);
// The octets of a text field of hexadecimal digit pairs, read as hexStringToByteArray reads them.
QByteArray readHexBytes(const QJsonObject& request, const char* key);
QByteArray readAllBytes(const QJsonObject& request, const char* key);  // the same over the whole text

// A request text that must not outlive its request (the PIN): wiped when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
};
// Reads a text field like readText into *secret, wiping the intermediate copies it made.
void readSecret(const QJsonObject& request, const char* key, SecretText* secret);

// The identifiers every action reads first ("transactionUUID", then "jobUUID") and echoes.
struct RequestFrame {
  std::string transactionUUID;
  std::string jobUUID;
};
RequestFrame readRequestFrame(const QJsonObject& request);

// One member: "key": "value" (value written as given).
std::string member(const std::string& key, const std::string& value);
// The compact first member of the code-8 replies: "responseCode":"8".
std::string compactCodeMember(int code);
// "responseCode": "<code>".
std::string codeMember(int code);
std::string codeMember(unsigned long code);
// Echoed request values, RFC 8259 escaped; jobMember is empty when the request carried no jobUUID.
std::string transactionMember(const RequestFrame& frame);
std::string jobMember(const RequestFrame& frame);
// "nonce": a fresh token, one per reply object or list element.
std::string nonceMember();

// [{m1,m2,...}]: members joined by ","; empty members are left out.
std::string replyObject(const std::vector<std::string>& members);
// [{...},{...}]: one object per element (at least one).
std::string replyList(const std::vector<std::vector<std::string>>& elements);

// Standard base64, padded, no line breaks: of bytes, and of a text's UTF-8 octets.
std::string base64Of(const QByteArray& octets);
std::string base64OfText(const std::string& text);

}  // namespace vorn::xvsigner
