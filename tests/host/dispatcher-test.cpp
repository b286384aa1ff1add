// The dispatcher with test actions in its table: replies, exception paths, busy refusal and log lines.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kavren-utf8.h"
#include "test-log.h"
#include "xvsigner-dispatcher.h"
#include "xvsigner-nonce.h"

using namespace vorn::xvsigner::kavren;

namespace {

// Puts small lambdas into the action table, sends requests through the dispatcher and compares the
// exact reply text and the log lines written since a mark. A request goes in as base64 of JSON, is
// parsed into the shared requestDocObj and reaches the action of that name; what the action
// returns or throws decides the reply. A nonce differs from reply to reply, so the tests read it
// back with nonceOf and build the expected text around it. The table outlives a single test, so
// the fixture restores it after each one. The last test leaves the dispatcher and compares the
// UTF-8 check with Qt's own conversion.
const std::string kSeparator(131, '-');

// The octets are taken by length, so a NUL inside the JSON survives into the base64.
std::string encode(const std::string& json) { return QByteArray::fromStdString(json).toBase64().toStdString(); }

// Gives an empty string when there is no nonce member, so an expected text built from it then
// differs from the reply and the comparison fails.
std::string nonceOf(const std::string& reply) {
  const auto match = QRegularExpression(QStringLiteral("\"nonce\": \"([^\"]*)\"")).match(QString::fromStdString(reply));
  return match.hasMatch() ? match.captured(1).toStdString() : std::string();
}

// Has no base class, so only a catch-all handler can take it.
struct NotAnException {};

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. Test actions capture locals of the test by reference, so
  // they must not stay in the table once the test has returned.
  void TearDown() override { restoreDefaultActionTable(); }
};

TEST_F(DispatcherTest, CallsTheNamedActionWithTheRequestAndSendsItsTextUnchanged) {
  QJsonObject seen;
  // The wrong action stands first, so taking the first entry instead of matching the name would
  // show. The ü and the final newline in the other one would show any re-encoding or trimming of
  // the reply.
  replaceActionTable({{"other", [](const QJsonObject&) { return std::string("wrong"); }},
                      {"echo", [&seen](const QJsonObject& request) {
                         seen = request;
                         return std::string("[{\"any\": \"text ü\"}]\n");
                       }}});
  EXPECT_EQ(dispatchRequest(encode(R"({"action":"echo","slotId":"3","transactionUUID":"T"})")),
            "[{\"any\": \"text ü\"}]\n");
  EXPECT_EQ(seen.value("slotId").toString(), "3");
  // The shared request object still holds the request after its action has returned.
  EXPECT_EQ(requestDocObj.value("transactionUUID").toString(), "T");
}

TEST_F(DispatcherTest, AnswersWhatLeavesAnActionWithItsCode) {
  struct Case {
    const char* name;
    std::function<std::string(const QJsonObject&)> action;
    std::string code;
    std::string logLine;
  };
  // A thrown number becomes the response code itself; whatever else is thrown becomes 12, and its
  // text goes only to the log. 4294967295 + 1 = 4294967296 needs more than 32 bits, so a code
  // narrowed on the way would come out as 0. The log lines are matched as beginnings, since the
  // library's exception texts may go on after "stoi" or "basic_string::substr".
  const std::vector<Case> cases = {
      {"int", [](const QJsonObject&) -> std::string { throw -5; }, "-5", "Exception caught - Error code: -5"},
      {"unsigned long", [](const QJsonObject&) -> std::string { throw 4294967295ul + 1ul; }, "4294967296",
       "Exception caught - Error code: 4294967296"},
      {"unsigned long small", [](const QJsonObject&) -> std::string { throw 160ul; }, "160",
       "Exception caught - Error code: 160"},
      {"C string", [](const QJsonObject&) -> std::string { throw "no reader"; }, "12",
       "Exception caught - Error code: no reader"},
      {"std::exception", [](const QJsonObject&) -> std::string { return std::to_string(std::stoi("abc")); }, "12",
       "Exception caught - Error code: stoi"},
      {"out_of_range", [](const QJsonObject&) -> std::string { return std::string("x").substr(5); }, "12",
       "Exception caught - Error code: basic_string::substr"},
      {"other", [](const QJsonObject&) -> std::string { throw NotAnException{}; }, "12",
       "Exception caught - Undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replaceActionTable({{"fail", c.action}, {"ok", [](const QJsonObject&) { return std::string("fine"); }}});
    const std::size_t mark = vorn::test::logMark();
    const std::string withJob = dispatchRequest(encode(R"({"action":"fail","jobUUID":"J","transactionUUID":"T"})"));
    const std::string nonce = nonceOf(withJob);
    // On this path jobUUID follows the nonce; in the reply to an undefined action it comes before
    // it. The order is part of the text compared.
    EXPECT_EQ(withJob, "[{\"responseCode\": \"" + c.code + "\",\"nonce\": \"" + nonce +
                           "\",\"jobUUID\": \"J\",\"transactionUUID\": \"T\"}]");
    EXPECT_TRUE(vorn::xvsigner::verifyNonce(QString::fromStdString(nonce)));
    // An empty jobUUID counts as absent and its member is left out, while transactionUUID is
    // written even when the request has none.
    const std::string withoutJob = dispatchRequest(encode(R"({"action":"fail","jobUUID":""})"));
    EXPECT_EQ(withoutJob, "[{\"responseCode\": \"" + c.code + "\",\"nonce\": \"" + nonceOf(withoutJob) +
                              "\",\"transactionUUID\": \"\"}]");
    EXPECT_NE(nonceOf(withoutJob), nonce);
    const std::string log = vorn::test::logSince(mark);
    EXPECT_NE(log.find("ERROR [default] Kavren: " + c.logLine), std::string::npos) << log;
    // The dispatcher is idle again.
    EXPECT_EQ(dispatchRequest(encode(R"({"action":"ok"})")), "fine");
  }
}

TEST_F(DispatcherTest, AnswersUndefinedActionsWithCode43) {
  replaceActionTable({{"initialize", [](const QJsonObject&) { return std::string("built"); }}});
  struct Case {
    std::string request;
    std::string members;  // after the nonce
    std::string jobMember;
    std::string loggedAction;
  };
  // Names match exactly, so a capital letter or a trailing space makes an action undefined. A
  // number where text is expected reads as empty: action 42 is logged as nothing and jobUUID 7 is
  // left out. An array parses but yields no members, even when it wraps a good request, so it gets
  // 43 and not the 12 of an unreadable message.
  const std::vector<Case> cases = {
      {R"({"action":"Initialize","jobUUID":"J","transactionUUID":"T"})", "\"T\"", ",\"jobUUID\": \"J\"", "Initialize"},
      {R"({"action":"initialize ","transactionUUID":"T"})", "\"T\"", "", "initialize "},
      {R"({"action":42,"jobUUID":7})", "\"\"", "", ""},
      {R"({"transactionUUID":"T","jobUUID":""})", "\"T\"", "", ""},
      {R"([])", "\"\"", "", ""},
      {R"([{"action":"initialize","transactionUUID":"T","jobUUID":"J"}])", "\"\"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::size_t mark = vorn::test::logMark();
    const std::string reply = dispatchRequest(encode(c.request));
    EXPECT_EQ(reply, "[{\"responseCode\": \"43\"" + c.jobMember + ",\"nonce\": \"" + nonceOf(reply) +
                         "\",\"transactionUUID\": " + c.members + "}]");
    const std::string log = vorn::test::logSince(mark);
    // The newline closes the match, so the trailing space of "initialize " has to be in the log
    // and an empty action has to leave nothing after the colon.
    EXPECT_NE(log.find("INFO [default] Kavren: Action : " + c.loggedAction + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO [default] Kavren: " + kSeparator + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR [default] Kavren: Undefined action: " + c.loggedAction + "\n"), std::string::npos) << log;
  }
}

TEST_F(DispatcherTest, EscapesEchoedValuesAsJsonRequires) {
  replaceActionTable({{"boom", [](const QJsonObject&) -> std::string { throw 7; }}});
  // Holds what JSON must escape (quote, backslash, control characters) beside what may stay as it
  // is (slash, é, a Chinese character).
  const QString transaction = QStringLiteral("q\"b\\s/c\x01\x1f\n\t\u00e9\u4e2d");
  QJsonObject request{{"action", "boom"}, {"transactionUUID", transaction}, {"jobUUID", "j\"b"}};
  // Two reply paths echo these values, the one for a thrown code and the one for an undefined
  // action, and both must escape them.
  for (const char* action : {"boom", "undefined"}) {
    request["action"] = action;
    const std::string reply =
        dispatchRequest(QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64().toStdString());
    EXPECT_NE(reply.find("\"transactionUUID\": \"q\\\"b\\\\s/c\\u0001\\u001f\\u000a\\u0009\u00e9\u4e2d\"}]"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("\"jobUUID\": \"j\\\"b\""), std::string::npos) << reply;
    // Parsing the reply gives the original text back, so the escaping loses nothing.
    const QJsonDocument parsed = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
    ASSERT_TRUE(parsed.isArray()) << reply;
    EXPECT_EQ(parsed.array().at(0).toObject().value("transactionUUID").toString(), transaction);
  }
}

TEST_F(DispatcherTest, AnswersUndecodableRequestsWithTheCompactCode12) {
  const std::vector<std::string> messages = {
      "{\"action\":\"initialize\"}",            // plain JSON: the decoder stops at "{"
      "",                                       // nothing
      encode("5"),                              // a bare scalar
      encode("{\"pin\":\"123456\""),            // unterminated; its text must not reach the log
      encode("{} trailing"),                    // text after the value
      encode("\xff\xfe{}"),                     // invalid UTF-8
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    const std::size_t mark = vorn::test::logMark();
    // This form has no space after the colon, no nonce and no transactionUUID, unlike the other
    // error replies.
    EXPECT_EQ(dispatchRequest(message), "[{\"responseCode\":\"12\"}]");
    EXPECT_EQ(dispatchRequestText(QString::fromLatin1(message.data(), static_cast<int>(message.size()))),
              "[{\"responseCode\":\"12\"}]");
    const std::string log = vorn::test::logSince(mark);
    // The line ends right after the colon and its space: a message that cannot be decoded is
    // logged without its content.
    EXPECT_NE(log.find("INFO [default] Kavren: The incoming message: \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("123456"), std::string::npos) << log;
  }
  // Decoding stops at the first "=": what follows is never read.
  const std::string stopped = dispatchRequest("e30=garbage");
  EXPECT_EQ(stopped, "[{\"responseCode\": \"43\",\"nonce\": \"" + nonceOf(stopped) + "\",\"transactionUUID\": \"\"}]");
}

TEST_F(DispatcherTest, ParsesEveryRequestTextAsItsUtf16RoundTrip) {
  replaceActionTable({{"echo", [](const QJsonObject& request) {
                         return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
                       }}});
  // Covers a byte order mark at the start, doubled and inside a value, sequences of two to four
  // octets, octets that are never valid, an overlong form, an encoded surrogate and a sequence cut
  // short. The explicit length 29 keeps the NUL, where a plain C string would end.
  const std::vector<std::string> texts = {
      R"({"action":"echo","v":"plain"})",
      "\xEF\xBB\xBF{\"action\":\"echo\",\"v\":\"after a byte order mark\"}",
      "{\"action\":\"echo\",\"v\":\"\xC3\xA7\xC4\x9F\xE4\xB8\xAD\xF0\x9F\x98\x80 \xEF\xBB\xBF inside\"}",
      "{\"action\":\"echo\",\"v\":\"bad \xFF\xC0\x80\xED\xA0\x80 octets\"}",
      "{\"action\":\"echo\",\"v\":\"cut short \xE4\xB8\"}",
      std::string("{\"action\":\"echo\",\"v\":\"nul \0\"}", 29),
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"action\":\"echo\"}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(QByteArray::fromStdString(text).toHex().toStdString());
    // The expected reply is computed through QString, so replacement characters, a dropped byte
    // order mark or a failed parse follow from Qt's conversion and are not written out by hand.
    const QJsonDocument before =
        QJsonDocument::fromJson(QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUtf8());
    const std::string expected = before.isNull() ? "[{\"responseCode\":\"12\"}]"
                                                 : QJsonDocument(before.object()).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(dispatchRequest(encode(text)), expected);
    // The same octets without the base64 step must give the same answer.
    EXPECT_EQ(dispatchDecodedRequest(text), expected);
    // As the WebSocket gives it: units shared with another string are left as they are, units of its own are
    // decoded over themselves.
    const QString message = QString::fromStdString(encode(text));
    // Built from pointer and length to get units of its own. A plain copy would share them with
    // message and change along with it, hiding the very write the check below looks for.
    const QString kept = QString(message.constData(), message.size());
    EXPECT_EQ(dispatchRequestText(message), expected);
    EXPECT_EQ(message, kept);
    // The temporary is the only owner of its units, which is the case where decoding over them is
    // allowed.
    EXPECT_EQ(dispatchRequestText(QString(message.constData(), message.size())), expected);
  }
}

TEST_F(DispatcherTest, RefusesARequestThatArrivesDuringAnotherWithCode72) {
  std::string nested;
  QJsonObject seenByOuter;
  // The second request comes from inside the first, on the same thread. Waiting for the first to
  // end would never return, so the second has to be refused at once.
  replaceActionTable({{"outer", [&nested, &seenByOuter](const QJsonObject&) {
                         nested = dispatchRequest(encode(R"({"action":"inner","transactionUUID":"I","slotId":"2"})"));
                         // Read after the refusal, to catch a nested request that had already
                         // overwritten the shared object.
                         seenByOuter = requestDocObj;
                         return std::string("outer done");
                       }},
                      {"inner", [](const QJsonObject&) { return std::string("inner ran"); }},
                      {"throwing", [&nested](const QJsonObject&) -> std::string {
                         nested = dispatchRequest(encode(R"({"action":"inner"})"));
                         throw 9;
                       }}});
  const std::size_t mark = vorn::test::logMark();
  EXPECT_EQ(dispatchRequest(encode(R"({"action":"outer","transactionUUID":"O","slotId":"1"})")), "outer done");
  EXPECT_EQ(nested, "[{\"responseCode\":\"72\"}]");
  // The refused request leaves the running action's request object as it was.
  const QJsonObject outer = QJsonDocument::fromJson(R"({"action":"outer","transactionUUID":"O","slotId":"1"})").object();
  EXPECT_EQ(seenByOuter, outer);
  // Still so after the outer action has ended.
  EXPECT_EQ(requestDocObj, outer);
  const std::string log = vorn::test::logSince(mark);
  // The refusal comes before the action is logged.
  EXPECT_EQ(log.find("Action : inner"), std::string::npos) << log;
  // Idle again after a normal end and after an exception.
  EXPECT_EQ(dispatchRequest(encode(R"({"action":"inner"})")), "inner ran");
  // The exception leaves the action after its nested request was refused; the busy state must be
  // cleared on this way out too, or the next request would get 72.
  EXPECT_NE(dispatchRequest(encode(R"({"action":"throwing"})")).find("\"responseCode\": \"9\""), std::string::npos);
  EXPECT_EQ(nested, "[{\"responseCode\":\"72\"}]");
  EXPECT_EQ(dispatchRequest(encode(R"({"action":"inner"})")), "inner ran");
}

TEST_F(DispatcherTest, DefaultTableNamesTheTwelveActionsInMatchOrder) {
  const std::vector<std::string> names = {"initialize",
                                          "listCardTypeAndSlots",
                                          "signPKCS1Padding1.5",
                                          "listSignerCertificatesAsJSON",
                                          "signCAdES_BES",
                                          "signCAdES_BES_Digest",
                                          "signXaDES_BES_Enveloping",
                                          "signXaDES_BES_Enveloped",
                                          "listTCKKReaders",
                                          "retrieveTCKKCertificate",
                                          "signRSA_PSS_WithTCKKCertificate",
                                          "monitorSmartCardActivity"};
  // An assertion and not an expectation, because the loop indexes the table by the positions in
  // names.
  ASSERT_EQ(defaultActionTable().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Action& action = defaultActionTable()[i];
    EXPECT_EQ(action.name, names[i]);
    if (action.entryPoint) continue;  // built; its own tests hold it
    // A name listed without an entry point is answered like an unknown one, with 43 and the
    // transaction echoed; the empty entry is not called.
    const std::string reply = dispatchRequest(encode("{\"action\":\"" + names[i] + "\",\"transactionUUID\":\"T\"}"));
    EXPECT_EQ(reply, "[{\"responseCode\": \"43\",\"nonce\": \"" + nonceOf(reply) + "\",\"transactionUUID\": \"T\"}]");
  }
}

TEST_F(DispatcherTest, LogsControlCharactersOfTheActionEscaped) {
  const std::size_t mark = vorn::test::logMark();
  // In the raw literal \n is a JSON escape, so the parsed action holds a real newline. Logged as
  // it is, it would start a line that looks like an entry of its own.
  dispatchRequest(encode(R"({"action":"a\nERROR forged"})"));
  const std::string log = vorn::test::logSince(mark);
  EXPECT_NE(log.find("Kavren: Action : a\\u000aERROR forged\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nERROR forged"), std::string::npos) << log;
}

TEST_F(DispatcherTest, NullSocketGetsNoReply) {
  AsyncRequest request;
  request.message = encode("{}");
  EXPECT_EQ(asyncProcessRequest(&request), nullptr);
  // Taken after the first call, so the line found below comes from the timeout path.
  const std::size_t mark = vorn::test::logMark();
  EXPECT_EQ(asyncProcessRequestTimeout(&request), nullptr);
  EXPECT_NE(vorn::test::logSince(mark).find("ERROR [default] Kavren: Request timed out - cancelling the request\n"),
            std::string::npos);
}

// The octets the UTF-16 round trip gives back are exactly those it may skip: every text of up to three octets that
// starts a sequence, four-octet ones around the limits, and each behind ASCII that ends the eight-at-a-time scan;
// the piecewise checker agrees wherever the text is cut.
TEST(Utf16RoundTripTest, IsSkippedExactlyWhereItIsTheIdentity) {
  // Returns false at the first failure, which stops the loops below before they report the same
  // fault for millions of texts.
  const auto check = [](const std::string& text) {
    const QByteArray again = QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUtf8();
    const bool same = again == QByteArray::fromStdString(text);
    if (keepsItsOctetsThroughUtf16(text.data(), text.size()) != same) {
      ADD_FAILURE() << QByteArray::fromStdString(text).toHex().toStdString() << " round trip identity " << same;
      return false;
    }
    // The checker fed in two pieces, cut anywhere, says what it says of the whole text.
    Utf8Checker whole;
    // The pieces are compared with this result and not with the round trip: a leading byte order
    // mark is well-formed UTF-8, yet Qt drops it, so validity and identity are separate questions.
    const bool valid = whole.feed(text.data(), text.size()) && whole.whole();
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      Utf8Checker pieces;
      // The result is dropped on purpose. With FF 41 cut after the first octet, the second piece
      // is good by itself, so the checker has to remember the earlier failure.
      pieces.feed(text.data(), cut);
      if ((pieces.feed(text.data() + cut, text.size() - cut) && pieces.whole()) != valid) {
        ADD_FAILURE() << QByteArray::fromStdString(text).toHex().toStdString() << " cut at " << cut;
        return false;
      }
    }
    return true;
  };
  // Seven digits put the first tested octet eighth, so a two-octet sequence crosses the boundary
  // of a group of eight. In the last prefix é starts at offset 15 and crosses the next boundary
  // itself.
  const std::string prefixes[] = {"", "1234567", "\xEF\xBB\xBF", "abcdefghijklmno\xC3\xA9"};
  bool good = true;
  for (const std::string& prefix : prefixes) {
    // Each prefix takes 256 + 65,536 = 65,792 texts.
    for (int a = 0; a < 256 && good; ++a) {
      good = check(prefix + static_cast<char>(a));
      for (int b = 0; b < 256 && good; ++b) good = check(prefix + static_cast<char>(a) + static_cast<char>(b));
    }
  }
  // Octets below C0 are ASCII or continuations and start no longer sequence, so leaving them out
  // keeps this to 64 × 65,536 = 4,194,304 texts.
  for (int a = 0xC0; a < 256 && good; ++a) {
    for (int b = 0; b < 256 && good; ++b) {
      for (int c = 0; c < 256 && good; ++c) good = check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  // The third and fourth octets only have to lie in 80 to BF, so values at and just outside those
  // limits are enough. The second runs through all 256, because its range depends on the first: F0
  // needs at least 90, F4 at most 8F. That makes 16 × 256 × 8 × 8 = 262,144 texts.
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xFF};
  for (int a = 0xF0; a < 256 && good; ++a) {
    for (int b = 0; b < 256 && good; ++b) {
      for (const int c : edges) {
        for (const int d : edges) {
          // These two loops do not test good themselves; the short circuit keeps check from
          // running again after a failure.
          good = good && check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  EXPECT_TRUE(good);
  const std::string ascii(1000, 'a');
  EXPECT_TRUE(keepsItsOctetsThroughUtf16(ascii.data(), ascii.size()));
  // 1000 is 125 groups of eight, so the stray continuation octet is alone in the remainder after
  // them and must still be seen.
  EXPECT_FALSE(keepsItsOctetsThroughUtf16((ascii + "\x80").data(), ascii.size() + 1));
}

}  // namespace
