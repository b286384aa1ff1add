#pragma once
// A signed integer of unbounded length held as decimal digit text and a sign flag.
// Constructors keep the digit text as given (no normalisation); arithmetic results are normalised
// (no leading zeros, zero positive). Equality compares the fields as they stand.
#include <string>
#include <utility>

class BigInteger {
 public:
  BigInteger();
  // Decimal text; a first character that is not a digit is dropped and makes the value negative
  // when it is '-'. An empty text throws std::out_of_range.
  BigInteger(std::string text);  // NOLINT(google-explicit-constructor)
  BigInteger(std::string digits, bool negative);
  BigInteger(int value);  // NOLINT(google-explicit-constructor)

  void setNumber(std::string digits);
  const std::string& getNumber() const;
  std::string& getNumber();
  void setSign(bool negative);
  const bool& getSign() const;
  bool& getSign();

  BigInteger absolute() const;

  BigInteger& operator=(const BigInteger& other) = default;
  BigInteger(const BigInteger& other) = default;

  bool operator==(BigInteger other) const;
  bool operator!=(BigInteger other) const;
  bool operator<(BigInteger other) const;
  bool operator>(BigInteger other) const;
  bool operator<=(BigInteger other) const;
  bool operator>=(BigInteger other) const;

  BigInteger operator+(BigInteger other) const;
  BigInteger operator-(BigInteger other) const;
  BigInteger operator*(BigInteger other) const;
  // Truncating division; the quotient's sign is the exclusive or of the signs (zero positive).
  // The divisor's magnitude must fit a signed 64-bit integer (else std::out_of_range); a zero
  // divisor throws std::invalid_argument.
  BigInteger operator/(BigInteger other) const;
  // The remainder of the magnitudes, signed with the exclusive or of both signs (zero positive).
  BigInteger operator%(BigInteger other) const;
  BigInteger operator-() const;

  BigInteger& operator++();
  BigInteger operator++(int);
  BigInteger& operator--();
  BigInteger operator--(int);
  BigInteger& operator+=(BigInteger other);
  BigInteger& operator-=(BigInteger other);
  BigInteger& operator*=(BigInteger other);
  BigInteger& operator/=(BigInteger other);
  BigInteger& operator%=(BigInteger other);

  // The decimal value of the digit at the index; std::out_of_range past the end.
  int operator[](int index) const;

  operator std::string() const;  // NOLINT(google-explicit-constructor)

  // Long division of a digit text by d: the quotient's digit text (normalised) and the remainder.
  // A divisor of 0 or below throws std::invalid_argument.
  static std::pair<std::string, long long> divide(std::string digits, long long d);
  static std::string toString(long long value);
  // Value of a digit text by the loop 10*v + digit, wrapping on overflow.
  static long long toInt(std::string digits);

  static bool equals(BigInteger a, BigInteger b);
  static bool less(BigInteger a, BigInteger b);
  static bool greater(BigInteger a, BigInteger b);
  static std::string add(std::string a, std::string b);
  // a - b for digit texts with a not smaller than b.
  static std::string subtract(std::string a, std::string b);
  static std::string multiply(std::string a, std::string b);

 private:
  std::string number;
  bool sign;
};
