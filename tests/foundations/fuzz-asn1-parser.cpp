// The element parser on arbitrary text: the first input octet picks how the rest becomes text
// (as its hex digits, to reach deep structures, or as raw characters, to reach the non-hex paths).
#include <easylogging++.h>

#include <QString>

#include <cstdint>
#include <cstdlib>

#include "fuzz-quiet-log.h"
#include "vorn-asn1.h"

INITIALIZE_EASYLOGGINGPP

namespace {
// Every child lies within its parent's value, and re-encoding a primitive gives back its digits.
void check(const vorn::asn1::ASN1Element* e) {
  if (static_cast<std::uint64_t>(e->value.size()) > 2 * e->length && e->length < (1ULL << 62)) abort();
  if (e->children == nullptr) return;
  if (e->children->isEmpty()) abort();
  for (const vorn::asn1::ASN1Element* child : *e->children) {
    if (child->parent != e || child->level != e->level + 1) abort();
    if (child->value.size() > e->value.size()) abort();
    check(child);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::test::silenceLogOnce();
  if (size == 0) return 0;
  const auto* rest = reinterpret_cast<const char*>(data + 1);
  const int n = static_cast<int>(size - 1);
  QString text = (data[0] & 1) ? QString::fromLatin1(rest, n)
                               : QString::fromLatin1(QByteArray(rest, n).toHex());
  if (data[0] & 4) text = text.toUpper();

  vorn::asn1::ASN1Element root;
  const int rc = vorn::asn1::decodeASN1Element(&text, &root, (data[0] & 8) == 0);
  if (rc != 0 && rc != vorn::asn1::kMalformedElement) abort();
  check(&root);
  QString out;
  vorn::asn1::encodeASN1Element(&root, &out);
  if (!out.endsWith(root.value)) abort();

  std::uint64_t length = 0;
  QString lengthOctets;
  vorn::asn1::getASN1Length(&text, &length, &lengthOctets);
  return 0;
}
