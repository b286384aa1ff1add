// Identity-card paths that pcscd and the emulator do not produce, against the PC/SC stand-in: reader
// feature lists, the signature command's answers, protocols other than T0/T1, failing context calls.
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "pcsc-standin.h"
#include "test-log.h"
#include "vorn-pcsc-tckk.h"

namespace {

using namespace vorn::xvsigner::pcsc;
using standin::Bytes;

// The stand-in has no control call: this one answers by reader name.
struct Control {
  // Feature list as tag, length, value entries; when empty, the reader refuses the request for it.
  Bytes features;
  // Answer to every other control code; success unless a test sets a refusal.
  Bytes verifyAnswer = {0x90, 0x00};
  std::vector<std::pair<DWORD, Bytes>> calls;  // control code, input
};
// Keyed by reader name. SCardControl looks up with operator[], so a reader that no test configured
// gets a default entry and refuses the feature request.
std::map<std::string, Control> controls;

std::string hexOf(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), b.size()).toHex().toStdString(); }

Bytes fromHex(const char* text) {
  const QByteArray b = QByteArray::fromHex(text);
  return Bytes(b.begin(), b.end());
}

}  // namespace

// Carries the PC/SC name with C linkage, so calls from the signing code land here. The card handle
// is turned into a reader name through SCardStatus, and that name selects the prepared answers.
extern "C" LONG SCardControl(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                             LPDWORD returned) {
  char name[256];
  DWORD nameLength = sizeof name, atrLength = 0;
  *returned = 0;
  if (SCardStatus(card, name, &nameLength, nullptr, nullptr, nullptr, &atrLength) != SCARD_S_SUCCESS)
    return SCARD_E_INVALID_HANDLE;
  Control& c = controls[name];
  const auto* input = static_cast<const unsigned char*>(in);
  // Recorded before the answer is chosen, so refused calls are counted too.
  c.calls.emplace_back(code, Bytes(input, input + inLength));
  // 0x42000D48 fetches the feature list; any other code is taken as the PIN entry, whatever number
  // the list gave for it.
  const Bytes& answer = code == 0x42000D48 ? c.features : c.verifyAnswer;
  // An empty PIN answer is treated differently: it succeeds with zero bytes, which is the "no
  // answer" case of the keypad test.
  if (answer.empty() && code == 0x42000D48) return SCARD_E_UNSUPPORTED_FEATURE;
  if (answer.size() > outLength) return SCARD_E_INSUFFICIENT_BUFFER;
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  *returned = answer.size();
  return SCARD_S_SUCCESS;
}

namespace {

class TckkStandIn : public testing::Test {
 protected:
  // Tests with a case table also call this at the top of each round, so that recorded commands,
  // control answers and the log mark start afresh.
  void SetUp() override {
    standin::reset();
    controls.clear();
    mark_ = vorn::test::logMark();
  }
  // Run after each table case as well, so a context or card left open is caught in the round that
  // leaked it.
  void TearDown() override {
    EXPECT_EQ(standin::state().openContexts, 0);
    EXPECT_EQ(standin::state().openCards, 0);
  }
  // An identity card that signs with psoAnswer and answers GET RESPONSE with getResponse.
  static standin::Reader identityCard(const std::string& name, Bytes psoAnswer, Bytes getResponse = {0x6A, 0x82}) {
    standin::Reader r;
    r.name = name;
    // The second byte of a command is its instruction: 2A is the signature command, C0 is GET
    // RESPONSE. Anything else, VERIFY (20) included, succeeds without data.
    r.card = [psoAnswer, getResponse](const Bytes& c) -> Bytes {
      if (c[1] == 0x2A) return psoAnswer;
      if (c[1] == 0xC0) return getResponse;
      return {0x90, 0x00};
    };
    return r;
  }
  // The status word follows the n data bytes, so signatureOf(240, {0x61, 0x10}) is 242 bytes long.
  static Bytes signatureOf(std::size_t n, Bytes sw = {0x90, 0x00}) {
    Bytes b(n, 0x5A);
    b.insert(b.end(), sw.begin(), sw.end());
    return b;
  }
  // The hex is lower case, so expected commands and prefixes in the tests have to be written that
  // way.
  std::vector<std::string> sentHex() const {
    std::vector<std::string> out;
    for (const auto& a : standin::state().sent) out.push_back(hexOf(a));
    return out;
  }
  std::string log() const { return vorn::test::logSince(mark_); }
  std::size_t mark_ = 0;
};

TEST_F(TckkStandIn, FeatureListDecidesBetweenKeypadAndVerify) {
  // The PIN "1234" as ASCII digits, 31323334, with its length 04 in front.
  const std::string verifyCommand = "00200001043132333400";
  // An entry is a tag, the length 04 and a four-byte big-endian value, and tag 06 is the one that
  // matters here. "060400000100" therefore gives code 0x00000100, which is 256.
  struct Case {
    const char* features;
    std::uint32_t code;  // 0: plain VERIFY
    int featureLines;
  } cases[] = {
      {"060442330006", 0x42330006, 1},
      {"070442000db3" "120442000db4", 0, 0},           // other features only
      {"0604420000", 0, 0},                            // 5 bytes: no entry
      {"", 0, 0},                                      // the reader refuses the request
      {"060442000001" "060442000002", 0x42000002, 2},  // the last entry wins
      {"120442000db4" "060400000100" "ff", 256, 1},    // a rest after the entries is ignored
  };
  for (const auto& c : cases) {
    SetUp();
    standin::state().readers = {identityCard("R", signatureOf(256))};
    // Has to follow SetUp, which empties the map.
    controls["R"].features = fromHex(c.features);
    QByteArray signature;
    // Keypad and plain VERIFY both lead to a signature, so the result is 0 in every row and the
    // route shows only in the recorded calls.
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), 0) << c.features;
    const auto& calls = controls["R"].calls;
    const auto sent = sentHex();
    const bool plain = std::find(sent.begin(), sent.end(), verifyCommand) != sent.end();
    EXPECT_EQ(plain, c.code == 0) << c.features;
    if (c.code != 0) {
      // The feature request comes first and the PIN entry second; calls[1] is read below, so a
      // wrong count must stop the test here.
      ASSERT_EQ(calls.size(), 2u) << c.features;
      EXPECT_EQ(calls[1].first, c.code);
      const QByteArray structure = vorn::vornsigner::apdu::tckk::pinVerifyStructure();
      EXPECT_EQ(hexOf(calls[1].second), structure.toHex().toStdString());
      // The literal fixes the bytes themselves, so a change inside pinVerifyStructure() does not
      // pass unnoticed. 0b000000 is little-endian 11, the length of the command template after it.
      EXPECT_EQ(hexOf(calls[1].second), "000082040008040201040900000000" "0b000000" "0020000106ffffffffffff");
      EXPECT_NE(log().find("PCSC: The reader supports PIN verification: " + std::to_string(c.code)),
                std::string::npos);
    }
    std::size_t lines = 0;
    const std::string text = log();
    for (auto at = text.find("Reader supports FEATURE_VERIFY_PIN_DIRECT"); at != std::string::npos;
         at = text.find("Reader supports FEATURE_VERIFY_PIN_DIRECT", at + 1))
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(c.featureLines)) << c.features;
    // The listing reads the same list.
    std::vector<SmartCard> list;
    EXPECT_EQ(listTCKKReaders(&list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].providesPINReader, c.code != 0) << c.features;
    TearDown();
  }
}

// How a PIN entry that does not end in 9000 is reported, on the keypad and with a plain VERIFY.
struct PinRefusal {
  // Hex of the status bytes; the plain VERIFY test also expects this same text in the log.
  const char* answer;
  int result;
};
// The last digit of 63cX is the number of tries left: 63c2 leaves two, while 63c0 leaves none and
// is reported as locked, like 6983.
const PinRefusal kPinRefusals[] = {
    {"63c2", ERROR_INVALID_PIN},  {"63c1", ERROR_INVALID_PIN},   {"63cf", ERROR_INVALID_PIN},  // wrong, tries left
    {"63c0", ERROR_PIN_LOCKED},   {"6983", ERROR_PIN_LOCKED},    {"6984", ERROR_PIN_LOCKED},   // blocked
    {"6982", ERROR_CARD_RETURNED_NO_SIGNATURE}, {"6a86", ERROR_CARD_RETURNED_NO_SIGNATURE},  // other refusals
};

TEST_F(TckkStandIn, KeypadEntryThatEndsWithoutSuccessSignsNothing) {
  std::vector<PinRefusal> cases(std::begin(kPinRefusals), std::end(kPinRefusals));
  for (const char* answer : {"6400", "6401", ""})  // time-out, cancel, no answer
    cases.push_back({answer, ERROR_CARD_RETURNED_NO_SIGNATURE});
  for (const auto& c : cases) {
    SetUp();
    // Q would sign if it were asked, so an empty signature shows that the refusal on P ended the
    // walk.
    standin::state().readers = {identityCard("P", signatureOf(256)), identityCard("Q", signatureOf(256))};
    controls["P"].features = fromHex("060442000dac");
    controls["P"].verifyAnswer = fromHex(c.answer);
    QByteArray signature;
    EXPECT_EQ(signWithTCKKCertificate(1, "", QByteArray(32, '\1'), &signature), c.result) << c.answer;
    EXPECT_TRUE(signature.isEmpty());
    // rfind at position 0 matches at the start only, which makes this a prefix test: no signature
    // command may go out after a refused PIN.
    for (const auto& a : sentHex()) EXPECT_NE(a.rfind("002a", 0), 0u) << c.answer;
    EXPECT_EQ(standin::state().connectedTo, std::vector<std::string>{"P"}) << c.answer;  // Q is not tried
    TearDown();
  }
}

TEST_F(TckkStandIn, RefusedVerifyIsReportedByTheCardsAnswer) {
  for (const auto& c : kPinRefusals) {
    SetUp();
    standin::Reader first = identityCard("P", signatureOf(256));
    const Bytes refusal = fromHex(c.answer);
    // inner copies the old answer function before first.card is replaced, so commands other than
    // VERIFY are answered as before.
    first.card = [refusal, inner = first.card](const Bytes& command) {
      return command[1] == 0x20 ? refusal : inner(command);
    };
    standin::state().readers = {first, identityCard("Q", signatureOf(256))};
    QByteArray signature;
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), c.result) << c.answer;
    EXPECT_TRUE(signature.isEmpty());
    const auto sent = sentHex();
    // Proves that the refusal came from VERIFY and not from an earlier step.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "00200001043132333400"), sent.end()) << c.answer;
    for (const auto& a : sent) EXPECT_NE(a.rfind("002a", 0), 0u) << c.answer;
    EXPECT_EQ(standin::state().connectedTo, std::vector<std::string>{"P"}) << c.answer;  // Q is not tried
    EXPECT_NE(log().find(std::string("The PIN was not accepted, status 0x") + c.answer), std::string::npos);
    TearDown();
  }
}

TEST_F(TckkStandIn, SignatureCommandAnswers) {
  // Status 61xx announces xx further bytes. After 240 bytes with 6110, GET RESPONSE asks for 0x10
  // = 16, and 240 + 16 = 256. With 6182 and no data the command asks with length 00 and takes the
  // 130 bytes that come. A bare 6100 leads to no GET RESPONSE.
  struct Case {
    const char* label;
    Bytes pso, getResponse;
    int result;
    int size;
    const char* getResponseCommand;  // nullptr: none sent
  } cases[] = {
      {"whole", signatureOf(256), {}, 0, 256, nullptr},
      {"bare 6100", {0x61, 0x00}, {}, ERROR_CARD_RETURNED_NO_SIGNATURE, 0, nullptr},
      {"6182 without data", {0x61, 0x82}, signatureOf(130), 0, 130, "00c0000000"},
      {"part and rest", signatureOf(240, {0x61, 0x10}), signatureOf(16), 0, 256, "00c0000010"},
      {"rest refused", signatureOf(240, {0x61, 0x10}), {0x6A, 0x82}, ERROR_CARD_RETURNED_NO_SIGNATURE, 0, "00c0000010"},
      {"rest announces more", signatureOf(240, {0x61, 0x10}), signatureOf(16, {0x61, 0x08}),
       ERROR_CARD_RETURNED_NO_SIGNATURE, 0, "00c0000010"},
      {"refused", {0x69, 0x82}, {}, ERROR_CARD_RETURNED_NO_SIGNATURE, 0, nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    standin::state().readers = {identityCard("R", c.pso, c.getResponse)};
    QByteArray signature;
    EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), c.result) << c.label;
    // On failure the size is 0: the 240 bytes already received are not handed out as a signature.
    EXPECT_EQ(signature.size(), c.size) << c.label;
    const auto sent = sentHex();
    const bool sentGetResponse = !sent.empty() && sent.back().rfind("00c0", 0) == 0;
    EXPECT_EQ(sentGetResponse, c.getResponseCommand != nullptr) << c.label;
    // In "rest announces more" the last command is still the request for 16 bytes, so the 8 bytes
    // announced by 6108 are not fetched.
    if (c.getResponseCommand) EXPECT_EQ(sent.back(), c.getResponseCommand) << c.label;
    TearDown();
  }
}

TEST_F(TckkStandIn, CertificateSizeComesFromTheFileSizeTag) {
  struct Case {
    // Tag 80 holds the size: 8002073a is 0x073a = 1850 bytes. Seven reads of 256 give 1792, and an
    // eighth covers the remaining 58.
    const char* fcp;
    int reads;  // READ BINARY commands sent
  } cases[] = {
      {"620b8002073a820101" "83022f10", 8},  // 1850 bytes
      {"6206820101" "800100", 0},            // size 0
      {"62038201" "01", 0},                  // no size tag
      {"62", 0},                             // cut short
      {"", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    standin::Reader r;
    r.name = "R";
    const Bytes fcp = fromHex(c.fcp);
    r.card = [fcp](const Bytes& a) -> Bytes {
      // Byte 5 is the first data byte, here the high byte of the file identifier. It is read after
      // the instruction check because other commands can be shorter.
      if (a[1] == 0xA4 && a[5] == 0x2F) {
        Bytes answer = fcp;
        answer.push_back(0x90);
        answer.push_back(0x00);
        return answer;
      }
      if (a[1] == 0xB0) {
        // Every piece is full, even the last, so eight reads deliver 2048 bytes and the result
        // must be cut to 1850.
        Bytes piece(256, 0x30);
        piece.push_back(0x90);
        piece.push_back(0x00);
        return piece;
      }
      return {0x90, 0x00};
    };
    standin::state().readers = {r};
    QByteArray octets;
    // A missing or zero size is not an error: the call returns 0 and leaves octets empty.
    EXPECT_EQ(retrieveTCKKCertificate(1, &octets), 0) << c.fcp;
    int reads = 0;
    for (const auto& a : sentHex()) reads += a.rfind("00b0", 0) == 0;
    EXPECT_EQ(reads, c.reads) << c.fcp;
    EXPECT_EQ(octets.size(), c.reads ? 1850 : 0) << c.fcp;  // the file's size, not the last piece's rest
    TearDown();
  }
}

TEST_F(TckkStandIn, FrameFailuresGiveACode) {
  // A protocol other than T0/T1 is no success, nor is a reader list without an identity card.
  standin::Reader odd = identityCard("R", signatureOf(256));
  odd.protocol = SCARD_PROTOCOL_RAW;
  standin::state().readers = {odd};
  QByteArray signature;
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), toResult(SCARD_E_PROTO_MISMATCH));
  // The protocol is rejected before any command reaches the card.
  EXPECT_TRUE(standin::state().sent.empty());

  standin::state().readers.clear();
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), toResult(SCARD_E_NO_SMARTCARD));

  standin::state().establishResult = SCARD_E_NO_SERVICE;
  // When no context can be established, signing, reading the certificate and listing each return
  // 2.
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), 2);
  QByteArray octets;
  EXPECT_EQ(retrieveTCKKCertificate(1, &octets), 2);
  std::vector<SmartCard> list;
  EXPECT_EQ(listTCKKReaders(&list), 2);
  EXPECT_TRUE(list.empty());

  // A failed context release is the result, also after a signature.
  standin::state().establishResult = SCARD_S_SUCCESS;
  standin::state().releaseResult = SCARD_E_INVALID_HANDLE;
  standin::state().readers = {identityCard("R", signatureOf(256))};
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), toResult(SCARD_E_INVALID_HANDLE));
  // The signature stays filled although the call reports an error, so the result code has to be
  // checked, not the size.
  EXPECT_EQ(signature.size(), 256);
}

TEST_F(TckkStandIn, AnExceptionInsideTheWalkLeavesNothingOpen) {
  standin::Reader r = identityCard("R", signatureOf(256));
  r.card = [](const Bytes& a) -> Bytes {
    // Thrown in the middle of the exchange, while context and card are open; the counts in
    // TearDown show whether unwinding closed them.
    if (a[1] == 0x22) throw std::bad_alloc();
    return {0x90, 0x00};
  };
  standin::state().readers = {r};
  QByteArray signature;
  // The exception is turned into result 2 and does not reach the caller.
  EXPECT_EQ(signWithTCKKCertificate(1, "1234", QByteArray(32, '\1'), &signature), 2);
  EXPECT_TRUE(signature.isEmpty());
  EXPECT_NE(log().find("PCSC: Cannot list smartcards due to an undefined error"), std::string::npos);
}

}  // namespace
