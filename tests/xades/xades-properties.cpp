// The XAdES properties of a signature, read with libxml2 and compared with the certificate.
#include "xades-verify.h"

#include "vorn-openssl.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/core_names.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace vorn::test::xades {
namespace {

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using EncodeCtxPtr = std::unique_ptr<EVP_ENCODE_CTX, vorn::openssl::Deleter<EVP_ENCODE_CTX_free>>;

// Returns null for text that is not well formed, since no recovery flag is set, and keeps libxml2
// from printing its messages. HUGE lifts the parser's size limits for large documents, and NONET
// stops network fetches.
DocPtr parse(const std::string& document) {
  return DocPtr(xmlReadMemory(document.data(), static_cast<int>(document.size()), "document.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOWARNING | XML_PARSE_NOERROR),
                xmlFreeDoc);
}

// Compares the namespace URI, so the prefix a producer chose does not matter; an element in no
// namespace does not match.
bool is(const xmlNode* node, const char* ns, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         xmlStrEqual(node->ns->href, BAD_CAST ns) && xmlStrEqual(node->name, BAD_CAST name);
}

// Looks at direct children only and takes a null parent, so lookups can be nested or run through
// path: the first miss turns into null and stays null.
xmlNode* child(xmlNode* parent, const char* ns, const char* name) {
  for (xmlNode* node = parent == nullptr ? nullptr : parent->children; node != nullptr; node = node->next) {
    if (is(node, ns, name)) return node;
  }
  return nullptr;
}

// child(child(...)) along a path of names in one namespace each.
xmlNode* path(xmlNode* node, std::initializer_list<std::pair<const char*, const char*>> steps) {
  for (const auto& [ns, name] : steps) node = child(node, ns, name);
  return node;
}

xmlNode* firstChild(xmlNode* node) { return node == nullptr ? nullptr : node->children; }

// A missing attribute and an empty one both give an empty string; hasAttribute tells them apart.
std::string attribute(xmlNode* node, const char* name) {
  if (node == nullptr) return {};
  xmlChar* value = xmlGetNoNsProp(node, BAD_CAST name);
  if (value == nullptr) return {};
  std::string text(reinterpret_cast<char*>(value));
  xmlFree(value);
  return text;
}

bool hasAttribute(xmlNode* node, const char* name) { return node != nullptr && xmlHasNsProp(node, BAD_CAST name, nullptr); }

std::string trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Gathers the text of the element and its descendants and trims the ends, so indented values
// compare equal to compact ones.
std::string content(xmlNode* node) {
  if (node == nullptr) return {};
  xmlChar* value = xmlNodeGetContent(node);
  std::string text(reinterpret_cast<char*>(value));
  xmlFree(value);
  return trimmed(text);
}

// An encoder may keep a leading zero byte as the sign of a positive integer: 00 C5 becomes C5
// here, which matches the minimal form from rsaPublicParameter. Bytes that are all zero become
// empty.
std::string withoutLeadingZeros(std::string bytes) {
  const std::size_t first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// Visits node, its following siblings and their descendants in document order, a parent before its
// children. An outer signature is therefore met before a counter-signature inside it. Recursion
// goes as deep as the elements are nested.
void walkElements(xmlNode* node, const std::function<void(xmlNode*)>& visit) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    visit(node);
    walkElements(node->children, visit);
  }
}

std::vector<xmlNode*> signatures(xmlDoc* doc) {
  std::vector<xmlNode*> found;
  walkElements(xmlDocGetRootElement(doc), [&](xmlNode* node) {
    if (is(node, kDsNamespace, "Signature")) found.push_back(node);
  });
  return found;
}

xmlNode* elementWithId(xmlDoc* doc, const std::string& id) {
  xmlNode* found = nullptr;
  walkElements(xmlDocGetRootElement(doc), [&](xmlNode* node) {
    if (found == nullptr && hasAttribute(node, "Id") && attribute(node, "Id") == id) found = node;
  });
  return found;
}

// Counts attributes spelled exactly Id, without a prefix. The map puts the messages in order of
// Id, one for each duplicated Id however often it occurs.
std::vector<std::string> uniqueIdFaults(xmlDoc* doc) {
  std::map<std::string, int> count;
  walkElements(xmlDocGetRootElement(doc), [&](xmlNode* node) {
    if (hasAttribute(node, "Id")) ++count[attribute(node, "Id")];
  });
  std::vector<std::string> faults;
  for (const auto& [id, n] : count) {
    if (n > 1) faults.push_back("Id \"" + id + "\" occurs " + std::to_string(n) + " times");
  }
  return faults;
}

// The SignedInfo reference with this URI, or null.
xmlNode* referenceTo(xmlNode* signature, const std::string& uri) {
  // The URI is compared as text, so an xpointer form of the same target is not found.
  for (xmlNode* node = firstChild(child(signature, kDsNamespace, "SignedInfo")); node != nullptr; node = node->next) {
    if (is(node, kDsNamespace, "Reference") && hasAttribute(node, "URI") && attribute(node, "URI") == uri) return node;
  }
  return nullptr;
}

// A missing Cert ends the check, as the rest would only repeat it; other faults are gathered so
// one run reports them together. If several Cert elements are present, the first is the one
// compared.
void checkSigningCertificate(xmlNode* signedProperties, X509* certificate, const std::string& der,
                             std::vector<std::string>* faults) {
  xmlNode* cert = path(signedProperties, {{kXadesNamespace, "SignedSignatureProperties"},
                                          {kXadesNamespace, "SigningCertificate"},
                                          {kXadesNamespace, "Cert"}});
  if (cert == nullptr) {
    faults->push_back("no xades:SigningCertificate/xades:Cert");
    return;
  }
  xmlNode* certDigest = child(cert, kXadesNamespace, "CertDigest");
  const std::string method = attribute(child(certDigest, kDsNamespace, "DigestMethod"), "Algorithm");
  if (method != "http://www.w3.org/2001/04/xmlenc#sha256") {
    faults->push_back("CertDigest DigestMethod is \"" + method + "\", not SHA-256");
  }
  const std::string digest = content(child(certDigest, kDsNamespace, "DigestValue"));
  if (digest != sha256Base64(der)) {
    faults->push_back("CertDigest DigestValue \"" + digest + "\" is not the SHA-256 of the certificate (" +
                      sha256Base64(der) + ")");
  }
  // Serials are compared as decimal text because they may exceed 64 bits; the signer in the
  // self-tests has 30 digits.
  const std::string serial = content(path(cert, {{kXadesNamespace, "IssuerSerial"}, {kDsNamespace, "X509SerialNumber"}}));
  if (serial != decimalSerial(certificate)) {
    faults->push_back("IssuerSerial X509SerialNumber \"" + serial + "\" is not the certificate's " +
                      decimalSerial(certificate));
  }
  // The issuer name has only to be present: its text is not compared with the certificate.
  if (content(path(cert, {{kXadesNamespace, "IssuerSerial"}, {kDsNamespace, "X509IssuerName"}})).empty()) {
    faults->push_back("IssuerSerial without X509IssuerName");
  }
}

void checkKeyInfo(xmlNode* signature, X509* certificate, const std::string& der, std::vector<std::string>* faults) {
  xmlNode* keyInfo = child(signature, kDsNamespace, "KeyInfo");
  xmlNode* x509 = path(keyInfo, {{kDsNamespace, "X509Data"}, {kDsNamespace, "X509Certificate"}});
  if (x509 == nullptr) {
    faults->push_back("no ds:KeyInfo/ds:X509Data/ds:X509Certificate");
  } else if (decodeBase64(content(x509)) != der) {
    faults->push_back("KeyInfo X509Certificate is not the signer's certificate");
  }
  xmlNode* rsa = path(keyInfo, {{kDsNamespace, "KeyValue"}, {kDsNamespace, "RSAKeyValue"}});
  // KeyValue is optional, so its absence ends the check without a fault. Once present it has to
  // hold the certificate's RSA modulus and exponent; a KeyValue of another kind leaves rsa null
  // and is reported.
  if (child(keyInfo, kDsNamespace, "KeyValue") == nullptr) return;
  if (rsa == nullptr ||
      withoutLeadingZeros(decodeBase64(content(child(rsa, kDsNamespace, "Modulus")))) != rsaModulus(certificate) ||
      withoutLeadingZeros(decodeBase64(content(child(rsa, kDsNamespace, "Exponent")))) != rsaExponent(certificate)) {
    faults->push_back("KeyInfo KeyValue is not the certificate's RSA public key");
  }
}

// Expects a signature whose parent is a CounterSignature; the caller tests that before the call.
// The climb starts above that parent and ends at the nearest enclosing ds:Signature, the one being
// countersigned.
void checkCounterSignature(xmlDoc* doc, xmlNode* signature, std::vector<std::string>* faults) {
  xmlNode* countersigned = signature->parent->parent;
  while (countersigned != nullptr && !is(countersigned, kDsNamespace, "Signature")) countersigned = countersigned->parent;
  xmlNode* value = child(countersigned, kDsNamespace, "SignatureValue");
  if (value == nullptr) {
    faults->push_back("the counter-signature lies in no ds:Signature with a ds:SignatureValue");
    return;
  }
  xmlNode* reference = nullptr;
  // There is no break, so if several references carry the Type the last one is checked.
  for (xmlNode* node = firstChild(child(signature, kDsNamespace, "SignedInfo")); node != nullptr; node = node->next) {
    if (is(node, kDsNamespace, "Reference") && attribute(node, "Type") == kCountersignedSignatureType) reference = node;
  }
  if (reference == nullptr) {
    faults->push_back("no reference with Type " + std::string(kCountersignedSignatureType));
    return;
  }
  const std::string uri = attribute(reference, "URI");
  std::string id = uri.size() > 1 && uri[0] == '#' ? uri.substr(1) : std::string();
  // Accepts both forms of a same-document reference. In #xpointer(id('V1')) the text behind # has
  // 18 characters, the prefix 13 and the ending 3, which leaves substr(13, 2), V1. An empty Id
  // between the quotes fails the size test and stays unstripped.
  const std::string xpointer = "xpointer(id('";
  if (id.rfind(xpointer, 0) == 0 && id.size() > xpointer.size() + 3 && id.compare(id.size() - 3, 3, "'))") == 0) {
    id = id.substr(xpointer.size(), id.size() - xpointer.size() - 3);
  }
  if (id.empty()) {
    faults->push_back("CountersignedSignature reference URI \"" + uri + "\" names no Id");
    return;
  }
  // Compares nodes, not text: the Id has to lead to the SignatureValue of the enclosing signature,
  // and one elsewhere in the document is a fault.
  if (elementWithId(doc, id) != value) {
    faults->push_back("CountersignedSignature reference URI \"" + uri +
                      "\" does not name the countersigned ds:SignatureValue");
  }
}

}  // namespace

// Produces one line without breaks. EVP_EncodeBlock also writes a terminating zero, hence the
// extra byte: 5 input bytes reserve 4 * 2 + 1 = 9, and the returned 8 drops it.
std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// White space is removed first, so wrapped base64 decodes like unwrapped. Bad input gives a marker
// text instead of an exception; it equals no DER certificate, so the caller's comparison reports
// the fault.
std::string decodeBase64(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
  EVP_DecodeInit(ctx.get());
  std::string out(clean.size(), '\0');
  int n = 0;
  int last = 0;
  // A negative result marks invalid input, while 0 and 1 both mean success; EVP_DecodeFinal then
  // fails if an incomplete group of four is left over.
  if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) != 1) {
    return "<not base64>";
  }
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

std::string sha256Base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return base64(std::string(reinterpret_cast<char*>(digest), size));
}

// Goes through a BIGNUM, so a serial of more than 64 bits keeps its digits. The serial itself is
// borrowed from the certificate, whereas the BIGNUM and the text are freed here.
std::string decimalSerial(X509* certificate) {
  vorn::openssl::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  if (!serial) throw std::runtime_error("ASN1_INTEGER_to_BN failed");
  vorn::openssl::MemoryPtr<char> text(BN_bn2dec(serial.get()));
  return text ? std::string(text.get()) : std::string();
}

namespace {
// raw starts as null so that OpenSSL allocates the number, which value then owns. BN_bn2bin writes
// big-endian bytes with no leading zero. A key without the named parameter, such as an EC key,
// gives an empty string.
std::string rsaPublicParameter(X509* certificate, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate), name, &raw) != 1) return {};
  vorn::openssl::BignumPtr value(raw);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value.get())), '\0');
  BN_bn2bin(value.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}
}  // namespace

std::string rsaModulus(X509* certificate) { return rsaPublicParameter(certificate, OSSL_PKEY_PARAM_RSA_N); }
std::string rsaExponent(X509* certificate) { return rsaPublicParameter(certificate, OSSL_PKEY_PARAM_RSA_E); }

std::vector<std::string> checkUniqueIds(const std::string& document) {
  DocPtr doc = parse(document);
  if (!doc) return {"the document does not parse"};
  return uniqueIdFaults(doc.get());
}

// Lists Ids in document order, with an empty string for a signature that has none. Text that does
// not parse gives an empty list, not an error.
std::vector<std::string> signatureIds(const std::string& document) {
  DocPtr doc = parse(document);
  std::vector<std::string> ids;
  if (doc) {
    for (xmlNode* node : signatures(doc.get())) ids.push_back(attribute(node, "Id"));
  }
  return ids;
}

// Collects messages and returns them together; an empty list means that no check found a fault. It
// verifies no digest or signature value, so it complements the two verifiers rather than replacing
// them. certificateDer is the certificate the caller expects, not one taken from the document.
std::vector<std::string> checkXadesProperties(const std::string& document, const std::string& certificateDer,
                                              const std::string& signatureId) {
  DocPtr doc = parse(document);
  if (!doc) return {"the document does not parse"};
  // d2i_X509 moves the pointer it is given, so it gets a separate one.
  const unsigned char* der = reinterpret_cast<const unsigned char*>(certificateDer.data());
  vorn::openssl::X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(certificateDer.size())));
  if (!certificate) return {"the expected certificate does not parse"};

  xmlNode* signature = nullptr;
  for (xmlNode* node : signatures(doc.get())) {
    const bool counter = is(node->parent, kXadesNamespace, "CounterSignature");
    // Without signatureId the first signature that is not a counter-signature is chosen. A
    // counter-signature is checked by passing its Id.
    if (signatureId.empty() ? !counter : attribute(node, "Id") == signatureId) {
      signature = node;
      break;
    }
  }
  if (signature == nullptr) return {"no ds:Signature" + (signatureId.empty() ? "" : " with Id " + signatureId)};

  std::vector<std::string> faults = uniqueIdFaults(doc.get());
  const std::string id = attribute(signature, "Id");
  if (id.empty()) faults.push_back("ds:Signature without Id");
  xmlNode* qualifying = nullptr;
  // A signature may hold several ds:Object elements, as an enveloping one does for its data, so
  // the search goes on until one has QualifyingProperties.
  for (xmlNode* object = signature->children; object != nullptr && qualifying == nullptr; object = object->next) {
    if (is(object, kDsNamespace, "Object")) qualifying = child(object, kXadesNamespace, "QualifyingProperties");
  }
  if (qualifying == nullptr) {
    faults.push_back("no ds:Object/xades:QualifyingProperties");
    return faults;
  }
  const std::string target = attribute(qualifying, "Target");
  if (target != "#" + id) faults.push_back("QualifyingProperties Target \"" + target + "\" is not \"#" + id + "\"");
  xmlNode* signedProperties = child(qualifying, kXadesNamespace, "SignedProperties");
  if (signedProperties == nullptr) {
    faults.push_back("no xades:SignedProperties");
    return faults;
  }
  const std::string propertiesId = attribute(signedProperties, "Id");
  // Without an Id nothing can refer to the element, so the lookup is skipped and reported as a
  // missing reference.
  xmlNode* reference = propertiesId.empty() ? nullptr : referenceTo(signature, "#" + propertiesId);
  if (reference == nullptr) {
    faults.push_back("no SignedInfo reference to \"#" + propertiesId + "\"");
  } else if (attribute(reference, "Type") != kSignedPropertiesType) {
    faults.push_back("SignedProperties reference Type \"" + attribute(reference, "Type") + "\" is not " +
                     kSignedPropertiesType);
  }
  checkSigningCertificate(signedProperties, certificate.get(), certificateDer, &faults);
  checkKeyInfo(signature, certificate.get(), certificateDer, &faults);
  if (is(signature->parent, kXadesNamespace, "CounterSignature")) checkCounterSignature(doc.get(), signature, &faults);
  return faults;
}

}  // namespace vorn::test::xades
