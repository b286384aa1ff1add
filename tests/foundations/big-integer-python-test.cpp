// The big integer and the INTEGER encoder against Python's integers on a generated table.
#include <gtest/gtest.h>

#include <sstream>

#include "big-integer.h"
#include "test-pki.h"
#include "vorn-asn1.h"

namespace t = vorn::test;

namespace {
// One line per case: a b d sum difference product a/d a%d a/256 a%256 a<b a>b DER(a).
// Division truncates towards zero; both quotient and remainder carry the exclusive or of the signs.
const char kTable[] = R"PY(
import random
random.seed(20240229)
def trunc(a, d):
    q, r = abs(a) // abs(d), abs(a) % abs(d)
    neg = (a < 0) != (d < 0)
    return (-q if neg else q), (-r if neg else r)
def der(v):
    if v == 0:
        return "00"
    n = (v.bit_length() if v > 0 else (-v - 1).bit_length()) // 8 + 1
    return v.to_bytes(n, "big", signed=True).hex().upper()
values = [0, 1, -1, 9, 10, 99, 100, 127, 128, 255, 256, -255, -256, -257, 2**63 - 1, -2**63, 2**64, 10**39]
for digits in (1, 2, 3, 5, 9, 18, 19, 20, 38, 49, 80, 200):
    for _ in range(6):
        values.append(random.randrange(10**(digits - 1), 10**digits) * random.choice((1, -1)))
divisors = [1, 2, 7, 10, 255, 256, 257, 65536, 10**9 + 7, 2**31, 2**62 + 1, 2**63 - 1]
for i, a in enumerate(values):
    b = values[(i * 7 + 3) % len(values)] * random.choice((1, -1))
    d = random.choice(divisors) * random.choice((1, -1))
    q, r = trunc(a, d)
    q256, r256 = trunc(a, 256)
    print(a, b, d, a + b, a - b, a * b, q, r, q256, r256, int(a < b), int(a > b), der(a))
)PY";
}  // namespace

// Python produces the expected values at run time, and its fixed seed keeps the rows the same
// between runs of one Python version.
TEST(BigIntegerAgainstPython, GeneratedTableOfBothSigns) {
  const t::TempDir dir;
  t::writeFile(dir.file("table.py"), kTable);
  int status = 0;
  const std::string table = t::runCommand("/usr/bin/python3 " + dir.file("table.py"), &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(table);
  std::string a, b, d, sum, diff, product, q, r, q256, r256, lt, gt, der;
  int rows = 0;
  // Each row is 13 fields split at whitespace; the loop ends at the first row that cannot be read
  // in full, which the row count at the end guards against.
  while (lines >> a >> b >> d >> sum >> diff >> product >> q >> r >> q256 >> r256 >> lt >> gt >> der) {
    ++rows;
    const BigInteger x(a), y(b), z(d);
    EXPECT_EQ(static_cast<std::string>(x), a);
    EXPECT_EQ(static_cast<std::string>(x + y), sum) << a << " + " << b;
    EXPECT_EQ(static_cast<std::string>(x - y), diff) << a << " - " << b;
    EXPECT_EQ(static_cast<std::string>(x * y), product) << a << " * " << b;
    // Signs differ from both Python and C++ integers: 9 by -2 gives quotient -4 and remainder -1,
    // so quotient * divisor + remainder need not return the dividend.
    EXPECT_EQ(static_cast<std::string>(x / z), q) << a << " / " << d;
    EXPECT_EQ(static_cast<std::string>(x % z), r) << a << " % " << d;
    EXPECT_EQ(static_cast<std::string>(x / BigInteger(256)), q256) << a << " / 256";
    EXPECT_EQ(static_cast<std::string>(x % BigInteger(256)), r256) << a << " % 256";
    EXPECT_EQ(x < y, lt == "1") << a << " < " << b;
    EXPECT_EQ(x > y, gt == "1") << a << " > " << b;
    // These are the bare content octets in shortest two's complement: 128 is 0080 and -256 is
    // FF00.
    EXPECT_EQ(vorn::asn1::integerToBase256(a).toStdString(), der) << a;
    const QString encoded = vorn::asn1::encodeInteger(a);
    // Skips two digits of tag and the length field, whose width follows from the content: 0080 is
    // 2 octets, its length is 02, so the content starts at digit 4.
    EXPECT_EQ(encoded.mid(2 + vorn::asn1::integerTo7Bit(der.size() / 2).size()).toStdString(), der) << a;
  }
  // The table has 18 fixed values and 12 * 6 random ones, 90 rows in all. Without this check,
  // empty output would pass.
  EXPECT_GT(rows, 80);
}
