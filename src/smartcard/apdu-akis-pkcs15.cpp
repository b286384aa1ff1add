// AKIS PKCS#15 key lookup: certificate directory EF 2F04 and private-key directory EF 2F01.

#include <functional>
#include <memory>

#include "vorn-apdu.h"
#include "vorn-asn1.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::vornsigner::apdu::akis {

namespace {

using vorn::asn1::ASN1Element;

// The child at index of a parsed element, or null when it has no such child.
const ASN1Element* childOf(const ASN1Element* element, int index) {
  if (!element || !element->children || index < 0 || index >= element->children->size()) return nullptr;
  return element->children->at(index);
}

// Follows a path of child indexes; null as soon as one is missing.
const ASN1Element* elementAt(const ASN1Element* root, std::initializer_list<int> path) {
  const ASN1Element* at = root;
  for (int index : path) at = childOf(at, index);
  return at;
}

// Encodes the parsed element back to hex text, two digits per byte. The walk relies on the length
// of this text to find the next entry, and the lookups compare it as a key, so a change to its
// form affects both. The cast is needed because the encoder takes a non-const pointer.
QString hexOf(const ASN1Element* element) {
  QString out;
  vorn::asn1::encodeASN1Element(const_cast<ASN1Element*>(element), &out);
  return out;
}

// What differs between the two directory walks. The failure code covers only a directory that
// cannot be selected or has no size; an entry that does not parse gives
// ERROR_PKCS15_CERTIFICATE_INFO for the private-key directory too.
struct Directory {
  FileId fileId;
  const char* opening;
  const char* cannotSelect;
  const char* sizeLine;
  int failure;
};

const Directory kCertificates{{0x2F, 0x04}, "APDU - Get Certificate PKCS15 Info",
                              "APDU - Cannot get certificate PKCS15 info", "---> APDU Certificate PKCS15 Size: ",
                              ERROR_PKCS15_CERTIFICATE_INFO};
const Directory kPrivateKeys{{0x2F, 0x01}, "APDU - Get Private Key PKCS15 Info",
                             "APDU - Cannot get private key PKCS15 info", "---> APDU Private Key PKCS15 Size: ",
                             ERROR_PKCS15_PRIVATE_KEY_INFO};

// Selects and reads one directory and offers its entries in order to matches() until it returns
// true. 0 on a match; the directory's failure code; 45 for an entry that does not parse as a
// constructed element; else the READ BINARY result.
int walkDirectory(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const Directory& dir,
                  const std::function<bool(const ASN1Element&)>& matches) {
  VORN_LOG(INFO, PCSC) << dir.opening;
  ResponseAPDU select;
  const int selected = transmit(card, pci, selectElementaryFile(dir.fileId), &select);
  const int size = fileSizeOf(select.data);
  if (selected != 0 || select.sw != SW_SUCCESS || size < 0) {
    VORN_LOG(ERROR, PCSC) << dir.cannotSelect;
    return dir.failure;
  }
  VORN_LOG(INFO, PCSC) << dir.opening;
  VORN_LOG(INFO, PCSC) << dir.sizeLine << size;
  QByteArray content;
  // The result is kept, not tested here: whatever bytes arrived are searched first, and it is
  // returned only when no entry matches.
  const int readResult = apdu_ReadBinary_Certificate(card, pci, size, &content);

  QString text = QString::fromLatin1(content.toHex());
  // Counts hex digits, not bytes, and takes the smaller of file size and data read. A size of 300
  // with 256 bytes read leaves 512 digits.
  int remaining = std::min(2 * size, static_cast<int>(text.size()));
  text = text.left(remaining);
  while (remaining > 0) {
    ASN1Element entry;
    if (vorn::asn1::decodeASN1Element(&text, &entry, true) != 0 || !entry.children || entry.children->isEmpty()) {
      VORN_LOG(ERROR, PCSC) << "Cannot process PKCS15 ASN.1 data";
      return ERROR_PKCS15_CERTIFICATE_INFO;
    }
    if (matches(entry)) return 0;
    // The entry's length comes from encoding it again. With 200 digits left and an 80-digit entry,
    // the last 120 are kept for the next round. A length of zero would repeat the same entry
    // forever, so it ends the walk.
    const int consumed = hexOf(&entry).size();
    if (consumed <= 0 || consumed > remaining) break;
    remaining -= consumed;
    VORN_LOG(INFO, PCSC) << "Remainig size: " << remaining;
    if (remaining > 0) text = text.right(remaining);
  }
  return readResult;
}

}  // namespace

// Finds the certificate entry with this serial and hands back its identifier as hex, the form
// apdu_RetrievePKCS15PrivateKeyIndex expects. The serial is encoded before any command is sent, so
// a bad one costs no card traffic. Without a match, id keeps the caller's value.
int apdu_RetrievePKCS15FromCerts(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const std::string& serial, QString* id) {
  QString target;
  try {
    target = vorn::asn1::encodeInteger(serial);
  } catch (const std::exception&) {  // not a decimal serial: no entry can carry it
    VORN_LOG(ERROR, PCSC) << "Not a decimal serial number: " << serial;
    return ERROR_PKCS15_CERTIFICATE_INFO;
  }
  return walkDirectory(card, pci, kCertificates, [&](const ASN1Element& entry) {
    // Paths count from zero: the serial is the fourth child of the first child of the entry's
    // fourth child. An entry lacking either element is skipped and the walk goes on.
    const ASN1Element* serialElement = elementAt(&entry, {3, 0, 3});
    const ASN1Element* idElement = elementAt(&entry, {1, 0});
    if (!serialElement || !idElement) return false;
    const QString candidate = hexOf(serialElement);
    VORN_LOG(INFO, PCSC) << "Read serial number ASN.1: " << candidate.toStdString();
    if (candidate.compare(target, Qt::CaseInsensitive) != 0) return false;
    VORN_LOG(INFO, PCSC) << "Found serial number match " << serial;
    *id = hexOf(idElement);
    return true;
  });
}

// Second half of the lookup: compares the identifier from the certificate directory with each
// private-key entry and takes the key reference from the one that agrees. keyReference is written
// only on a match.
int apdu_RetrievePKCS15PrivateKeyIndex(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, const QString& id,
                                       int* keyReference) {
  return walkDirectory(card, pci, kPrivateKeys, [&](const ASN1Element& entry) {
    VORN_LOG(INFO, PCSC) << "Previous key ASN.1: " << id.toStdString();
    const ASN1Element* idElement = elementAt(&entry, {1, 0});
    const ASN1Element* referenceElement = elementAt(&entry, {1, 4});
    if (!idElement || !referenceElement) return false;
    const QString candidate = hexOf(idElement);
    VORN_LOG(INFO, PCSC) << "Read key ASN.1: " << candidate.toStdString();
    // An empty identifier matches no entry, even one whose own encoding came out empty.
    if (id.isEmpty() || id.compare(candidate, Qt::CaseInsensitive) != 0) return false;
    VORN_LOG(INFO, PCSC) << "Found certificate and private key identifier match " << id.toStdString();
    bool ok = false;
    // The value is read as hex text, so "81" gives 129. One that does not parse or exceeds
    // 0x7FFFFFFF becomes 0, and the walk still ends as a match.
    const qulonglong value = referenceElement->value.toULongLong(&ok, 16);
    *keyReference = ok && value <= 0x7FFFFFFF ? static_cast<int>(value) : 0;
    VORN_LOG(INFO, PCSC) << "Private Key ID Hex: " << *keyReference;
    return true;
  });
}

}  // namespace vorn::vornsigner::apdu::akis
