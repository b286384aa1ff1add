// The action frame: request fields as the actions read them, the reply text as they compose it, and
// the PIN that does not outlive its request.
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <new>
#include <regex>
#include <stdexcept>
#include <string>

#include "xvsigner-commons.h"
#include "xvsigner-dispatcher.h"

using namespace vorn::xvsigner;

namespace {

// Text that is not a JSON object gives an empty object, so a typing mistake in a case looks like a
// request without fields.
QJsonObject parse(const std::string& json) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// Only a JSON string gives text and only JSON true sets the flag; neither is converted into the
// other. The string "true" is text with the flag off, and true is a flag with empty text. Other
// types and a missing field read as empty and false.
TEST(FrameFields, TextAndFlagFieldsReadLeniently) {
  struct Case {
    std::string json;
    std::string text;
    bool flag;
  } cases[] = {
      {R"({"k":"a b ü"})", "a b ü", false},
      {R"({"k":" x "})", " x ", false},  // not trimmed
      {R"({"k":1})", "", false},
      {R"({"k":true})", "", true},
      {R"({"k":"true"})", "true", false},
      {R"({"k":null})", "", false},
      {R"({"k":["a"]})", "", false},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readText(parse(c.json), "k"), c.text) << c.json;
    EXPECT_EQ(readFlag(parse(c.json), "k"), c.flag) << c.json;
  }
}

// The rules are those of std::stoi: leading blanks are skipped and reading stops at the first
// character that is no digit, so " 1abc" gives 1. A missing field or a JSON number behaves like
// empty text and throws invalid_argument. 2147483647 is the largest int that still reads;
// 99999999999 throws out_of_range.
TEST(FrameFields, DecimalFieldsFollowStoi) {
  struct Case {
    std::string json;
    int value;
    std::string thrown;  // "" when it reads
  } cases[] = {
      {R"({"slotId":"1"})", 1, ""},
      {R"({"slotId":" 1abc"})", 1, ""},
      {R"({"slotId":"-7"})", -7, ""},
      {R"({"slotId":"2147483647"})", 2147483647, ""},
      {R"({"slotId":"x"})", 0, "invalid_argument"},
      {R"({"slotId":""})", 0, "invalid_argument"},
      {R"({"slotId":1})", 0, "invalid_argument"},
      {R"({})", 0, "invalid_argument"},
      {R"({"slotId":"99999999999"})", 0, "out_of_range"},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown, so one comparison covers both a missing exception and an
    // unexpected one.
    std::string thrown;
    int value = 0;
    try {
      value = readDecimal(parse(c.json), "slotId");
    } catch (const std::invalid_argument&) {
      thrown = "invalid_argument";
    } catch (const std::out_of_range&) {
      thrown = "out_of_range";
    }
    EXPECT_EQ(thrown, c.thrown) << c.json;
    // value has a meaning only when the read succeeded.
    if (c.thrown.empty()) EXPECT_EQ(value, c.value) << c.json;
  }
}

TEST(FrameFields, BytesDecodeLenientlyUpToTheFirstNulUnlessAllAreAsked) {
  // "AAEC" is 00 01 02. Blanks, line breaks and a "=" in the middle are skipped, so "AAEC=AAEC"
  // gives six bytes. The three digits of "AAE" hold 18 bits, which make two whole bytes, and the
  // last two bits are dropped.
  struct Case {
    std::string json;
    // The two readers differ only at a NUL character: readBytes stops there with 000102, while
    // readAllBytes skips it and goes on to 000102000102.
    std::string hex;     // readBytes
    std::string allHex;  // readAllBytes
  } cases[] = {
      {R"({"d":"AAEC"})", "000102", "000102"},
      {R"({"d":"AA\nE C"})", "000102", "000102"},
      {R"({"d":"AAEC=AAEC"})", "000102000102", "000102000102"},
      {R"({"d":"AAE"})", "0001", "0001"},
      {R"({"d":"AAEC\u0000AAEC"})", "000102", "000102000102"},
      {R"({"d":""})", "", ""},
      {R"({"d":5})", "", ""},
      {R"({"d":null})", "", ""},
      {R"({"d":["AAEC"]})", "", ""},
      // characters above U+007F are no digits, whatever their low octet: U+0141, U+4130, U+00C1
      {"{\"d\":\"AA\u0141EC\"}", "000102", "000102"},
      {R"({"d":"AA\u4130EC"})", "000102", "000102"},
      {"{\"d\":\"AA\u00c1EC\"}", "000102", "000102"},
      {R"({"d":"AA\ud800EC"})", "000102", "000102"},  // a lone surrogate
      {"{\"d\":\"\u00e9\"}", "", ""},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    // Both readers run on every case, so a change made for one that also alters the other shows
    // here.
    EXPECT_EQ(readBytes(parse(c.json), "d").toHex().toStdString(), c.hex) << c.json;
    EXPECT_EQ(readAllBytes(parse(c.json), "d").toHex().toStdString(), c.allHex) << c.json;
  }
}

TEST(FrameFields, FrameReadsTransactionAndJob) {
  // The job stands first in the JSON, so the fields must be found by name and not by position.
  const RequestFrame frame = readRequestFrame(parse(R"({"jobUUID":"J","transactionUUID":"T"})"));
  EXPECT_EQ(frame.transactionUUID, "T");
  EXPECT_EQ(frame.jobUUID, "J");
}

// Replies are compared character by character, spaces included: codeMember puts a space after the
// colon and compactCodeMember does not. An empty job drops its member together with the comma,
// while an empty transaction or signature stays as "".
TEST(FrameReply, TextsAreExact) {
  const RequestFrame plain{"T1", ""};
  const RequestFrame withJob{"T1", "J1"};
  const RequestFrame awkward{"q\"b\\s\n\x01", "j\"b"};
  // The two large codes are one value in two types: -2146434967 as a 64-bit unsigned number is
  // 2^64 - 2146434967 = 18446744071563116649. The type passed to codeMember thus decides which
  // text the client sees.
  struct Case {
    std::string reply;
    std::string expected;
  } cases[] = {
      {replyObject({codeMember(0), transactionMember(plain), jobMember(plain), member("signature", "AAEC")}),
       R"([{"responseCode": "0","transactionUUID": "T1","signature": "AAEC"}])"},
      {replyObject({codeMember(0), transactionMember(withJob), jobMember(withJob), member("signature", "")}),
       R"([{"responseCode": "0","transactionUUID": "T1","jobUUID": "J1","signature": ""}])"},
      {replyObject({compactCodeMember(8), jobMember(withJob), transactionMember(withJob)}),
       R"([{"responseCode":"8","jobUUID": "J1","transactionUUID": "T1"}])"},
      {replyObject({codeMember(-2146434967), transactionMember({"", ""})}),
       R"([{"responseCode": "-2146434967","transactionUUID": ""}])"},
      {replyObject({codeMember(18446744071563116649ul)}), R"([{"responseCode": "18446744071563116649"}])"},
      {replyObject({transactionMember(awkward), jobMember(awkward)}),
       R"([{"transactionUUID": "q\"b\\s\u000a\u0001","jobUUID": "j\"b"}])"},
      {replyList({{codeMember(0), member("a", "1")}}), R"([{"responseCode": "0","a": "1"}])"},
      {replyList({{member("a", "1")}, {member("a", "2")}, {member("a", "3")}}),
       R"([{"a": "1"},{"a": "2"},{"a": "3"}])"},
      {member("terminal", base64OfText("1")), R"("terminal": "MQ==")"},
      {member("x", base64OfText("tckk-standard-card-reader")), R"("x": "dGNray1zdGFuZGFyZC1jYXJkLXJlYWRlcg==")"},
      {member("x", base64Of(QByteArray::fromHex("fbff"))), R"("x": "+/8=")"},
      {member("x", base64OfText("")), R"("x": "")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply, c.expected);
    // A single member is no JSON document, so it is put in braces before parsing; a null document
    // means the text does not parse.
    EXPECT_FALSE(QJsonDocument::fromJson(QByteArray::fromStdString(c.reply[0] == '[' ? c.reply : "{" + c.reply + "}"))
                     .isNull())
        << c.reply;
  }
}

TEST(FrameReply, EveryNonceIsFresh) {
  // regex_match covers the whole member, so anything before or after the 141 characters fails too.
  const std::regex shape("\"nonce\": \"[A-Za-z0-9]{141}\"");
  const std::string a = nonceMember();
  const std::string b = nonceMember();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // A constant would pass the shape check, so two calls in a row must also differ.
  EXPECT_NE(a, b);
}

TEST(FrameSecrets, SecretTextIsWipedWhenItGoes) {
  // Storage owned by the test stays readable after the object in it is destroyed, which a normal
  // local or heap object would not allow.
  alignas(SecretText) unsigned char storage[sizeof(SecretText)];
  auto* secret = new (storage) SecretText;
  // Four characters fit in the string's internal buffer, so they lie within these bytes; a longer
  // PIN would be on the heap, where this test cannot look.
  readSecret(parse(R"({"pincode":"8642"})"), "pincode", secret);  // short: inside the record
  EXPECT_EQ(secret->text, "8642");
  // Placement new needs an explicit destructor call, and that call is what the test examines.
  secret->~SecretText();
  const std::string bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  // Searches without the first digit: merely clearing a string may overwrite only its first
  // character with NUL and leave "642" behind, which must fail here.
  EXPECT_EQ(bytes.find("642"), std::string::npos);
}

TEST(FrameSecrets, TheDispatcherDropsThePinAfterTheAction) {
  using namespace vorn::xvsigner::kavren;
  // Written only by the "ok" action, to prove that the PIN was still in the request while the
  // action ran.
  std::string seen;
  replaceActionTable({{"ok",
                       [&seen](const QJsonObject& request) {
                         seen = request.value("pincode").toString().toStdString();
                         return std::string("[]");
                       }},
                      {"throws", [](const QJsonObject&) -> std::string { throw 27; }}});
  // Covers the three ways a request can end: the action returns, it throws an int, or the table
  // has no such action. The PIN has to go in each of them.
  for (const char* action : {"ok", "throws", "undefined"}) {
    const std::string json = std::string(R"({"action":")") + action + R"(","pincode":"8642","transactionUUID":"T"})";
    dispatchRequest(QByteArray::fromStdString(json).toBase64().toStdString());
    EXPECT_FALSE(requestDocObj.contains("pincode")) << action;
    // The transaction is still there, so the request was really read and only the PIN was removed,
    // not the whole object.
    EXPECT_EQ(requestDocObj.value("transactionUUID").toString(), "T") << action;
  }
  EXPECT_EQ(seen, "8642");
  // The action table outlives this test, and the lambda in it refers to the local seen, so the
  // default table must be back before the test returns.
  restoreDefaultActionTable();
}

}  // namespace
