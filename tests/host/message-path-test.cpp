// The server object on a thread of its own, with test actions, against real TLS WebSocket clients: requests read
// frame by frame and decoded as they arrive, actions run after the reader, and the replies as the client receives
// them.
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host-bench.h"
#include "test-app.h"
#include "kavren-reply-writer.h"
#include "test-log.h"
#include "xvsigner-dispatcher.h"
#include "xvsigner-kavren.h"

using namespace vorn::test;
using namespace vorn::xvsigner::kavren;

namespace {

const QString kOrigin = QStringLiteral("https://app.example.test");

// The server in this process, built and run on its own thread.
class ServerThread {
 public:
  // The thread starts first and context_ moves to it second, both before the first run. A blocking
  // queued call to an object that still lived on the calling thread would wait for itself forever.
  ServerThread() {
    thread_.start();
    context_.moveToThread(&thread_);
    // The server is built inside run so that it and the objects it creates belong to thread_,
    // whose event loop then serves them.
    run([this] { server_ = new XVSignerKavrenServer(16356); });
  }
  // The server is deleted on its own thread while that thread's event loop still runs, since run
  // needs the loop. Only then may the loop quit, and wait must return before the QThread member is
  // destroyed, as destroying a running QThread ends the program. The default actions are put back
  // so that a test's table does not outlive its server.
  ~ServerThread() {
    run([this] {
      delete server_;
      restoreDefaultActionTable();
    });
    thread_.quit();
    thread_.wait();
  }
  // Runs work on the server's thread and waits for it.
  void run(const std::function<void()>& work) {
    // The call returns once work has run, so callers may capture their locals by reference.
    // Calling it from the server's own thread would deadlock.
    QMetaObject::invokeMethod(&context_, work, Qt::BlockingQueuedConnection);
  }
  // The swap runs on the server's thread, between two events, so no request is dispatched while
  // the table changes. The reference to table stays good because run blocks.
  void setActions(ActionTable table) {
    run([&table] { replaceActionTable(std::move(table)); });
  }
  // The pointer itself may be read from the test's thread, but what it points to may be used only
  // inside run.
  XVSignerKavrenServer* server() const { return server_; }

 private:
  QThread thread_;
  QObject context_;
  XVSignerKavrenServer* server_ = nullptr;
};

// QJsonObject keeps its keys sorted, so the compact text comes out with its keys in alphabetical
// order whatever order the client sent. The expected texts below are written in that order.
std::string echo(const QJsonObject& request) {
  return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

constexpr std::size_t kMiB = 1024 * 1024;

// size octets of valid UTF-8 text, two-, three- and four-octet characters among numbered ASCII pieces, so that a
// piece out of place shows.
std::string replyText(std::size_t size, int seed) {
  std::string text;
  text.reserve(size);
  // One space, characters of two, three and four octets, and one space: 11 octets in all.
  const std::string characters = " \xC3\xA7\xE4\xB8\xAD\xF0\x9F\x98\x80 ";
  for (std::size_t i = 0;; ++i) {
    const std::string piece = std::to_string(seed) + ":" + std::to_string(i) + characters;
    // A piece that would not fit is left out whole, so no character is cut. With size 100 and seed
    // 2 the pieces "2:0" to "2:6" take 14 octets each, 98 together; the eighth would reach 112, so
    // the loop stops.
    if (text.size() + piece.size() > size) break;
    text += piece;
  }
  // Dots fill the rest up to the exact size, two of them in the example of size 100. A size below
  // the first piece gives dots alone, and size 0 an empty text.
  text.append(size - text.size(), '.');
  return text;
}

// The action "reply": a text of request.size octets (replyText).
std::string replyAction(const QJsonObject& request) {
  // The size travels as a JSON number and is read as a double, which holds the sizes used here
  // exactly.
  return replyText(static_cast<std::size_t>(request.value("size").toDouble()), request.value("seed").toInt());
}

// Both numbers stand unquoted in the JSON text, since replyAction reads them as numbers and would
// take 0 for a string.
QByteArray replyRequest(std::size_t size, int seed) {
  return QByteArray::fromStdString(base64(R"({"action":"reply","size":)" + std::to_string(size) + R"(,"seed":)" +
                                          std::to_string(seed) + "}"));
}

// Frames of at most 1 MiB that end between two characters: one for an empty text.
int mostFragments(std::size_t size) {
  // A frame may stop up to three octets early to keep a four-octet character whole, so every frame
  // but the last holds at least kFrameBytes - 3. This is the division by that, rounded up: with
  // frames of 1 MiB, a text of exactly 1 MiB may need 2.
  return size == 0 ? 1 : static_cast<int>((size + ReplyWriter::kFrameBytes - 4) / (ReplyWriter::kFrameBytes - 3));
}
int fewestFragments(std::size_t size) {
  // Every frame full, rounded up: exactly 1 MiB gives 1 frame, and one octet more gives 2.
  return size == 0 ? 1 : static_cast<int>((size + ReplyWriter::kFrameBytes - 1) / ReplyWriter::kFrameBytes);
}

// Whether the server admitted one client within 5 s (it does so just after answering the opening handshake).
bool waitForAdmitted(ServerThread& server) {
  // The client can see its handshake answered before the server lists it, so the list is polled.
  // The test for exactly one means no other client may be connected.
  return spinUntil(
      [&server] {
        int admitted = 0;
        server.run([&] { admitted = server.server()->admittedClients().size(); });
        return admitted == 1;
      },
      5000);
}

// The single TLS connection the server holds, and what waits for its client (socket; writer).
std::pair<qint64, qint64> unsentOfTheConnection(ServerThread& server) {
  // Both stay -1 when the server does not hold exactly one socket, which no real count can be
  // mistaken for. One run takes both numbers, so they belong to the same moment.
  std::pair<qint64, qint64> unsent{-1, -1};
  server.run([&] {
    const QList<QSslSocket*> sockets = server.server()->findChildren<QSslSocket*>();
    if (sockets.size() != 1) return;
    const ReplyWriter* writer = ReplyWriter::of(sockets[0]);
    // An SSL socket keeps two queues: bytesToWrite counts plain octets not yet encrypted,
    // encryptedBytesToWrite the encrypted ones not yet handed to the system. Only their sum is
    // what the socket holds.
    unsent = {sockets[0]->bytesToWrite() + sockets[0]->encryptedBytesToWrite(),
              writer != nullptr ? writer->pendingBytes() : -1};
  });
  return unsent;
}

// The credentials are made once for the suite, while each test starts a server of its own on the
// same port, so one test's server must be gone before the next begins.
class MessagePathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    credentials = new Credentials(makeCredentials({kOrigin}));
    // Read once by QSettings: every server of this program uses these settings.
    setenv("XDG_CONFIG_HOME", credentials->configHome.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // The folder goes before the object that knows its path. The overload with an error code does
    // not throw, so a failed removal does not fail the suite.
    std::filesystem::remove_all(credentials->configHome, ignored);
    delete credentials;
    credentials = nullptr;
  }
  static Credentials* credentials;
};
Credentials* MessagePathTest::credentials = nullptr;

// Each message goes through dispatchRequest as one whole UTF-8 text and then over the connection,
// and both answers must agree. The expectation is thus whatever the whole-text decoding gives,
// even for odd input.
TEST_F(MessagePathTest, DecodesEveryRequestFrameByFrameAsItsWholeUtf8TextDecodes) {
  ServerThread server;
  server.setActions({{"echo", echo}});
  // 27 octets: base64 text without padding, so that decoding may go on after it.
  const QString json = QString::fromStdString(base64(R"({"action":"echo","v":"xyz"})"));
  const QString nonAscii = QString::fromStdString(base64("{\"action\":\"echo\",\"v\":\"\xC3\xA7\xE4\xB8\xAD\xF0\x9F\x98\x80\"}"));
  const QString bom = QString::fromStdString(base64("\xEF\xBB\xBF{\"action\":\"echo\",\"v\":\"after the mark\"}"));
  // These octets are not valid UTF-8, but base64 hides them from the WebSocket layer, so the
  // message is accepted and the difference could only arise in the JSON decoding.
  const QString invalid = QString::fromStdString(base64("{\"action\":\"echo\",\"v\":\"bad \xFF\xED\xA0\x80 octets\"}"));
  const QString more = QStringLiteral("QUFB");  // "AAA": text after the JSON value, were it decoded
  // A decoder that narrowed UTF-16 units to octets would take U+0141 or U+4E41 for the base64
  // letter A and read on into the text behind it. The cut after 8 characters leaves 6 decoded
  // octets, {"acti, which is no complete JSON text.
  const QString messages[] = {
      json,
      nonAscii,
      bom,
      invalid,
      json + QStringLiteral("\u00e9\u4e2d trailing"),                   // decoding ends at the é
      json + QStringLiteral("\u0141") + more,                           // Ł: its low octet is "A"
      json + QStringLiteral("\u4e41") + more,                           // 乁: its low octet is "A"
      json + QString::fromUtf8("\xF0\x9F\x98\x80") + more,               // a surrogate pair
      json.left(8) + QStringLiteral("\u00e9") + json.mid(8),             // a JSON text cut short
      QStringLiteral("\u00e9") + json,                                   // nothing decoded
  };
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  for (const QString& message : messages) {
    SCOPED_TRACE(message.toStdString());
    std::string before;  // what the UTF-8 text gave
    // The direct call runs on the server's thread because it uses the same action table and
    // request object as the requests that arrive there.
    server.run([&] { before = dispatchRequest(message.toStdString()); });
    const QString reply = client.request(message);
    EXPECT_EQ(reply.toStdString(), before);
  }
}

// A frame as the table below names it: "text:<payload>", "pong:<payload>", "close:<code>" or "none".
std::string named(const RawClient::Frame& frame) {
  // The values are the RFC 6455 opcodes for text, pong and close. A continuation, 0x0, falls to
  // the default, so a reply split into frames would not match a "text:" entry.
  switch (frame.opcode) {
    case 0x1:
      return "text:" + frame.payload.toStdString();
    case 0xA:
      return "pong:" + frame.payload.toStdString();
    case 0x8:
      return "close:" + std::to_string(frame.closeCode());
    // RawClient gives -1 when there was no frame to return.
    case -1:
      return "none";
    default:
      return "opcode " + std::to_string(frame.opcode);
  }
}

// What the service reads of each way a client may frame its messages, and the answer RFC 6455 gives to each fault.
// A row that the service does not close ends with a last request, so that any frame the row must not get shows.
TEST_F(MessagePathTest, ReadsEveryFramingOfARequestAndClosesOnEachFault) {
  ServerThread server;
  server.setActions({{"echo", echo}});
  const auto requestText = [](const std::string& id, std::size_t pad = 0) {
    return QByteArray::fromStdString(
        base64(R"({"action":"echo","pad":")" + std::string(pad, 'p') + R"(","transactionUUID":")" + id + "\"}"));
  };
  const auto echoed = [](const std::string& id, std::size_t pad = 0) {
    return "text:{\"action\":\"echo\",\"pad\":\"" + std::string(pad, 'p') + "\",\"transactionUUID\":\"" + id + "\"}";
  };
  const auto frame = [](int opcode, const QByteArray& payload, bool final = true) {
    return RawClient::maskedFrame(opcode, payload, final);
  };
  const QByteArray request = requestText("T");
  const QByteArray head = request.left(7);
  const QByteArray rest = request.mid(7);
  QByteArray reservedBit = frame(0x1, request);
  reservedBit[0] = static_cast<char>(reservedBit[0] | 0x40);
  const QByteArray highBitLength = QByteArray("\x81\xFF\x80\0\0\0\0\0\0\x01\0\0\0\0", 14) + "QUJD";
  enum class Write { Once, OctetByOctet, WithTheHandshake };
  const struct {
    const char* name;
    QByteArray bytes;
    Write write;
    std::vector<std::string> frames;
  } rows[] = {
      {"one frame", frame(0x1, request), Write::Once, {echoed("T")}},
      {"an octet at a time", frame(0x1, request), Write::OctetByOctet, {echoed("T")}},
      {"in the opening handshake's write", frame(0x1, request), Write::WithTheHandshake, {echoed("T")}},
      {"three fragments around a ping",
       frame(0x1, head, false) + frame(0x9, "hi") + frame(0x0, rest.left(5), false) + frame(0x0, rest.mid(5)),
       Write::Once,
       {"pong:hi", echoed("T")}},
      {"fragments one octet of text each, written an octet at a time",
       [&] {
         QByteArray bytes;
         for (int i = 0; i < request.size(); ++i) {
           bytes += frame(i == 0 ? 0x1 : 0x0, request.mid(i, 1), i + 1 == request.size());
         }
         return bytes;
       }(),
       Write::OctetByOctet,
       {echoed("T")}},
      {"lengths of 16 and 64 bits",
       frame(0x1, requestText("16", 300)) + frame(0x1, requestText("64", 70000)),
       Write::Once,
       {echoed("16", 300), echoed("64", 70000)}},
      // The reply goes once the reader has read what came with the request: the action never runs inside it.
      {"a ping behind the request in the same write", frame(0x1, request) + frame(0x9, "p"), Write::Once,
       {"pong:p", echoed("T")}},
      {"an empty first fragment", frame(0x1, "", false) + frame(0x0, request), Write::Once, {echoed("T")}},
      {"the base64 text ends at a character outside it", frame(0x1, request + " tail \xC3\xA9"), Write::Once,
       {echoed("T")}},
      {"a character cut between two fragments", frame(0x1, request + "\xC3", false) + frame(0x0, "\xA9"),
       Write::Once, {echoed("T")}},
      {"a binary message is dropped", frame(0x2, request), Write::Once, {}},
      {"a pong is dropped", frame(0xA, "x"), Write::Once, {}},
      {"an empty ping", frame(0x9, ""), Write::Once, {"pong:"}},
      {"invalid UTF-8", frame(0x1, "QUJD\xC0\x80"), Write::Once, {"close:1007"}},
      {"UTF-8 cut at the message's end", frame(0x1, "QUJD\xC3", false) + frame(0x0, ""), Write::Once,
       {"close:1007"}},
      {"a continuation without a message", frame(0x0, request), Write::Once, {"close:1002"}},
      {"a new message inside another", frame(0x1, head, false) + frame(0x1, rest), Write::Once, {"close:1002"}},
      {"a reserved opcode", frame(0x3, request), Write::Once, {"close:1002"}},
      {"a reserved bit", reservedBit, Write::Once, {"close:1002"}},
      {"an unmasked frame", QByteArray("\x81\x05Hello", 7), Write::Once, {"close:1002"}},
      {"an unmasked ping", QByteArray("\x89\x01p", 3), Write::Once, {"close:1002"}},
      {"the high bit of a 64-bit length", highBitLength, Write::Once, {"close:1002"}},
      {"a fragmented ping", frame(0x9, "x", false), Write::Once, {"close:1002"}},
      {"a ping of 126 octets", frame(0x9, QByteArray(126, 'p')), Write::Once, {"close:1002"}},
      {"a close with a reason", frame(0x8, QByteArray("\x03\xE8" "bye", 5)), Write::Once, {"close:1000"}},
      {"a close of the application's own code", frame(0x8, QByteArray("\x0F\xA0", 2)), Write::Once,
       {"close:4000"}},
      {"an empty close", frame(0x8, ""), Write::Once, {"close:1000"}},
      {"a close of one octet", frame(0x8, "\x03"), Write::Once, {"close:1002"}},
      {"a close code no peer may send", frame(0x8, QByteArray("\x03\xED", 2)), Write::Once, {"close:1002"}},
      {"a close reason that is not UTF-8", frame(0x8, QByteArray("\x03\xE8\xC0", 3)), Write::Once,
       {"close:1007"}},
      {"nothing read after a close", frame(0x8, QByteArray("\x03\xE8", 2)) + frame(0x1, request), Write::Once,
       {"close:1000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient raw(QStringLiteral("127.0.0.1"));
    std::vector<std::string> expected = row.frames;
    const bool closes = !expected.empty() && expected.back().rfind("close:", 0) == 0;
    if (!closes) expected.push_back(echoed("last"));
    QByteArray bytes = row.bytes;
    if (!closes) bytes += frame(0x1, requestText("last"));
    ASSERT_TRUE(raw.open(kOrigin, row.write == Write::WithTheHandshake ? bytes : QByteArray()));
    if (row.write == Write::Once) EXPECT_TRUE(raw.writeRaw(bytes));
    for (int i = 0; row.write == Write::OctetByOctet && i < bytes.size(); ++i) EXPECT_TRUE(raw.writeRaw(bytes.mid(i, 1)));
    std::vector<std::string> got;
    while (got.size() < expected.size()) {
      got.push_back(named(raw.readFrame(5000)));
      if (got.back() == "none" || got.back().rfind("close:", 0) == 0) break;
    }
    EXPECT_EQ(got, expected);
    if (closes) EXPECT_EQ(named(raw.readFrame(5000)), "none");  // and the connection ends
  }
}

TEST_F(MessagePathTest, RefusesARequestThatArrivesDuringAnActionWithCode72) {
  ServerThread server;
  QJsonObject seenAfter;
  server.setActions({{"slow",
                      [&seenAfter](const QJsonObject&) {
                        // The nested loop lets the server's thread read the second request while
                        // this action is still under way. Without it that request would wait in
                        // the socket and simply be answered later.
                        QEventLoop loop;  // as an action that waits for a card does
                        QTimer::singleShot(700, &loop, &QEventLoop::quit);
                        loop.exec();
                        // Taken after the loop, so it shows whether the refused request replaced
                        // the object of the running one.
                        seenAfter = requestDocObj;
                        return std::string("slow done");
                      }},
                     {"echo", echo}});
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  client.send(QString::fromStdString(base64(R"({"action":"slow","transactionUUID":"S"})")));
  // By now the slow action has begun, and about 500 ms of its 700 remain when the second request
  // goes out.
  spin(200);
  client.send(QString::fromStdString(base64(R"({"action":"echo","transactionUUID":"E"})")));
  const QStringList replies = client.waitForReplies(2);
  ASSERT_EQ(replies.size(), 2);
  // The refusal overtakes the first reply, because it does not wait for the running action.
  EXPECT_EQ(replies[0], "[{\"responseCode\":\"72\"}]");
  EXPECT_EQ(replies[1], "slow done");
  EXPECT_EQ(seenAfter, QJsonDocument::fromJson(R"({"action":"slow","transactionUUID":"S"})").object());
  // After the slow action the service takes requests again, so the refusal holds only while an
  // action runs.
  EXPECT_EQ(client.request(QString::fromStdString(base64(R"({"action":"echo","transactionUUID":"A"})"))),
            R"({"action":"echo","transactionUUID":"A"})");
  // Once its action is over the request object goes: it may hold a large document.
  QJsonObject kept{{"any", 1}};
  server.run([&kept] { kept = requestDocObj; });
  EXPECT_TRUE(kept.isEmpty());
}

TEST_F(MessagePathTest, ReplyArrivesWholeAsOneMessageOfFramesOfAtMostAMebibyte) {
  ServerThread server;
  server.setActions({{"reply", replyAction}});
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  // Nothing, a small text, and the three sizes around one full frame. The last is 5255225 octets,
  // for which the fewest and the most fragments are both 6.
  const std::size_t sizes[] = {0, 100, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB + 12345};
  int seed = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Each size has its own seed, so a reply left over from an earlier round would not pass for
    // this one.
    const QByteArray expected = QByteArray::fromStdString(replyText(size, ++seed));
    ASSERT_TRUE(raw.sendText(replyRequest(size, seed)));
    const RawClient::Message message = raw.readMessage(30000);
    EXPECT_TRUE(message.complete);
    EXPECT_EQ(message.payload.size(), expected.size());
    // Compared as a truth value, so that a failure does not print megabytes.
    EXPECT_TRUE(message.payload == expected);
    EXPECT_GE(message.fragments, fewestFragments(size));
    EXPECT_LE(message.fragments, mostFragments(size));
    // The same request through the other client, which gives the reply as text: a character cut
    // wrongly between frames would show after decoding.
    const QString reply = client.request(QString::fromLatin1(replyRequest(size, seed)));
    EXPECT_TRUE(reply.toUtf8() == expected) << reply.size();
  }
}

TEST_F(MessagePathTest, RepliesInARowLeaveWholeAndInOrder) {
  ServerThread server;
  server.setActions({{"reply", replyAction}});
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  // The ten-octet reply stands between two large ones, where it would overtake the first if it
  // went to the socket directly.
  const std::size_t sizes[] = {3 * kMiB + 7, 10, 2 * kMiB};
  // All three are sent before any reply is read. The action runs no event loop, so none of them
  // arrives during another and none is refused.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(raw.sendText(replyRequest(sizes[i], static_cast<int>(i))));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A text frame inside another message would leave it incomplete.
    const RawClient::Message message = raw.readMessage(30000);
    EXPECT_TRUE(message.complete);
    EXPECT_TRUE(message.payload == QByteArray::fromStdString(replyText(sizes[i], static_cast<int>(i))));
  }
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  // Sizes that differ by 100 octets and seeds of their own tell the three replies apart.
  for (int i = 0; i < 3; ++i) client.send(QString::fromLatin1(replyRequest(kMiB + 100 * i, 10 + i)));
  const QStringList replies = client.waitForReplies(3, 30000);
  ASSERT_EQ(replies.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(replies[i].toUtf8() == QByteArray::fromStdString(replyText(kMiB + 100 * i, 10 + i)));
}

TEST_F(MessagePathTest, PingDuringALargeReplyIsAnsweredBetweenItsFragments) {
  ServerThread server;
  server.setActions({{"reply", replyAction}});
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  // Large enough that most of the reply is still waiting on the server when the ping arrives.
  const std::size_t size = 48 * kMiB;
  ASSERT_TRUE(raw.sendText(replyRequest(size, 7)));
  RawClient::Frame frame = raw.readFrame(30000);
  ASSERT_EQ(frame.opcode, 0x1);
  // A first frame that is not final proves the reply is under way before the ping is sent.
  ASSERT_FALSE(frame.final);
  QByteArray joined = frame.payload;
  ASSERT_TRUE(raw.sendFrame(0x9, "during"));
  int fragments = 1;
  int pongAfter = -1;
  for (bool last = false; !last;) {
    frame = raw.readFrame(30000);
    // Control frames may stand between the fragments of a message, so the pong is noted with its
    // place and is not joined to the text.
    if (frame.opcode == 0xA) {
      EXPECT_EQ(frame.payload, "during");
      pongAfter = fragments;
      continue;
    }
    // Silence has the opcode -1 and fails here too, so the loop cannot go on without end.
    ASSERT_EQ(frame.opcode, 0x0) << "after " << fragments << " fragments";
    joined.append(frame.payload);
    ++fragments;
    last = frame.final;
  }
  // The loop ends with the final fragment, so a pong sent behind the whole reply would never be
  // read and pongAfter would still be -1.
  EXPECT_GT(pongAfter, 0);
  EXPECT_LT(pongAfter, fragments) << "the pong waited for the whole reply";
  EXPECT_TRUE(joined == QByteArray::fromStdString(replyText(size, 7)));
}

TEST_F(MessagePathTest, ReplyThatIsNotValidUtf8ArrivesAsItsUtf16RoundTripMadeIt) {
  ServerThread server;
  // The action returns this string on the server's thread, so the test changes it only through
  // run.
  std::string reply;
  server.setActions({{"raw", [&reply](const QJsonObject&) { return reply; }}});
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  // In the last text the invalid octets come after 2 MiB of valid ones, beyond the first frame, so
  // looking at the start of a reply is not enough to find them.
  const std::string texts[] = {
      "[{\"a\": \"\xFF\xFE\"}]",
      "\xEF\xBB\xBF[{\"after\": \"a byte order mark\"}]",
      "[\"cut short \xE4\xB8\"]",
      std::string(2 * kMiB, 'a') + "\xED\xA0\x80 a surrogate \xC0\x80 overlong" + std::string(kMiB, 'b'),
  };
  const QString request = QString::fromStdString(base64(R"({"action":"raw"})"));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    server.run([&] { reply = text; });
    // The expected text is defined by this conversion, which puts U+FFFD in place of invalid
    // octets; turning it back into UTF-8 gives the octets the raw client must see.
    const QString before = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(raw.sendText(request.toLatin1()));
    const RawClient::Message message = raw.readMessage(30000);
    EXPECT_TRUE(message.complete);
    EXPECT_TRUE(message.payload == before.toUtf8());
    EXPECT_TRUE(client.request(request) == before);
  }
}

// The bound is checked when a reply is queued: a client that stopped reading is cut off by the next reply that
// takes what waits for it past the bound, counting what the writer holds, without sending anything more.
TEST_F(MessagePathTest, ClientThatStopsReadingDuringALargeReplyIsCutOffCountingTheWritersBytes) {
  const std::size_t limit = 32 * kMiB;
  const std::size_t reply = 24 * kMiB;
  credentials->setValue("maxUnsentBytes", std::to_string(limit));
  ServerThread server;
  credentials->setValue("maxUnsentBytes", "0");  // the default for the next servers
  server.setActions({{"reply", replyAction}});
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  ASSERT_TRUE(raw.sendText(replyRequest(reply, 3)));
  ASSERT_EQ(raw.readFrame(30000).opcode, 0x1);
  raw.stopReading();
  // The socket holds a frame or two; the rest waits in the writer.
  std::pair<qint64, qint64> unsent;
  ASSERT_TRUE(spinUntil(
      [&] {
        const std::pair<qint64, qint64> before = unsentOfTheConnection(server);
        QThread::msleep(300);
        unsent = unsentOfTheConnection(server);
        return unsent.second > 0 && unsent == before;
      },
      20000));
  EXPECT_LE(unsent.first, static_cast<qint64>(ReplyWriter::kSocketBytes + ReplyWriter::kFrameBytes + 64 * 1024));
  EXPECT_LT(unsent.first + unsent.second, static_cast<qint64>(limit));
  EXPECT_GT(unsent.first + unsent.second + static_cast<qint64>(reply), static_cast<qint64>(limit));
  const std::size_t mark = logMark();
  ASSERT_TRUE(raw.sendText(replyRequest(reply, 4)));
  const std::string cut = " bytes passes the limit of " + std::to_string(limit) + ": connection closed\n";
  EXPECT_TRUE(spinUntil([&] { return logSince(mark).find(cut) != std::string::npos; }, 10000)) << logSince(mark);
  // The client learns of the closed connection from a write after the reset came back: a slow build takes longer.
  bool noticed = false;
  for (int i = 0; i < 250 && !noticed; ++i) {
    noticed = !raw.sendFrame(0x9, "p");
    if (!noticed) QThread::msleep(20);
  }
  EXPECT_TRUE(noticed);
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.request(QString::fromLatin1(replyRequest(10, 4))).toStdString(), replyText(10, 4));
}

// A request whose connection closes before its action starts is not run: here what follows it in the same write
// ends the connection first.
TEST_F(MessagePathTest, NoActionRunsForAClientGoneBeforeItsRequestStarts) {
  ServerThread server;
  int runs = 0;
  server.setActions({{"count", [&runs](const QJsonObject&) {
                        ++runs;
                        return std::string("counted");
                      }}});
  const QByteArray request = RawClient::maskedFrame(0x1, QByteArray::fromStdString(base64(R"({"action":"count"})")));
  const struct {
    const char* name;
    QByteArray after;
    std::vector<std::string> frames;
    int runs;
  } rows[] = {
      {"a ping", RawClient::maskedFrame(0x9, "p"), {"pong:p", "text:counted"}, 1},
      {"a close", RawClient::maskedFrame(0x8, QByteArray("\x03\xE8", 2)), {"close:1000"}, 0},
      {"a reserved opcode", RawClient::maskedFrame(0x3, "x"), {"close:1002"}, 0},
      {"text that is not UTF-8", RawClient::maskedFrame(0x1, "QUJD\xC0\x80"), {"close:1007"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.run([&runs] { runs = 0; });
    const std::size_t mark = logMark();
    RawClient raw(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(raw.open(kOrigin));
    ASSERT_TRUE(raw.writeRaw(request + row.after));
    std::vector<std::string> got;
    while (got.size() < row.frames.size()) {
      got.push_back(named(raw.readFrame(5000)));
      if (got.back() == "none" || got.back().rfind("close:", 0) == 0) break;
    }
    EXPECT_EQ(got, row.frames);
    int ran = -1;
    server.run([&] { ran = runs; });  // after the dispatch queued before it
    EXPECT_EQ(ran, row.runs);
    EXPECT_EQ(occurrences(logSince(mark), "INFO [default] Kavren: Client gone before its request ran: not run\n"),
              row.runs == 0 ? 1u : 0u)
        << logSince(mark);
  }
}

// The time a request message may take leaves out the time an action held the service: a client whose message came
// while another client's action ran is not cut off for it.
TEST_F(MessagePathTest, TheMessageTimeLimitLeavesOutTheTimeAnActionHeldTheService) {
  credentials->setValue("messageTimeoutMs", "1000");
  ServerThread server;
  credentials->setValue("messageTimeoutMs", "0");  // the default for the next servers
  server.setActions({{"hold", [](const QJsonObject&) {
                        QThread::msleep(2500);  // as a card, or a PIN typed on a reader's pad, holds the thread
                        return std::string("held");
                      }},
                     {"echo", echo}});
  const QByteArray request = QByteArray::fromStdString(base64(R"({"action":"echo","transactionUUID":"slow"})"));
  RawClient slow(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(slow.open(kOrigin));
  ASSERT_TRUE(slow.writeRaw(RawClient::zeroKeyFrame(0x1, request).left(20)));
  QThread::msleep(300);  // the message's first frame is in
  RawClient holder(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(holder.open(kOrigin));
  ASSERT_TRUE(holder.sendText(QByteArray::fromStdString(base64(R"({"action":"hold"})"))));
  // The rest comes once the action is over, 0.6 s of the client's own time after the first frame.
  EXPECT_EQ(holder.readText(10000), "held");
  QThread::msleep(300);
  ASSERT_TRUE(slow.writeRaw(RawClient::zeroKeyFrame(0x1, request).mid(20)));
  EXPECT_EQ(named(slow.readFrame(5000)), "text:{\"action\":\"echo\",\"transactionUUID\":\"slow\"}");
  // A message that stays unfinished is still closed once the time is the client's.
  RawClient stalled(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(stalled.open(kOrigin));
  ASSERT_TRUE(stalled.writeRaw(RawClient::zeroKeyFrame(0x1, request).left(20)));
  EXPECT_EQ(named(stalled.readFrame(5000)), "close:1008");
}

TEST_F(MessagePathTest, DisconnectDuringALargeReplyLeavesNothingAndTheNextClientIsServed) {
  ServerThread server;
  server.setActions({{"reply", replyAction}});
  const std::size_t mark = logMark();
  {
    RawClient raw(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(raw.open(kOrigin));
    ASSERT_TRUE(raw.sendText(replyRequest(64 * kMiB, 5)));
    ASSERT_EQ(raw.readFrame(30000).opcode, 0x1);
  }
  const auto left = [&server] {
    int objects = -1;
    server.run([&] {
      // Connections, writers and sockets are added up. None of the counts can be negative, so a
      // sum of 0 means that each of them is 0.
      objects = server.server()->heldConnections() + server.server()->findChildren<ReplyWriter*>().size() +
                server.server()->findChildren<QSslSocket*>().size();
    });
    return objects;
  };
  EXPECT_TRUE(spinUntil([&] { return left() == 0; }, 10000)) << left();
  EXPECT_NE(logSince(mark).find("Kavren: Client disconnected\n"), std::string::npos);
  Client client(*credentials, kOrigin);
  ASSERT_TRUE(client.open());
  EXPECT_TRUE(client.request(QString::fromLatin1(replyRequest(3 * kMiB, 6))).toUtf8() ==
              QByteArray::fromStdString(replyText(3 * kMiB, 6)));
}

TEST_F(MessagePathTest, AsyncProcessRequestAndItsTimeOutAnswerThroughTheWriter) {
  ServerThread server;
  server.setActions({{"reply", replyAction}});
  RawClient raw(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(raw.open(kOrigin));
  // The handshake may be answered before the server lists the client; without this wait the list
  // below could still be empty.
  ASSERT_TRUE(waitForAdmitted(server));
  int sockets = 0;
  server.run([&] {
    const QList<QWebSocket*> all = server.server()->admittedClients();
    sockets = all.size();
    // An assertion inside the lambda could only leave the lambda, so the count is carried out and
    // checked after run.
    if (sockets != 1) return;
    AsyncRequest request;
    request.socket = all[0];
    request.message = replyRequest(3 * kMiB, 8).toStdString();
    asyncProcessRequest(&request);
    // Called straight after the request, while the 3 MiB reply can still be waiting in the writer.
    // The time-out's answer must come behind it, not inside it.
    asyncProcessRequestTimeout(&request);
  });
  ASSERT_EQ(sockets, 1);
  // For 3 MiB mostFragments gives 4, while frames of 512 KiB would make at least 6, so the count
  // tells which way the reply went.
  const RawClient::Message message = raw.readMessage(30000);
  EXPECT_TRUE(message.complete);
  EXPECT_TRUE(message.payload == QByteArray::fromStdString(replyText(3 * kMiB, 8)));
  // The writer's frames of 1 MiB, not the WebSocket's own of 512 KiB.
  EXPECT_LE(message.fragments, mostFragments(3 * kMiB));
  EXPECT_EQ(raw.readText(10000), "[{\"responseCode\":\"12\"}]");
}

}  // namespace
