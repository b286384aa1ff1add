#pragma once
// DER built and parsed as hexadecimal text.
//
// Every encoder returns the complete element (tag, length octets, content) as hexadecimal text.
// Letter case differs by element kind: tags, length octets and the contents of INTEGER, BOOLEAN and
// OBJECT IDENTIFIER are upper case; OCTET STRING, string and time contents lower case; SEQUENCE,
// SET and context tags keep the caller's texts. Consumers compare and convert without regard to case.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <string>

namespace vorn::asn1 {

// One parsed DER element; the root is owned by the caller, every child by its parent.
struct ASN1Element {
  ASN1Element* parent = nullptr;
  std::int32_t level = 0;
  std::int32_t tag = 0;
  bool isPrimitive = true;
  QString value;
  QList<ASN1Element*>* children = nullptr;  // present only for a parsed constructed element with content
  std::uint64_t length = 0;
  QString lengthOctets;
  ASN1Element() = default;
  ASN1Element(const ASN1Element&) = delete;  // a copy would release the children twice
  ASN1Element& operator=(const ASN1Element&) = delete;
  ~ASN1Element();
};

// Returned by the parser for a length field of more than eight octets after the first, or for
// nesting deeper than kMaxDepth levels below the element handed to the parser.
constexpr int kMalformedElement = 1;
constexpr int kMaxDepth = 64;

// Encoders. encodeInteger on decimal text and encodeObjectIdentifier throw std::invalid_argument
// for values they cannot encode (see below); nothing else fails.
QString encodeNull();
QString encodeBoolean(bool value);
QString encodeInteger(int value);  // two's complement, minimal octets
// Decimal text with an optional leading sign character (a first non-digit is dropped, '-' makes it
// negative); negative values in two's complement. An empty text throws std::out_of_range, any
// other text that is not digits after that first character throws std::invalid_argument.
QString encodeInteger(std::string decimal);
QString encodeOctetString(QByteArray octets);
QString encodeOctetString(char* octets);  // the octets before the first NUL
QString encodeIA5String(QString text);    // Latin-1 octets, '?' outside Latin-1
QString encodeUTF8String(QString text);
QString encodePrintableString(QString text);  // Latin-1 octets, character set not checked
// At least two arcs, none negative, the first 0, 1 or 2 and the second below 40 unless the first
// is 2; otherwise std::invalid_argument.
QString encodeObjectIdentifier(QList<int> arcs);
QString encodeUTCTime(QDateTime time);          // the time's own fields, "yyMMddhhmmss" + "Z"
QString encodeGeneralizedTime(QDateTime time);  // "yyyyMMddhhmmss" + "Z"
QString encodeSequence(QString content);
QString encodeSequence(QString* items, int count);
QString encodeSequenceOf(QList<QString> items);
QString encodeSet(QString content);  // members are not re-ordered
QString encodeSet(QString* items, int count);
QString encodeTag(int n, QString content);  // context-specific constructed tag A0 + n
QString encodeTag(int n, QList<QString> items);
QString encodeTag(int n, QString* items, int count);

// Building blocks (upper-case hex).
QString integerTo7Bit(std::uint64_t n);  // DER length octets for n content octets
QString integerToBase256(int value);
QString integerToBase256(std::string decimal);
QString integerToOIDFormat(std::uint64_t value);  // one subidentifier in base 128

// Parser. The parser never reads or allocates beyond the text it is given: a declared length
// the text does not hold gives a shorter value. Each returns 0, or kMalformedElement.
int getASN1Length(QString* text, std::uint64_t* length, QString* lengthOctets);
int decodeASN1Element(QString* text, ASN1Element* element, bool recursive);
// Appends tag, minimal length octets of the value actually held, and the value unchanged.
int encodeASN1Element(ASN1Element* element, QString* out);

void decode(char* data);  // does nothing
// Logs the file's first octet; nothing else.
void decodeFile(char* path);

}  // namespace vorn::asn1

namespace vorn::encoding {
std::string intToHexStr(std::uint64_t value);  // two upper-case digits of the lowest octet
std::string binToHexStr(std::string octets);   // two upper-case digits per octet
}  // namespace vorn::encoding
