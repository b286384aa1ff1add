#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>

#include "vorn-commons.h"

namespace {

std::string opensslBase64(const std::string& octets) {
  std::string out(4 * ((octets.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(octets.data()), static_cast<int>(octets.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hexOf(const std::string& octets) {
  char* text = nullptr;
  bin_to_strhex(reinterpret_cast<unsigned char*>(const_cast<char*>(octets.data())),
                static_cast<unsigned int>(octets.size()), &text);
  std::string out(text);
  free(text);
  return out;
}

std::string octetsOf(const std::string& hex) {
  char* octets = nullptr;
  int count = -1;
  hexStringToByteArray(hex, &octets, &count);
  std::string out(octets, static_cast<size_t>(count));
  free(octets);
  return out;
}

TEST(Base64, EncodesAsOpenSSLForEveryLengthUpToFourGroups) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 13; ++len) {
    std::string octets(len, '\0');
    for (auto& c : octets) c = static_cast<char>(rng());
    const std::string expected = opensslBase64(octets);
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(octets.data()), static_cast<unsigned>(len)),
              expected);
    EXPECT_EQ(base64_encode2(octets.data(), static_cast<unsigned>(len)), expected);
    EXPECT_EQ(expected.size() % 4, 0u);
    EXPECT_EQ(base64_decode(expected), octets) << "length " << len;
  }
}

// base64DecodeInPlace over a copy of units: the octets it left at the copy's start.
std::string decodedInPlace(std::u16string units) {
  const std::size_t size = vorn::text::base64DecodeInPlace(units.data(), units.size());
  return std::string(reinterpret_cast<const char*>(units.data()), size);
}

// The prefix decoder fed text in pieces of the given sizes, over and over (a size 0 feeds nothing).
std::string decodedInPieces(const std::string& text, const std::vector<std::size_t>& sizes) {
  vorn::text::Base64PrefixDecoder decoder;
  std::string octets(text.size() / 4 * 3 + 3, '\0');
  char* out = &octets[0];
  for (std::size_t at = 0, turn = 0; at < text.size(); ++turn) {
    const std::size_t piece = std::min(sizes[turn % sizes.size()], text.size() - at);
    out = decoder.feed(text.data() + at, piece, out);
    at += piece;
  }
  octets.resize(static_cast<std::size_t>(decoder.finish(out) - octets.data()));
  return octets;
}

TEST(Base64, DecodingStopsAtPaddingOrForeignCharacter) {
  struct Case {
    const char* text;
    std::string octets;
  } cases[] = {
      {"", ""},
      {"=QUJD", ""},
      {"QUJD", "ABC"},
      {"QQ", "A"},             // two characters give one octet
      {"QUI", "AB"},           // three give two
      {"QUJDR", "ABC"},        // a lone trailing character gives nothing
      {"QR", "A"},             // bits beyond the octet are ignored
      {"QQ==QUJD", "A"},       // stops at the first "="
      {"QUJD\nREVG", "ABC"},   // and at a line break
      {"QUJD REVG", "ABC"},    // and at a blank
      {"{\"action\":1}", ""},  // plain JSON is not base64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.octets) << c.text;
    const std::u16string units(c.text, c.text + std::char_traits<char>::length(c.text));
    EXPECT_EQ(base64_decode(units.data(), units.size()), c.octets) << "UTF-16 " << c.text;
    EXPECT_EQ(decodedInPlace(units), c.octets) << "in place " << c.text;
    EXPECT_EQ(decodedInPieces(c.text, {1}), c.octets) << "one character at a time " << c.text;
  }
}

// Every octet value at every place of a text long enough for the decoding of blocks of 32: what the decoding of
// the same text as UTF-16 units (one group at a time) gives, and the whole octets when nothing ends the text early.
TEST(Base64, BlocksDecodeAsGroupsWhateverOctetFallsWhere) {
  std::mt19937 rng(17);
  std::string octets(75, '\0');
  for (char& c : octets) c = static_cast<char>(rng());
  const std::string text = base64_encode2(octets.data(), static_cast<unsigned int>(octets.size()));  // 100 digits
  ASSERT_EQ(base64_decode(text), octets);
  bool good = true;
  for (int value = 0; value < 256 && good; ++value) {
    for (std::size_t at = 0; at < text.size() && good; ++at) {
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      const std::u16string latin(reinterpret_cast<const unsigned char*>(changed.data()),
                                 reinterpret_cast<const unsigned char*>(changed.data()) + changed.size());
      good = base64_decode(changed) == base64_decode(latin.data(), latin.size());
      EXPECT_TRUE(good) << "octet " << value << " at " << at;
    }
  }
}

// Random texts of digits with now and then a character that ends the input, fed in random pieces to the prefix
// decoder: the octets base64_decode gives for the whole text, wherever a piece ends.
TEST(Base64, PrefixDecoderInPiecesGivesWhatTheWholeTextGives) {
  const std::string enders = "= \n\x80\xc3{";
  std::mt19937 rng(5);
  for (int round = 0; round < 4000; ++round) {
    // Short pieces cut groups anywhere; long ones are decoded a block of 32 at a time.
    const bool long_ = round % 4 == 0;
    std::string text(rng() % (long_ ? 400 : 40), '\0');
    for (char& c : text) c = rng() % (long_ ? 1000 : 100) < 3 ? enders[rng() % enders.size()] : base64Alphabet[rng() % 64];
    std::vector<std::size_t> pieces(1 + rng() % 4);
    for (std::size_t& piece : pieces) piece = rng() % (long_ ? 150 : 7);
    pieces[0] = 1 + rng() % 6;  // and no turn of empty pieces only
    EXPECT_EQ(decodedInPieces(text, pieces), base64_decode(text)) << text;
  }
}

TEST(Base64, Utf16UnitsOutsideTheAlphabetEndTheInput) {
  // A unit whose low octet is a base64 digit is no digit: U+0141 must not read as "A".
  const std::u16string text = u"QUJD\u0141REVG";
  EXPECT_EQ(base64_decode(text.data(), text.size()), "ABC");
  const std::u16string latin = u"QUJD\u00e9REVG";
  EXPECT_EQ(base64_decode(latin.data(), latin.size()), "ABC");
  EXPECT_EQ(decodedInPlace(text), "ABC");
  EXPECT_EQ(decodedInPlace(latin), "ABC");
}

TEST(Base64, DecodingInPlaceGivesEveryOctetOfALongText) {
  std::mt19937 random(3);
  for (const std::size_t length : {1u, 2u, 3u, 4u, 5u, 1000000u}) {
    std::string octets(length, '\0');
    for (char& c : octets) c = static_cast<char>(random());
    const std::string text = base64_encode2(octets.data(), static_cast<unsigned int>(octets.size()));
    EXPECT_EQ(decodedInPlace(std::u16string(text.begin(), text.end())), octets) << "length " << length;
  }
}

// Random texts of digits mixed with padding, blanks, line breaks, URL-safe digits and octets above 0x7F: the
// skipping decoder gives what QByteArray::fromBase64 gives, octet for octet.
TEST(Base64, SkippingDecoderMatchesQtOnMixedTexts) {
  const std::string noise = "= \n\r\t-_.:\x80\xff\x00";
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % (round % 4 == 0 ? 300 : 40), '\0');
    const unsigned noisePercent = rng() % 4 == 0 ? 0 : rng() % 60;
    for (char& c : text) {
      c = rng() % 100 < noisePercent ? noise[rng() % noise.size()] : base64Alphabet[rng() % 64];
    }
    const QByteArray expected = QByteArray::fromBase64(QByteArray(text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(vorn::text::base64DecodeSkipping(text.data(), text.size()), expected) << text;
    // The same text fed in random pieces, a group of four cut anywhere.
    vorn::text::Base64SkippingDecoder pieces(text.size());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t piece = std::min<std::size_t>(rng() % 6, text.size() - at);
      pieces.feed(text.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(pieces.finish(), expected) << text;
  }
  vorn::text::Base64SkippingDecoder tooLong(3);
  EXPECT_THROW(tooLong.feed("QUJD", 4), std::length_error);
  // Over UTF-16: what the Latin-1 form gives, units above U+00FF included (their low octets are digits here).
  const std::u16string wide = u"= \n\u00e9\u0141\u2b2f\u4130";
  for (int round = 0; round < 4000; ++round) {
    QString text(static_cast<int>(rng() % 40), QChar(0));
    for (QChar& c : text) {
      c = rng() % 100 < 30 ? QChar(wide[rng() % wide.size()]) : QChar::fromLatin1(base64Alphabet[rng() % 64]);
    }
    const QByteArray expected = QByteArray::fromBase64(text.toLatin1());
    EXPECT_EQ(vorn::text::base64DecodeSkipping(reinterpret_cast<const char16_t*>(text.utf16()),
                                               static_cast<std::size_t>(text.size())),
              expected)
        << text.toStdString();
  }
  const std::string large(3 * 1000 * 1000 + 2, 'z');
  EXPECT_EQ(vorn::text::base64DecodeSkipping(large.data(), large.size()),
            QByteArray::fromBase64(QByteArray::fromStdString(large)));
  EXPECT_TRUE(vorn::text::base64DecodeSkipping("", 0).isEmpty());
}

TEST(Base64, IsBase64MatchesTheAlphabet) {
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(is_base64(static_cast<unsigned char>(c)), base64Alphabet.find(static_cast<char>(c)) != std::string::npos &&
                                                            c != 0)
        << c;
}

TEST(Hex, UpperCaseOutAndEitherCaseIn) {
  EXPECT_EQ(hexOf(""), "");
  EXPECT_EQ(hexOf(std::string("\x00\x0a\xab\xff\x3b", 5)), "000AABFF3B");
  EXPECT_EQ(octetsOf("000aABff3B"), std::string("\x00\x0a\xab\xff\x3b", 5));
  EXPECT_EQ(octetsOf(""), "");
  EXPECT_EQ(octetsOf("ABC"), "\xab");     // odd length: last digit unread
  EXPECT_EQ(octetsOf("A-zz4G"), std::string("\x0a\x00\x04", 3));  // leading hex digits of each pair, else 0
}

TEST(Hex, LowerCaseWrittenInPlaceAsQt) {
  std::string octets(256, '\0');
  for (int v = 0; v < 256; ++v) octets[v] = static_cast<char>(v);
  std::string text(2 * octets.size() + 1, '#');
  char* end = vorn::text::writeLowerHex(reinterpret_cast<const unsigned char*>(octets.data()), octets.size(), &text[0]);
  EXPECT_EQ(end - text.data(), 512);
  EXPECT_EQ(text.back(), '#');  // nothing written beyond
  text.pop_back();
  EXPECT_EQ(text, QByteArray::fromStdString(octets).toHex().toStdString());
}

TEST(Hex, DigitHelpers) {
  EXPECT_EQ(hexDigit(0), '0');
  EXPECT_EQ(hexDigit(11), 'B');
  char* two = charToHex(static_cast<char>(0xE7));
  EXPECT_EQ(std::string(two, 2), "E7");
  delete[] two;
}

TEST(Strings, CopiesAndFilter) {
  char* copy = stringToChar("slot one");
  EXPECT_STREQ(copy, "slot one");
  EXPECT_EQ(charToString(copy), "slot one");
  delete[] copy;
  EXPECT_EQ(removeNonAlphaNumericCharacters("  SoftHSM slot-ID\t#1 \xc3\xa7ok  "), "  SoftHSM slotID1 ok  ");
}

TEST(Platform, LinuxX64Code) { EXPECT_EQ(getOperatingSystem(), 6); }

}  // namespace
