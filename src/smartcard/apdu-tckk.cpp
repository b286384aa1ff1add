// The identity card's command set: authentication application, certificate file, PIN entry on the
// reader's keypad or with VERIFY, the RSA-PSS key setting and the signature.
#include "vorn-log.h"
#include "vorn-pcsc-tckk.h"

namespace vorn::vornsigner::apdu::tckk {

namespace {

constexpr DWORD kControlBufferSize = 1024;
constexpr int kWrongLength = 0x6700;

QByteArray bytes(std::initializer_list<unsigned char> list) {
  QByteArray out;
  for (unsigned char b : list) out.append(static_cast<char>(b));
  return out;
}

int exchange(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& command, ResponseAPDU* response) {
  response->command = command;
  return sendAPDU(card, pci, response);
}

// The file size (tag 80) inside the file control parameters (tag 62); -1 when there is none.
int fileSizeOf(const QByteArray& fcp) {
  const auto at = [&fcp](int i) { return static_cast<unsigned char>(fcp[i]); };
  if (fcp.size() < 2 || at(0) != 0x62 || at(1) > fcp.size() - 2) return -1;
  const int end = 2 + at(1);
  for (int i = 2; i + 1 < end;) {
    const int tag = at(i), length = at(i + 1);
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

}  // namespace

std::uint32_t verifyPinDirectCode(const unsigned char* features, std::size_t length) {
  std::uint32_t code = 0;
  for (std::size_t entry = 0; entry < length / 6; ++entry) {
    const unsigned char* e = features + entry * 6;
    if (e[0] != kFeatureVerifyPinDirect) continue;
    VORN_LOG(INFO, PCSC) << "Reader supports FEATURE_VERIFY_PIN_DIRECT";
    code = (std::uint32_t{e[2]} << 24) | (std::uint32_t{e[3]} << 16) | (std::uint32_t{e[4]} << 8) | e[5];
  }
  return code;
}

std::uint32_t queryVerifyPinDirect(SCARDHANDLE card, std::size_t bufferSize) {
  std::vector<unsigned char> answer(bufferSize, 0);
  DWORD returned = 0;
  SCardControl(card, kGetFeatureRequest, nullptr, 0, answer.data(), static_cast<DWORD>(answer.size()), &returned);
  const std::size_t length = std::min<std::size_t>(returned, answer.size());
  VORN_LOG(INFO, PCSC) << "TLV  value : "
                      << QByteArray(reinterpret_cast<const char*>(answer.data()), static_cast<int>(length))
                             .toHex()
                             .constData();
  return verifyPinDirectCode(answer.data(), length);
}

QByteArray pinVerifyStructure() {
  return bytes({0x00, 0x00,              // time-outs: the reader's own
                0x82,                    // bytes, PIN at 0, left-justified, ASCII
                0x04,                    // no length field, PIN block of 4 bytes
                0x00,                    // no PIN length inserted
                0x08, 0x04,              // 4 to 8 digits
                0x02,                    // entry ends with the validation key
                0x01,                    // one message
                0x04, 0x09,              // language
                0x00,                    // message index
                0x00, 0x00, 0x00,        // prologue
                0x0B, 0x00, 0x00, 0x00,  // 11 bytes of command follow
                0x00, 0x20, 0x00, 0x01, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

int apdu_SelectDF_KDU(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - Select DF - Kimlik Dogrulama Uygulamasi";
  ResponseAPDU response;
  return exchange(card, pci, bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x00, 0x00}), &response);
}

int apdu_SelectEF_TCKK_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, int* size) {
  VORN_LOG(INFO, PCSC) << "APDU - Select EF - TCKK Serfikası";
  ResponseAPDU response;
  const int rc = exchange(card, pci, bytes({0x00, 0xA4, 0x02, 0x00, 0x02, 0x2F, 0x10, 0x00}), &response);
  if (rc != 0 || response.sw != SW_SUCCESS) return rc;
  const int fileSize = fileSizeOf(response.data);
  if (fileSize < 0) {
    VORN_LOG(ERROR, PCSC) << "---> APDU Certificate Size missing from: " << response.data.toHex().constData();
    return rc;
  }
  *size = fileSize;
  VORN_LOG(INFO, PCSC) << "---> APDU Certificate Size: " << *size;
  return rc;
}

int apdu_VerifyPIN(const vorn::xvsigner::pcsc::SmartCard& reader, SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
                   const std::string& pin) {
  int status = 0;
  return apdu_VerifyPIN(reader, card, pci, pin, &status);
}

int apdu_VerifyPIN(const vorn::xvsigner::pcsc::SmartCard& /*reader*/, SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
                   const std::string& pin, int* status) {
  VORN_LOG(INFO, PCSC) << "APDU - Verify PIN";
  int rc = 0;
  *status = 0;
  const std::uint32_t verifyCode = queryVerifyPinDirect(card, kControlBufferSize);
  if (verifyCode == 0) {
    VORN_LOG(INFO, PCSC) << "The reader does not provide PIN reader";
    if (pin.empty() || pin.size() > 255) {
      VORN_LOG(ERROR, PCSC) << "The PIN cannot be sent in one VERIFY: " << pin.size() << " bytes";
      rc = kWrongLength;
    } else {
      ResponseAPDU response;
      response.command = bytes({0x00, 0x20, 0x00, 0x01, static_cast<unsigned char>(pin.size())});
      response.command.append(pin.data(), static_cast<int>(pin.size()));
      response.command.append('\0');
      rc = sendAPDU(card, pci, &response);
      response.command.fill('\0');  // the PIN does not outlive the exchange
      if (rc == 0) *status = response.sw;
    }
  } else {
    VORN_LOG(INFO, PCSC) << "The reader supports PIN verification: " << verifyCode;
    const QByteArray structure = pinVerifyStructure();
    VORN_LOG(INFO, PCSC) << "PCSC Control Command " << structure.toHex().constData();
    unsigned char answer[kControlBufferSize];
    DWORD returned = 0;
    rc = vorn::xvsigner::pcsc::toResult(SCardControl(card, verifyCode, structure.constData(),
                                                     static_cast<DWORD>(structure.size()), answer, sizeof answer,
                                                     &returned));
    if (rc == 0 && returned >= 2 && returned <= sizeof answer) *status = answer[returned - 2] * 256 + answer[returned - 1];
  }
  VORN_LOG(INFO, PCSC) << "Verify PIN return value: " << rc;
  return rc;
}

int apdu_MSE_RSA_PSS(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - MSE_RSA_PSS";
  ResponseAPDU response;
  return exchange(card, pci, bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, 0x91, 0x84, 0x01, 0x81, 0x00}),
                  &response);
}

int apdu_PSO_TCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& data, QByteArray* out) {
  VORN_LOG(INFO, PCSC) << "APDU - PSO e-Signature";
  if (data.isEmpty() || data.size() > 255) {
    VORN_LOG(ERROR, PCSC) << "The data to sign cannot fit one command: " << data.size() << " bytes";
    return kWrongLength;
  }
  QByteArray command = bytes({0x00, 0x2A, 0x9E, 0x9A, static_cast<unsigned char>(data.size())});
  command.append(data);
  command.append('\0');
  ResponseAPDU response;
  int rc = exchange(card, pci, command, &response);
  VORN_LOG(INFO, PCSC) << "++++ APDU - Response result: " << response.sw1 << ":" << response.sw2;
  if (rc == 0) {
    if (response.sw > 0x6100 && response.sw < 0x61FF) {
      VORN_LOG(INFO, PCSC) << "APDU - Read Remaining Binary Data";
      VORN_LOG(INFO, PCSC) << "++++ APDU - Response length: " << response.length;
      ResponseAPDU rest;
      rc = exchange(card, pci, bytes({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>((256 - response.length) % 256)}),
                    &rest);
      // Only a complete signature is handed on: a rest that is refused or announces still more
      // data leaves the output as it was.
      if (rc == 0 && rest.sw == SW_SUCCESS) out->append(response.data + rest.data);
    } else if (response.sw == SW_SUCCESS) {
      out->append(response.data);
    }
  }
  VORN_LOG(INFO, PCSC) << "Signature Data Size (0): " << out->size();
  return rc;
}

}  // namespace vorn::vornsigner::apdu::tckk
