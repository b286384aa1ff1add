#pragma once
// The Turkish identity card (TCKK) over PC/SC: its command set (authentication application, certificate
// file, PIN entry on the reader's keypad or with VERIFY, RSA-PSS key setting and signature), the
// identity-card reader listing and the card operations.
#include <PCSC/winscard.h>

#include <QByteArray>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn-apdu.h"
#include "vorn-pcsc.h"

namespace vorn::vornsigner::apdu::tckk {

// PC/SC part 10: GET_FEATURE_REQUEST (control code number 3400) and the feature tag for PIN entry
// on the reader's keypad.
constexpr DWORD kGetFeatureRequest = 0x42000D48;
constexpr unsigned char kFeatureVerifyPinDirect = 0x06;

// The control code of FEATURE_VERIFY_PIN_DIRECT in a feature list of 6-byte entries (tag, length,
// big-endian code); the last such entry wins; 0 when the list has none. Logs each entry found.
std::uint32_t verifyPinDirectCode(const unsigned char* features, std::size_t length);
// Asks the reader for its feature list (answer buffer of bufferSize bytes; the call's result is not
// examined) and returns the PIN-entry control code, 0 for a reader without a keypad. Logs the list.
std::uint32_t queryVerifyPinDirect(SCARDHANDLE card, std::size_t bufferSize);

// The 30-byte PIN_VERIFY_STRUCTURE for VERIFY of PIN 01 with six placeholder bytes.
QByteArray pinVerifyStructure();

// SELECT of the identity-authentication application DF 3D00: the PC/SC result.
int apdu_SelectDF_KDU(SCARDHANDLE card, const SCARD_IO_REQUEST* pci);
// SELECT of the certificate file EF 2F10: the PC/SC result; *size set from the file control
// information only on 9000 with a readable file-size tag.
int apdu_SelectEF_TCKK_Certificate(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, int* size);
// PIN 01 on the reader's keypad when it offers FEATURE_VERIFY_PIN_DIRECT (pin unused), else a plain
// VERIFY with the PIN. The PC/SC result of the control call or exchange; the card's answer is not
// examined. A PIN that cannot fit one VERIFY (empty, over 255 bytes) gives 0x6700 and nothing is sent.
int apdu_VerifyPIN(const vorn::xvsigner::pcsc::SmartCard& reader, SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
                   const std::string& pin);
// The same, also giving the status word that ended the entry (the card's answer to VERIFY, or the
// reader's own 64xx for a cancelled or timed-out entry); 0 when none came back.
int apdu_VerifyPIN(const vorn::xvsigner::pcsc::SmartCard& reader, SCARDHANDLE card, const SCARD_IO_REQUEST* pci,
                   const std::string& pin, int* status);
// MSE SET of the signature template: algorithm 91 (RSA-PSS), key 81. The PC/SC result.
int apdu_MSE_RSA_PSS(SCARDHANDLE card, const SCARD_IO_REQUEST* pci);
// PSO COMPUTE DIGITAL SIGNATURE over data (1 to 255 bytes, else 0x6700 and nothing is sent), with
// GET RESPONSE after 6101..61FE; the signature bytes are appended to out. The PC/SC result of the
// last exchange.
int apdu_PSO_TCKK(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QByteArray& data, QByteArray* out);

}  // namespace vorn::vornsigner::apdu::tckk

namespace vorn::xvsigner::pcsc {

using vorn::codes::ERROR_INVALID_DIGEST;
using vorn::codes::ERROR_INVALID_PIN;
using vorn::codes::ERROR_INVALID_SLOT_ID;
using vorn::codes::ERROR_PIN_LOCKED;

// One record per identity-card reader (slotId 1, isCardInserted, providesPINReader from the feature
// list) and per empty reader (slotId 0), in reader-list order. 2 when the context or the reader list
// fails, else the context release's result.
int listTCKKReaders(std::vector<SmartCard>* list);

// For slot 1: the bytes of EF 2F10 under DF 3D00 of the first reader's card that answers as an
// identity card, appended to out. 0 (also when nothing was read or the slot is not 1), 2 when the
// context or the reader list fails, or the PC/SC result of a failed context release.
int retrieveTCKKCertificate(int slot, QByteArray* out);

// For slot 1: on the first reader whose card answers as an identity card, VERIFY of the PIN (on the
// reader's keypad where it has one), MSE for RSA-PSS and PSO over data as given; the signature is
// appended to out. The walk ends at the first identity card that was sent the PIN. 0 only with a
// signature; 27 for a wrong PIN (63Cx, x > 0), 38 for a blocked one (63C0, 6983, 6984); 75 when
// that card returned no signature otherwise (entry cancelled or timed out, any other refusal);
// 30 for a slot other than 1; 41 for data that cannot fit one command (empty, over 255 bytes), both
// before any card is contacted; 2 when the context or the reader list fails; otherwise the last
// reader's code (connection result, failing step's result, 71 for a card that is not an identity card).
int signWithTCKKCertificate(int slotId, const std::string& pin, const QByteArray& data, QByteArray* out);

}  // namespace vorn::xvsigner::pcsc
