// "listSignerCertificatesAsJSON" and "retrieveTCKKCertificate": certificates of a slot in the
// certificate order, and the identity card's certificate.
#include <QDateTime>
#include <QString>
#include <openssl/asn1.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-pcsc-tckk.h"
#include "vorn-response-codes.h"
#include "vorn-smartcard.h"
#include "xvsigner-actions.h"
#include "xvsigner-commons.h"
#include "xvsigner-listings.h"

namespace vorn::xvsigner {

using vorn::smartcard::kAkisLibrary;
using vorn::text::logSafe;
using vorn::x509::Certificate;

namespace {

const char kCompleted[] = "Completed retrieving certificates from the smart card";

// The slot text as a number; false when it is not decimal text within int range.
bool slotNumber(const std::string& text, int* slot) {
  // stoi throws invalid_argument for text such as "" or "abc" and out_of_range for 2147483648.
  // Both handlers are empty and fall through to the return of false; *slot then keeps its earlier
  // value.
  try {
    *slot = std::stoi(text, nullptr, 10);
    return true;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return false;
}

// The rejected text goes to the log only. The reply carries a fixed message, written plainly and
// not in base64 like the certificate texts.
std::string invalidSlotReply(const std::string& slotText, const RequestFrame& frame) {
  VORN_LOG(ERROR, XVSigner) << "No slot information with ID " << logSafe(slotText);
  return replyObject({codeMember(vorn::codes::ERROR_INVALID_SLOT_ID), transactionMember(frame), jobMember(frame),
                      nonceMember(), member("errorMessage", "invalid slot id")});
}

// Passes the code on unchanged as the responseCode, whether it was thrown as an int by a listing
// or chosen by the caller.
std::string failureReply(int code, const std::string& slotText, const RequestFrame& frame) {
  VORN_LOG(ERROR, XVSigner) << "Cannot query the list of certificates at slot ID " << logSafe(slotText);
  return replyObject({codeMember(code), nonceMember(), jobMember(frame), transactionMember(frame)});
}

// A record without a parsed certificate gives empty text; the "certificateHex" member is still
// written, with an empty value.
std::string certificateHex(const Certificate& certificate) {
  return certificate.x509 ? vorn::x509::toHex(certificate.x509.get()) : std::string();
}

// One certificate element; the identity-card reply has no issuerCommonName.
std::vector<std::string> certificateElement(const Certificate& c, const RequestFrame& frame, bool withIssuerCommonName) {
  // The order of the push_back calls is the order of the members in the reply. Texts from the
  // certificate are base64-encoded, since member does not escape its value; the hexadecimal text
  // needs no encoding.
  std::vector<std::string> members;
  members.push_back(codeMember(vorn::codes::RESPONSE_SUCCESSFUL));
  VORN_LOG(INFO, XVSigner) << "Returning certificate HEX value";
  members.push_back(member("certificateHex", certificateHex(c)));
  VORN_LOG(INFO, XVSigner) << "Returning certificate serial number";
  members.push_back(member("serialNumber", base64OfText(c.serialNumber)));
  VORN_LOG(INFO, XVSigner) << "Returning certificate subject common name";
  // The subject goes out twice, here and as "subject" below, while subjectNameSurname goes out as
  // "subjectCommonName".
  members.push_back(member("commonName", base64OfText(c.subject)));
  VORN_LOG(INFO, XVSigner) << "Returning if certificate is expired";
  members.push_back(member("isExpired", base64OfText(c.isExpired ? "true" : "false")));
  VORN_LOG(INFO, XVSigner) << "Returning certificate issuer";
  members.push_back(member("issuer", base64OfText(c.issuer)));
  if (withIssuerCommonName) {
    VORN_LOG(INFO, XVSigner) << "Returning certificate issuer common name";
    members.push_back(member("issuerCommonName", base64OfText(c.issuerCommonName)));
  }
  VORN_LOG(INFO, XVSigner) << "Returning certificate expiration date";
  members.push_back(member("notAfter", base64OfText(c.notAfter)));
  VORN_LOG(INFO, XVSigner) << "Returning certificate issuance date";
  members.push_back(member("notBefore", base64OfText(c.notBefore)));
  VORN_LOG(INFO, XVSigner) << "Returning certificate owner subject name";
  members.push_back(member("subject", base64OfText(c.subject)));
  VORN_LOG(INFO, XVSigner) << "Returning transactionUUID";
  members.push_back(transactionMember(frame));
  // Empty when the request had no jobUUID; the reply builder then leaves it out.
  members.push_back(jobMember(frame));
  members.push_back(nonceMember());
  VORN_LOG(INFO, XVSigner) << "Returning subjectNameSurname";
  members.push_back(member("subjectCommonName", base64OfText(c.subjectNameSurname)));
  // The substitute text exists only in the reply. The record's field stays empty, and
  // compareCertificates relies on that to tell which certificates have a number.
  const std::string identity = c.subjectIdentityNumber.empty() ? "No Subject Serial Number" : c.subjectIdentityNumber;
  const std::string encoded = base64_encode2(identity.data(), static_cast<unsigned int>(identity.size()));
  VORN_LOG(INFO, XVSigner) << "Returning certificate subject serial number";
  members.push_back(member("subjectSerialNumber", encoded));
  return members;
}

}  // namespace

// Gives compareCertificates one number per certificate, whichever source it came from, so both
// sources must be read as UTC.
std::int64_t endOfValidity(const Certificate& certificate) {
  if (certificate.x509) {
    std::tm fields{};
    // ASN1_TIME_to_tm returns 1 on success and fills the fields in GMT, so timegm must convert
    // them; mktime would take them as local time. On failure the text below is tried.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.x509.get()), &fields) == 1) return timegm(&fields);
  }
  // The quoted 'GMT' is matched as literal text and sets no time zone, so the parsed value counts
  // as local time at first.
  QDateTime time = QDateTime::fromString(QString::fromStdString(certificate.notAfter), "yyyy-MM-dd HH:mm:ss 'GMT'");
  // The smallest value puts a certificate with no readable end behind the others of its group.
  if (!time.isValid()) return INT64_MIN;
  // Relabels the same clock reading as UTC without shifting it. "2030-01-01 00:00:00 GMT" gives
  // 1893456000; without this line a machine at UTC+3 would get 10800 less.
  time.setTimeSpec(Qt::UTC);
  return time.toSecsSinceEpoch();
}

// Only the presence of a number counts, not its value. With A (no number, ends 2035), B (number,
// 2027) and C (number, 2030), the order is C, B, A. Equal certificates give false both ways, as
// the sort requires.
bool compareCertificates(const Certificate& a, const Certificate& b) {
  const bool aHasNumber = !a.subjectIdentityNumber.empty();
  const bool bHasNumber = !b.subjectIdentityNumber.empty();
  if (aHasNumber != bHasNumber) return aHasNumber;
  return endOfValidity(a) > endOfValidity(b);
}

// Sets only the driver path and the slot in the context; the other fields stay as constructed.
void listCertificatesOnProvidedSlot(const QString& driverPath, int slotId, std::vector<Certificate>* certificates) {
  pkcs11::SignerContext context;
  context.driverPath = driverPath;
  context.slotId = slotId;
  pkcs11::listCertificatesOnSmartCardSlot(&context, certificates);
}

// Checks the slot text, lists the certificates through the driver or, for the AKIS library,
// through PC/SC, then sorts them and writes one element each. A bad slot, an int thrown by a
// listing and an empty result each get their own reply.
std::string listSignerCertificatesAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method listSignerCertificatesAsJSON";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  const std::string library = readText(requestDocObj, "library");
  const bool akis = library == kAkisLibrary;
  QString driverPath;
  // The AKIS library is reached without a driver file, so no path is looked up for it. The lookup
  // stands outside the try below, so an int thrown by it would not become a failureReply.
  if (!akis) {
    vorn::smartcard::findDriverPathOfLibrary(getOperatingSystem(), library.c_str(), &driverPath);
    VORN_LOG(INFO, XVSigner) << "Driver Path: " << logSafe(driverPath.toStdString());
  }
  const std::string slotText = readText(requestDocObj, "slotId");
  VORN_LOG(INFO, XVSigner) << "Querying certificates with library " << logSafe(library) << " at slotID "
                           << logSafe(slotText);
  int slot = 0;
  // Returns before a card is queried.
  if (!slotNumber(slotText, &slot)) return invalidSlotReply(slotText, frame);
  std::vector<Certificate> certificates;
  try {
    if (!akis) {
      listCertificatesOnProvidedSlot(driverPath, slot, &certificates);
    } else {
      VORN_LOG(INFO, XVSigner) << "Retrieving certificates on AKIS device";
      // The result is only logged; what the client gets depends on whether certificates were added
      // or an int was thrown.
      const int result = pcsc::listAKISCertificates(slot, &certificates);
      VORN_LOG(INFO, XVSigner) << "Retrieved AKIS certificates with result: " << std::dec << result;
    }
  } catch (int code) {
    // Certificates appended before the throw are dropped: the reply holds the code alone.
    // Exceptions of other types pass to the caller.
    return failureReply(code, slotText, frame);
  }
  VORN_LOG(INFO, XVSigner) << "Found " << std::dec << certificates.size() << " certificates";
  std::string reply;
  // A listing that succeeds but finds nothing is answered with an error code in a single element.
  if (certificates.empty()) {
    reply = replyList({{codeMember(vorn::codes::ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND), nonceMember(),
                        jobMember(frame), transactionMember(frame)}});
  } else {
    // Stable, so certificates that compare equal keep the order in which the card listed them.
    std::stable_sort(certificates.begin(), certificates.end(), compareCertificates);
    std::vector<std::vector<std::string>> elements;
    for (const Certificate& certificate : certificates) elements.push_back(certificateElement(certificate, frame, true));
    reply = replyList(elements);
  }
  VORN_LOG(INFO, XVSigner) << kCompleted;
  return reply;
}

// Reads one certificate from the given reader slot, so it needs neither a library nor sorting, and
// replies with a list of one element.
std::string retrieveTCKKCertificateFromReaderAsJSON(const QJsonObject& requestDocObj) {
  VORN_LOG(INFO, XVSigner) << "Executing method retrieveTCKKCertificate";
  const RequestFrame frame = readRequestFrame(requestDocObj);
  const std::string slotText = readText(requestDocObj, "slotId");
  VORN_LOG(INFO, XVSigner) << "Querying TCKK certificate at slotID " << logSafe(slotText);
  int slot = 0;
  if (!slotNumber(slotText, &slot)) return invalidSlotReply(slotText, frame);
  Certificate certificate;
  try {
    QByteArray octets;
    // Fills octets with the encoded certificate; an int thrown here becomes the reply's code in
    // the handler below.
    pcsc::retrieveTCKKCertificate(slot, &octets);
    // Any result but 0 means no usable record was built, so the element below is written only from
    // a completed one.
    if (vorn::x509::buildCertificateFromData(octets, &certificate) != 0)
      return failureReply(vorn::codes::ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND, slotText, frame);
  } catch (int code) {
    return failureReply(code, slotText, frame);
  }
  // false leaves out "issuerCommonName"; the other members match those of the signer listing.
  std::string reply = replyList({certificateElement(certificate, frame, false)});
  VORN_LOG(INFO, XVSigner) << kCompleted;
  return reply;
}

}  // namespace vorn::xvsigner
