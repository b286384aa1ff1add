#pragma once
// ISO 7816-4 command APDUs over a card that the PC/SC reader walk has connected: the vocabulary both
// card families speak (status words, command builders, the file size of a SELECT answer), the one
// exchange every command travels through, the shared commands, and the AKIS command set.
// Every command returns an int: 0 for success, a PC/SC result as its signed 32-bit value, a card
// status word as its value (6A82 is 27266) or a code of its own.
#include <PCSC/winscard.h>

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>

#include "vorn-response-codes.h"

namespace vorn::vornsigner::apdu {

using vorn::codes::ERROR_NOT_AN_IDENTITY_CARD;

// ---- status words (SW1 * 256 + SW2)
constexpr int SW_SUCCESS = 0x9000;
constexpr int SW_BYTES_AVAILABLE = 0x6100;  // 61xx: xx more bytes wait for GET RESPONSE
constexpr int SW_WRONG_LENGTH = 0x6700;
constexpr int SW_SECURITY_STATUS_NOT_SATISFIED = 0x6982;
constexpr int SW_AUTHENTICATION_BLOCKED = 0x6983;
constexpr int SW_REFERENCE_DATA_NOT_USABLE = 0x6984;
constexpr int SW_VERIFY_FAILED = 0x63C0;  // 63Cx: VERIFY refused, x tries left
constexpr int SW_FILE_NOT_FOUND = 0x6A82;

// 6101..61FE: the rest of the answer waits for GET RESPONSE (a bare 6100 announces nothing countable).
bool announcesMoreData(int sw);
// The tries left of a 63Cx answer; -1 for any other status word.
int verifyTriesLeft(int sw);

// ---- command APDUs
struct FileId {
  unsigned char high;
  unsigned char low;
};
constexpr FileId kMasterFile{0x3F, 0x00};
constexpr FileId kIdentityCardApplication{0x3D, 0x10};

// SELECT by file identifier (P1 00: MF, DF or EF), with Le 00.
QByteArray selectFile(FileId file);
// SELECT of an EF under the current DF (P1 02), with Le 00.
QByteArray selectElementaryFile(FileId file);
// READ BINARY at offset (15 bits), Le 00.
QByteArray readBinary(int offset);
// VERIFY of the PIN with that reference; the PIN must fit one command. withLe adds a trailing 00.
// The caller wipes the command after the exchange.
QByteArray verify(unsigned char pinReference, const std::string& pin, bool withLe);
// MSE SET of the digital-signature template: algorithm (tag 80) and key reference (tag 84), Le 00.
QByteArray mseSetSignatureTemplate(unsigned char algorithm, unsigned char keyReference);
// MSE RESTORE (P1 C3) of the security environment numbered environment, Le 00.
QByteArray mseRestore(unsigned char environment);
// PSO COMPUTE DIGITAL SIGNATURE over data (1 to 255 bytes), Le 00.
QByteArray psoComputeDigitalSignature(const QByteArray& data);
// GET RESPONSE with Le = length modulo 256.
QByteArray getResponse(int length);

// Lc is one byte: 1 to 255 bytes of data fit one command.
bool fitsOneCommand(std::size_t size);
// The same for a PIN; logs why one that does not fit is not sent.
bool pinFitsOneVerify(const std::string& pin);

// The file size from a SELECT answer: tag 80 (one or two bytes) inside the file control
// parameters (tag 62); -1 when there is none.
int fileSizeOf(const QByteArray& answer);

// One command APDU and the card's answer; fresh per exchange.
struct ResponseAPDU {
  QByteArray command;  // the whole command APDU, filled by the caller
  QByteArray data;     // the answer without its status word, appended by each exchange
  int length = 0;      // data bytes of the latest answer
  QByteArray raw;      // the whole answer, appended by each exchange
  int sw = 0;          // SW1 * 256 + SW2 of the latest answer
  int sw1 = 0;
  int sw2 = 0;
};

// Transmits response->command; returns the PC/SC result (signed 32-bit). A VERIFY command is
// logged as its first five bytes only.
int sendAPDU(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, ResponseAPDU* response);
// Sets response->command and transmits it.
int transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, QByteArray command, ResponseAPDU* response);

// SELECT 3F00: 0, the status word, or the PC/SC result.
int apdu_SelectMF(SCARDHANDLE card, const SCARD_IO_REQUEST* pci);
// The identity-card probe: SELECT MF, then the identity-card application. 0 for an identity card,
// else the SELECT MF result or 71.
int probeIdentityCard(SCARDHANDLE card, const SCARD_IO_REQUEST* pci);
// The probe answered 0.
bool isTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci);
// READ BINARY of the current EF from offset 0 in pieces of up to 256 bytes, appended to out.
// Returns the PC/SC result of the last exchange (0 when size <= 0 and nothing was sent).
int apdu_ReadBinary_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& size, QByteArray* out);

namespace tckk {
// SELECT 3D10: 0 when the identity-card application answered 9000, else 71.
int apdu_CheckIfTCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci);
}  // namespace tckk

namespace akis {

// A certificate file that cannot be selected (the listings skip it; never a response code).
constexpr int ERROR_SELECT_EF = 1;
using vorn::codes::ERROR_CANNOT_INITIALIZE_SIGNER;
using vorn::codes::ERROR_CANNOT_LOGIN_TO_THE_SIGNER;
using vorn::codes::ERROR_INVALID_PIN;
using vorn::codes::ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
using vorn::codes::ERROR_PIN_LOCKED;
using vorn::codes::ERROR_PKCS15_CERTIFICATE_INFO;
using vorn::codes::ERROR_PKCS15_PRIVATE_KEY_INFO;

// SELECT of the e-signature application 3D00 (3D01 when it is absent), or 3D01 directly.
int apdu_SelectDF_AKIS_ESignatureApp(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const bool& directly3D01);
// SELECT of an EF under the current DF: 0 with *size set, 27266 when absent, 1 otherwise.
int apdu_SelectEF_AKIS_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, unsigned char* fileId, int* size);
// VERIFY of PIN 81: 0, 16, 27 or 38. The flag is not read. A PIN that cannot fit one command
// (empty, over 255 bytes) gives 16 and nothing is sent.
int apdu_VerifyPIN(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const std::string& pin, const bool& unused);
// MSE for RSA PKCS#1 v1.5 with the key number (fallback: reference k XOR 80), or the fixed form
// (reference 81): 0, or 2 when the card refuses the key.
int apdu_MSE_RSA_PKCS_1_5(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& keyNumber, const bool& fixedForm);
// PSO COMPUTE DIGITAL SIGNATURE over data (1 to 255 bytes), fetching a 61xx answer's rest with
// GET RESPONSE; the signature is appended to out. 0 only with a complete signature: a refusal
// (for instance 6982), a bare 6100 and a GET RESPONSE that announces still more data give the
// status word; a failed exchange its PC/SC result; data that cannot fit one command 0x6700.
int apdu_PSO_ESignature(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& data, QByteArray* out);
// Key-list probe (not used by the service): 44 when no key of that index, else the PC/SC result.
int getPrivateKeyInfo(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const int& keyIndex, int* keyId);

// PKCS#15 certificate directory EF 2F04: the iD (full DER hex text) of the entry whose serialNumber
// equals the decimal serial. 0 on a match; 45; or the READ BINARY result with *id untouched.
int apdu_RetrievePKCS15FromCerts(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const std::string& serial, QString* id);
// PKCS#15 private-key directory EF 2F01: the keyReference of the entry with that iD.
// 0 on a match; 45; 46; or the READ BINARY result with *keyReference untouched.
int apdu_RetrievePKCS15PrivateKeyIndex(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QString& id,
                                       int* keyReference);

}  // namespace akis
}  // namespace vorn::vornsigner::apdu
