// AKIS e-signature card commands: application and certificate file selection, PIN, key setting,
// signature, key-list probe.
#include <utility>

#include "vorn-apdu.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::vornsigner::apdu::akis {

namespace {

constexpr FileId kESignatureApplication{0x3D, 0x00};
constexpr FileId kESignatureApplicationAlternative{0x3D, 0x01};
constexpr unsigned char kUserPin = 0x81;
constexpr unsigned char kRsaPkcs1 = 0x92;  // MSE algorithm: RSA PKCS#1 v1.5
constexpr unsigned char kFixedKey = 0x81;

}  // namespace

int apdu_SelectDF_AKIS_ESignatureApp(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const bool& directly3D01) {
  VORN_LOG(INFO, PCSC) << "APDU - Select DF - e-İmza Uygulaması";
  ResponseAPDU response;
  if (directly3D01) return transmit(card, pci, selectFile(kESignatureApplicationAlternative), &response);
  int rc = transmit(card, pci, selectFile(kESignatureApplication), &response);
  // The alternative is tried only when the card answered and refused. A failed exchange is
  // returned at once, without a second select.
  if (rc == 0 && response.sw != SW_SUCCESS) {
    VORN_LOG(INFO, PCSC) << "Trying other e-signature app with address 0x3D01";
    rc = transmit(card, pci, selectFile(kESignatureApplicationAlternative), &response);
  }
  return rc;
}

// Reads two bytes from fileId, so the caller must supply at least that many. A missing file keeps
// its own status word as the result, which lets callers tell it from other failures, all reported
// as ERROR_SELECT_EF. size is written only on success.
int apdu_SelectEF_AKIS_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, unsigned char* fileId, int* size) {
  VORN_LOG(INFO, PCSC) << "APDU - Select EF - e-İmza Serfikası";
  ResponseAPDU response;
  const int rc = transmit(card, pci, selectElementaryFile({fileId[0], fileId[1]}), &response);
  if (rc != 0) return ERROR_SELECT_EF;
  if (response.sw == SW_FILE_NOT_FOUND) return SW_FILE_NOT_FOUND;
  if (response.sw != SW_SUCCESS) return ERROR_SELECT_EF;
  const int found = fileSizeOf(response.data);
  if (found < 0) {  // 9000 without the file's size: nothing can be read from it
    VORN_LOG(ERROR, PCSC) << "Certificate file control information holds no size";
    return ERROR_SELECT_EF;
  }
  *size = found;
  VORN_LOG(INFO, PCSC) << "---> APDU Certificate Size: " << *size;
  return rc;
}

int apdu_VerifyPIN(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const std::string& pin, const bool&) {
  VORN_LOG(INFO, PCSC) << "Verifying user PIN";
  // A PIN that does not fit is refused before anything is sent, so the card never sees the
  // attempt.
  if (!pinFitsOneVerify(pin)) return ERROR_CANNOT_LOGIN_TO_THE_SIGNER;
  ResponseAPDU response;
  const int rc = transmit(card, pci, verify(kUserPin, pin, false), &response);
  response.command.fill('\0');  // the PIN does not outlive the exchange
  // After a failed exchange there is no card answer to judge, so 0 takes the place of the status
  // word and cannot pass as success.
  const int sw = rc == 0 ? response.sw : 0;
  if (sw == SW_SUCCESS) {
    VORN_LOG(INFO, PCSC) << "Login successful";
    return 0;
  }
  const int triesLeft = verifyTriesLeft(sw);
  if (sw == SW_REFERENCE_DATA_NOT_USABLE || triesLeft == 0) {
    VORN_LOG(ERROR, PCSC) << "PIN is locked";
    return ERROR_PIN_LOCKED;
  }
  // With 2 tries left the PIN was simply wrong; 0 was handled above as locked. A count outside 1
  // to 3 ends in the general login error.
  if (triesLeft >= 1 && triesLeft <= 3) {
    VORN_LOG(ERROR, PCSC) << "Incorrect PIN";
    return ERROR_INVALID_PIN;
  }
  VORN_LOG(ERROR, PCSC) << "Cannot login to the signer due to " << sw;
  return ERROR_CANNOT_LOGIN_TO_THE_SIGNER;
}

// Chooses the key for the signature command. The fixed form ignores keyNumber and has no second
// attempt. Otherwise the low byte of keyNumber is restored first, and if the card does not accept
// that, a signature template is set with the top bit flipped: key 1 becomes 0x81, and 0x81 becomes
// 1.
int apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& keyNumber, const bool& fixedForm) {
  VORN_LOG(INFO, PCSC) << "APDU - MSE_RSA_PKCS_1_5";
  // Each attempt gets its own response, so a status word from the first command cannot be taken
  // for the answer to the second.
  const auto accepted = [card, pci](QByteArray command) {
    ResponseAPDU response;
    return transmit(card, pci, std::move(command), &response) == 0 && response.sw == SW_SUCCESS;
  };
  if (fixedForm) return accepted(mseSetSignatureTemplate(kRsaPkcs1, kFixedKey)) ? 0 : ERROR_CANNOT_INITIALIZE_SIGNER;
  const unsigned char k = static_cast<unsigned char>(keyNumber & 0xFF);
  if (accepted(mseRestore(k))) return 0;
  VORN_LOG(INFO, PCSC) << "Trying v 2.2.8 value";
  return accepted(mseSetSignatureTemplate(kRsaPkcs1, static_cast<unsigned char>(k ^ 0x80)))
             ? 0
             : ERROR_CANNOT_INITIALIZE_SIGNER;
}

// Appends the signature to out without clearing it first. On every failure out stays as it was,
// because a signature arriving in two parts is joined in a local buffer before it is handed over.
int apdu_PSO_ESignature(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& data, QByteArray* out) {
  VORN_LOG(INFO, PCSC) << "APDU - PSO e-Signature";
  if (!fitsOneCommand(static_cast<std::size_t>(data.size()))) {
    VORN_LOG(ERROR, PCSC) << "Cannot sign " << data.size() << " bytes in one command";
    return SW_WRONG_LENGTH;
  }
  ResponseAPDU response;
  int rc = transmit(card, pci, psoComputeDigitalSignature(data), &response);
  if (rc != 0) return rc;
  if (response.sw == SW_SUCCESS) {
    out->append(response.data);
    return 0;
  }
  if (!announcesMoreData(response.sw)) {
    VORN_LOG(ERROR, PCSC) << "The card refused the signature with " << response.sw;
    return response.sw;
  }
  VORN_LOG(INFO, PCSC) << "APDU - Read Remaining Binary Data";
  QByteArray signature = response.data;
  ResponseAPDU rest;
  // The request is for 256 less what the first answer reported: a length of 200 leaves 56 to
  // fetch. Only one follow-up is sent.
  rc = transmit(card, pci, getResponse(256 - response.length), &rest);
  if (rc != 0) return rc;
  if (rest.sw != SW_SUCCESS) {  // a refusal, or still more data announced: no complete signature
    VORN_LOG(ERROR, PCSC) << "The card did not complete the signature: " << rest.sw;
    return rest.sw;
  }
  signature.append(rest.data);
  out->append(signature);
  return 0;
}

int getPrivateKeyInfo(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& keyIndex, int* keyId) {
  ResponseAPDU found;
  int rc = 0;
  bool answered = false;
  for (int attempt = 0; attempt < 8 && !answered; ++attempt) {
    VORN_LOG(INFO, PCSC) << "APDU - Get Private Key Info";
    ResponseAPDU probe;
    // Only the last byte changes between attempts, running 0, 9, 18 up to 63. The first successful
    // answer ends the loop, so later values may never be sent.
    const unsigned char command[] = {0x80, 0x1F, 0x00, 0x00, static_cast<unsigned char>(9 * attempt)};
    rc = transmit(card, pci, QByteArray(reinterpret_cast<const char*>(command), sizeof command), &probe);
    if (rc == 0 && probe.sw == SW_SUCCESS) {
      VORN_LOG(INFO, PCSC) << "APDU - APDU GetPrivateKeyInfo is executed successfully";
      found = probe;
      answered = true;
    }
  }
  int id = -1;
  if (answered) {
    const QByteArray& d = found.data;
    // An answer of fewer than three bytes counts as no keys, which leads to the not-found error
    // below.
    const int entries = d.size() > 2 ? static_cast<unsigned char>(d[2]) : 0;
    VORN_LOG(INFO, PCSC) << "Number of keys found on the smartcard " << entries;
    VORN_LOG(INFO, PCSC) << "Certificate private key index " << keyIndex;
    int count = 0;
    // Entries are four bytes apart: the first uses bytes 5 and 7, the second 9 and 11. The size
    // test stops the loop when the answer is shorter than its count claims.
    for (int j = 0; j < entries && 7 + 4 * j < d.size(); ++j) {
      if ((static_cast<unsigned char>(d[7 + 4 * j]) & 0x1F) != 0x1F) continue;
      // keyIndex counts from zero over entries whose five low flag bits are all set, not over all
      // entries. If only entries 0 and 2 qualify, keyIndex 1 picks entry 2 and takes its ID from
      // byte 13.
      if (count++ == keyIndex) {
        id = static_cast<unsigned char>(d[5 + 4 * j]);
        break;
      }
    }
  }
  // IDs come from one unsigned byte, so -1 cannot be a real one. It covers both no answer and no
  // matching entry, replaces any earlier rc, and is still written to keyId.
  if (id < 0) {
    VORN_LOG(ERROR, PCSC) << "APDU - Cannot find private key index";
    rc = ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
  }
  VORN_LOG(INFO, PCSC) << "Found private key with ID " << id;
  *keyId = id;
  return rc;
}

}  // namespace vorn::vornsigner::apdu::akis
