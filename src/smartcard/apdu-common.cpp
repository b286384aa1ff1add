// The one APDU exchange and the commands both card families need.

#include "vorn-apdu.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::vornsigner::apdu {

namespace {
constexpr DWORD kReceiveBufferSize = 1024;
constexpr unsigned char kVerify = 0x20;

QByteArray selectByFileId(unsigned char high, unsigned char low) {
  const unsigned char bytes[] = {0x00, 0xA4, 0x00, 0x00, 0x02, high, low, 0x00};
  return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
}  // namespace

int sendAPDU(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, ResponseAPDU* response) {
  const QByteArray& command = response->command;
  // A VERIFY command carries the PIN after its header: only the header reaches the log.
  const bool isVerify = command.size() > 1 && static_cast<unsigned char>(command[1]) == kVerify;
  VORN_LOG(INFO, PCSC) << "---> APDU request: " << (isVerify ? command.left(5) : command).toHex().constData();

  unsigned char received[kReceiveBufferSize];
  DWORD receivedLength = kReceiveBufferSize;
  const int rc = xvsigner::pcsc::toResult(
      SCardTransmit(card, pci, reinterpret_cast<const unsigned char*>(command.constData()),
                    static_cast<DWORD>(command.size()), nullptr, received, &receivedLength));
  VORN_LOG(INFO, PCSC) << "---> APDU request result " << rc;
  response->length = 0;
  response->sw = response->sw1 = response->sw2 = 0;
  if (rc != 0) return rc;

  const int n = static_cast<int>(std::min<DWORD>(receivedLength, kReceiveBufferSize));
  const QByteArray answer(reinterpret_cast<const char*>(received), n);
  response->raw.append(answer);
  if (n < 2) {  // no status word: the exchange did not complete
    VORN_LOG(ERROR, PCSC) << "---> APDU answer without status word: " << answer.toHex().constData();
    return xvsigner::pcsc::toResult(SCARD_E_NOT_TRANSACTED);
  }
  response->data.append(answer.left(n - 2));
  response->length = n - 2;
  response->sw1 = received[n - 2];
  response->sw2 = received[n - 1];
  response->sw = response->sw1 * 256 + response->sw2;
  VORN_LOG(INFO, PCSC) << "---> APDU Raw Response: " << response->raw.toHex().constData();
  VORN_LOG(INFO, PCSC) << "---> APDU Response Data: " << response->data.toHex().constData();
  VORN_LOG(INFO, PCSC) << "---> APDU Response Length: " << response->length;
  VORN_LOG(INFO, PCSC) << "---> APDU Response Result: 0x" << answer.right(2).toHex().constData();
  return rc;
}

int apdu_SelectMF(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - Select MF";
  ResponseAPDU response;
  response.command = selectByFileId(0x3F, 0x00);
  const int rc = sendAPDU(card, pci, &response);
  if (rc != 0) return rc;
  return response.sw == SW_SUCCESS ? 0 : response.sw;
}

namespace tckk {
int apdu_CheckIfTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - Select DF - Kimlik Kartı Uygulamasi";
  ResponseAPDU response;
  response.command = selectByFileId(0x3D, 0x10);
  const int rc = sendAPDU(card, pci, &response);
  return rc == 0 && response.sw == SW_SUCCESS ? rc : ERROR_NOT_AN_IDENTITY_CARD;
}
}  // namespace tckk

bool isTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  return apdu_SelectMF(card, pci) == 0 && tckk::apdu_CheckIfTCKK(card, pci) == 0;
}

int apdu_ReadBinary_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& size, QByteArray* out) {
  VORN_LOG(INFO, PCSC) << "APDU - Read Binary Data";
  int rc = 0;
  int remaining = size;
  int offset = 0;
  // Offsets stop at 32767: a larger one would set P1's top bit, which means something else.
  while (remaining > 0 && offset <= 0x7FFF) {
    ResponseAPDU response;
    const unsigned char bytes[] = {0x00, 0xB0, static_cast<unsigned char>((offset >> 8) & 0x7F),
                                   static_cast<unsigned char>(offset & 0xFF), 0x00};
    response.command = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
    VORN_LOG(INFO, PCSC) << "APDU - Read Binary Data";
    rc = sendAPDU(card, pci, &response);
    out->append(response.data);
    if (rc != 0 || response.length <= 0) break;
    offset += response.length;
    remaining -= response.length;
  }
  return rc;
}

}  // namespace vorn::vornsigner::apdu
