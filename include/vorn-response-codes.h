#pragma once
// Every response code that can reach a client, named once. Card layers, format builders and actions
// throw or return these; the dispatcher writes them as the reply's responseCode.
namespace vorn::codes {

inline constexpr int RESPONSE_SUCCESSFUL = 0;
inline constexpr int ERROR_CANNOT_INITIALIZE_SIGNER = 2;            // PC/SC context or reader list, AKIS MSE
inline constexpr int ERROR_NO_TERMINAL_FOUND = 8;                   // listings: no reader or usable card
inline constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12;         // undecodable request, non-integer failure
inline constexpr int ERROR_CANNOT_LOGIN_TO_THE_SIGNER = 16;         // AKIS VERIFY refused otherwise
inline constexpr int ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND = 23;  // no certificate, or expired signer
inline constexpr int ERROR_INVALID_PIN = 27;
inline constexpr int ERROR_INVALID_SLOT_ID = 30;                    // also a bad "duration"
inline constexpr int ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES = 33;
inline constexpr int ERROR_CANNOT_LOAD_DRIVER = 37;                 // PKCS#11 driver not loadable
inline constexpr int ERROR_PIN_LOCKED = 38;
inline constexpr int ERROR_PIN_EXPIRED = 39;
inline constexpr int ERROR_INVALID_DIGEST = 41;                     // also identity-card data empty or too long
inline constexpr int ERROR_UNDEFINED_ACTION = 43;
inline constexpr int ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY = 44;  // AKIS: no key for the serial
inline constexpr int ERROR_PKCS15_CERTIFICATE_INFO = 45;
inline constexpr int ERROR_PKCS15_PRIVATE_KEY_INFO = 46;
inline constexpr int ERROR_INVALID_XML_FORMAT = 51;
inline constexpr int ERROR_INVALID_XML_SIGNATURE_TARGET = 52;
inline constexpr int ERROR_INVALID_SIGNATURE_STRUCTURE = 53;
inline constexpr int ERROR_INVALID_SIGNATURE_POLICY = 54;           // policy OID or its digest algorithm OID
inline constexpr int ERROR_NOT_AN_IDENTITY_CARD = 71;
inline constexpr int ERROR_REQUEST_IN_PROGRESS = 72;
inline constexpr int ERROR_CARD_RETURNED_NO_SIGNATURE = 75;         // success answered without signature bytes
inline constexpr int ERROR_PRIVATE_KEY_NOT_FOUND = 224;
inline constexpr int ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN = 516;

}  // namespace vorn::codes
