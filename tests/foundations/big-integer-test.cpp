/*
 * Pins down how BigInteger behaves as an integer held as decimal digit text plus a separate sign.
 * The cases move from construction, where text is kept as given, through division and its limits
 * to the static text helpers and the operators built on the same values. Results are mostly
 * compared as text, because equality here also tells apart spellings of one number. Invalid input
 * is expected to surface as standard exceptions.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "big-integer.h"

TEST(BigInteger, ConstructionKeepsTheDigitText) {
  const BigInteger negative(std::string("-123"));
  EXPECT_EQ(negative.getNumber(), "123");
  EXPECT_TRUE(negative.getSign());
  EXPECT_EQ(static_cast<std::string>(negative), "-123");
  EXPECT_EQ(BigInteger(std::string("+5")), BigInteger(5));
  EXPECT_EQ(BigInteger(std::string("x5")), BigInteger(5));
  EXPECT_EQ(BigInteger(std::string("007")).getNumber(), "007");
  // Equality looks at the stored digits, so "007" and "7" differ although their value is the same.
  EXPECT_NE(BigInteger(std::string("007")), BigInteger(7));
  EXPECT_EQ(BigInteger(), BigInteger(0));
  const BigInteger minusZero(std::string("-0"));
  // The sign of a textual zero is kept as well, which makes "-0" unequal to a plain zero.
  EXPECT_NE(minusZero, BigInteger());
  EXPECT_NE(minusZero, BigInteger(0));
  EXPECT_EQ(static_cast<std::string>(minusZero), "-0");
  EXPECT_EQ(BigInteger(-5).getNumber(), "5");
  EXPECT_TRUE(BigInteger(-5).getSign());
  EXPECT_THROW(BigInteger{std::string()}, std::out_of_range);
  EXPECT_EQ(BigInteger(std::string("12"), true), BigInteger(-12));
}

TEST(BigInteger, DivisionAndRemainderKeepTheirSignRules) {
  struct Case {
    const char* dividend;
    const char* divisor;
    const char* quotient;
    const char* remainder;
  };
  // Quotient and remainder are both negative when exactly one operand is: 1000 by -256 gives -3
  // and -232. A zero result carries no sign, as with -255 / 256. The last row uses the largest
  // signed 64-bit divisor, where ten times a partial remainder no longer fits in 64 bits.
  const Case cases[] = {
      {"1000", "256", "3", "232"},
      {"-1000", "256", "-3", "-232"},
      {"1000", "-256", "-3", "-232"},
      {"-1000", "-256", "3", "232"},
      {"255", "256", "0", "255"},
      {"-255", "256", "0", "-255"},
      {"-512", "256", "-2", "0"},
      {"000", "256", "0", "0"},
      {"1000000000000000000000000000000000000000", "256", "3906250000000000000000000000000000000", "0"},
      {"99999999999999999999999999", "9223372036854775807", "10842021", "6685607746750214052"},
  };
  for (const Case& c : cases) {
    const BigInteger a{std::string(c.dividend)};
    const BigInteger d{std::string(c.divisor)};
    EXPECT_EQ(static_cast<std::string>(a / d), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(static_cast<std::string>(a % d), c.remainder) << c.dividend << " % " << c.divisor;
  }
  EXPECT_FALSE((BigInteger(255) / BigInteger(256)).getSign());
}

TEST(BigInteger, DivisionIsSizedByItsInput) {
  const std::string digits(30000, '9');
  const auto [quotient, remainder] = BigInteger::divide(digits, 256);
  EXPECT_EQ(quotient.size(), 29998u);  // 10^30000 / 256 has 29998 digits
  // 256 is 2^8 and therefore divides 10^30000, which leaves -1, that is 255.
  EXPECT_EQ(remainder, 255);           // 10^30000 - 1 = -1 mod 256
  EXPECT_EQ(BigInteger::divide("", 7).first, "0");
}

TEST(BigInteger, RefusesZeroAndOversizedDivisors) {
  EXPECT_THROW(BigInteger(5) / BigInteger(0), std::invalid_argument);
  // A signed zero is refused as a divisor just like a plain one.
  EXPECT_THROW(BigInteger(5) % BigInteger(std::string("-0")), std::invalid_argument);
  EXPECT_THROW(BigInteger::divide("5", 0), std::invalid_argument);
  EXPECT_THROW(BigInteger::divide("5", -3), std::invalid_argument);
  // This divisor is 2^63, one more than a signed 64-bit integer can hold.
  EXPECT_THROW(BigInteger(5) / BigInteger(std::string("9223372036854775808")), std::out_of_range);
  EXPECT_THROW(BigInteger(5) / BigInteger(std::string("12x")), std::out_of_range);
}

TEST(BigInteger, HelpersAndOperators) {
  EXPECT_EQ(BigInteger::toString(-42), "-42");
  EXPECT_EQ(BigInteger::toInt("0042"), 42);
  EXPECT_EQ(BigInteger::add("999", "1"), "1000");
  EXPECT_EQ(BigInteger::subtract("1000", "1"), "999");
  EXPECT_EQ(BigInteger::subtract("5", "5"), "0");
  EXPECT_EQ(BigInteger::multiply("0", "123"), "0");
  EXPECT_EQ(BigInteger::multiply("99", "99"), "9801");
  // Crossing zero must not leave a sign behind: -1 incremented has to equal BigInteger(0), not
  // "-0".
  BigInteger v(-1);
  EXPECT_EQ(static_cast<std::string>(v++), "-1");
  EXPECT_EQ(v, BigInteger(0));
  EXPECT_EQ(static_cast<std::string>(--v), "-1");
  v *= BigInteger(-7);
  EXPECT_EQ(v, BigInteger(7));
  v -= BigInteger(10);
  EXPECT_EQ(v, BigInteger(-3));
  EXPECT_EQ(-v, BigInteger(3));
  EXPECT_EQ(BigInteger(3) + BigInteger(-3), BigInteger(0));
  EXPECT_EQ(BigInteger(std::string("-0")) * BigInteger(5), BigInteger(0));
  // Indexing counts from the most significant digit, so position 1 of 1234 is 2.
  EXPECT_EQ(BigInteger(1234)[1], 2);
  EXPECT_THROW(BigInteger(1)[5], std::out_of_range);
  // Among negatives the larger magnitude is the smaller number; comparing the digits as plain text
  // would also put "10" before "9".
  EXPECT_TRUE(BigInteger(-10) < BigInteger(-9));
  EXPECT_TRUE(BigInteger(-1) < BigInteger(0));
  EXPECT_TRUE(BigInteger(10) > BigInteger(9));
  EXPECT_TRUE(BigInteger(9) <= BigInteger(9));
  EXPECT_FALSE(BigInteger(9) < BigInteger(9));
  EXPECT_EQ(BigInteger(-5).absolute(), BigInteger(5));
}
