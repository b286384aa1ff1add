#pragma once
// DER built and parsed as hexadecimal text.
#include <QList>
#include <QString>

#include <cstdint>

namespace vorn::asn1 {

// One parsed DER element; the root is owned by the caller, every child by its parent.
struct ASN1Element {
  ASN1Element* parent = nullptr;
  std::int32_t level = 0;
  std::int32_t tag = 0;
  bool isPrimitive = true;
  QString value;
  QList<ASN1Element*>* children = nullptr;  // present only for a parsed constructed element with content
  std::uint64_t length = 0;
  QString lengthOctets;
  ~ASN1Element();
};

}  // namespace vorn::asn1
