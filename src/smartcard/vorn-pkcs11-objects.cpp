// Token objects over an open context: slots, certificate objects, private keys, raw signing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-openssl.h"
#include "vorn-pkcs11-driver.h"

namespace {

// Finds certificates and private keys on a token and signs with them, through the function table
// and session that the driver code left in the SignerContext. Certificates are searched by class,
// read attribute by attribute and decoded into Certificate objects. For signing, getPrivateKey
// uses the label and identifier stored in such a certificate to find its key, going from the
// strictest match to the loosest. A session carries one active search at a time, so each search
// here is ended before another one starts. The remaining functions print or log token contents.
constexpr CK_ULONG kCertificateHandles = 1024;
// Room for the handles of one lookup. It must be at least the largest maximum that a lookup passes
// to searchKeys, which is 3 for the search by label and ID.
constexpr CK_ULONG kKeyHandles = 3;
// Bytes offered to C_Sign. An RSA signature is as long as the modulus, so 512 bytes hold that of a
// 4096-bit key.
constexpr CK_ULONG kSignatureRoom = 512;
constexpr CK_RV kCannotLoadDriver = vorn::xvsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;
constexpr CK_RV kNoKey = vorn::xvsigner::pkcs11::ERROR_PRIVATE_KEY_NOT_FOUND;

// The certificate's identifier as upper-case hexadecimal text.
std::string idAsHex(const vorn::x509::Certificate* certificate) {
  return vorn::text::upperHex(certificate->id.get(), static_cast<std::size_t>(certificate->idLength));
}

// One attribute value read in two calls (length, then value).
CK_RV readAttribute(SignerContext* context, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                    std::vector<unsigned char>* value) {
  // A null value pointer makes the driver report the length only.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = context->functionList->C_GetAttributeValue(context->session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // This marker is the largest CK_ULONG, not a length; using it below would ask for an impossible
  // amount of memory.
  if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
  value->assign(attribute.ulValueLen, 0);
  attribute.pValue = value->data();
  rv = context->functionList->C_GetAttributeValue(context->session, object, &attribute, 1);
  // The second call reports the bytes actually written, which may be fewer than were announced.
  if (rv == CKR_OK) value->resize(attribute.ulValueLen);
  return rv;
}

// The certificate's value, label and identifier in two calls for all three; false when any of them is not
// given that way (each is then read on its own).
bool readCertificateAttributes(SignerContext* context, CK_OBJECT_HANDLE object, std::vector<unsigned char>* der,
                               std::vector<unsigned char>* label, std::vector<unsigned char>* id) {
  // The three entries run parallel to values[] below, so the order must be the same in both.
  CK_ATTRIBUTE attributes[] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
  std::vector<unsigned char>* values[] = {der, label, id};
  // One missing attribute makes the whole call fail, even if the other two could be read. That is
  // why false means a fallback to single reads and not an error.
  if (context->functionList->C_GetAttributeValue(context->session, object, attributes, 3) != CKR_OK) return false;
  for (int i = 0; i < 3; ++i) {
    if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
    values[i]->assign(attributes[i].ulValueLen, 0);
    attributes[i].pValue = values[i]->data();
  }
  // On failure the vectors may be partly filled. This does no harm, as readAttribute assigns each
  // of them anew.
  if (context->functionList->C_GetAttributeValue(context->session, object, attributes, 3) != CKR_OK) return false;
  for (int i = 0; i < 3; ++i) values[i]->resize(attributes[i].ulValueLen);
  return true;
}

// One step of the search in getPrivateKey: the line to log and the function to try. The functions
// share one signature, so steps can be reordered or added in the table alone.
struct KeyLookup {
  const char* cascadeLine;
  CK_ULONG maxHandles;
  CK_RV (*lookup)(SignerContext*, vorn::x509::Certificate*, CK_OBJECT_HANDLE*);
};

// Searches private keys with the template; the found count, or 0 when init or find fail.
CK_RV searchKeys(SignerContext* context, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ULONG maxHandles,
                 CK_OBJECT_HANDLE* handles, CK_ULONG* found) {
  *found = 0;
  // Failures of the first two calls are only logged. The search is ended in any case, since one
  // left active would make the next C_FindObjectsInit on this session fail. The returned code is
  // that of the ending call; a failed search shows itself through a count of 0.
  checkReturnValue(context->functionList->C_FindObjectsInit(context->session, attributes, count), "Find objects init");
  checkReturnValue(context->functionList->C_FindObjects(context->session, handles, maxHandles, found),
                   "Find first object");
  return context->functionList->C_FindObjectsFinal(context->session);
}

// Steps 4 to 7 shared by the lookups.
CK_RV judgeKeySearch(vorn::x509::Certificate* certificate, CK_RV finalResult, CK_ULONG found,
                     const char* notFoundLine, const char* foundSuffix) {
  // Tested before finalResult, so an empty search reports kNoKey even when ending it failed too.
  // This is also where a failed init or find ends up.
  if (found == 0) {
    VORN_LOG(ERROR, PKCS11) << notFoundLine;
    return kNoKey;
  }
  // Several matches are logged but accepted: with found at 2 and a clean end the result is CKR_OK,
  // and getPrivateKey takes the first handle.
  if (found > 1) VORN_LOG(ERROR, PKCS11) << "Multiple private keys are found " << found;
  if (finalResult != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot find private key with label " << certificate->label << " due to " << finalResult;
    return finalResult;
  }
  VORN_LOG(INFO, PKCS11) << "Found private key successfully with label " << certificate->label << foundSuffix;
  return CKR_OK;
}

}  // namespace

// Lists the tokens directly on the calling thread, without a time-out, and appends them to
// slotList. The driver must be initialised already. It differs from the worker form in
// asyncListSlotsAfterLoadingLibrary: the label is the library name rather than the token's own,
// and the card type is stripped to alphanumeric characters.
CK_RV listSlotsAfterLoadingLibrary(SignerContext* context, std::vector<PKCS11Card>* slotList) {
  VORN_LOG(INFO, PKCS11) << "Executing listSlotsAfterLoadingLibrary for " << context->library;
  if (context->functionList == nullptr) return kCannotLoadDriver;
  std::vector<CK_SLOT_ID> ids;
  CK_RV rv = listSlotsWithToken(context->functionList, &ids);
  if (rv != CKR_OK) return rv;
  for (CK_SLOT_ID id : ids) {
    CK_SLOT_INFO info{};
    rv = context->functionList->C_GetSlotInfo(id, &info);
    // A slot without info is skipped, yet its code remains the return value if it was the last
    // one. The list may therefore hold usable cards although an error is returned.
    if (rv != CKR_OK) continue;
    PKCS11Card card;
    card.cardType = removeNonAlphaNumericCharacters(
        std::string(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription));
    card.label = context->library;
    card.driverPath = context->driverPath;
    card.driver = context->library;
    card.slotId = static_cast<int>(id);
    VORN_LOG(INFO, PKCS11) << "Added token on slot " << id << " with library " << context->library;
    VORN_LOG(INFO, PKCS11) << "------------- SLOT INFO ----------------";
    VORN_LOG(INFO, PKCS11) << "Card Type: " << card.cardType;
    VORN_LOG(INFO, PKCS11) << "Driver: " << card.driver;
    VORN_LOG(INFO, PKCS11) << "Driver Path: " << card.driverPath.toStdString();
    VORN_LOG(INFO, PKCS11) << "Label: " << card.label;
    VORN_LOG(INFO, PKCS11) << "Slot ID: " << card.slotId;
    VORN_LOG(INFO, PKCS11) << std::string(40, '-');
    slotList->push_back(card);
  }
  return rv;
}

// Runs one complete search: init, a single fetch, end. The handles array must have room for
// kCertificateHandles entries, because that number is passed to the driver whatever the caller
// allocated. Objects beyond it are not fetched. The count is 0 when init fails.
CK_RV findPKCS11Object(SignerContext* context, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ULONG* found,
                       CK_OBJECT_HANDLE* handles) {
  *found = 0;
  CK_RV rv = context->functionList->C_FindObjectsInit(context->session, attributes, count);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot initialize objects due to " << rv;
    return rv;
  }
  rv = context->functionList->C_FindObjects(context->session, handles, kCertificateHandles, found);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot initialize objects due to " << rv;
    context->functionList->C_FindObjectsFinal(context->session);  // the search must not stay active
    return rv;
  }
  rv = context->functionList->C_FindObjectsFinal(context->session);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot initialize objects due to " << rv;
    return rv;
  }
  VORN_LOG(INFO, PKCS11) << "Retrieved PKCS11 Object successfully";
  return CKR_OK;
}

// Collects the certificates stored on the token of the open session and appends them to the
// vector. An object that cannot be read or decoded is left out without stopping the loop.
CK_RV getSigningCertificatesOnSlot(SignerContext* context, std::vector<vorn::x509::Certificate>* certificates) {
  if (context->functionList == nullptr || !context->sessionOpen) {
    VORN_LOG(ERROR, PKCS11) << "PKCS11 driver is not loaded";
    return kCannotLoadDriver;
  }
  VORN_LOG(INFO, PKCS11) << "Slot ID (1): " << context->slotId;
  VORN_LOG(INFO, PKCS11) << "Session handle (1): " << context->session;
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  // CKA_TOKEN set to true limits the search to objects stored on the token and leaves out those
  // that exist only in a session.
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
  // Sized with the same constant that findPKCS11Object passes as its maximum; the two must stay
  // equal.
  std::vector<CK_OBJECT_HANDLE> handles(kCertificateHandles, 0);
  CK_ULONG found = 0;
  CK_RV rv = findPKCS11Object(context, attributes, 2, &found, handles.data());
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve the list of certificates from smartcard";
    return rv;
  }
  VORN_LOG(INFO, PKCS11) << "Number of certificates found on slot " << found;
  for (CK_ULONG i = 0; i < found; ++i) {
    vorn::x509::Certificate certificate;
    rv = buildCertificateObject(context, handles[i], &certificate);
    // Since rv is overwritten for each object, the result is that of the last one. With three
    // objects, a bad second gives two certificates and CKR_OK, while a bad third gives two
    // certificates and an error. An empty token gives CKR_OK.
    if (rv == CKR_OK) certificates->push_back(certificate);
  }
  return rv;
}

// Reads the value, label and identifier of one object and fills the certificate from them. The
// three are fetched together where the driver allows it, otherwise one by one. After an error the
// certificate may already be partly filled, so callers must drop it, as
// getSigningCertificatesOnSlot does.
CK_RV buildCertificateObject(SignerContext* context, CK_OBJECT_HANDLE object, vorn::x509::Certificate* certificate) {
  VORN_LOG(INFO, PKCS11) << "Checking certificate object " << object;
  std::vector<unsigned char> der, label, id;
  const bool together = readCertificateAttributes(context, object, &der, &label, &id);
  // In the fallback only the value is read here; label and identifier follow once the value has
  // been decoded.
  CK_RV rv = together ? CKR_OK : readAttribute(context, object, CKA_VALUE, &der);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve DER value of the certificate due to " << rv;
    return rv;
  }
  vorn::openssl::initialize();
  try {
    if (vorn::x509::decodeCertificateOnce(der.data(), der.size(), certificate) != 0) {
      VORN_LOG(ERROR, PKCS11) << "Cannot decode the DER value of the certificate object " << object;
      return CKR_DATA_INVALID;
    }
  } catch (const std::length_error&) {
    VORN_LOG(ERROR, PKCS11) << "Cannot read the names of the certificate object " << object;
    return CKR_DATA_INVALID;
  }

  // When all three came together, rv is still CKR_OK from above and the check below passes.
  if (!together) rv = readAttribute(context, object, CKA_LABEL, &label);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve label of the certificate due to " << rv;
    return rv;
  }
  // Cut at the first NUL. getPrivateKeyByLabel later searches with this text, so a key label with
  // bytes after a NUL would not match it.
  certificate->label = CKBYTEtoString(label.data(), static_cast<int>(label.size()));
  VORN_LOG(INFO, PKCS11) << "Certificate label: " << certificate->label;

  if (!together) rv = readAttribute(context, object, CKA_ID, &id);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve ID of the certificate due to " << rv;
    return rv;
  }
  // The array needs its own deleter, because shared_ptr<unsigned char> would otherwise call plain
  // delete. An empty identifier still gets one byte, so the pointer is not null while idLength is
  // 0.
  std::shared_ptr<unsigned char> idOctets(new unsigned char[id.empty() ? 1 : id.size()],
                                          std::default_delete<unsigned char[]>());
  std::copy(id.begin(), id.end(), idOctets.get());
  certificate->id = idOctets;
  certificate->idLength = id.size();
  VORN_LOG(INFO, PKCS11) << "Successfully checked certificate object " << object;
  return CKR_OK;
}

// The strictest search: class, label and identifier must all match. Like its siblings it writes
// the handles it finds and leaves the verdict to judgeKeySearch.
CK_RV getPrivateKeyByLabelAndID(SignerContext* context, vorn::x509::Certificate* certificate,
                                CK_OBJECT_HANDLE* handles) {
  VORN_LOG(INFO, PKCS11) << "Looking up private key with label " << certificate->label << " and ID";
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                               {CKA_LABEL, const_cast<char*>(certificate->label.data()), certificate->label.size()},
                               {CKA_ID, certificate->id.get(), static_cast<CK_ULONG>(certificate->idLength)}};
  CK_ULONG found = 0;
  const CK_RV rv = searchKeys(context, attributes, 3, 3, handles, &found);
  return judgeKeySearch(certificate, rv, found, "No private key is found with label and ID", " and ID");
}

// Drops the identifier from the template, for tokens where key and certificate share only the
// label. Two handles are enough to notice that the label is not unique.
CK_RV getPrivateKeyByLabel(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles) {
  VORN_LOG(INFO, PKCS11) << "Looking up private key with label " << certificate->label;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                               {CKA_LABEL, const_cast<char*>(certificate->label.data()), certificate->label.size()}};
  CK_ULONG found = 0;
  const CK_RV rv = searchKeys(context, attributes, 2, 2, handles, &found);
  return judgeKeySearch(certificate, rv, found, "No private key is found with label", "");
}

// Drops the label instead, for tokens that label key and certificate differently but give both the
// same identifier.
CK_RV getPrivateKeyByID(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles) {
  // The identifier is written as hexadecimal text: its octets are binary.
  VORN_LOG(INFO, PKCS11) << "Looking up private key with ID " << idAsHex(certificate);
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                               {CKA_ID, certificate->id.get(), static_cast<CK_ULONG>(certificate->idLength)}};
  CK_ULONG found = 0;
  const CK_RV rv = searchKeys(context, attributes, 2, 2, handles, &found);
  return judgeKeySearch(certificate, rv, found, "No private key is found with ID", "");
}

// The last resort: the certificate takes no part in the search and is used only for the log lines.
CK_RV getPrivateKeyInQueue(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* handles) {
  VORN_LOG(INFO, PKCS11) << "Looking up private key in queue";
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  CK_ULONG found = 0;
  // A key that matches neither label nor ID is taken only when it is the token's one private key.
  const CK_RV rv = searchKeys(context, attributes, 1, 2, handles, &found);
  // Must come before judgeKeySearch, which accepts several matches and would let the first of them
  // be used.
  if (found > 1) {
    VORN_LOG(ERROR, PKCS11) << "No private key is found in queue: the token holds more than one private key";
    return kNoKey;
  }
  return judgeKeySearch(certificate, rv, found, "No private key is found in queue", "");
}

// Tries the lookups in table order and stops at the first that succeeds. For a key with another
// label but the same identifier, the first two return kNoKey and the third finds it. The key is
// written only on success; otherwise the code of the last lookup is returned.
CK_RV getPrivateKey(SignerContext* context, vorn::x509::Certificate* certificate, CK_OBJECT_HANDLE* key) {
  static const KeyLookup lookups[] = {
      {"Looking up private key with Label and ID", 3, getPrivateKeyByLabelAndID},
      {"Looking up private key with Label", 2, getPrivateKeyByLabel},
      {"Looking up private key with ID", 2, getPrivateKeyByID},
      {"Looking up private key in queue", 1, getPrivateKeyInQueue},
  };
  if (!context->sessionOpen || context->functionList == nullptr) return CKR_SESSION_HANDLE_INVALID;
  std::vector<CK_OBJECT_HANDLE> handles(kKeyHandles, 0);
  CK_RV rv = kNoKey;
  for (const KeyLookup& lookup : lookups) {
    VORN_LOG(INFO, PKCS11) << lookup.cascadeLine;
    rv = lookup.lookup(context, certificate, handles.data());
    // Any other code, not just kNoKey, moves on to the next lookup, so a failing search does not
    // end the cascade.
    if (rv == CKR_OK) {
      *key = handles[0];
      return CKR_OK;
    }
  }
  VORN_LOG(ERROR, PKCS11) << "Cannot find any private key for the provided certificate";
  return rv;
}

// Finds the key for context->certificate and signs in one C_Sign call. The session must be open
// and logged in, and the certificate pointer must be set, because the lookups read its label and
// identifier.
CK_RV signDataAfterStartSessionLoginToSmartcard(SignerContext* context, QByteArray data, QByteArray* signature) {
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = getPrivateKey(context, context->certificate, &key);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve the private key - cancelling signing of raw data";
    return rv;
  }
  // CKM_RSA_PKCS pads its input and applies the private key but does not hash. For an ordinary
  // PKCS #1 v1.5 signature the caller must therefore pass the encoded DigestInfo, not the document
  // or the bare hash.
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  rv = context->functionList->C_SignInit(context->session, &mechanism, key);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot initialize smartcard to sign";
    return rv;
  }
  std::vector<unsigned char> out(kSignatureRoom, 0);
  // In and out: the room offered before the call, the signature's length after it. For a 2048-bit
  // key it goes from 512 to 256.
  CK_ULONG length = kSignatureRoom;
  rv = context->functionList->C_Sign(context->session, reinterpret_cast<CK_BYTE_PTR>(data.data()),
                                     static_cast<CK_ULONG>(data.size()), out.data(), &length);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot perform signing on smartcard";
    return rv;
  }
  // Keeps the copy below within the buffer, whatever length the driver reports.
  if (length > kSignatureRoom) length = kSignatureRoom;
  // Inserted at the front, so bytes already in the array would follow the signature; pass an empty
  // array to get the signature alone.
  signature->insert(0, QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<int>(length)));
  VORN_LOG(INFO, PKCS11) << "Signature length (2)" << signature->size();
  return CKR_OK;
}

// Operations the module offers for inspecting a token; the service itself does not call them.

CK_RV showKeyInfo(SignerContext* context, CK_OBJECT_HANDLE key) {
  CK_BYTE label[80] = {0};
  CK_BYTE id[1] = {0};
  CK_ATTRIBUTE attributes[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
  const CK_RV rv = context->functionList->C_GetAttributeValue(context->session, key, attributes, 2);
  checkReturnValue(rv, "get attribute value");
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve signing certificate key info due to " << rv;
    return rv;
  }
  // The cap keeps the read inside the buffer even if the length is the unavailable marker. The
  // buffer starts out zeroed, so an unwritten label becomes an empty text.
  const std::string text = CKBYTEtoString(label, static_cast<int>(std::min<CK_ULONG>(attributes[0].ulValueLen, 80)));
  if (text.empty()) {
    printf("\tKey label too large, or not found\n");
  } else {
    printf("\tKey label: %s\n", text.c_str());
  }
  if (attributes[1].ulValueLen == CK_UNAVAILABLE_INFORMATION || attributes[1].ulValueLen == 0) {
    printf("\tKey id too large, or not found\n");
  } else {
    printf("\tKey ID: %02x\n", id[0]);
  }
  return rv;
}

// Fetches one handle per call and continues the same search until a call returns none: with two
// keys the counts are 1, 1, 0. The returned code is that of ending the search.
CK_RV readPrivateKeys(SignerContext* context) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  checkReturnValue(context->functionList->C_FindObjectsInit(context->session, attributes, 1), "Find objects init");
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  CK_RV rv = context->functionList->C_FindObjects(context->session, &key, 1, &found);
  checkReturnValue(rv, "Find first object");
  while (rv == CKR_OK && found == 1) {
    // Reading attributes is allowed while the search is active; starting another search in here
    // would not be.
    showKeyInfo(context, key);
    rv = context->functionList->C_FindObjects(context->session, &key, 1, &found);
    checkReturnValue(rv, "Find other objects");
  }
  rv = context->functionList->C_FindObjectsFinal(context->session);
  checkReturnValue(rv, "Find objects final");
  return rv;
}

// Takes the first public key that the token reports. The identifier parameters are unnamed and do
// not narrow the search.
CK_RV getPublicKey(SignerContext* context, CK_BYTE* /*id*/, CK_ULONG /*idLength*/, CK_OBJECT_HANDLE* key) {
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
  checkReturnValue(context->functionList->C_FindObjectsInit(context->session, attributes, 1), "Find objects init");
  CK_ULONG found = 0;
  checkReturnValue(context->functionList->C_FindObjects(context->session, key, 1, &found), "Find first object");
  if (found == 0) {
    // The search is ended on this path as well, or the next one on the session would be refused.
    context->functionList->C_FindObjectsFinal(context->session);
    VORN_LOG(ERROR, PKCS11) << "Public key not found";
    return 42;
  }
  context->functionList->C_FindObjectsFinal(context->session);
  return CKR_OK;
}

// Logs what it can and does not stop at an error: a failed read shows up as two "not found" lines
// and as the returned code.
CK_RV getPrivateKeyAttributes(SignerContext* context, CK_OBJECT_HANDLE* key) {
  CK_BYTE label[80] = {0};
  CK_BYTE id[10] = {0};
  CK_ATTRIBUTE attributes[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
  const CK_RV rv = context->functionList->C_GetAttributeValue(context->session, *key, attributes, 2);
  const std::string text = rv == CKR_OK ? CKBYTEtoString(label, static_cast<int>(std::min<CK_ULONG>(attributes[0].ulValueLen, 80)))
                                        : std::string();
  if (text.empty()) {
    VORN_LOG(INFO, PKCS11) << "Key label too large, or not found";
  } else {
    VORN_LOG(INFO, PKCS11) << "Key Label: " << text;
  }
  if (rv != CKR_OK || attributes[1].ulValueLen == CK_UNAVAILABLE_INFORMATION || attributes[1].ulValueLen == 0) {
    VORN_LOG(INFO, PKCS11) << "Key id too large, or not found";
  } else {
    VORN_LOG(INFO, PKCS11) << "Key ID: " << static_cast<char>(id[0]);
  }
  return rv;
}

void verifyData(SignerContext* context, CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature, CK_ULONG signatureLength) {
  CK_OBJECT_HANDLE key = 0;
  getPublicKey(context, nullptr, 0, &key);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  checkReturnValue(context->functionList->C_VerifyInit(context->session, &mechanism, key), "verify init");
  checkReturnValue(context->functionList->C_Verify(context->session, data, dataLength, signature, signatureLength),
                   "verify");
  printf("The signature is valid\n");
}

// Gives the raw 32-byte SHA-256 value, not hexadecimal text. The explicit count lets the input
// contain NUL bytes.
QByteArray calculateHash(const char* characters, int count) {
  return QCryptographicHash::hash(QByteArray(characters, count), QCryptographicHash::Sha256);
}

// Initialises the driver itself, so the library must be loaded but not yet brought up. Nothing is
// finalized here: the context keeps finalizePending, and releaseTokenSide ends the driver later.
void printSlots(SignerContext* context) {
  initializePKCS11AfterLoadingLibrary(context);
  // The call above returns CKR_OK even after a time-out, so the flag is what has to be checked.
  if (context->functionList == nullptr || !context->initialized) return;
  std::vector<CK_SLOT_ID> ids;
  const CK_RV rv = listSlotsWithToken(context->functionList, &ids);
  checkReturnValue(rv, "get slot list");
  if (rv != CKR_OK) return;
  printf("slot count: %d\n", static_cast<int>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    CK_SLOT_INFO info{};
    if (context->functionList->C_GetSlotInfo(ids[i], &info) != CKR_OK) continue;
    // The description is a field of 64 characters without a closing NUL; the precision stops
    // printf at its end.
    printf("Slot ID: %lu Slot Description: %.64s\n", static_cast<unsigned long>(ids[i]),
           reinterpret_cast<const char*>(info.slotDescription));
  }
}

void decrypt_data() {}

void printCertificates(SignerContext* /*context*/) {}
