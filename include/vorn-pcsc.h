#pragma once
// Direct PC/SC access: the reader walk every operation runs, reader and card discovery, and the
// AKIS card operations with the process-wide certificate cache.
#include <PCSC/winscard.h>

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn-apdu.h"
#include "vorn-certificate.h"
#include "vorn-response-codes.h"

namespace vorn::xvsigner::pcsc {

// The codes the card operations report.
using vorn::codes::ERROR_CANNOT_INITIALIZE_SIGNER;
using vorn::codes::ERROR_CARD_RETURNED_NO_SIGNATURE;
using vorn::codes::ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN;
using vorn::codes::ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;

// One reader as the listings report it.
struct SmartCard {
  bool isCardInserted = false;
  bool providesPINReader = false;
  int slotId = 0;
  std::string atr;  // upper-case hexadecimal
  std::string cardType;
  std::string driverPath;  // UTF-8
  std::wstring driverPathW;
  std::string readerName;
  std::string library;
};

// ---- PC/SC results
// pcsc-lite's LONG is 64 bits wide on Linux: every result is narrowed to the signed 32-bit value
// (0x8010000C is -2146435060).
std::int32_t toResult(LONG rc);
// pcsc_stringify_error of a narrowed result.
std::string errorText(std::int32_t rc);

// ---- handles: released on every path
class Context {
 public:
  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  std::int32_t establish();  // SCARD_SCOPE_SYSTEM
  std::int32_t release();    // releases now; afterwards the destructor does nothing
  SCARDCONTEXT handle() const { return handle_; }

 private:
  SCARDCONTEXT handle_ = 0;
  bool established_ = false;
};

class CardConnection {
 public:
  CardConnection() = default;
  ~CardConnection();  // disconnects with SCARD_LEAVE_CARD when still connected
  CardConnection(const CardConnection&) = delete;
  CardConnection& operator=(const CardConnection&) = delete;
  // Exclusive, T0 or T1.
  std::int32_t connect(SCARDCONTEXT context, const std::string& reader);
  std::int32_t disconnect();  // SCARD_LEAVE_CARD; afterwards the destructor does nothing
  bool connected() const { return connected_; }
  SCARDHANDLE handle() const { return handle_; }
  DWORD activeProtocol() const { return protocol_; }

 private:
  SCARDHANDLE handle_ = 0;
  DWORD protocol_ = 0;
  bool connected_ = false;
};

// Reader names of the multi-string that SCardListReaders gives, in list order; the buffer is
// sized by what the size query reports.
std::int32_t listReaderNames(SCARDCONTEXT context, std::vector<std::string>* names);

// SCardStatus of a connected card with buffers sized by what PC/SC reports: the reader name and
// the ATR bytes. On failure both outputs stay untouched.
std::int32_t queryCardStatus(SCARDHANDLE card, std::string* readerName, QByteArray* atr);

// The protocol control information for T0 or T1; false for any other protocol.
bool protocolControlInformation(DWORD protocol, SCARD_IO_REQUEST* pci);

// ---- the reader walk
struct ReaderTurn {
  std::string name;  // as listed
  int position = 0;  // 1, 2, ... over every listed reader: the slot number of the PC/SC path
  SCARDHANDLE card = 0;
  std::int32_t connectResult = 0;
  SCARD_IO_REQUEST pci{};
  const SCARD_IO_REQUEST* io() const { return &pci; }
};

// How one operation runs the walk. Every hook is optional.
struct ReaderWalk {
  // Reader choice; null acts on every reader. The others get "Skipping smartcard reader ".
  std::function<bool(int position)> chooses;
  // false: the connection result is not examined and there is no protocol selection; the work
  // runs for every chosen reader (the card listing).
  bool examineConnection = true;
  // A failed connection: return true when the operation has dealt with it (no frame line then).
  std::function<bool(const ReaderTurn&)> onConnectionFailed;
  // A connected card whose protocol is neither T0 nor T1 (the frame has written its line).
  std::function<void(const ReaderTurn&)> onUnknownProtocol;
  std::function<void(ReaderTurn&)> work;
  std::function<void(const ReaderTurn&, std::int32_t)> onDisconnectFailed;
  // Asked after each reader's turn: true ends the walk there (the remaining readers are not contacted).
  std::function<bool()> finished;
  std::function<void()> summary;
  // Opening of the exception guard's lines.
  std::string guardText = "Cannot list smartcards";
};

struct WalkOutcome {
  int result = 0;  // 2 when the context or the reader list failed, else the context release result
  bool started = false;  // context and reader list were had
  bool caught = false;   // the exception guard caught something
};

// Opening line, context, reader list, every reader in list order (connection, protocol, work,
// disconnection), summary, context release, all under the exception guard.
WalkOutcome walkReaders(const ReaderWalk& walk);

// The hooks of an operation that reports the last reader's code: a failed connection stores its
// result (the frame writes its line), a protocol other than T0/T1 stores SCARD_E_PROTO_MISMATCH.
void recordTurnFailures(ReaderWalk* walk, int* code);

// ---- discovery
// Appends one record per usable card (an "akisp11" card, or one whose driver file exists).
// 2 when the context or the reader list fails, else 0.
int listSmartCards(std::vector<SmartCard>* list);
// Waits up to timeoutMs for a change in the first reader: 1 changed, 0 timed out, 2 no context/readers.
int checkCardEvent(int timeoutMs);

// ---- AKIS cards
// Reads EF 2F10..2F14 of the card in the reader at position slot; every certificate is appended
// to out in file order and entered into the cache. 0, 2 (context or reader list), or the PC/SC
// result of a failed context release.
int listAKISCertificates(const int& slot, std::vector<vorn::x509::Certificate>* out);

// The certificate with that decimal serial: from the cache without touching a card, else from a
// listing of the slot. Throws std::out_of_range when the listing is empty, and the int 516
// (ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN) when no certificate of the card carries the serial.
vorn::x509::Certificate retrieveAKISCertificateWithSerialNumber(const int& slot, const std::string& serial);

// Has the card at position slot verify the PIN, finds the private key of the certificate with that
// serial through the card's PKCS#15 directories, sets it for RSA PKCS#1 v1.5 and signs data (a DER
// DigestInfo, 1 to 255 bytes) as given; the signature is appended to out. 0 only with a signature;
// otherwise a code: a PC/SC result (SCARD_E_UNKNOWN_READER when no reader is at the slot,
// SCARD_E_PROTO_MISMATCH for a protocol other than T0/T1), a card status word, 16, 27, 38, 44 (no
// key for the serial on the card), 45, 46, 2, or 2 when the context or the reader list fails.
// Never throws.
int signWithAKISCertificate(int slot, const std::string& pin, const std::string& serial, const QByteArray& data,
                            QByteArray* out);

// The bytes of EF 2F10 (else 2F11) of every reader's card, for slot 1 only (not used by the service).
int retrieveAKISCertificate(int slot, QByteArray* out);

// Number of certificates in the cache (for tests and the log).
int akisCertificateCacheSize();

}  // namespace vorn::xvsigner::pcsc
