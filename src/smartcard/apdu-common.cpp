// The APDU vocabulary both card families speak: status words, command builders, the file size of
// a SELECT answer, the one exchange, the identity-card probe and the READ BINARY loop.
#include <algorithm>
#include <initializer_list>

#include "vorn-apdu.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::vornsigner::apdu {

namespace {
// Builds command byte strings, sends them to the card and takes the answers apart. The builders
// return a finished QByteArray and touch no card; transmit stores one in a ResponseAPDU and
// sendAPDU runs the exchange, filling in data, length and status word. The result of sendAPDU
// tells whether the exchange took place, while the card's own verdict is in sw, so callers look at
// both. Selections live on in the card: the identity probe moves the current selection, and a
// binary read works on the file selected before it.
constexpr DWORD kReceiveBufferSize = 1024;
constexpr unsigned char kVerify = 0x20;
constexpr unsigned char kPerformSecurityOperation = 0x2A;
constexpr unsigned char kGetResponse = 0xC0;

// A command shorter than two bytes gives 0, which matches none of the instructions kept out of the
// log.
unsigned char instructionOf(const QByteArray& command) {
  return command.size() > 1 ? static_cast<unsigned char>(command[1]) : 0;
}

QByteArray bytes(std::initializer_list<unsigned char> list) {
  QByteArray out;
  out.reserve(static_cast<int>(list.size()));
  for (unsigned char b : list) out.append(static_cast<char>(b));
  return out;
}

// The size goes into a single length byte, so it has to be 1 to 255: 300 would be written as 44 in
// front of 300 bytes. The zero at the end is Le and asks for up to 256 bytes of answer.
QByteArray withData(QByteArray header, const char* data, std::size_t size) {
  header.append(static_cast<char>(size));
  header.append(data, static_cast<int>(size));
  header.append('\0');
  return header;
}
}  // namespace

bool announcesMoreData(int sw) { return sw > SW_BYTES_AVAILABLE && sw < SW_BYTES_AVAILABLE + 0xFF; }

// The low four bits count the tries: SW_VERIFY_FAILED + 2 gives 2 and SW_VERIFY_FAILED itself
// gives 0. A status word outside that group of sixteen gives -1, so callers must keep 0 (no tries
// left) apart from -1 (no count given).
int verifyTriesLeft(int sw) { return (sw & 0xFFF0) == SW_VERIFY_FAILED ? sw & 0x0F : -1; }

QByteArray selectFile(FileId file) { return bytes({0x00, 0xA4, 0x00, 0x00, 0x02, file.high, file.low, 0x00}); }

// P1 = 02 looks for the file under the current directory, so the application that holds it has to
// be selected first.
QByteArray selectElementaryFile(FileId file) {
  return bytes({0x00, 0xA4, 0x02, 0x00, 0x02, file.high, file.low, 0x00});
}

// The offset is split over P1 and P2: 300 (0x012C) becomes 01 2C. Le = 00 asks for up to 256
// bytes.
QByteArray readBinary(int offset) {
  return bytes({0x00, 0xB0, static_cast<unsigned char>((offset >> 8) & 0x7F), static_cast<unsigned char>(offset & 0xFF),
                0x00});
}

// The 6 extra bytes reserved are the five of the header and the optional Le. The PIN length must
// fit its one byte, which pinFitsOneVerify checks beforehand.
QByteArray verify(unsigned char pinReference, const std::string& pin, bool withLe) {
  QByteArray command;
  command.reserve(static_cast<int>(pin.size()) + 6);  // built in place: no copy of the PIN is left behind
  command.append(bytes({0x00, kVerify, 0x00, pinReference, static_cast<unsigned char>(pin.size())}));
  command.append(pin.data(), static_cast<int>(pin.size()));
  if (withLe) command.append('\0');
  return command;
}

// 0x06 is the length of the two three-byte objects after it, 80 01 algorithm and 84 01 key
// reference, and has to change with them.
QByteArray mseSetSignatureTemplate(unsigned char algorithm, unsigned char keyReference) {
  return bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, algorithm, 0x84, 0x01, keyReference, 0x00});
}

QByteArray mseRestore(unsigned char environment) { return bytes({0x00, 0x22, 0xC3, environment, 0x00}); }

QByteArray psoComputeDigitalSignature(const QByteArray& data) {
  return withData(bytes({0x00, 0x2A, 0x9E, 0x9A}), data.constData(), static_cast<std::size_t>(data.size()));
}

// A length of 256 wraps to 00, which the short form defines as 256; 100 is sent as 0x64.
QByteArray getResponse(int length) {
  return bytes({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(length & 0xFF)});
}

bool fitsOneCommand(std::size_t size) { return size >= 1 && size <= 255; }

// Refuses an empty PIN as well as one over 255 bytes, and logs the length, not the PIN.
bool pinFitsOneVerify(const std::string& pin) {
  if (fitsOneCommand(pin.size())) return true;
  VORN_LOG(ERROR, PCSC) << "The PIN cannot be sent in one VERIFY: " << pin.size() << " bytes";
  return false;
}

// Walks the tag-length-value objects inside the 62 template and returns the first 80 object of one
// or two bytes, high byte first: 62 04 80 02 05 DC has end = 6 and gives 5 * 256 + 220 = 1500. An
// answer without such an object gives -1, so 0 remains a real size.
int fileSizeOf(const QByteArray& answer) {
  const auto at = [&answer](int i) { return static_cast<unsigned char>(answer[i]); };
  if (answer.size() < 2 || at(0) != 0x62 || at(1) > answer.size() - 2) return -1;
  const int end = 2 + at(1);
  for (int i = 2; i + 1 < end;) {
    const int tag = at(i), length = at(i + 1);
    // An object that claims to reach past the template ends the search before its value is read.
    if (i + 2 + length > end) return -1;
    if (tag == 0x80 && length >= 1 && length <= 2) {
      int size = 0;
      for (int k = 0; k < length; ++k) size = size * 256 + at(i + 2 + k);
      return size;
    }
    i += 2 + length;
  }
  return -1;
}

// raw and data are appended to, while length and sw describe this exchange alone, so each command
// is best given a fresh ResponseAPDU. A refusal by the card still returns 0.
int sendAPDU(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, ResponseAPDU* response) {
  const QByteArray& command = response->command;
  // VERIFY carries the PIN and a signature command the data to sign after the header: only the
  // header reaches the log. Their answers (the signature, also through GET RESPONSE) only by length.
  const unsigned char instruction = instructionOf(command);
  const bool secretCommand = instruction == kVerify || instruction == kPerformSecurityOperation;
  const bool secretAnswer = instruction == kPerformSecurityOperation || instruction == kGetResponse;
  VORN_LOG(INFO, PCSC) << "---> APDU request: " << (secretCommand ? command.left(5) : command).toHex().constData();

  unsigned char received[kReceiveBufferSize];
  DWORD receivedLength = kReceiveBufferSize;
  const int rc = xvsigner::pcsc::toResult(
      SCardTransmit(card, pci, reinterpret_cast<const unsigned char*>(command.constData()),
                    static_cast<DWORD>(command.size()), nullptr, received, &receivedLength));
  VORN_LOG(INFO, PCSC) << "---> APDU request result " << rc;
  // Reset before the result is looked at, so a failed exchange leaves length 0 and status 0, not
  // the values of an earlier one.
  response->length = 0;
  response->sw = response->sw1 = response->sw2 = 0;
  if (rc != 0) return rc;

  const int n = static_cast<int>(std::min<DWORD>(receivedLength, kReceiveBufferSize));
  const QByteArray answer(reinterpret_cast<const char*>(received), n);
  response->raw.append(answer);
  if (n < 2) {  // no status word: the exchange did not complete
    VORN_LOG(ERROR, PCSC) << "---> APDU answer without status word: " << (secretAnswer ? QByteArray() : answer).toHex().constData();
    return xvsigner::pcsc::toResult(SCARD_E_NOT_TRANSACTED);
  }
  // The last two bytes are the status word, the rest is data: 258 bytes ending in 90 00 give
  // length 256 and sw 0x9000.
  response->data.append(answer.left(n - 2));
  response->length = n - 2;
  response->sw1 = received[n - 2];
  response->sw2 = received[n - 1];
  response->sw = response->sw1 * 256 + response->sw2;
  if (!secretAnswer) {
    VORN_LOG(INFO, PCSC) << "---> APDU Raw Response: " << response->raw.toHex().constData();
    VORN_LOG(INFO, PCSC) << "---> APDU Response Data: " << response->data.toHex().constData();
  }
  VORN_LOG(INFO, PCSC) << "---> APDU Response Length: " << response->length;
  VORN_LOG(INFO, PCSC) << "---> APDU Response Result: 0x" << answer.right(2).toHex().constData();
  return rc;
}

int transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, QByteArray command, ResponseAPDU* response) {
  response->command = std::move(command);
  return sendAPDU(card, pci, response);
}

// Folds both outcomes into one int: a transport error as it is, a refusal as its status word, and
// 0 when the file is selected.
int apdu_SelectMF(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - Select MF";
  ResponseAPDU response;
  const int rc = transmit(card, pci, selectFile(kMasterFile), &response);
  if (rc != 0) return rc;
  return response.sw == SW_SUCCESS ? 0 : response.sw;
}

namespace tckk {
// A transport error and a refusal both become ERROR_NOT_AN_IDENTITY_CARD, so the original cause is
// found in the log alone.
int apdu_CheckIfTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - Select DF - Kimlik Kartı Uygulamasi";
  ResponseAPDU response;
  const int rc = transmit(card, pci, selectFile(kIdentityCardApplication), &response);
  return rc == 0 && response.sw == SW_SUCCESS ? rc : ERROR_NOT_AN_IDENTITY_CARD;
}
}  // namespace tckk

// On success the identity application stays selected; callers go back to the master file before
// they select anything else.
int probeIdentityCard(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  const int rc = apdu_SelectMF(card, pci);
  return rc != 0 ? rc : tckk::apdu_CheckIfTCKK(card, pci);
}

bool isTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) { return probeIdentityCard(card, pci) == 0; }

// Each request starts where the last answer ended: at 256 bytes an answer, a size of 600 is read
// at 0, 256 and 512. Le is not reduced for the last piece, so out can grow past size. A refusal
// without data ends the loop with rc 0, so callers also check what out received.
int apdu_ReadBinary_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& size, QByteArray* out) {
  VORN_LOG(INFO, PCSC) << "APDU - Read Binary Data";
  int rc = 0;
  int remaining = size;
  int offset = 0;
  // Offsets stop at 32767: a larger one would set P1's top bit, which means something else.
  while (remaining > 0 && offset <= 0x7FFF) {
    ResponseAPDU response;
    VORN_LOG(INFO, PCSC) << "APDU - Read Binary Data";
    rc = transmit(card, pci, readBinary(offset), &response);
    out->append(response.data);
    if (rc != 0 || response.length <= 0) break;
    offset += response.length;
    remaining -= response.length;
  }
  return rc;
}

}  // namespace vorn::vornsigner::apdu
