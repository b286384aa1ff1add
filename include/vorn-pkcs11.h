#pragma once
// PKCS#11 tokens: the working record of one operation on one driver, the slot record, and the
// request operations (slot and certificate listings, signing) that the formats and actions call.
#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <string>
#include <vector>

#include "vorn-certificate.h"
#include "vorn-response-codes.h"

namespace vorn::xvsigner::pkcs11 {

// Codes of the token side (the response codes the callers see).
using vorn::codes::ERROR_CANNOT_LOAD_DRIVER;
using vorn::codes::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
using vorn::codes::ERROR_CARD_RETURNED_NO_SIGNATURE;
using vorn::codes::ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND;
using vorn::codes::ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN;
using vorn::codes::ERROR_INVALID_PIN;
using vorn::codes::ERROR_PIN_EXPIRED;
using vorn::codes::ERROR_PIN_LOCKED;
using vorn::codes::ERROR_PRIVATE_KEY_NOT_FOUND;
// The unload result when nothing was loaded (a driver-step result, not a response code).
constexpr CK_RV ERROR_NOTHING_LOADED = 7;

// One operation on one PKCS#11 driver. Starts in the zero state. It owns the token side it
// opens: whatever is still held when it goes (an open session, an initialised driver, the loaded
// library) is ended, finalized and unloaded then, and the PIN is wiped. Not copyable.
struct SignerContext {
  std::string library;  // "akisp11" selects the AKIS card path over PC/SC
  QString driverPath;
  CK_FUNCTION_LIST_PTR functionList = nullptr;
  void* libraryHandle = nullptr;
  CK_SESSION_HANDLE session = 0;
  bool initialized = false;
  std::string pin;
  int slotId = 0;                                  // for "akisp11" the 1-based reader position
  vorn::x509::Certificate* certificate = nullptr;  // not owned

  // Token side still held, kept by the driver steps: a session not yet closed, an initialised
  // driver not yet finalized.
  bool sessionOpen = false;
  bool finalizePending = false;

  SignerContext() = default;
  SignerContext(const SignerContext&) = delete;
  SignerContext& operator=(const SignerContext&) = delete;
  ~SignerContext();
};

// One slot with a token as reported to the client.
struct PKCS11Card {
  std::string cardType;  // slot description reduced to letters, digits and blanks
  std::string label;     // the library name
  QString driverPath;
  std::string driver;  // the library name again
  int slotId = 0;
};

// Ends, finalizes and unloads whatever the context still holds; returns the unload result
// (0, or 7 when nothing was loaded). Safe to call again.
CK_RV releaseTokenSide(SignerContext* context);

// Slots with a token of the driver at context->driverPath, appended; returns the unload result,
// or 37 when the driver does not load.
int listAvailablePKCS11Slots(SignerContext* context, std::vector<PKCS11Card>* slotList);
// Certificates on context->slotId, appended; returns the unload result; throws int 33.
int listCertificatesOnSmartCardSlot(SignerContext* context, std::vector<vorn::x509::Certificate>* certificates);

// Loads, initialises and opens the session for the signing steps; 0, 37 or the session's code.
int initializeSigningContextForSigning(SignerContext* context);
// The certificate with exactly this decimal serial text; throws int 516 (the token side ended).
vorn::x509::Certificate getCertificateWithProvidedSerialNumber(SignerContext* context, std::string serialNumber);

}  // namespace vorn::xvsigner::pkcs11

namespace vorn::xvsigner {

// One signing job: the DER DigestInfo to sign and the raw signature the token returned.
struct Signature {
  QByteArray data;
  QByteArray signature;
};

}  // namespace vorn::xvsigner

namespace vorn::xvsigner::pkcs11 {

// Logs in, signs signature->data with the key of context->certificate and ends the token side,
// whether it succeeds or throws. Returns 0; throws int 23, 27, 38, 39, 75 or the driver's code as
// unsigned long (224 when no key belongs to the certificate).
int signDigestWithProvidedSlotAndCertificate(SignerContext* context, Signature* signature);

// Signs the SHA-256 DigestInfo of digest with the certificate of that serial number; replaces
// *signature by the signature octets. Returns 0; throws the codes of the steps above.
int signPKCS1_Padding_1_5(const std::string& library, const QString& driverPath, const std::string& pin,
                          std::string certSerialNumber, int slotId, const QByteArray& digest,
                          QByteArray* signature);

// The DER SHA-256 DigestInfo around digest (whatever its length).
QByteArray buildDigestInfoSHA256(const QByteArray& digest);

}  // namespace vorn::xvsigner::pkcs11

namespace vorn::crypto {
QByteArray digestSHA256(const QByteArray& data);
QByteArray digestSHA1(const QByteArray& data);
// Digest of a file's content; empty when the file does not open.
QByteArray digestFile(const QString& path, QCryptographicHash::Algorithm algorithm);
}  // namespace vorn::crypto
