// Every DER value the encoder builds for replies and signatures, against what OpenSSL builds for
// the same value with `openssl asn1parse -genconf`.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>

#include "test-pki.h"
#include "vorn-asn1.h"
#include "vorn-openssl.h"

using namespace vorn::asn1;
namespace t = vorn::test;

namespace {
// Pairs the encoder's result with a description from which OpenSSL builds the same value. The
// encoder returns hexadecimal text, two characters for each octet.
struct Case {
  std::string name;
  QString ours;
  std::string genconf;  // an asn1parse -genconf file: "asn1=..." and its sections
};

// The index keeps the file names of different cases apart. If openssl refuses the description, the
// returned words cannot equal hexadecimal text, so the case fails with its description printed.
std::string opensslDer(const t::TempDir& dir, const std::string& conf, int index) {
  const std::string in = dir.file("case" + std::to_string(index) + ".cnf");
  const std::string out = dir.file("case" + std::to_string(index) + ".der");
  t::writeFile(in, conf + "\n");
  int status = 0;
  t::runCommand("openssl asn1parse -genconf " + in + " -noout -out " + out + " 2>&1", &status);
  if (status != 0) return "openssl failed";
  const std::string der = t::readFile(out);
  // The octets are taken with their length, since DER may contain zero octets that would end a C
  // string early.
  return QByteArray(der.data(), static_cast<int>(der.size())).toHex().toUpper().toStdString();
}

std::string hexOf(const std::string& octets) {
  return QByteArray(octets.data(), static_cast<int>(octets.size())).toHex().toStdString();
}
}  // namespace

// The values are encoded while the table is built, and the loop at the end has openssl encode each
// description and compares the two. A new case needs just another table entry.
TEST(DerAgainstOpenSSL, EveryEncodedValueMatches) {
  const std::string serial20 = "1461501637330902918203684832716283019655932542975";  // 2^160 - 1
  const QByteArray digest = QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const QByteArray octets300(300, '\x7e');
  const QString utf8 = QString::fromUtf8("Çağrı Öztürk İĞÜŞ €");
  const QDateTime when(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
  const QDateTime y2050(QDate(2050, 1, 1), QTime(0, 0, 0), Qt::UTC);
  // The encoders return text, so joining two results with + places the elements one after another
  // as the content of the enclosing sequence.
  const QString algorithm = encodeSequence(encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}) + encodeNull());
  const QString attribute = encodeSequence(encodeObjectIdentifier({1, 2, 840, 113549, 1, 9, 3}) +
                                           encodeSet(encodeObjectIdentifier({1, 2, 840, 113549, 1, 7, 1})));
  // These three elements feed the overloads that take an array with a count, and also the lists
  // further down.
  QString items[] = {encodeInteger(1), encodeUTF8String(QStringLiteral("a")), encodeNull()};

  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
  // negating that literal would start from a wider type.
  std::vector<Case> cases = {
      {"null", encodeNull(), "asn1=NULL"},
      {"boolean true", encodeBoolean(true), "asn1=BOOLEAN:TRUE"},
      {"boolean false", encodeBoolean(false), "asn1=BOOLEAN:FALSE"},
      {"int 0", encodeInteger(0), "asn1=INTEGER:0"},
      {"int 1", encodeInteger(1), "asn1=INTEGER:1"},
      {"int 3", encodeInteger(3), "asn1=INTEGER:3"},
      {"int 128", encodeInteger(128), "asn1=INTEGER:128"},
      {"int 65535", encodeInteger(65535), "asn1=INTEGER:65535"},
      {"int max", encodeInteger(2147483647), "asn1=INTEGER:2147483647"},
      {"int -1", encodeInteger(-1), "asn1=INTEGER:-1"},
      {"int -129", encodeInteger(-129), "asn1=INTEGER:-129"},
      {"int min", encodeInteger(-2147483647 - 1), "asn1=INTEGER:-2147483648"},
  };
  // The values sit around the points where the octet count changes. DER wants the shortest two's
  // complement form: 127 is 7F but 128 is 00 80, -128 is 80 but -129 is FF 7F, and -256 is FF 00.
  // The last two need 21 octets.
  for (const char* dec : {"0", "1", "127", "128", "255", "256", "65535", "65536", "8388608", "-1", "-127", "-128",
                          "-129", "-255", "-256", "-257", "-300", "-32768", "-32769", "-8388608", "-8388609",
                          "9223372036854775807", "18446744073709551616", "-9223372036854775808",
                          "-18446744073709551616", "1461501637330902918203684832716283019655932542975",
                          "-1461501637330902918203684832716283019655932542976"})
    cases.push_back({std::string("decimal ") + dec, encodeInteger(std::string(dec)), std::string("asn1=INTEGER:") + dec});
  cases.push_back({"decimal leading zeros", encodeInteger(std::string("000128")), "asn1=INTEGER:128"});
  // Zero has a single DER form, 02 01 00, so the sign must disappear.
  cases.push_back({"decimal -0", encodeInteger(std::string("-0")), "asn1=INTEGER:0"});
  cases.push_back({"decimal plus", encodeInteger(std::string("+" + serial20)), "asn1=INTEGER:" + serial20});

  // The first two arcs share one number, 40 times the first plus the second, written in groups of
  // seven bits. For 2.999 that is 1079, or 88 37. In 2.2147483647 the sum is 2147483727, which no
  // longer fits a signed 32-bit integer.
  const std::vector<std::pair<QList<int>, std::string>> oids = {
      {{2, 16, 840, 1, 101, 3, 4, 2, 1}, "2.16.840.1.101.3.4.2.1"},
      {{1, 2, 840, 113549, 1, 1, 1}, "1.2.840.113549.1.1.1"},
      {{1, 2, 840, 113549, 1, 1, 11}, "1.2.840.113549.1.1.11"},
      {{1, 2, 840, 113549, 1, 7, 2}, "1.2.840.113549.1.7.2"},
      {{1, 2, 840, 113549, 1, 9, 16, 2, 47}, "1.2.840.113549.1.9.16.2.47"},
      {{1, 2, 840, 113549, 1, 9, 5}, "1.2.840.113549.1.9.5"},
      {{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}, "2.16.792.1.61.0.1.5070.3.1.1"},
      {{0, 9, 2342, 19200300, 100, 1, 1}, "0.9.2342.19200300.100.1.1"},
      {{2, 5, 4, 5}, "2.5.4.5"},
      {{2, 999, 3}, "2.999.3"},
      {{1, 39}, "1.39"},
      {{0, 0}, "0.0"},
      {{1, 3, 6, 1, 4, 1, 2147483647}, "1.3.6.1.4.1.2147483647"},
      {{2, 2147483647}, "2.2147483647"},
  };
  for (const auto& [arcs, dotted] : oids) cases.push_back({"oid " + dotted, encodeObjectIdentifier(arcs), "asn1=OID:" + dotted});

  cases.push_back({"octets empty", encodeOctetString(QByteArray()), "asn1=OCTETSTRING:"});
  cases.push_back({"octets digest", encodeOctetString(digest),
                   "asn1=FORMAT:HEX,OCTETSTRING:" + digest.toHex().toStdString()});
  // 128 is the first length that needs the long form, 81 80. The expected text has 256 zeros
  // because each octet takes two digits.
  cases.push_back({"octets 128 zeros", encodeOctetString(QByteArray(128, '\0')),
                   "asn1=FORMAT:HEX,OCTETSTRING:" + std::string(256, '0')});
  // A length above 255 takes two length octets: 300 is written as 82 01 2C.
  cases.push_back({"octets 300", encodeOctetString(octets300), "asn1=FORMAT:HEX,OCTETSTRING:" + octets300.toHex().toStdString()});
  cases.push_back({"octets char*", encodeOctetString(const_cast<char*>("content")), "asn1=OCTETSTRING:content"});
  cases.push_back({"ia5", encodeIA5String(QStringLiteral("http://policy.example/p.pdf")), "asn1=IA5STRING:http://policy.example/p.pdf"});
  cases.push_back({"ia5 200", encodeIA5String(QString(200, QLatin1Char('q'))), "asn1=IA5STRING:" + std::string(200, 'q')});
  cases.push_back({"ia5 empty", encodeIA5String(QString()), "asn1=IA5STRING:"});
  // FORMAT:UTF8 tells openssl how to read the text. The encoded length must count octets and not
  // characters, since the letters with marks take two octets and the euro sign three.
  cases.push_back({"utf8", encodeUTF8String(utf8), "asn1=FORMAT:UTF8,UTF8String:" + utf8.toStdString()});
  cases.push_back({"utf8 empty", encodeUTF8String(QString()), "asn1=UTF8String:"});
  cases.push_back({"printable", encodePrintableString(QStringLiteral("Test CA 1")), "asn1=PRINTABLESTRING:Test CA 1"});
  cases.push_back({"utctime", encodeUTCTime(when), "asn1=UTCTIME:240229235958Z"});
  // UTCTime has two-digit years and ends with 2049 in certificates, so the GeneralizedTime case
  // after it begins with 2050.
  cases.push_back({"utctime 2049", encodeUTCTime(QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC)),
                   "asn1=UTCTIME:491231235959Z"});
  cases.push_back({"gentime", encodeGeneralizedTime(y2050), "asn1=GENTIME:20500101000000Z"});

  // In these descriptions a sequence names a section, and the lines of that section are its
  // elements in order.
  cases.push_back({"sha256 digestinfo", encodeSequence(algorithm + encodeOctetString(digest)),
                   "asn1=SEQUENCE:di\n[di]\nalg=SEQUENCE:alg\ndigest=FORMAT:HEX,OCTETSTRING:" +
                       digest.toHex().toStdString() + "\n[alg]\noid=OID:2.16.840.1.101.3.4.2.1\nparams=NULL"});
  cases.push_back({"sequence array", encodeSequence(items, 3),
                   "asn1=SEQUENCE:s\n[s]\na=INTEGER:1\nb=UTF8String:a\nc=NULL"});
  cases.push_back({"sequence of", encodeSequenceOf({items[0], items[2]}), "asn1=SEQUENCE:s\n[s]\na=INTEGER:1\nc=NULL"});
  // A count of 0 must give the empty sequence 30 00 even though the array has elements.
  cases.push_back({"sequence empty", encodeSequence(items, 0), "asn1=SEQUENCE:s\n[s]\n"});
  cases.push_back({"set of attribute", encodeSet(attribute),
                   "asn1=SET:s\n[s]\na=SEQUENCE:attr\n[attr]\noid=OID:1.2.840.113549.1.9.3\nv=SET:v\n[v]\n"
                   "x=OID:1.2.840.113549.1.7.1"});
  // INTEGER has tag 02 and UTF8String 0C, so the elements already stand in the ascending order DER
  // asks of a set. The case therefore shows nothing about sorting.
  cases.push_back({"set array", encodeSet(items, 2), "asn1=SET:s\n[s]\na=INTEGER:1\nb=UTF8String:a"});
  // An explicit tag wraps the complete element: the integer 02 01 03 becomes A0 03 02 01 03.
  cases.push_back({"explicit tag 0", encodeTag(0, encodeInteger(3)), "asn1=EXPLICIT:0,INTEGER:3"});
  // The list form puts the elements straight under the tag, with no sequence header between: A0 05
  // 02 01 01 05 00.
  cases.push_back({"implicit constructed tag 0", encodeTag(0, QList<QString>{items[0], items[2]}),
                   "asn1=IMPLICIT:0,SEQUENCE:s\n[s]\na=INTEGER:1\nc=NULL"});
  cases.push_back({"tag 4 array", encodeTag(4, items, 1), "asn1=EXPLICIT:4,INTEGER:1"});
  // Lengths must add up through the levels. The octet string takes 304 octets with its header, the
  // inner sequence 308, and with the null the outer content is 310, written as 82 01 36.
  cases.push_back({"long nested sequence", encodeSequence(encodeSequence(encodeOctetString(octets300)) + encodeNull()),
                   "asn1=SEQUENCE:a\n[a]\nb=SEQUENCE:b\nn=NULL\n[b]\no=FORMAT:HEX,OCTETSTRING:" +
                       octets300.toHex().toStdString()});
  cases.push_back({"signing time attribute",
                   encodeSequence(encodeObjectIdentifier({1, 2, 840, 113549, 1, 9, 5}) + encodeSet(encodeUTCTime(when))),
                   "asn1=SEQUENCE:a\n[a]\noid=OID:1.2.840.113549.1.9.5\nv=SET:v\n[v]\nt=UTCTIME:240229235958Z"});

  const t::TempDir dir;
  int index = 0;
  for (const Case& c : cases) {
    const std::string expected = opensslDer(dir, c.genconf, index++);
    // Both sides are brought to upper case, so the case of the hexadecimal digits does not matter
    // here.
    EXPECT_EQ(c.ours.toUpper().toStdString(), expected) << c.name << "\n" << c.genconf;
  }
}

TEST(DerAgainstOpenSSL, DigestInfoMatchesTheLibrarysPrefix) {
  // RSA PKCS#1 v1.5 with SHA-256 signs this DigestInfo: check it against OpenSSL's own encoding.
  const QByteArray digest(32, '\x11');
  const QString ours = encodeSequence(
      encodeSequence(encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}) + encodeNull()) +
      encodeOctetString(digest));
  const vorn::openssl::X509SigPtr owned(X509_SIG_new());
  X509_SIG* sig = owned.get();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  // The two pointers refer to parts inside sig and are freed with it, so they get no owners of
  // their own.
  X509_SIG_getm(sig, &alg, &value);
  // V_ASN1_NULL writes the parameters as an explicit NULL, 05 00, matching encodeNull on our side.
  // Leaving them out would shorten the encoding and change the outer lengths.
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(digest.constData()), digest.size());
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509_SIG allocates the buffer itself, and the owner on the next line
  // releases it.
  const int length = i2d_X509_SIG(sig, &der);
  const vorn::openssl::MemoryPtr<unsigned char> encoded(der);
  const std::string library(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  EXPECT_EQ(ours.toLower().toStdString(), hexOf(library));
  // The fixed part is 19 octets. Its second octet, 31, is 49: 15 for the algorithm sequence plus
  // 34 for the digest with its header.
  EXPECT_TRUE(ours.startsWith(QStringLiteral("3031300D060960864801650304020105000420")));
}
