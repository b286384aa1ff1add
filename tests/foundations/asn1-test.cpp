/*
 * Pins the ASN.1 encoder and parser of vorn-asn1.h, which exchange DER as hexadecimal text, to
 * literal expected strings. The encoder tests compare case-sensitively, so the mix of upper and
 * lower case digits is part of the contract. The parser tests decode such text into a tree of
 * ASN1Element and look at tag, length, value and children, including for short, oversized and
 * deeply nested input. Two of them encode the tree again to tie both halves together, and the last
 * one reads the log that decodeFile leaves.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include <stdexcept>

#include "test-log.h"
#include "vorn-asn1.h"

using namespace vorn::asn1;

namespace {
// The actual field is computed while the case list is being built, so an encoder that throws ends
// the test before any case is compared.
struct Encoded {
  const char* name;
  QString actual;
  const char* expected;
};

// EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
// which one failed.
void expectAll(const std::vector<Encoded>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.actual.toStdString(), c.expected) << c.name;
}
}  // namespace

TEST(Asn1Encoder, FixedEncodingsKeepTheirLetterCase) {
  // The lower case "abcd" is not a valid element; it shows that the sequence encoders copy their
  // contents unchanged. With a count of 2 just the first two entries are used: 2 + 3 octets, hence
  // A105.
  QString three[] = {QStringLiteral("0500"), QStringLiteral("0101FF"), QStringLiteral("abcd")};
  // Tags, lengths and integer contents come out in upper case, string and octet contents in lower
  // case. Integers use the shortest two's complement form: 128 needs a leading 00 because 80 alone
  // means -128, and -129 needs FF7F. The char* overload stops at the NUL, so "AB\0CD" gives 4142,
  // and a character outside Latin-1 becomes 3f, a question mark. In 2.999.3 the first two arcs
  // merge into 2 * 40 + 999 = 1079, which is 8 * 128 + 55, hence 8837.
  expectAll({
      {"null", encodeNull(), "0500"},
      {"true", encodeBoolean(true), "0101FF"},
      {"false", encodeBoolean(false), "010100"},
      {"int 0", encodeInteger(0), "020100"},
      {"int 127", encodeInteger(127), "02017F"},
      {"int 128", encodeInteger(128), "02020080"},
      {"int 256", encodeInteger(256), "02020100"},
      {"int 65535", encodeInteger(65535), "020300FFFF"},
      {"int -1", encodeInteger(-1), "0201FF"},
      {"int -128", encodeInteger(-128), "020180"},
      {"int -129", encodeInteger(-129), "0202FF7F"},
      {"int min", encodeInteger(-2147483647 - 1), "020480000000"},
      {"dec 0", encodeInteger(std::string("0")), "020100"},
      {"dec 000", encodeInteger(std::string("000")), "020100"},
      {"dec -0", encodeInteger(std::string("-0")), "020100"},
      {"dec 255", encodeInteger(std::string("255")), "020200FF"},
      {"dec 00128", encodeInteger(std::string("00128")), "02020080"},
      {"dec +5", encodeInteger(std::string("+5")), "020105"},
      {"dec -300", encodeInteger(std::string("-300")), "0202FED4"},
      {"dec -128", encodeInteger(std::string("-128")), "020180"},
      {"dec -256", encodeInteger(std::string("-256")), "0202FF00"},
      {"dec -32769", encodeInteger(std::string("-32769")), "0203FF7FFF"},
      {"octets 0", encodeOctetString(QByteArray()), "0400"},
      {"octets ab", encodeOctetString(QByteArray("\xAB\x01", 2)), "0402ab01"},
      {"octets char*", encodeOctetString(const_cast<char*>("AB\0CD")), "04024142"},
      {"utf8 e-acute", encodeUTF8String(QString(QChar(0x00E9))), "0C02c3a9"},
      {"ia5 outside latin-1", encodeIA5String(QString(QChar(0x0131))), "16013f"},
      {"printable", encodePrintableString(QStringLiteral("Ab")), "13024162"},
      {"oid sha256", encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}), "0609608648016503040201"},
      {"oid rsa", encodeObjectIdentifier({1, 2, 840, 113549, 1, 1, 1}), "06092A864886F70D010101"},
      {"oid 2.999.3", encodeObjectIdentifier({2, 999, 3}), "0603883703"},
      {"tag 0", encodeTag(0, QStringLiteral("3000")), "A0023000"},
      {"tag 3 list", encodeTag(3, QList<QString>{QStringLiteral("0500"), QStringLiteral("0500")}), "A30405000500"},
      {"tag 1 array", encodeTag(1, three, 2), "A1050500" "0101FF"},
      {"sequence count 0", encodeSequence(three, 0), "3000"},
      {"sequence array", encodeSequence(three, 3), "30070500" "0101FF" "abcd"},
      {"sequence of", encodeSequenceOf({QStringLiteral("0500"), QStringLiteral("abcd")}), "30040500abcd"},
      {"set", encodeSet(QStringLiteral("0500")), "31020500"},
      {"set array", encodeSet(three, 1), "31020500"},
  });
}

TEST(Asn1Encoder, LengthOctetsAndSubidentifiers) {
  // Up to 127 the length is its own octet; from 128 on, the first octet is 80 plus the number of
  // length octets that follow. 4294967296 needs five of them, so a 32-bit intermediate would fail
  // here.
  const std::vector<std::pair<std::uint64_t, const char*>> lengths = {
      {0, "00"},         {127, "7F"},         {128, "8180"},           {255, "81FF"},
      {256, "820100"},   {65535, "82FFFF"},   {65536, "83010000"},     {16777216, "8401000000"},
      {4294967295ULL, "84FFFFFFFF"},          {4294967296ULL, "850100000000"}};
  for (const auto& [n, hex] : lengths) EXPECT_EQ(integerTo7Bit(n).toStdString(), hex) << n;

  // Arcs are written in base 128 with the high bit set on all octets but the last: 840 is 6 * 128
  // + 72, giving 86 48. The largest 64-bit value takes ten octets, the first carrying a single
  // bit.
  const std::vector<std::pair<std::uint64_t, const char*>> arcs = {
      {0, "00"}, {127, "7F"}, {128, "8100"}, {840, "8648"}, {113549, "86F70D"}, {16384, "818000"},
      {UINT64_MAX, "81FFFFFFFFFFFFFFFF7F"}};
  for (const auto& [v, hex] : arcs) EXPECT_EQ(integerToOIDFormat(v).toStdString(), hex) << v;
}

TEST(Asn1Encoder, LongContentsUseLongLengthForms) {
  const QString octets = encodeOctetString(QByteArray(128, '\0'));
  // Sizes count hex digits, two per octet: the tag and the two length octets take 6 digits, the
  // 128 zero octets another 256.
  EXPECT_EQ(octets.left(6).toStdString(), "048180");
  EXPECT_EQ(octets.size(), 6 + 256);
  EXPECT_EQ(octets.mid(6), QString(256, QLatin1Char('0')));
  EXPECT_TRUE(encodeIA5String(QString(200, QLatin1Char('a'))).startsWith(QStringLiteral("1681C8")));
  // 140000 digits are 70000 octets, or 011170 in hex, which needs three length octets after 83.
  EXPECT_TRUE(encodeSequence(QString(70000 * 2, QLatin1Char('0'))).startsWith(QStringLiteral("3083011170")));
}

TEST(Asn1Encoder, TimesUseTheGivenFieldsWhateverTheZone) {
  const QDate day(2021, 1, 1);
  const QTime noon(12, 0, 0);
  // The content is the 13 characters 210101120000Z. The encoder appends the Z without converting
  // from the zone of its argument, so a caller must convert to UTC first.
  const char* utc = "170D3231303130313132303030305a";
  EXPECT_EQ(encodeUTCTime(QDateTime(day, noon, Qt::UTC)).toStdString(), utc);
  EXPECT_EQ(encodeUTCTime(QDateTime(day, noon, Qt::LocalTime)).toStdString(), utc);
  EXPECT_EQ(encodeUTCTime(QDateTime(day, noon, QTimeZone("Pacific/Kiritimati"))).toStdString(), utc);
  EXPECT_EQ(encodeUTCTime(QDateTime(day, noon, QTimeZone("America/Anchorage"))).toStdString(), utc);
  // GeneralizedTime has a four-digit year, so its content is 15 octets (0F) instead of 13.
  EXPECT_EQ(encodeGeneralizedTime(QDateTime(QDate(2050, 12, 31), QTime(23, 59, 59), Qt::UTC)).toStdString(),
            "180F32303530313233313233353935395a");
  // A UTC time handed over from a far zone comes out as its UTC fields.
  const QDateTime kiritimati(QDate(2021, 1, 2), QTime(2, 0, 0), QTimeZone("Pacific/Kiritimati"));
  // Kiritimati is 14 hours ahead of UTC, so 02:00 on 2 January becomes noon on 1 January.
  EXPECT_EQ(encodeUTCTime(kiritimati.toUTC()).toStdString(), utc);
}

TEST(Asn1Encoder, RefusesValuesItCannotEncode) {
  EXPECT_THROW(encodeObjectIdentifier({}), std::invalid_argument);
  EXPECT_THROW(encodeObjectIdentifier({1}), std::invalid_argument);
  EXPECT_THROW(encodeObjectIdentifier({1, 2, -3}), std::invalid_argument);
  // The first arc may be at most 2, and under 0 or 1 the second at most 39: 1.40 would merge into
  // 80, the same number as 2.0.
  EXPECT_THROW(encodeObjectIdentifier({3, 1}), std::invalid_argument);
  EXPECT_THROW(encodeObjectIdentifier({1, 40}), std::invalid_argument);
  // The merged value 80 + 2147483647 no longer fits a signed 32-bit integer.
  EXPECT_EQ(encodeObjectIdentifier({2, 2147483647}).toStdString(), "0605888080804F");
  // An empty string throws a different type from malformed digits; neither exception derives from
  // the other, so a handler for one misses the other.
  EXPECT_THROW(encodeInteger(std::string()), std::out_of_range);
  EXPECT_THROW(encodeInteger(std::string("-")), std::invalid_argument);
  EXPECT_THROW(encodeInteger(std::string("12a4")), std::invalid_argument);
  EXPECT_THROW(encodeInteger(std::string("--4")), std::invalid_argument);
}

TEST(Asn1Encoder, HexHelpersAreUpperCase) {
  EXPECT_EQ(vorn::encoding::intToHexStr(0x31), "31");
  // Just the low octet is kept: 0x1AB gives AB.
  EXPECT_EQ(vorn::encoding::intToHexStr(0x1AB), "AB");
  // The explicit size is needed because the data begins with a NUL.
  EXPECT_EQ(vorn::encoding::binToHexStr(std::string("\x00\xfe\x7a", 3)), "00FE7A");
}

TEST(Asn1Parser, ParsesNestedElementsWithRecursion) {
  QString text = QStringLiteral("3003020105");
  ASN1Element root;
  EXPECT_EQ(decodeASN1Element(&text, &root, true), 0);
  EXPECT_EQ(root.tag, 0x30);
  // length counts octets while value holds hex digits, so 3 goes with six characters.
  EXPECT_EQ(root.length, 3u);
  EXPECT_EQ(root.lengthOctets.toStdString(), "03");
  EXPECT_EQ(root.value.toStdString(), "020105");
  EXPECT_FALSE(root.isPrimitive);
  // ASSERT stops the test here, before the lines below would dereference a null or empty list.
  ASSERT_NE(root.children, nullptr);
  ASSERT_EQ(root.children->size(), 1);
  const ASN1Element* child = root.children->at(0);
  // Children point back at the address of their parent, so root has to stay in place while they
  // are in use.
  EXPECT_EQ(child->parent, &root);
  EXPECT_EQ(child->level, 1);
  EXPECT_EQ(child->tag, 2);
  EXPECT_EQ(child->length, 1u);
  EXPECT_EQ(child->lengthOctets.toStdString(), "01");
  EXPECT_EQ(child->value.toStdString(), "05");
  EXPECT_TRUE(child->isPrimitive);
  EXPECT_EQ(child->children, nullptr);

  // Without recursion even a SEQUENCE keeps a null child list.
  ASN1Element flat;
  decodeASN1Element(&text, &flat, false);
  EXPECT_EQ(flat.children, nullptr);
}

TEST(Asn1Parser, LongFormLengthAndReEncoding) {
  // The length 3 is written in long form as 8103, and the final 00 lies beyond the element and is
  // ignored. Encoding again writes the short form 03, so the original octets come back just for
  // input with minimal lengths.
  QString text = QStringLiteral("30810302010500");
  ASN1Element root;
  decodeASN1Element(&text, &root, true);
  EXPECT_EQ(root.lengthOctets.toStdString(), "8103");
  EXPECT_EQ(root.length, 3u);
  EXPECT_EQ(root.value.toStdString(), "020105");
  // The encoder appends to the string it is given; it does not clear it.
  QString out = QStringLiteral("prefix");
  EXPECT_EQ(encodeASN1Element(&root, &out), 0);
  EXPECT_EQ(out.toStdString(), "prefix3003020105");

  QString lower = QStringLiteral("0403abcdef");
  ASN1Element octets;
  decodeASN1Element(&lower, &octets, true);
  EXPECT_EQ(octets.value.toStdString(), "abcdef");
  QString back;
  encodeASN1Element(&octets, &back);
  EXPECT_EQ(back.toStdString(), "0403abcdef");
}

TEST(Asn1Parser, ShortAndOddInputs) {
  struct Case {
    const char* text;
    int tag;
    std::uint64_t length;
    const char* lengthOctets;
    const char* value;
    bool primitive;
    // Keeps a null list apart from an empty one, which would count as 0.
    int children;  // -1: no list
  };
  // Each of these inputs returns 0, so success does not mean the text was complete. A declared
  // length is kept even when fewer octets follow: 30050201 reports 5 with the value 0201. An
  // unreadable tag or length gives 0, as does the indefinite form 80. Among these tags 30, 31 and
  // A0 get a child list when the length is not 0, whereas 24 and 61 count as primitive although
  // BER marks them as constructed.
  const Case cases[] = {
      {"", 0, 0, "", "", true, -1},
      {"3", 0, 0, "", "", true, -1},
      {"30", 0x30, 0, "", "", false, -1},
      {"3080ffff", 0x30, 0, "80", "", false, -1},
      {"30050201", 0x30, 5, "05", "0201", false, 1},
      {"3082", 0x30, 0, "82", "", false, -1},
      {"307F", 0x30, 127, "7F", "", false, 1},
      {"30820100ab", 0x30, 256, "820100", "ab", false, 1},
      {"zz03abcdef", 0, 3, "03", "abcdef", true, -1},
      {"04zzabcd", 4, 0, "zz", "", true, -1},
      {"0403abcdefff", 4, 3, "03", "abcdef", true, -1},
      {"2403020100", 0x24, 3, "03", "020100", true, -1},
      {"6103020100", 0x61, 3, "03", "020100", true, -1},
      {"8003020100", 0x80, 3, "03", "020100", true, -1},
      {"A003020100", 0xA0, 3, "03", "020100", false, 1},
      {"310602010102010200", 0x31, 6, "06", "020101020102", false, 2},
      {"3088FFFFFFFFFFFFFFFF00", 0x30, UINT64_MAX, "88FFFFFFFFFFFFFFFF", "00", false, 1},
  };
  for (const Case& c : cases) {
    QString text = QString::fromLatin1(c.text);
    ASN1Element e;
    EXPECT_EQ(decodeASN1Element(&text, &e, true), 0) << c.text;
    EXPECT_EQ(e.tag, c.tag) << c.text;
    EXPECT_EQ(e.length, c.length) << c.text;
    EXPECT_EQ(e.lengthOctets.toStdString(), c.lengthOctets) << c.text;
    EXPECT_EQ(e.value.toStdString(), c.value) << c.text;
    EXPECT_EQ(e.isPrimitive, c.primitive) << c.text;
    EXPECT_EQ(e.children == nullptr ? -1 : e.children->size(), c.children) << c.text;
  }
  // The child 0201 announces one octet but none is left, so it keeps length 1 with an empty value.
  QString truncated = QStringLiteral("30050201");
  ASN1Element e;
  decodeASN1Element(&truncated, &e, true);
  const ASN1Element* child = e.children->at(0);
  EXPECT_EQ(child->tag, 2);
  EXPECT_EQ(child->length, 1u);
  EXPECT_EQ(child->value.toStdString(), "");
}

TEST(Asn1Parser, RefusesLengthFieldsOverEightOctetsAndDeepNesting) {
  // 89 announces nine length octets, one more than a 64-bit length can hold; the eight of 88 are
  // accepted in the table above.
  QString huge = QStringLiteral("3089") + QString(18, QLatin1Char('F')) + QStringLiteral("0500");
  ASN1Element e;
  EXPECT_EQ(decodeASN1Element(&huge, &e, true), kMalformedElement);
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(e.value, QString());
  EXPECT_EQ(e.children, nullptr);
  // The nonzero start value proves that a refused length is reset to 0. The function gets the text
  // from the tag onwards.
  std::uint64_t length = 7;
  QString lengthOctets;
  EXPECT_EQ(getASN1Length(&huge, &length, &lengthOctets), kMalformedElement);
  EXPECT_EQ(length, 0u);

  // A child with a bad length field stops the walk and marks the tree.
  QString inner = QStringLiteral("300C020101") + QStringLiteral("04FF") + QString(14, QLatin1Char('0'));
  ASN1Element withBadChild;
  EXPECT_EQ(decodeASN1Element(&inner, &withBadChild, true), kMalformedElement);
  ASSERT_NE(withBadChild.children, nullptr);
  EXPECT_EQ(withBadChild.children->size(), 2);

  // Nesting far deeper than any card structure: the tree stops at the limit.
  QString deep;
  for (int i = 0; i < 5000; ++i) deep += QStringLiteral("3080");
  ASN1Element bottomless;
  EXPECT_EQ(decodeASN1Element(&deep, &bottomless, true), 0);  // indefinite length: no children at all
  // A NULL wrapped in 200 sequences. The tree is still built down to kMaxDepth levels, which the
  // loop counts by following the first child until there is no list.
  QString nested = QStringLiteral("0500");
  for (int i = 0; i < 200; ++i) nested = encodeSequence(nested);
  ASN1Element tower;
  EXPECT_EQ(decodeASN1Element(&nested, &tower, true), kMalformedElement);
  int depth = 0;
  for (const ASN1Element* p = &tower; p->children != nullptr; p = p->children->at(0)) ++depth;
  EXPECT_EQ(depth, kMaxDepth);
  QString shallow = QStringLiteral("0500");
  // Exactly kMaxDepth wrappers still parse without an error, so the limit itself is allowed.
  for (int i = 0; i < kMaxDepth; ++i) shallow = encodeSequence(shallow);
  ASN1Element ok;
  EXPECT_EQ(decodeASN1Element(&shallow, &ok, true), 0);
}

TEST(Asn1Parser, RoundTripsEncoderOutput) {
  // A DigestInfo: the SHA-256 algorithm identifier with NULL parameters, then 32 digest octets.
  const QString digestInfo = encodeSequence(
      encodeSequence(encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}) + encodeNull()) +
      encodeOctetString(QByteArray(32, '\x5a')));
  QString text = digestInfo;
  ASN1Element root;
  ASSERT_EQ(decodeASN1Element(&text, &root, true), 0);
  ASSERT_EQ(root.children->size(), 2);
  const ASN1Element* algorithm = root.children->at(0);
  ASSERT_EQ(algorithm->children->size(), 2);
  EXPECT_EQ(algorithm->children->at(0)->tag, 6);
  EXPECT_EQ(algorithm->children->at(1)->tag, 5);
  EXPECT_EQ(algorithm->children->at(1)->level, 2);
  QString again;
  encodeASN1Element(&root, &again);
  // Full equality holds because the encoder wrote minimal lengths and the parser keeps the case of
  // the digits, here the lower case 5a.
  EXPECT_EQ(again, digestInfo);
}

TEST(Asn1Module, DecodeFileLogsTheFirstOctet) {
  // mkstemp writes the final name into this array, so it cannot be a string literal pointer.
  char path[] = "/tmp/vorn-asn1-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x30\x03", 2), 2);
  close(fd);
  // The mark is taken before the call so that earlier log lines cannot satisfy the searches below.
  const auto mark = vorn::test::logMark();
  decodeFile(path);
  unlink(path);
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find(std::string("asn1 : Processing file ") + path), std::string::npos) << log;
  EXPECT_NE(log.find("asn1 : First item: 30"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("asn1 : Completed processing of file ") + path), std::string::npos) << log;
}
