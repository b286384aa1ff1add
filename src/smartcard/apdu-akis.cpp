// AKIS e-signature card commands: application and certificate file selection, PIN, key setting,
// signature, key-list probe.

#include "vorn-apdu.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::vornsigner::apdu::akis {

namespace {

QByteArray bytes(std::initializer_list<unsigned char> list) {
  QByteArray out;
  for (unsigned char b : list) out.append(static_cast<char>(b));
  return out;
}

// Size of a file from its FCP (62 L 80 02 HH LL ...); -1 when the answer is too short to hold it.
int fileSizeOf(const ResponseAPDU& response) {
  if (response.data.size() < 6) return -1;
  return static_cast<unsigned char>(response.data[4]) * 256 + static_cast<unsigned char>(response.data[5]);
}

}  // namespace

int apdu_SelectDF_AKIS_ESignatureApp(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const bool& directly3D01) {
  VORN_LOG(INFO, PCSC) << "APDU - Select DF - e-İmza Uygulaması";
  ResponseAPDU response;
  if (directly3D01) {
    response.command = bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x01, 0x00});
    return sendAPDU(card, pci, &response);
  }
  response.command = bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x00, 0x00});
  int rc = sendAPDU(card, pci, &response);
  if (rc == 0 && response.sw != SW_SUCCESS) {
    VORN_LOG(INFO, PCSC) << "Trying other e-signature app with address 0x3D01";
    response.command = bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3D, 0x01, 0x00});
    rc = sendAPDU(card, pci, &response);
  }
  return rc;
}

int apdu_SelectEF_AKIS_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, unsigned char* fileId, int* size) {
  VORN_LOG(INFO, PCSC) << "APDU - Select EF - e-İmza Serfikası";
  ResponseAPDU response;
  response.command = bytes({0x00, 0xA4, 0x02, 0x00, 0x02, fileId[0], fileId[1], 0x00});
  const int rc = sendAPDU(card, pci, &response);
  if (rc != 0) return ERROR_SELECT_EF;
  if (response.sw == SW_FILE_NOT_FOUND) return SW_FILE_NOT_FOUND;
  if (response.sw != SW_SUCCESS) return ERROR_SELECT_EF;
  const int found = fileSizeOf(response);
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
  if (pin.empty() || pin.size() > 255) {  // Lc is one byte: such a PIN would make a malformed command
    VORN_LOG(ERROR, PCSC) << "The PIN cannot be sent in one VERIFY: " << pin.size() << " bytes";
    return ERROR_CANNOT_LOGIN_TO_THE_SIGNER;
  }
  ResponseAPDU response;
  response.command = bytes({0x00, 0x20, 0x00, 0x81, static_cast<unsigned char>(pin.size() & 0xFF)});
  response.command.append(pin.data(), static_cast<int>(pin.size()));
  const int rc = sendAPDU(card, pci, &response);
  response.command.fill('\0');  // the PIN does not outlive the exchange
  const int sw = rc == 0 ? response.sw : 0;
  if (sw == SW_SUCCESS) {
    VORN_LOG(INFO, PCSC) << "Login successful";
    return 0;
  }
  if (sw == 0x6984 || sw == 0x63C0) {
    VORN_LOG(ERROR, PCSC) << "PIN is locked";
    return ERROR_PIN_LOCKED;
  }
  if (sw == 0x63C1 || sw == 0x63C2 || sw == 0x63C3) {
    VORN_LOG(ERROR, PCSC) << "Incorrect PIN";
    return ERROR_INVALID_PIN;
  }
  VORN_LOG(ERROR, PCSC) << "Cannot login to the signer due to " << sw;
  return ERROR_CANNOT_LOGIN_TO_THE_SIGNER;
}

int apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& keyNumber, const bool& fixedForm) {
  VORN_LOG(INFO, PCSC) << "APDU - MSE_RSA_PKCS_1_5";
  if (fixedForm) {
    ResponseAPDU response;
    response.command = bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, 0x92, 0x84, 0x01, 0x81, 0x00});
    return sendAPDU(card, pci, &response) == 0 && response.sw == SW_SUCCESS ? 0 : ERROR_CANNOT_INITIALIZE_SIGNER;
  }
  const unsigned char k = static_cast<unsigned char>(keyNumber & 0xFF);
  ResponseAPDU response;
  response.command = bytes({0x00, 0x22, 0xC3, k, 0x00});
  if (sendAPDU(card, pci, &response) == 0 && response.sw == SW_SUCCESS) return 0;
  VORN_LOG(INFO, PCSC) << "Trying v 2.2.8 value";
  ResponseAPDU fallback;
  fallback.command = bytes({0x00, 0x22, 0x41, 0xB6, 0x06, 0x80, 0x01, 0x92, 0x84, 0x01,
                            static_cast<unsigned char>(k ^ 0x80), 0x00});
  return sendAPDU(card, pci, &fallback) == 0 && fallback.sw == SW_SUCCESS ? 0 : ERROR_CANNOT_INITIALIZE_SIGNER;
}

int apdu_PSO_ESignature(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& data, QByteArray* out) {
  VORN_LOG(INFO, PCSC) << "APDU - PSO e-Signature";
  if (data.isEmpty() || data.size() > 255) {
    VORN_LOG(ERROR, PCSC) << "Cannot sign " << data.size() << " bytes in one command";
    return 0x6700;
  }
  ResponseAPDU response;
  response.command = bytes({0x00, 0x2A, 0x9E, 0x9A, static_cast<unsigned char>(data.size())});
  response.command.append(data);
  response.command.append('\0');
  int rc = sendAPDU(card, pci, &response);
  if (rc != 0) return rc;
  if (response.sw == SW_SUCCESS) {
    out->append(response.data);
    return 0;
  }
  // 6101 to 61FE: the rest waits for GET RESPONSE. A bare 6100 announces nothing countable.
  if (response.sw <= 0x6100 || response.sw >= 0x61FF) {
    VORN_LOG(ERROR, PCSC) << "The card refused the signature with " << response.sw;
    return response.sw;
  }
  VORN_LOG(INFO, PCSC) << "APDU - Read Remaining Binary Data";
  QByteArray signature = response.data;
  ResponseAPDU rest;
  rest.command = bytes({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>((256 - response.length) & 0xFF)});
  rc = sendAPDU(card, pci, &rest);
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
    probe.command = bytes({0x80, 0x1F, 0x00, 0x00, static_cast<unsigned char>(9 * attempt)});
    rc = sendAPDU(card, pci, &probe);
    if (rc == 0 && probe.sw == SW_SUCCESS) {
      VORN_LOG(INFO, PCSC) << "APDU - APDU GetPrivateKeyInfo is executed successfully";
      found = probe;
      answered = true;
    }
  }
  int id = -1;
  if (answered) {
    const QByteArray& d = found.data;
    const int entries = d.size() > 2 ? static_cast<unsigned char>(d[2]) : 0;
    VORN_LOG(INFO, PCSC) << "Number of keys found on the smartcard " << entries;
    VORN_LOG(INFO, PCSC) << "Certificate private key index " << keyIndex;
    int count = 0;
    for (int j = 0; j < entries && 7 + 4 * j < d.size(); ++j) {
      if ((static_cast<unsigned char>(d[7 + 4 * j]) & 0x1F) != 0x1F) continue;
      if (count++ == keyIndex) {
        id = static_cast<unsigned char>(d[5 + 4 * j]);
        break;
      }
    }
  }
  if (id < 0) {
    VORN_LOG(ERROR, PCSC) << "APDU - Cannot find private key index";
    rc = ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
  }
  VORN_LOG(INFO, PCSC) << "Found private key with ID " << id;
  *keyId = id;
  return rc;
}

}  // namespace vorn::vornsigner::apdu::akis
