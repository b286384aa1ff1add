// Request operations on PKCS#11 tokens: slot and certificate listings, the signing context, the
// signing certificate, signing a DigestInfo, and the one-call PKCS#1 v1.5 signing.
#include "vorn-pkcs11.h"

#include <openssl/sha.h>

#include <QFile>
#include <QList>
#include <memory>

#include "vorn-asn1.h"
#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-pkcs11-akis.h"
#include "vorn-pkcs11-driver.h"
#include "vorn-smartcard.h"

namespace vorn::xvsigner::pkcs11 {
namespace {

// Decides the route in context setup, certificate lookup and signing. All three test the same
// field, so library must keep one value for the whole life of a context; a change between calls
// would mix the two routes.
bool isAkis(const SignerContext* context) { return context->library == vorn::smartcard::kAkisLibrary; }

// End session, finalize and unload, each step once, as the listings do after a failure.
void closeContext(SignerContext* context) {
  // The order runs from the innermost resource outwards: a session belongs to an initialized
  // library, and finalize needs the library's code still loaded. Results are dropped because the
  // callers are already about to report the error that brought them here.
  endSession(context);
  finalize(context);
  unloadPKCS11LibraryDynamically(context);
}

// Turns a failed login into an exception and never returns. Two PIN codes fold into one error,
// while an unlisted code keeps its number: CKR_TOKEN_NOT_PRESENT leaves as 224, thrown as unsigned
// long, and a handler must catch that exact type.
[[noreturn]] void throwLoginFailure(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
      throw ERROR_INVALID_PIN;
    case CKR_PIN_EXPIRED:
      throw ERROR_PIN_EXPIRED;
    case CKR_PIN_LOCKED:
      throw ERROR_PIN_LOCKED;
    default:
      throw static_cast<unsigned long>(rv);
  }
}

// Log out, end session, finalize and unload after a signature, each failure logged, none stopping the rest.
void endSigningContext(SignerContext* context) {
  // Logout comes first because it needs the session that the next step ends. Reusing rv is fine,
  // as each result is logged before the next call overwrites it.
  CK_RV rv = logout(context);
  if (rv != CKR_OK) VORN_LOG(ERROR, PKCS11) << "Cannot logout from smartcard due to " << rv;
  rv = endSession(context);
  if (rv != CKR_OK) VORN_LOG(ERROR, PKCS11) << "Cannot end session due to " << rv;
  rv = finalize(context);
  if (rv != CKR_OK) VORN_LOG(ERROR, PKCS11) << "Cannot finalize PKCS11 task due to " << rv;
  rv = unloadPKCS11LibraryDynamically(context);
  if (rv != CKR_OK) VORN_LOG(ERROR, PKCS11) << "Cannot unload library due to " << rv;
}

// Signs signature->data and either returns 0 or throws; each way out first takes the context down,
// so a context serves one signature. It expects a session opened earlier and context->certificate
// set.
int signDigestOnToken(SignerContext* context, Signature* signature) {
  // This test stands before the login, so a missing or expired certificate is refused without
  // presenting the PIN to the token. The null check must stay first, since the second half
  // dereferences the pointer.
  if (context->certificate == nullptr || context->certificate->isExpired) {
    VORN_LOG(ERROR, PKCS11) << "Cannot sign with an expired certificate with serial number "
               << (context->certificate ? context->certificate->serialNumber : std::string());
    closeContext(context);
    throw ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND;
  }
  // On failure the context is closed before the throw, because throwLoginFailure does not come
  // back; rv is a local copy that the cleanup leaves alone.
  CK_RV rv = loginToSmartCardAfterStartingSessionOnSlot(context);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cancelling signing due to error code " << rv;
    closeContext(context);
    throwLoginFailure(rv);
  }
  rv = signDataAfterStartSessionLoginToSmartcard(context, signature->data, &signature->signature);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot sign raw data due to " << rv;
    closeContext(context);
    throw static_cast<unsigned long>(rv);
  }
  // The outcome is kept in a flag so that the token is logged out and the library unloaded before
  // an empty signature is turned into an exception.
  const bool signed_ = !signature->signature.isEmpty();
  if (signed_) {
    VORN_LOG(INFO, PKCS11) << "Successfully signed the data";
  } else {
    VORN_LOG(ERROR, PKCS11) << "Cannot perform signing of data due to " << 0;
  }
  endSigningContext(context);
  // A token that reports success without signature octets has not signed.
  if (!signed_) throw ERROR_CARD_RETURNED_NO_SIGNATURE;
  return 0;
}

}  // namespace

// Reports through return codes and does not throw by itself. Once the library has loaded, the
// value returned is that of the unload step, so what was found must be read from slotList, which
// may not be null.
int listAvailablePKCS11Slots(SignerContext* context, std::vector<PKCS11Card>* slotList) {
  VORN_LOG(INFO, PKCS11) << context->library << " - Listing PKCS11 slots for the library "
            << context->driverPath.toStdString();
  const CK_RV loaded = loadPKCS11LibraryDynamically(context);
  if (loaded != CKR_OK) return static_cast<int>(loaded);
  initializePKCS11AfterLoadingLibrary(context);
  // Without a successful initialization no slot query is made, and slotList stays as the caller
  // passed it.
  if (!context->initialized) {
    finalize(context);
    return static_cast<int>(unloadPKCS11LibraryDynamically(context));
  }
  listSlotsAfterLoadingLibrary(context, slotList);
  finalize(context);
  const CK_RV unloaded = unloadPKCS11LibraryDynamically(context);
  VORN_LOG(INFO, PKCS11) << "Successfully closed the signer context";
  VORN_LOG(INFO, PKCS11) << "Number of slots identified for driver " << context->driverPath.toStdString() << " is "
            << slotList->size();
  return static_cast<int>(unloaded);
}

// Needs library, driverPath and slotId filled in beforehand. A failure to load, to open the
// session or to read certificates gives the same exception; the log tells the latter two apart by
// their return code.
int listCertificatesOnSmartCardSlot(SignerContext* context, std::vector<vorn::x509::Certificate>* certificates) {
  if (loadPKCS11LibraryDynamically(context) != CKR_OK) throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
  initializePKCS11AfterLoadingLibrary(context);
  CK_RV rv = openSessionOnProvidedSlotOfSmartCard(context);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cancelling list of certificates - Cannot start session on smart card due to " << rv;
    closeContext(context);
    throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
  }
  VORN_LOG(INFO, PKCS11) << "Slot ID (0): " << context->slotId;
  VORN_LOG(INFO, PKCS11) << "Session handle (0): " << context->session;
  rv = getSigningCertificatesOnSlot(context, certificates);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cancelling list of certificates - Cannot get signing certificates on slot due to " << rv;
    closeContext(context);
    throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
  }
  endSession(context);
  finalize(context);
  return static_cast<int>(unloadPKCS11LibraryDynamically(context));
}

// On success the library stays loaded and the session open, because the certificate lookup and the
// signing that follow work on them. Failures come back as codes here, unlike in the later steps,
// which throw.
int initializeSigningContextForSigning(SignerContext* context) {
  if (isAkis(context)) return 0;
  VORN_LOG(INFO, PKCS11) << "Initializing the signing context with PKCS11 driver";
  const CK_RV loaded = loadPKCS11LibraryDynamically(context);
  if (loaded != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot load pkcs11 library due to " << loaded;
    unloadPKCS11LibraryDynamically(context);
    return ERROR_CANNOT_LOAD_DRIVER;
  }
  initializePKCS11AfterLoadingLibrary(context);
  const CK_RV rv = openSessionOnProvidedSlotOfSmartCard(context);
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot initialize the signing context due to " << rv;
    closeContext(context);  // nothing stays loaded; the certificate lookup then answers 516
    return static_cast<int>(rv);
  }
  VORN_LOG(INFO, PKCS11) << "Initialized signing context successfully on the smart card";
  return 0;
}

// Compares serial numbers as plain text, so the argument must be written just as the certificate
// parser writes it; the first match wins. The result is a copy, as the list dies with this call.
// Success leaves the context open for signing, while failure closes it and throws.
vorn::x509::Certificate getCertificateWithProvidedSerialNumber(SignerContext* context, std::string serialNumber) {
  if (isAkis(context)) return akisCertificateWithSerialNumber(context, serialNumber);
  std::vector<vorn::x509::Certificate> certificates;
  if (getSigningCertificatesOnSlot(context, &certificates) != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot retrieve signing certificate - cancelling task";
    closeContext(context);
    throw ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN;
  }
  for (const vorn::x509::Certificate& certificate : certificates) {
    if (certificate.serialNumber == serialNumber) return certificate;
  }
  VORN_LOG(ERROR, PKCS11) << "No certificate with serial number " << serialNumber << " on the token";
  closeContext(context);
  throw ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN;
}

int signDigestWithProvidedSlotAndCertificate(SignerContext* context, Signature* signature) {
  if (isAkis(context)) return akisSignDigest(context, signature);
  return signDigestOnToken(context, signature);
}

// Wraps a 32-octet SHA-256 digest for PKCS#1 v1.5. The algorithm sequence takes 15 octets and the
// octet string 34 (2 of header, 32 of digest); with the outer 2-octet header the result is 51
// octets.
QByteArray buildDigestInfoSHA256(const QByteArray& digest) {
  const QString algorithm = vorn::asn1::encodeSequenceOf(
      {vorn::asn1::encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}), vorn::asn1::encodeNull()});
  const QString digestInfo = vorn::asn1::encodeSequenceOf({algorithm, vorn::asn1::encodeOctetString(digest)});
  char* octets = nullptr;
  int count = 0;
  // The ASN.1 helpers work on hex text, so the octets are decoded here into a buffer this function
  // must release. QByteArray copies them first, which is why the free has to come after its
  // construction.
  hexStringToByteArray(digestInfo.toStdString(), &octets, &count);
  QByteArray result(octets, count);
  std::free(octets);
  return result;
}

// Takes the bare digest, not a DigestInfo, since the wrapping happens inside. Errors from lookup
// and signing pass through as exceptions.
int signPKCS1_Padding_1_5(const std::string& library, const QString& driverPath, const std::string& pin,
                          std::string certSerialNumber, int slotId, const QByteArray& digest,
                          QByteArray* signature) {
  // Released on every way out; whatever it still holds on the token side goes with it.
  auto context = std::make_unique<SignerContext>();
  context->library = library;
  context->driverPath = driverPath;
  context->pin = pin;
  context->slotId = slotId;
  initializeSigningContextForSigning(context.get());
  vorn::x509::Certificate certificate = getCertificateWithProvidedSerialNumber(context.get(), certSerialNumber);
  // The context holds just a pointer to this local, so the certificate has to stay in scope until
  // signing has finished.
  context->certificate = &certificate;
  Signature job;
  job.data = buildDigestInfoSHA256(digest);
  const int result = signDigestWithProvidedSlotAndCertificate(context.get(), &job);
  // The caller's array is touched only after signing has succeeded; if an exception is thrown
  // earlier, its former content remains.
  signature->clear();
  signature->append(job.signature);
  return result;
}

}  // namespace vorn::xvsigner::pkcs11

namespace vorn::crypto {

// The array is sized to 32 octets in advance because OpenSSL writes straight into its storage and
// cannot grow it.
QByteArray digestSHA256(const QByteArray& data) {
  // OpenSSL's SHA-256: several times faster than Qt's on large content.
  QByteArray digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<std::size_t>(data.size()),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

QByteArray digestSHA1(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha1); }

// An empty result means the file could not be opened. An empty file still yields a full-length
// digest, so callers can tell the two apart.
QByteArray digestFile(const QString& path, QCryptographicHash::Algorithm algorithm) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    VORN_LOG(ERROR, PKCS11) << "!!!!!! Cannot open file " << path.toStdString();
    return QByteArray();
  }
  QCryptographicHash hash(algorithm);
  for (;;) {
    // Reading in pieces keeps memory use constant for large files. A file of 10000 octets arrives
    // as 4096, 4096 and 1808, and the next, empty read ends the loop.
    const QByteArray chunk = file.read(4096);
    if (chunk.isEmpty()) break;
    hash.addData(chunk);
  }
  return hash.result();
}

}  // namespace vorn::crypto
