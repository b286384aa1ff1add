#pragma once
// Driver-level steps (load, initialise, session, login, finalize, unload) and the token-object
// steps (slots, certificate objects, private keys, raw signing) over one SignerContext.
// Every step returns a CK_RV: the driver's own value, or 37 (library not usable) and 7 (nothing
// loaded to unload). Nothing is ever called through a driver that did not load, nor into a driver
// whose initialisation is still running on a worker after a time-out.
#include <p11-kit/pkcs11.h>

#include <QByteArray>

#include <string>
#include <vector>

#include "vorn-pkcs11.h"

using vorn::xvsigner::pkcs11::PKCS11Card;
using vorn::xvsigner::pkcs11::SignerContext;

// Lifecycle.
CK_RV loadPKCS11LibraryDynamically(SignerContext* context);
CK_RV initializePKCS11AfterLoadingLibrary(SignerContext* context);  // 0; the outcome is in initialized
CK_RV openSessionOnProvidedSlotOfSmartCard(SignerContext* context);
CK_RV loginToSmartCardAfterStartingSessionOnSlot(SignerContext* context);
CK_RV logout(SignerContext* context);
CK_RV endSession(SignerContext* context);
CK_RV finalize(SignerContext* context);
CK_RV unloadPKCS11LibraryDynamically(SignerContext* context);
void checkReturnValue(CK_RV rv, const char* what);
// The slots with a token: C_GetSlotList for the count, then for the identifiers. The result of the
// failing call or CKR_OK; ids holds the identifiers, none on failure.
CK_RV listSlotsWithToken(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID>* ids);

// Executor callbacks of the initialisation; both receive the executor's AsyncTask.
void* asyncInitializePKCS11(void* task);
void asyncInitializePKCS11Timeout(void* task);

// True while an initialisation worker that outlived its request is still inside this library.
bool isDriverInitializationRunning(void* libraryHandle);

// Conversions of driver octets.
std::string CKBYTEtoString(CK_BYTE* bytes, int count);
unsigned char* CKBYTEToUnsignedCharArray(CK_BYTE* bytes, int count);  // delete[]
CK_BYTE* unsignedCharArrayToCKByte(unsigned char* bytes, int count);  // delete[]
std::string CKUTF8CHARtoString(CK_UTF8CHAR* chars, int count);
CK_UTF8CHAR* String_To_CK_UTF8CHAR(const std::string& text);  // free
std::string charToString2(unsigned char c);

// Token objects.
CK_RV listSlotsAfterLoadingLibrary(SignerContext* context, std::vector<PKCS11Card>* slotList);
CK_RV findPKCS11Object(SignerContext* context, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ULONG* found,
                       CK_OBJECT_HANDLE* handles);
CK_RV getSigningCertificatesOnSlot(SignerContext* context, std::vector<vorn::x509::Certificate>* certificates);
CK_RV buildCertificateObject(SignerContext* context, CK_OBJECT_HANDLE object, vorn::x509::Certificate* certificate);
CK_RV getPrivateKey(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* key);
CK_RV getPrivateKeyByLabelAndID(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles);
CK_RV getPrivateKeyByLabel(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles);
CK_RV getPrivateKeyByID(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles);
CK_RV getPrivateKeyInQueue(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles);
CK_RV signDataAfterStartSessionLoginToSmartcard(SignerContext* context, QByteArray data, QByteArray* signature);

// Inspection helpers the service does not call.
CK_RV showKeyInfo(SignerContext* context, CK_OBJECT_HANDLE key);
CK_RV readPrivateKeys(SignerContext* context);
CK_RV getPublicKey(SignerContext* context, CK_BYTE* id, CK_ULONG idLength, CK_OBJECT_HANDLE* key);  // 42: none
CK_RV getPrivateKeyAttributes(SignerContext* context, CK_OBJECT_HANDLE* key);
void verifyData(SignerContext* context, CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature, CK_ULONG signatureLength);
QByteArray calculateHash(const char* characters, int count);
void printSlots(SignerContext* context);
void decrypt_data();
void printCertificates(SignerContext* context);

// Executor methods the service does not call; each task's arg points at one of these records.
struct SlotListingTask {
  SignerContext* context = nullptr;
  std::vector<PKCS11Card>* slotList = nullptr;
  CK_RV result = 0;
};
struct TokenInfoTask {
  SignerContext* context = nullptr;
  CK_SLOT_ID slotId = 0;
  CK_TOKEN_INFO* tokenInfo = nullptr;
  CK_RV result = 0;
};
// Slots for which both C_GetSlotInfo and C_GetTokenInfo succeed: the raw 64-character description
// and the 32-character token label.
void* asyncListSlotsAfterLoadingLibrary(void* task);
void asyncListSlotsAfterLoadingLibraryTimeout(void* task);
void* asyncGetTokenInfo(void* task);
void asyncGetTokenInfoTimeout(void* task);
