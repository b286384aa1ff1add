/*
 * Writes and reads ASN.1 elements as hex text, two digits to the octet, so text sizes are halved
 * to get octet counts. Encoders return the finished text of one element; a constructed element is
 * made from the inside out, by joining finished inner texts and passing them to the outer encoder.
 * Tags and lengths come out in upper case, string and time contents in lower case, and reading
 * accepts both. Decoding fills a tree of elements through one recursive routine, and a parent
 * deletes its children with itself.
 */
#include "vorn-asn1.h"

#include <QFile>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "big-integer.h"
#include "vorn-commons.h"
#include "vorn-log.h"

namespace vorn::asn1 {
namespace {
constexpr const char* kUpper = vorn::text::kUpperHexDigits;
constexpr const char* kLower = vorn::text::kLowerHexDigits;

void appendOctetUpper(QString& out, unsigned int octet) {
  out.append(QLatin1Char(kUpper[(octet >> 4) & 0x0F]));
  out.append(QLatin1Char(kUpper[octet & 0x0F]));
}

QString upperHex(const std::vector<unsigned char>& octets) {
  QString out;
  out.reserve(static_cast<int>(octets.size() * 2));
  for (unsigned char o : octets) appendOctetUpper(out, o);
  return out;
}

// Tag, length octets and a content of `count` octets written as lower-case hex straight into
// the result, so that no intermediate hex copy of the content is made.
QString primitiveWithLowerHex(const char* tag, const char* data, qsizetype count) {
  const QString length = integerTo7Bit(static_cast<std::uint64_t>(count));
  // The text is created uninitialized at its exact final size, so the writes below must fill it
  // completely. Two octets AB CD under tag 04 give the 8 characters 0402abcd.
  QString out(static_cast<int>(2 + length.size() + 2 * count), Qt::Uninitialized);
  QChar* p = out.data();
  *p++ = QLatin1Char(tag[0]);
  *p++ = QLatin1Char(tag[1]);
  for (QChar c : length) *p++ = c;
  // Two UTF-16 digits per octet from a table, written as one 32-bit store.
  static const auto pairs = [] {
    // Built once, on the first call. Entries are stored and read back with memcpy, so the digit
    // order does not depend on the byte order of the machine.
    std::array<std::uint32_t, 256> table{};
    for (unsigned int o = 0; o < 256; ++o) {
      const char16_t digits[2] = {static_cast<char16_t>(kLower[o >> 4]), static_cast<char16_t>(kLower[o & 0x0F])};
      std::memcpy(&table[o], digits, sizeof digits);
    }
    return table;
  }();
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  auto* dst = reinterpret_cast<char*>(p);
  // With a count of 0 data is never read, which lets encodeOctetString pass a null pointer.
  for (qsizetype i = 0; i < count; ++i) std::memcpy(dst + 4 * i, &pairs[in[i]], 4);
  return out;
}

QString constructed(const char* tag, const QString& content) {
  // The content is hex text with an even number of digits, so half its size is the octet count the
  // length must state.
  const QString length = integerTo7Bit(static_cast<std::uint64_t>(content.size() / 2));
  QString out;
  out.reserve(2 + length.size() + content.size());
  out.append(QLatin1String(tag, 2));
  out.append(length);
  out.append(content);
  return out;
}

QString joined(const QString* items, int count) {
  QString content;
  if (items == nullptr) return content;
  int size = 0;
  // The sizes are added up first so that the result is allocated once.
  for (int i = 0; i < count; ++i) size += items[i].size();
  content.reserve(size);
  for (int i = 0; i < count; ++i) content.append(items[i]);
  return content;
}

QString joined(const QList<QString>& items) {
  QString content;
  int size = 0;
  for (const QString& item : items) size += item.size();
  content.reserve(size);
  for (const QString& item : items) content.append(item);
  return content;
}

QString contextTag(int n, const QString& content) {
  char tag[2];
  // Context-specific, constructed tag in a single octet, which has room for the numbers 0 to 30: n
  // = 3 gives A3. The array has no terminator, as constructed reads exactly two characters.
  const unsigned int octet = (static_cast<unsigned int>(n) + 0xA0) & 0xFF;
  tag[0] = kUpper[octet >> 4];
  tag[1] = kUpper[octet & 0x0F];
  return constructed(tag, content);
}

// Minimal two's complement of a value whose 8 big-endian octets are given.
std::vector<unsigned char> minimalTwosComplement(std::vector<unsigned char> octets) {
  // Drops leading octets that only repeat the sign bit, but never the last one. For 128 one 00
  // stays in front of 80, as 80 alone would read as -128; for -1 a single FF is left.
  std::size_t first = 0;
  while (first + 1 < octets.size() &&
         ((octets[first] == 0x00 && octets[first + 1] < 0x80) ||
          (octets[first] == 0xFF && octets[first + 1] >= 0x80)))
    ++first;
  return std::vector<unsigned char>(octets.begin() + static_cast<std::ptrdiff_t>(first), octets.end());
}

int hexValue(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// The octet written by the two digits at pos; 0 when they are missing or not both hex.
unsigned int octetAt(const QString& s, int pos, int end) {
  if (pos < 0 || pos + 2 > end) return 0;
  const int hi = hexValue(s[pos]);
  const int lo = hexValue(s[pos + 1]);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<unsigned int>(hi * 16 + lo);
}

// Length octets of the element that starts at begin, within [begin, end).
int lengthAt(const QString& s, int begin, int end, std::uint64_t* length, QString* lengthOctets) {
  const int avail = end - begin;
  const unsigned int first = octetAt(s, begin + 2, end);
  const auto digitsFrom = [&](int offset, int count) {
    if (offset >= avail) return QString();
    return s.mid(begin + offset, std::min(count, avail - offset));
  };
  // Below 0x80 the octet is the length itself; above, its low bits say how many length octets
  // follow. 820100 gives k = 2 and length 256, with all six digits kept in lengthOctets so that
  // parseAt can find where the value starts.
  if (first < 0x80) {
    *length = first;
    *lengthOctets = digitsFrom(2, 2);
    return 0;
  }
  const int k = static_cast<int>(first - 0x80);
  *lengthOctets = digitsFrom(2, 2 + 2 * k);
  *length = 0;
  // More than eight octets would not fit the 64-bit length. lengthOctets is already set, so the
  // caller can still place the value.
  if (k > 8) return kMalformedElement;
  std::uint64_t value = 0;
  for (int i = 0; i < k; ++i) value = (value << 8) | octetAt(s, begin + 4 + 2 * i, end);
  *length = value;
  return 0;
}

// Decides by tag value which elements parseAt descends into: SEQUENCE, SET and everything from A0
// up. The rest are kept as plain values.
bool isConstructedTag(int tag) { return tag == 0x30 || tag == 0x31 || tag >= 0xA0; }

int parseAt(const QString& s, int begin, int end, ASN1Element* e, bool recursive, int depth) {
  e->tag = static_cast<std::int32_t>(octetAt(s, begin, end));
  int rc = lengthAt(s, begin, end, &e->length, &e->lengthOctets);
  const int valueStart = std::min(end, begin + 2 + e->lengthOctets.size());
  const int avail = end - valueStart;
  // The stated length is compared before it is doubled, so a huge one cannot overflow int; a
  // length beyond the text is cut to what is there.
  const int take = e->length > static_cast<std::uint64_t>(avail / 2) ? avail : static_cast<int>(2 * e->length);
  e->value = s.mid(valueStart, take);
  e->isPrimitive = !isConstructedTag(e->tag);
  // Tag, lengths and value are filled in even when an error is returned. children stays unset for
  // primitive, empty or non-recursive elements.
  if (rc != 0 || e->isPrimitive || !recursive || e->length == 0) return rc;
  // Bounds the recursion, so deeply nested input gives an error code instead of using up the
  // stack.
  if (depth >= kMaxDepth) return kMalformedElement;

  e->children = new QList<ASN1Element*>();
  const QString& content = e->value;
  // At least one child, also when the text ends right after the length octets.
  int offset = 0;
  do {
    auto* child = new ASN1Element();
    child->parent = e;
    child->level = e->level + 1;
    rc = parseAt(content, offset, content.size(), child, true, depth + 1);
    // Appended before the result is checked, so a child that failed is still owned and deleted by
    // its parent.
    e->children->append(child);
    if (rc != 0) return rc;
    // Moves past tag, length octets and value. In 020101020102 the first child takes 2 + 2 + 2
    // digits, so the second starts at 6 and the loop ends at 12. The step is at least 2, so the
    // loop always ends.
    offset += child->value.size() + child->lengthOctets.size() + 2;
  } while (offset < content.size());
  return 0;
}
}  // namespace

ASN1Element::~ASN1Element() {
  if (children != nullptr) {
    qDeleteAll(*children);
    delete children;
  }
}

// Writes a length field: a value below 0x80 is one octet, a larger one is a count octet and then
// the fewest octets that hold it. 5 gives 05 and 300 gives 82012C.
QString integerTo7Bit(std::uint64_t n) {
  QString out;
  if (n < 0x80) {
    appendOctetUpper(out, static_cast<unsigned int>(n));
    return out;
  }
  int count = 0;
  for (std::uint64_t v = n; v != 0; v >>= 8) ++count;
  appendOctetUpper(out, 0x80 + static_cast<unsigned int>(count));
  for (int i = count - 1; i >= 0; --i) appendOctetUpper(out, static_cast<unsigned int>((n >> (8 * i)) & 0xFF));
  return out;
}

QString integerToBase256(int value) {
  std::vector<unsigned char> octets(8);
  // Going through a signed 64-bit value fills the upper octets with the sign: 300 is written as
  // 012C and -129 as FF7F.
  const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  for (int i = 0; i < 8; ++i) octets[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * (7 - i)));
  return upperHex(minimalTwosComplement(octets));
}

QString integerToBase256(std::string decimal) {
  BigInteger v(decimal);  // std::out_of_range for an empty text
  const std::string& digits = v.getNumber();
  // BigInteger takes its digits unchecked, so other characters are refused here before any
  // arithmetic.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("asn1 : not a decimal integer: " + decimal);
  const bool negative = v.getSign();

  // Magnitude octets, least significant first.
  std::vector<unsigned char> octets;
  const BigInteger zero(0);
  const BigInteger base(256);
  if (v == zero) {
    octets.push_back(0);
  } else {
    while (v != zero) {
      const BigInteger r = v % base;
      // Only the magnitude of the remainder is used; the sign is applied at the end. 300 leaves 44
      // and then 1, so the octets are 2C and 01.
      octets.push_back(static_cast<unsigned char>(BigInteger::toInt(r.getNumber())));
      v = v / base;
    }
  }
  std::vector<unsigned char> be(octets.rbegin(), octets.rend());
  // Needed for -0, whose sign flag is set: it must be written as 00 and skip the negative branch.
  bool magnitudeIsZero = true;
  for (unsigned char o : be) magnitudeIsZero = magnitudeIsZero && o == 0;

  if (!negative || magnitudeIsZero) {
    // A set top bit would read as negative, so 128 becomes 0080.
    if (be[0] >= 0x80) be.insert(be.begin(), 0x00);
    return upperHex(be);
  }
  // Two's complement of the magnitude over its own width; one FF more when its top bit is clear.
  unsigned int carry = 1;
  for (std::size_t i = be.size(); i-- > 0;) {
    // Inverts each octet and adds one from the last octet upward. For -300 the magnitude 012C
    // turns into FED4.
    const unsigned int o = static_cast<unsigned char>(~be[i]) + carry;
    be[i] = static_cast<unsigned char>(o & 0xFF);
    carry = o >> 8;
  }
  // -200 has the magnitude C8, which turns into 38 and would read as positive; the extra octet
  // makes it FF38.
  if (be[0] < 0x80) be.insert(be.begin(), 0xFF);
  return upperHex(be);
}

QString integerToOIDFormat(std::uint64_t value) {
  // 64 bits in groups of seven need at most ten groups.
  unsigned char groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  QString out;
  // Groups go out highest first, and all but the last carry the top bit to say that more follow:
  // 840 is 6 * 128 + 72 and gives 8648.
  for (int i = count - 1; i >= 0; --i) appendOctetUpper(out, groups[i] | (i > 0 ? 0x80 : 0x00));
  return out;
}

QString encodeNull() { return QStringLiteral("0500"); }

QString encodeBoolean(bool value) { return value ? QStringLiteral("0101FF") : QStringLiteral("010100"); }

QString encodeInteger(int value) { return constructed("02", integerToBase256(value)); }

QString encodeInteger(std::string decimal) { return constructed("02", integerToBase256(std::move(decimal))); }

QString encodeOctetString(QByteArray octets) { return primitiveWithLowerHex("04", octets.constData(), octets.size()); }

QString encodeOctetString(char* octets) {
  // The length is found by the terminator, so the content ends before the first zero octet. A null
  // pointer gives the empty string 0400.
  const qsizetype count = octets == nullptr ? 0 : static_cast<qsizetype>(qstrlen(octets));
  return primitiveWithLowerHex("04", octets, count);
}

QString encodeIA5String(QString text) {
  const QByteArray octets = text.toLatin1();
  return primitiveWithLowerHex("16", octets.constData(), octets.size());
}

QString encodeUTF8String(QString text) {
  const QByteArray octets = text.toUtf8();
  return primitiveWithLowerHex("0C", octets.constData(), octets.size());
}

QString encodePrintableString(QString text) {
  const QByteArray octets = text.toLatin1();
  return primitiveWithLowerHex("13", octets.constData(), octets.size());
}

QString encodeObjectIdentifier(QList<int> arcs) {
  if (arcs.size() < 2) throw std::invalid_argument("asn1 : an object identifier needs at least two arcs");
  for (int arc : arcs)
    if (arc < 0) throw std::invalid_argument("asn1 : an object identifier arc is negative");
  // The first two arcs share one number, 40 * first + second, which can be split again only when
  // the second is below 40 under 0 and 1. 1.2.840 starts with 42 and is encoded as 06032A8648.
  if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
    throw std::invalid_argument("asn1 : the first two arcs of an object identifier are out of range");
  QString content = integerToOIDFormat(40 * static_cast<std::uint64_t>(arcs[0]) + static_cast<std::uint64_t>(arcs[1]));
  for (int i = 2; i < arcs.size(); ++i) content.append(integerToOIDFormat(static_cast<std::uint64_t>(arcs[i])));
  return constructed("06", content);
}

QString encodeUTCTime(QDateTime time) {
  // The time is printed as given, with no conversion before the Z is added, so callers pass UTC.
  // The century is not written.
  const QByteArray text = (time.toString(QStringLiteral("yyMMddhhmmss")) + QLatin1Char('Z')).toLatin1();
  return primitiveWithLowerHex("17", text.constData(), text.size());
}

QString encodeGeneralizedTime(QDateTime time) {
  const QByteArray text = (time.toString(QStringLiteral("yyyyMMddhhmmss")) + QLatin1Char('Z')).toLatin1();
  return primitiveWithLowerHex("18", text.constData(), text.size());
}

QString encodeSequence(QString content) { return constructed("30", content); }
QString encodeSequence(QString* items, int count) { return constructed("30", joined(items, count)); }
QString encodeSequenceOf(QList<QString> items) { return constructed("30", joined(items)); }
QString encodeSet(QString content) { return constructed("31", content); }
QString encodeSet(QString* items, int count) { return constructed("31", joined(items, count)); }
QString encodeTag(int n, QString content) { return contextTag(n, content); }
QString encodeTag(int n, QList<QString> items) { return contextTag(n, joined(items)); }
QString encodeTag(int n, QString* items, int count) { return contextTag(n, joined(items, count)); }

// The text must start at the tag, which is skipped. Returns 0, or kMalformedElement for a length
// that cannot be held.
int getASN1Length(QString* text, std::uint64_t* length, QString* lengthOctets) {
  return lengthAt(*text, 0, text->size(), length, lengthOctets);
}

// Expects an element without children, as parseAt sets a new list without looking at an old one.
// Text after the first element is not reported.
int decodeASN1Element(QString* text, ASN1Element* element, bool recursive) {
  return parseAt(*text, 0, text->size(), element, recursive, 0);
}

// Appends to out from tag and value alone. The length is counted anew and children are not read,
// so a change in a child must be written into value first.
int encodeASN1Element(ASN1Element* element, QString* out) {
  appendOctetUpper(*out, static_cast<unsigned int>(element->tag) & 0xFF);
  out->append(integerTo7Bit(static_cast<std::uint64_t>(element->value.size() / 2)));
  out->append(element->value);
  return 0;
}

void decode(char*) {}

void decodeFile(char* path) {
  VORN_LOG(INFO, Asn1) << "Processing file " << path;
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray hex = file.readAll().toHex().toUpper();
  VORN_LOG(INFO, Asn1) << "First item: " << hex.left(2).constData();
  VORN_LOG(INFO, Asn1) << "Completed processing of file " << path;
}

}  // namespace vorn::asn1

namespace vorn::encoding {
std::string intToHexStr(std::uint64_t value) {
  // Only the lowest octet is written: 0x1AB gives AB.
  return std::string{vorn::text::kUpperHexDigits[(value >> 4) & 0x0F], vorn::text::kUpperHexDigits[value & 0x0F]};
}

std::string binToHexStr(std::string octets) {
  return vorn::text::upperHex(reinterpret_cast<const unsigned char*>(octets.data()), octets.size());
}
}  // namespace vorn::encoding
