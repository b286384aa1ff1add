/*
 * Does decimal arithmetic on whole numbers of any length, kept as a text of digits plus a sign
 * flag. The operators set the signs aside, run schoolbook routines on the digits, and join both
 * again in signedResult, which keeps zero from turning negative. Comparison goes by text length
 * and then by text order, so it needs digits without leading zeros; subtraction, multiplication
 * and division strip them, the constructors and setters do not. A divisor, unlike the other
 * operands, must fit a signed 64-bit integer.
 */
#include "big-integer.h"

#include <sstream>
#include <stdexcept>

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string stripLeadingZeros(std::string digits) {
  // The last digit is kept, so 007 becomes 7 and 000 becomes 0.
  std::size_t first = 0;
  while (first + 1 < digits.size() && digits[first] == '0') ++first;
  digits.erase(0, first);
  if (digits.empty()) digits = "0";
  return digits;
}

// Magnitude of a divisor's digit text; it must fit a signed 64-bit integer.
long long divisorValue(const std::string& digits) {
  unsigned long long d = 0;
  for (char c : digits) {
    const unsigned long long digit = static_cast<unsigned long long>(static_cast<unsigned char>(c) - '0');
    // The limit is tested before multiplying. At d = 922337203685477580 a next digit of 7 still
    // passes and gives the largest signed value, while 8 throws. A character below 0 wraps to a
    // huge digit and throws too.
    if (digit > 9 || d > (9223372036854775807ULL - digit) / 10)
      throw std::out_of_range("BigInteger: divisor is not a decimal number within 64 bits: " + digits);
    d = 10 * d + digit;
  }
  return static_cast<long long>(d);
}

// equals compares signs as well, so a negative zero would differ from zero; the sign is dropped
// here for the text 0.
BigInteger signedResult(std::string digits, bool negative) {
  return BigInteger(digits, negative && digits != "0");
}
}  // namespace

BigInteger::BigInteger() : number("0"), sign(false) {}

BigInteger::BigInteger(std::string text) {
  if (!text.empty() && isDigit(text[0])) {
    number = text;
    sign = false;
  } else {
    // The first character is taken as the sign and dropped: -12 and +12 both store 12, and only
    // the minus sets the flag.
    number = text.substr(1);  // std::out_of_range for an empty text
    sign = text[0] == '-';
  }
}

BigInteger::BigInteger(std::string digits, bool negative) : number(std::move(digits)), sign(negative) {}

// The value is widened and printed rather than negated, so the smallest int works as well.
BigInteger::BigInteger(int value) : BigInteger(toString(value)) {}

void BigInteger::setNumber(std::string digits) { number = std::move(digits); }
const std::string& BigInteger::getNumber() const { return number; }
std::string& BigInteger::getNumber() { return number; }
void BigInteger::setSign(bool negative) { sign = negative; }
const bool& BigInteger::getSign() const { return sign; }
bool& BigInteger::getSign() { return sign; }

BigInteger BigInteger::absolute() const { return BigInteger(number, false); }

bool BigInteger::equals(BigInteger a, BigInteger b) { return a.number == b.number && a.sign == b.sign; }

bool BigInteger::less(BigInteger a, BigInteger b) {
  if (a.sign != b.sign) return a.sign;
  if (equals(a, b)) return false;
  if (!a.sign) {
    // More digits means a larger number, which puts 9 below 10; at equal length text order is
    // numeric order. For two negative numbers both tests are turned round.
    if (a.number.size() != b.number.size()) return a.number.size() < b.number.size();
    return a.number < b.number;
  }
  if (a.number.size() != b.number.size()) return a.number.size() > b.number.size();
  return a.number > b.number;
}

bool BigInteger::greater(BigInteger a, BigInteger b) { return !equals(a, b) && !less(a, b); }

bool BigInteger::operator==(BigInteger other) const { return equals(*this, other); }
bool BigInteger::operator!=(BigInteger other) const { return !equals(*this, other); }
bool BigInteger::operator<(BigInteger other) const { return less(*this, other); }
bool BigInteger::operator>(BigInteger other) const { return greater(*this, other); }
bool BigInteger::operator<=(BigInteger other) const { return equals(*this, other) || less(*this, other); }
bool BigInteger::operator>=(BigInteger other) const { return equals(*this, other) || greater(*this, other); }

std::string BigInteger::add(std::string a, std::string b) {
  if (a.size() < b.size()) a.swap(b);
  b.insert(0, a.size() - b.size(), '0');
  std::string sum(a.size(), '0');
  int carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    // The sum is at most 9 + 9 + 1 = 19, so the carry is 0 or 1. For 95 + 17 the digits are 2 and
    // 1 with a carry left over, giving 112.
    const int s = (a[i] - '0') + (b[i] - '0') + carry;
    sum[i] = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  if (carry) sum.insert(sum.begin(), '1');
  return sum;
}

// Needs a >= b, which operator+ ensures by comparing absolute values first. For 103 - 7, b is
// padded to 007, the digits come out as 096 and the result is 96.
std::string BigInteger::subtract(std::string a, std::string b) {
  if (b.size() < a.size()) b.insert(0, a.size() - b.size(), '0');
  std::string diff(a.size(), '0');
  int borrow = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    int d = (a[i] - '0') - (b[i] - '0') - borrow;
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    diff[i] = static_cast<char>('0' + d);
  }
  return stripLeadingZeros(diff);
}

std::string BigInteger::multiply(std::string a, std::string b) {
  if (a.size() < b.size()) a.swap(b);  // b is the shorter
  std::string total = "0";
  for (std::size_t place = 0; place < b.size(); ++place) {
    const int digit = b[b.size() - 1 - place] - '0';
    std::string partial(a.size(), '0');
    int carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
      // At most 9 * 9 + 8 = 89, so the carry stays one digit. Each row is shifted by its place: 12
      // * 34 adds 48 and 360 to 408.
      const int p = (a[i] - '0') * digit + carry;
      partial[i] = static_cast<char>('0' + p % 10);
      carry = p / 10;
    }
    if (carry) partial.insert(partial.begin(), static_cast<char>('0' + carry));
    partial.append(place, '0');
    total = add(total, partial);
  }
  return stripLeadingZeros(total);
}

BigInteger BigInteger::operator+(BigInteger other) const {
  if (sign == other.sign) return signedResult(add(number, other.number), sign);
  const BigInteger mine = absolute();
  const BigInteger theirs = other.absolute();
  if (greater(mine, theirs)) return signedResult(subtract(number, other.number), sign);
  // Also reached for equal magnitudes, where the difference is 0 and loses its sign. For 5 + -8 it
  // gives 8 - 5 with the sign of -8, so -3.
  return signedResult(subtract(other.number, number), other.sign);
}

BigInteger BigInteger::operator-(BigInteger other) const {
  other.sign = !other.sign;
  return *this + other;
}

BigInteger BigInteger::operator*(BigInteger other) const {
  return signedResult(multiply(number, other.number), sign != other.sign);
}

// Divides the magnitudes and so rounds toward zero: -7 / 2 gives -3. A zero divisor makes divide
// throw.
BigInteger BigInteger::operator/(BigInteger other) const {
  const auto result = divide(number, divisorValue(other.number));
  return signedResult(result.first, sign != other.sign);
}

BigInteger BigInteger::operator%(BigInteger other) const {
  const auto result = divide(number, divisorValue(other.number));
  return signedResult(toString(result.second), sign != other.sign);
}

BigInteger BigInteger::operator-() const { return *this * BigInteger(-1); }

BigInteger& BigInteger::operator++() { return *this = *this + BigInteger(1); }
BigInteger BigInteger::operator++(int) {
  BigInteger before = *this;
  ++*this;
  return before;
}
BigInteger& BigInteger::operator--() { return *this = *this + BigInteger(-1); }
BigInteger BigInteger::operator--(int) {
  BigInteger before = *this;
  --*this;
  return before;
}
BigInteger& BigInteger::operator+=(BigInteger other) { return *this = *this + other; }
BigInteger& BigInteger::operator-=(BigInteger other) { return *this = *this - other; }
BigInteger& BigInteger::operator*=(BigInteger other) { return *this = *this * other; }
BigInteger& BigInteger::operator/=(BigInteger other) { return *this = *this / other; }
BigInteger& BigInteger::operator%=(BigInteger other) { return *this = *this % other; }

// Index 0 is the most significant digit and the sign is not counted; an index past the end throws
// std::out_of_range.
int BigInteger::operator[](int index) const {
  if (index < 0) throw std::out_of_range("BigInteger: negative digit index");
  return number.at(static_cast<std::size_t>(index)) - '0';
}

BigInteger::operator std::string() const { return sign ? "-" + number : number; }

std::pair<std::string, long long> BigInteger::divide(std::string digits, long long d) {
  if (d <= 0) throw std::invalid_argument("BigInteger: divisor must be positive");
  // The quotient has at most as many digits as the dividend; the running remainder stays below d,
  // and 10 * r + digit is formed in 128 bits so that no divisor within 64 bits overflows it.
  std::string quotient(digits.size(), '0');
  __int128 r = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    r = 10 * r + (static_cast<unsigned char>(digits[i]) - '0');
    // r was below d before the new digit came in, so r / d is at most 9. For 1234 by 256 the
    // digits are 0, 0, 0 and 4, with 210 left over.
    quotient[i] = static_cast<char>('0' + static_cast<int>(r / d));
    r %= d;
  }
  return {stripLeadingZeros(quotient), static_cast<long long>(r)};
}

std::string BigInteger::toString(long long value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

long long BigInteger::toInt(std::string digits) {
  unsigned long long v = 0;
  for (char c : digits) v = 10 * v + static_cast<unsigned long long>(c - '0');
  return static_cast<long long>(v);
}
