// The identity card's command set: authentication application, certificate file, PIN entry on the
// reader's keypad or with VERIFY, the RSA-PSS key setting and the signature.
#include "vorn-log.h"
#include "vorn-pcsc-tckk.h"

namespace vorn::vornsigner::apdu::tckk {

namespace {

// Carries out the identity card's steps one by one over the shared transmit. The card keeps the
// state between calls, so the order is up to the caller: authentication application, PIN, key
// setting, signature, or for the certificate the application, the file selection and then the
// binary read. The reader's feature list decides whether the PIN is typed on its keypad or sent in
// a VERIFY. Result 0 means that the exchange took place, so for PIN, certificate and signature the
// caller also looks at the status, the size or the growth of the output.
constexpr DWORD kControlBufferSize = 1024;
constexpr FileId kAuthenticationApplication{0x3D, 0x00};
constexpr FileId kCertificateFile{0x2F, 0x10};
constexpr unsigned char kPin = 0x01;
constexpr unsigned char kRsaPss = 0x91;  // MSE algorithm
constexpr unsigned char kSigningKey = 0x81;

QByteArray bytes(std::initializer_list<unsigned char> list) {
  QByteArray out;
  for (unsigned char b : list) out.append(static_cast<char>(b));
  return out;
}

}  // namespace

// The feature list is a row of six-byte entries: tag, length and a four-byte control code, high
// byte first, so the value bytes 42 33 00 06 give 0x42330006. Bytes after the last whole entry are
// ignored, a later match replaces an earlier one, and 0 means that the reader has no such feature.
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

// The count starts at 0, so a reader that returns nothing yields an empty list and the answer 0,
// the same as a reader without a keypad.
std::uint32_t queryVerifyPinDirect(SCARDHANDLE card, std::size_t bufferSize) {
  std::vector<unsigned char> answer(bufferSize, 0);
  DWORD returned = 0;
  SCardControl(card, kGetFeatureRequest, nullptr, 0, answer.data(), static_cast<DWORD>(answer.size()), &returned);
  // The count is capped at the buffer, since both the log and the parser read that many bytes.
  const std::size_t length = std::min<std::size_t>(returned, answer.size());
  VORN_LOG(INFO, PCSC) << "TLV  value : "
                      << QByteArray(reinterpret_cast<const char*>(answer.data()), static_cast<int>(length))
                             .toHex()
                             .constData();
  return verifyPinDirectCode(answer.data(), length);
}

// The closing VERIFY has five header bytes and six FF bytes that hold the place of the PIN: 5 + 6
// = 11, the 0x0B of the length field, whose low byte comes first. It is built without Le; adding
// one or changing the filler means changing that count too.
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
                0x0B, 0x00, 0x00, 0x00})  // 11 bytes of command follow
         + verify(kPin, std::string(6, '\xFF'), false);
}

// A return of 0 says that the card answered, not that it selected the application: the status word
// is not passed on.
int apdu_SelectDF_KDU(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - Select DF - Kimlik Dogrulama Uygulamasi";
  ResponseAPDU response;
  return transmit(card, pci, selectFile(kAuthenticationApplication), &response);
}

// *size is written when the card accepts the selection and names a file size, and is left alone
// otherwise, even though the result may be 0. Callers set it to 0 beforehand and test it
// afterwards.
int apdu_SelectEF_TCKK_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, int* size) {
  VORN_LOG(INFO, PCSC) << "APDU - Select EF - TCKK Serfikası";
  ResponseAPDU response;
  const int rc = transmit(card, pci, selectElementaryFile(kCertificateFile), &response);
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

// Drops the card's status, so 0 here does not mean that the PIN was accepted; a caller that needs
// to know uses the overload with status.
int apdu_VerifyPIN(const vorn::xvsigner::pcsc::SmartCard& reader, SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
                   const std::string& pin) {
  int status = 0;
  return apdu_VerifyPIN(reader, card, pci, pin, &status);
}

// With a keypad the pin argument is not used, since the holder types it on the reader. *status
// holds the card's status word and counts when the result is 0; it stays 0 if no status word came
// back, which a caller must treat as not accepted.
int apdu_VerifyPIN(const vorn::xvsigner::pcsc::SmartCard& /*reader*/, SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
                   const std::string& pin, int* status) {
  VORN_LOG(INFO, PCSC) << "APDU - Verify PIN";
  int rc = 0;
  *status = 0;
  const std::uint32_t verifyCode = queryVerifyPinDirect(card, kControlBufferSize);
  if (verifyCode == 0) {
    VORN_LOG(INFO, PCSC) << "The reader does not provide PIN reader";
    if (!pinFitsOneVerify(pin)) {
      // Nothing was sent in this case, so no try is used up; the status word constant serves as
      // the error result.
      rc = SW_WRONG_LENGTH;
    } else {
      ResponseAPDU response;
      rc = transmit(card, pci, verify(kPin, pin, true), &response);
      response.command.fill('\0');  // the PIN does not outlive the exchange
      if (rc == 0) *status = response.sw;
    }
  } else {
    VORN_LOG(INFO, PCSC) << "The reader supports PIN verification: " << verifyCode;
    const QByteArray structure = pinVerifyStructure();
    // This can be logged whole, as it carries filler bytes and no PIN.
    VORN_LOG(INFO, PCSC) << "PCSC Control Command " << structure.toHex().constData();
    unsigned char answer[kControlBufferSize];
    DWORD returned = 0;
    rc = vorn::xvsigner::pcsc::toResult(SCardControl(card, verifyCode, structure.constData(),
                                                     static_cast<DWORD>(structure.size()), answer, sizeof answer,
                                                     &returned));
    // The status word is the last two bytes of the reader's answer: 63 C2 gives 0x63C2. The range
    // test keeps both indexes inside the bytes the call filled.
    if (rc == 0 && returned >= 2 && returned <= sizeof answer) *status = answer[returned - 2] * 256 + answer[returned - 1];
  }
  VORN_LOG(INFO, PCSC) << "Verify PIN return value: " << rc;
  return rc;
}

int apdu_MSE_RSA_PSS(SCARDHANDLE card, const SCARD_IO_REQUEST* pci) {
  VORN_LOG(INFO, PCSC) << "APDU - MSE_RSA_PSS";
  ResponseAPDU response;
  return transmit(card, pci, mseSetSignatureTemplate(kRsaPss, kSigningKey), &response);
}

// The signature is appended to out when the card delivers all of it. A refusal leaves out as it
// was and can still return 0, so the caller compares the size of out before and after.
int apdu_PSO_TCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& data, QByteArray* out) {
  VORN_LOG(INFO, PCSC) << "APDU - PSO e-Signature";
  if (!fitsOneCommand(static_cast<std::size_t>(data.size()))) {
    VORN_LOG(ERROR, PCSC) << "The data to sign cannot fit one command: " << data.size() << " bytes";
    return SW_WRONG_LENGTH;
  }
  ResponseAPDU response;
  int rc = transmit(card, pci, psoComputeDigitalSignature(data), &response);
  VORN_LOG(INFO, PCSC) << "++++ APDU - Response result: " << response.sw1 << ":" << response.sw2;
  if (rc == 0) {
    if (announcesMoreData(response.sw)) {
      VORN_LOG(INFO, PCSC) << "APDU - Read Remaining Binary Data";
      VORN_LOG(INFO, PCSC) << "++++ APDU - Response length: " << response.length;
      ResponseAPDU rest;
      // Asks for what is left of 256 bytes: with no data in the first answer that is 256, sent as
      // Le = 00; with 100 bytes already here it is 156.
      rc = transmit(card, pci, getResponse(256 - response.length), &rest);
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
