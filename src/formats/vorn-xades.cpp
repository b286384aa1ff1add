// XAdES-BES signatures. Each mode builds its ds:Signature in a pugixml tree, prints the output once
// with empty digests, reads that text back with libxml2 and takes every digest there (Canonical
// XML 1.0), has the card sign the SignedInfo and prints the output again with the values in.
#include "vorn-xades.h"

#include <QDebug>
#include <QUuid>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-response-codes.h"
#include "vorn-xml-c14n.h"

namespace vorn::xvsigner::xades {
namespace {

using vorn::xvsigner::pkcs11::SignerContext;

constexpr char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr char kEnvelopedTransform[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr char kSignedPropertiesType[] = "http://uri.etsi.org/01903#SignedProperties";
constexpr char kCountersignedType[] = "http://uri.etsi.org/01903#CountersignedSignature";
constexpr char kBase64Encoding[] = "http://www.w3.org/2000/09/xmldsig#base64";

// Logs the reason and throws the code as an XmlRefusal, which signXadesBESEnveloping and
// signXadesBESEnveloped catch and hand back as their return value. It never returns, so code
// behind a call may rely on the checked condition.
[[noreturn]] void refuse(int code, const std::string& why) {
  VORN_LOG(ERROR, XaDES) << why;
  throw XmlRefusal{code};
}

using Attributes = std::vector<std::pair<const char*, std::string>>;

// Returns the new element, so that calls can be nested to build a chain of parents in one
// expression. Attributes are printed in the order given here.
pugi::xml_node appendElement(pugi::xml_node parent, const char* name, const Attributes& attributes = {}) {
  pugi::xml_node element = parent.append_child(name);
  for (const auto& a : attributes) element.append_attribute(a.first) = a.second.c_str();
  return element;
}

// The text node is made even when the text is empty. putDigest relies on this: it fills a
// ds:DigestValue later through first_child().
pugi::xml_node appendText(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node element = parent.append_child(name);
  element.append_child(pugi::node_pcdata).set_value(text.c_str());
  return element;
}

// A ds:Reference with its digest method and an empty ds:DigestValue, which is returned.
pugi::xml_node appendReference(pugi::xml_node signedInfo,
                               std::initializer_list<std::pair<const char*, std::string>> attributes,
                               bool enveloped) {
  pugi::xml_node reference = appendElement(signedInfo, "ds:Reference", attributes);
  // The declared transform must match what seal digests: a verifier applies it by taking the
  // enclosing ds:Signature out of the referenced data.
  if (enveloped) {
    appendElement(appendElement(reference, "ds:Transforms"), "ds:Transform", {{"Algorithm", kEnvelopedTransform}});
  }
  appendElement(reference, "ds:DigestMethod", {{"Algorithm", kSha256}});
  return appendText(reference, "ds:DigestValue", std::string());
}

// Has to run before the first appendReference, because the schema of ds:SignedInfo wants both
// method elements in front of the references.
void appendMethods(pugi::xml_node signedInfo) {
  appendElement(signedInfo, "ds:CanonicalizationMethod", {{"Algorithm", kC14NMethod}});
  appendElement(signedInfo, "ds:SignatureMethod", {{"Algorithm", kRsaSha256}});
}

// xades:QualifyingProperties with its SignedProperties under object; returns the SignedProperties.
pugi::xml_node appendQualifyingProperties(SigningTask* task, pugi::xml_node object, bool withDataObjectFormat) {
  VORN_LOG(INFO, XaDES) << "Building ds:Signature > ds:Object";
  // Target and the Id of SignedProperties are copied from the task at this point, so the caller
  // must have set signatureId and signedPropertiesId before.
  pugi::xml_node qualifying = appendElement(object, "xades:QualifyingProperties",
                                            {{"xmlns:xades", kXadesNamespace}, {"Target", "#" + task->signatureId}});
  pugi::xml_node properties = appendElement(
      qualifying, "xades:SignedProperties",
      {{"Id", task->signedPropertiesId}, {"xmlns:ds", kDsNamespace}, {"xmlns:xades", kXadesNamespace}});
  pugi::xml_node signatureProperties = appendElement(properties, "xades:SignedSignatureProperties");
  if (task->addSigningTime) {
    // The clock is read once, while the tree is built. Both prints of the output therefore carry
    // the same time, and the digest taken from the first still fits the second.
    appendText(signatureProperties, "xades:SigningTime", signingTimeText(QDateTime::currentDateTime()));
  }
  X509* x509 = task->certificate.x509.get();
  pugi::xml_node cert = appendElement(appendElement(signatureProperties, "xades:SigningCertificate"), "xades:Cert");
  pugi::xml_node certDigest = appendElement(cert, "xades:CertDigest");
  appendElement(certDigest, "ds:DigestMethod", {{"Algorithm", kSha256}});
  // The certificate is named twice, by its SHA-256 digest here and by issuer and serial number
  // below, and both must come from the certificate that prepareToken stored in the task.
  appendText(certDigest, "ds:DigestValue", vorn::x509::getSHA256DigestAsBase64(x509));
  pugi::xml_node issuerSerial = appendElement(cert, "xades:IssuerSerial");
  appendText(issuerSerial, "ds:X509IssuerName", task->certificate.issuer);
  appendText(issuerSerial, "ds:X509SerialNumber", task->certificate.serialNumber);
  if (!task->signerClaimedRole.empty()) {
    pugi::xml_node roles = appendElement(appendElement(signatureProperties, "xades:SignerRole"), "xades:ClaimedRoles");
    appendText(roles, "xades:ClaimedRole", task->signerClaimedRole);
  }
  // ObjectReference points at the Id of the data reference in ds:SignedInfo, so the caller has to
  // give that reference the same dataReferenceId. The counter signature passes false and gets no
  // SignedDataObjectProperties.
  if (withDataObjectFormat) {
    pugi::xml_node format = appendElement(appendElement(properties, "xades:SignedDataObjectProperties"),
                                          "xades:DataObjectFormat", {{"ObjectReference", "#" + task->dataReferenceId}});
    // Enveloping mode carries arbitrary bytes as base64, hence octet-stream, while enveloped mode
    // signs XML. For another mode the element stays without a text node.
    const char* mime = task->mode == kModeEnveloping ? "application/octet-stream"
                       : task->mode == kModeEnveloped ? "text/xml"
                                                      : "";
    pugi::xml_node type = format.append_child("xades:MimeType");
    if (*mime != '\0') type.append_child(pugi::node_pcdata).set_value(mime);
  }
  return properties;
}

// The nodes of one signature being built, and how its output and its signed data are found.
struct Sealing {
  // The pugixml nodes here are handles into the document of the function that builds the
  // signature, so that document must outlive the Sealing.
  pugi::xml_node signedInfo;
  pugi::xml_node signatureValue;
  pugi::xml_node signedProperties;
  pugi::xml_node propertiesDigest;  // ds:DigestValue of the SignedProperties reference
  pugi::xml_node dataDigest;        // ds:DigestValue of the data reference
  // Called twice by seal, before and after the digests and the signature are filled in. Apart from
  // those values both results must be the same text, or the digests would belong to something that
  // is not put out.
  std::function<std::string()> render;
  // The apex of the signed data in the read-back text, and the subtree taken out of it.
  std::function<void(xmlDoc*, xmlNodePtr*, xmlNodePtr*)> dataNodes;
};

// The element of the read-back text that a node of the tree was printed as.
xmlNodePtr counterpart(xmlDoc* doc, const pugi::xml_node& node) {
  // The two trees share no pointers, so an element is matched by its ordinal. This holds as long
  // as the printed text has the same elements in the same order as the tree. The name check turns
  // a shift into a refusal instead of a digest over the wrong element.
  xmlNodePtr found = elementAt(doc, elementOrdinal(node));
  if (found == nullptr || qualifiedName(found) != node.name()) {
    refuse(vorn::codes::ERROR_INVALID_SIGNATURE_STRUCTURE,
           std::string("The printed document does not hold ") + node.name() + " where it was built");
  }
  return found;
}

// A ds:Signature under parent: SignedInfo and SignatureValue (kept in s), the KeyInfo filled, and the
// ds:Object that is to hold the qualifying properties, returned empty.
pugi::xml_node appendSignature(SigningTask* task, pugi::xml_document* document, pugi::xml_node parent,
                               const Attributes& signatureAttributes, const Attributes& objectAttributes, Sealing* s) {
  // The children are appended in the order the ds:Signature schema demands: SignedInfo,
  // SignatureValue, KeyInfo, Object. SignedInfo and SignatureValue are left empty here and are
  // filled by the caller and by buildSignatureValue.
  pugi::xml_node signature = appendElement(parent, "ds:Signature", signatureAttributes);
  s->signedInfo = appendElement(signature, "ds:SignedInfo", {{"xmlns:ds", kDsNamespace}});
  s->signatureValue =
      appendElement(signature, "ds:SignatureValue", {{"xmlns:ds", kDsNamespace}, {"Id", task->signatureValueId}});
  // buildKeyInfo reads the mode and the certificate from the task, so both must be set before a
  // signature is appended.
  buildKeyInfo(task, document, appendElement(signature, "ds:KeyInfo", {{"xmlns:ds", kDsNamespace}}));
  return appendElement(signature, "ds:Object", objectAttributes);
}

// Writes one digest into both trees: into the pugixml tree for the final print, and into the
// libxml2 tree because ds:SignedInfo is canonicalized there afterwards and must already contain
// it.
void putDigest(xmlDoc* doc, pugi::xml_node digestValue, const QByteArray& digest, const char* of) {
  // An empty array is how a failed canonicalization or digest shows up here. Stopping now keeps an
  // empty ds:DigestValue from being signed.
  if (digest.isEmpty()) {
    refuse(vorn::codes::ERROR_INVALID_DIGEST, std::string("Cannot calculate the digest value of the node ") + of);
  }
  const std::string text = digest.toBase64().toStdString();
  digestValue.first_child().set_value(text.c_str());
  setText(counterpart(doc, digestValue), text);
}

// Must run after both putDigest calls, since the card signs the digest of ds:SignedInfo with the
// two digest values in it.
void buildSignatureValue(SignerContext* context, xmlDoc* doc, const Sealing& s) {
  VORN_LOG(INFO, XaDES) << "Building ds:Signature > ds:SignatureValue";
  const QByteArray digest = canonicalizeAndCalculateTreeDigest(doc, counterpart(doc, s.signedInfo), nullptr);
  if (digest.isEmpty()) {
    refuse(vorn::codes::ERROR_INVALID_DIGEST, "Cannot calculate the digest value of the node ds:SignedInfo");
  }
  vorn::xvsigner::Signature job;
  // The DigestInfo structure puts the identifier of SHA-256 in front of the 32 digest bytes, as an
  // RSA signature of PKCS #1 v1.5 requires. It has to agree with the rsa-sha256 method written by
  // appendMethods.
  job.data = vorn::xvsigner::pkcs11::buildDigestInfoSHA256(digest);
  vorn::xvsigner::pkcs11::signDigestWithProvidedSlotAndCertificate(context, &job);
  if (job.signature.isEmpty()) {
    VORN_LOG(ERROR, XaDES) << "The card returned no signature";
    // Thrown as the bare code and not as an XmlRefusal, so the handlers in this namespace do not
    // catch it and it travels on to the caller of the signing function.
    throw vorn::codes::ERROR_CARD_RETURNED_NO_SIGNATURE;
  }
  // The Sealing is const, but a pugixml node is a handle: the copy refers to the same element, and
  // text appended through it shows up in the next print.
  pugi::xml_node value = s.signatureValue;
  // The value goes into the pugixml tree alone. Nothing is digested from the libxml2 tree any
  // more, so that one needs no copy.
  value.append_child(pugi::node_pcdata).set_value(job.signature.toBase64().constData());
}

// Digests over the printed draft, the card's signature, and the output printed with them.
std::string seal(SignerContext* context, const Sealing& s) {
  XmlDoc read;
  {
    const std::string draft = s.render();
    read = readPrintedText(draft);
  }
  if (!read) refuse(vorn::codes::ERROR_INVALID_XML_FORMAT, "The printed document cannot be read back");
  // Only the client's own text (a counter-signature) can hold them: the printer escapes every "&".
  if (refersToEntities(read.get())) {
    refuse(vorn::codes::ERROR_INVALID_XML_FORMAT, "The document refers to entities its document type declares");
  }
  putDigest(read.get(), s.propertiesDigest,
            canonicalizeAndCalculateTreeDigest(read.get(), counterpart(read.get(), s.signedProperties), nullptr),
            "xades:SignedProperties");
  xmlNodePtr apex = nullptr;
  xmlNodePtr excluded = nullptr;
  s.dataNodes(read.get(), &apex, &excluded);
  putDigest(read.get(), s.dataDigest, canonicalizeAndCalculateTreeDigest(read.get(), apex, excluded),
            "of the signed data");
  buildSignatureValue(context, read.get(), s);
  read.reset();
  return s.render();
}

// Cuts the listed characters off the end. With \"ab \\n\" and a set holding blank and line feed,
// the last character kept is at index 1 and the text is erased from 2 on. A text of nothing but
// such characters becomes empty.
void rtrim(std::string* text, const char* characters) {
  const std::size_t keep = text->find_last_not_of(characters);
  text->erase(keep == std::string::npos ? 0 : keep + 1);
}

// The token side of one signature: driver, session and the signing certificate.
void prepareToken(SignerContext* context, SigningTask* task) {
  context->library = task->library;
  context->driverPath = task->driverPath;
  context->pin = task->pin;
  context->slotId = task->slotId;
  // The context must hold library, driver path, PIN and slot by now, and the certificate lookup
  // below needs the session this call prepares.
  vorn::xvsigner::pkcs11::initializeSigningContextForSigning(context);
  task->certificate = vorn::xvsigner::pkcs11::getCertificateWithProvidedSerialNumber(context, task->certSerialNumber);
  // The context keeps a pointer into the task, so the task must outlive it and its certificate
  // must not be replaced while signing is under way.
  context->certificate = &task->certificate;
}

// The XML text of the request as UTF-8, up to its first NUL.
std::string inputDocument(const SigningTask* task) {
  std::string text = toUtf8Document(task->inputData == nullptr ? QByteArray() : *task->inputData);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The first declaration stands in front; a document without one gets version 1.0.
void placeDeclaration(pugi::xml_document* document) {
  // Starts at the second node, so a declaration that is already the first node stays with its
  // attributes. The next sibling is fetched before the removal, because a removed node can no
  // longer be asked for it.
  for (pugi::xml_node node = document->first_child().next_sibling(); node;) {
    pugi::xml_node next = node.next_sibling();
    if (node.type() == pugi::node_declaration) document->remove_child(node);
    node = next;
  }
  if (document->first_child().type() != pugi::node_declaration) {
    document->prepend_child(pugi::node_declaration).append_attribute("version") = "1.0";
  }
}

// The first of the three spellings that is present decides, even if its value is empty: an element
// with an empty Id and a filled ID yields an empty string, which the caller refuses.
std::string idOf(const pugi::xml_node& element) {
  for (const char* name : {"Id", "ID", "id"}) {
    if (pugi::xml_attribute a = element.attribute(name)) return a.value();
  }
  return std::string();
}

// Signs an element of the client's document, or all of it, and places the ds:Signature inside. The
// output is printed from the tree and may differ from the input in white space, which does no harm
// because the digests are taken from the printed text.
std::string buildXaDESEnvelopedSignature(SignerContext* context, SigningTask* task) {
  std::string text = inputDocument(task);
  // pugixml does not expand entities declared in a DTD, so they are replaced in the text before it
  // is parsed.
  expandInternalEntities(&text);
  pugi::xml_document document;
  // The tree is parsed inside the buffer and its strings point into text. The text must not be
  // touched from here on and must outlive the document, which the order of the two declarations
  // ensures.
  if (!document.load_buffer_inplace(text.data(), text.size(), pugi::parse_full, pugi::encoding_utf8)) {
    VORN_LOG(INFO, XaDES) << "Cannot parse XML data";
    throw XmlRefusal{vorn::codes::ERROR_INVALID_XML_FORMAT};
  }
  placeDeclaration(&document);

  const pugi::xpath_node_set places = document.select_nodes(task->signatureNodeXPath.c_str());
  // Several matches are refused just like none, so that the place of the signature is never picked
  // by chance.
  if (places.size() != 1) refuse(vorn::codes::ERROR_INVALID_XML_SIGNATURE_TARGET, "Cannot find target signature node");
  const pugi::xml_node place = places[0].node();
  if (places[0].attribute() || place.type() != pugi::node_element) {
    refuse(vorn::codes::ERROR_INVALID_XML_SIGNATURE_TARGET, "The target signature node is not an element");
  }
  // What the data reference covers: the whole document, or an element a verifier finds by its Id.
  pugi::xml_node toSign;
  // An empty URI refers to the whole document. It stays empty when no XPath is given or when the
  // XPath is \"/\".
  std::string uri;
  if (!task->nodeToSignXPath.empty() && task->nodeToSignXPath != "/") {
    const pugi::xpath_node found = document.select_node(task->nodeToSignXPath.c_str());
    if (!found) {
      refuse(vorn::codes::ERROR_INVALID_XML_SIGNATURE_TARGET,
             "The node to be signed cannot be found with XPath " + vorn::text::logSafe(task->nodeToSignXPath));
    }
    toSign = found.node();
    if (found.attribute() || toSign.type() != pugi::node_element || idOf(toSign).empty()) {
      refuse(vorn::codes::ERROR_INVALID_XML_SIGNATURE_TARGET,
             "The node to be signed is not an element with an Id: " + vorn::text::logSafe(task->nodeToSignXPath));
    }
    uri = "#" + idOf(toSign);
  }

  // The Ids must be set before appendSignature and the qualifying properties, which copy them into
  // the tree as attributes and references.
  task->signedPropertiesId = newId("Signed-Properties-Id-");
  task->dataReferenceId = newId("Reference-Id-");
  task->signatureId = newId("Signature-Id-");
  task->signatureValueId = newId("Signature-Value-Id-");

  Sealing s;
  // The signature is appended as the last child of the target element, behind content already
  // there.
  pugi::xml_node object = appendSignature(task, &document, place,
                                          {{"xmlns:ds", kDsNamespace}, {"Id", task->signatureId}},
                                          {{"xmlns:ds", kDsNamespace}, {"xmlns:xades", kXadesNamespace}}, &s);
  const pugi::xml_node signature = object.parent();
  buildObjectOfQualifyingProperties(task, &document, object);
  s.signedProperties = object.first_child().child("xades:SignedProperties");

  VORN_LOG(INFO, XaDES) << "Building ds:Signature > ds:SignedInfo";
  appendMethods(s.signedInfo);
  s.propertiesDigest = appendReference(
      s.signedInfo,
      {{"Id", newId("Reference-Id-")}, {"URI", "#" + task->signedPropertiesId}, {"Type", kSignedPropertiesType}},
      false);
  s.dataDigest = appendReference(s.signedInfo, {{"Id", task->dataReferenceId}, {"URI", uri}}, true);

  // Puts the signature on lines of its own by replacing the white space around it with one line
  // feed on either side. A signature printed between <a> and </a> with a line feed and a tab
  // before it comes out with the line feed alone. That white space may belong to the signed data,
  // so the draft must be arranged exactly like the final text.
  s.render = [&document, signature]() {
    std::string full;
    std::size_t begin = 0;
    std::size_t end = 0;
    printXml(document, &full, signature, &begin, &end);
    std::string out = full.substr(0, begin);
    rtrim(&out, " \n\t");
    out += '\n';
    out.append(full, begin, end - begin);
    out += '\n';
    const std::size_t right = full.find_first_not_of(" \n\t", end);
    if (right != std::string::npos) out.append(full, right, std::string::npos);
    rtrim(&out, "\n\r ");
    return out;
  };
  // The signature is left out of the digest, as the enveloped transform tells a verifier to do.
  // This is also why the digests and the signature value can be filled in later without changing
  // the data digest.
  s.dataNodes = [toSign, signature](xmlDoc* doc, xmlNodePtr* apex, xmlNodePtr* excluded) {
    *apex = toSign ? counterpart(doc, toSign) : nullptr;
    *excluded = counterpart(doc, signature);
  };
  return seal(context, s);
}

// One text insertion into the client's own document.
struct Insertion {
  // Offset in the input text. The input itself is never changed, so the offsets of several
  // insertions stay valid side by side.
  std::size_t at = 0;
  std::size_t trimBefore = 0;  // white space taken away in front of at
  std::size_t skip = 0;        // characters of the input taken away behind at
  // A function and not a string, because it is called for both prints and the second must show the
  // digests and the signature.
  std::function<std::string()> text;
};

// Length of the line break that starts at the given offset: 2 for CR LF, 1 for a single CR or LF,
// 0 for another character or the end of the text.
std::size_t lineBreakAt(const std::string& text, std::size_t at) {
  if (text.compare(at, 2, "\r\n") == 0) return 2;
  return at < text.size() && (text[at] == '\n' || text[at] == '\r') ? 1 : 0;
}

// Adds a counter signature to the first ds:Signature of the document. The tree serves to find
// places and to build the new nodes, while the output is the client's own text with insertions.
// Printing the tree instead could alter white space that the existing signature covers.
std::string buildCounterSignature(SignerContext* context, SigningTask* task) {
  const std::string text = inputDocument(task);
  pugi::xml_document document;
  // load_buffer parses a copy and leaves text as it came, which the insertions and the offsets
  // depend on.
  if (!document.load_buffer(text.data(), text.size(), pugi::parse_full, pugi::encoding_utf8)) {
    VORN_LOG(INFO, XaDES) << "Cannot parse XML data";
    throw XmlRefusal{vorn::codes::ERROR_INVALID_XML_FORMAT};
  }
  const int structure = vorn::codes::ERROR_INVALID_SIGNATURE_STRUCTURE;
  // pugixml compares names with their prefix and knows no namespaces, so the signature must use
  // the prefixes ds and xades literally to be found.
  const pugi::xml_node target = document.select_node("//ds:Signature").node();
  if (!target) refuse(structure, "No node ds:Signature can be found");
  pugi::xml_node qualifying = target.select_node("ds:Object/xades:QualifyingProperties").node();
  if (!qualifying) refuse(structure, "No node xades:QualifyingProperties can be found");
  const pugi::xml_node signedProperties = qualifying.child("xades:SignedProperties");
  if (!signedProperties) refuse(structure, "No node xades:SignedProperties can be found");
  pugi::xml_node targetValue = target.child("ds:SignatureValue");
  if (!targetValue) refuse(structure, "No node ds:SignatureValue can be found");
  pugi::xml_node unsignedProperties = qualifying.child("xades:UnsignedProperties");
  pugi::xml_node signatureProperties = unsignedProperties.child("xades:UnsignedSignatureProperties");
  if (unsignedProperties && !signatureProperties) refuse(structure, "No node xades:UnsignedSignatureProperties can be found");

  // Places in the client's text, found before the tree grows.
  std::vector<Insertion> insertions;
  const bool created = !unsignedProperties;
  Insertion added;
  if (created) {
    const ElementSpan span = findElementSpan(text, elementOrdinal(signedProperties));
    if (span.end == std::string::npos) refuse(structure, "The end of xades:SignedProperties cannot be found");
    // The new xades:UnsignedProperties goes directly behind the end of SignedProperties, the same
    // place it gets in the tree below. counterpart depends on the two agreeing.
    added.at = span.end;
    added.skip = lineBreakAt(text, span.end);
  } else {
    const ElementSpan span = findElementSpan(text, elementOrdinal(signatureProperties));
    if (span.endTag == std::string::npos) {
      refuse(structure, "The end of xades:UnsignedSignatureProperties cannot be found");
    }
    added.at = span.endTag;
    // Measures the white space in front of the end tag, which is dropped on output. With the end
    // tag at 120 and two such characters before it, the last one kept is at 117 and trimBefore is
    // 120 - 118 = 2.
    const std::size_t keep = text.find_last_not_of(" \t\r\n", span.endTag - 1);
    added.trimBefore = span.endTag - (keep == std::string::npos ? 0 : keep + 1);
  }
  // A target value without Id gets one, so that the reference can name it.
  std::string valueId = targetValue.attribute("Id").value();
  if (valueId.empty()) {
    const ElementSpan span = findElementSpan(text, elementOrdinal(targetValue));
    if (span.start == std::string::npos) refuse(structure, "The ds:SignatureValue cannot be found");
    valueId = newId("Signature-Value-Id-");
    Insertion id;
    // Points right behind the element name in the start tag. For a tag starting at 200, the
    // bracket and the 17 characters of ds:SignatureValue lead to 218.
    id.at = span.start + 1 + std::strlen(targetValue.name());
    const std::string attribute = " Id=\"" + valueId + "\"";
    // Holds the finished attribute by value, so both prints name the same Id that the reference
    // uses.
    id.text = [attribute]() { return attribute; };
    insertions.push_back(id);
    // The tree gets the Id as well, though this part of it is not printed, so that it keeps
    // describing the text that is put out.
    targetValue.append_attribute("Id") = valueId.c_str();
  }

  task->signedPropertiesId = newId("Signed-Properties-Id-");
  task->dataReferenceId = newId("Reference-Id-");
  task->signatureId = newId("Counter-Signature-Id-");
  task->dataObjectId = newId("Counter-Signature-Object-Id-");
  task->signatureValueId = newId("Counter-Signature-Value-Id-");

  if (created) {
    // The schema wants UnsignedProperties behind SignedProperties, and the text insertion at the
    // end of SignedProperties matches this position.
    unsignedProperties = qualifying.insert_child_after("xades:UnsignedProperties", signedProperties);
    signatureProperties = unsignedProperties.append_child("xades:UnsignedSignatureProperties");
  }
  pugi::xml_node counterSignature = signatureProperties.append_child("xades:CounterSignature");
  Sealing s;
  pugi::xml_node object = appendSignature(
      task, &document, counterSignature, {{"Id", task->signatureId}},
      {{"Id", task->dataObjectId}, {"xmlns:ds", kDsNamespace}, {"xmlns:xades", kXadesNamespace}}, &s);
  s.signedProperties = appendQualifyingProperties(task, object, false);

  VORN_LOG(INFO, XaDES) << "Building ds:Signature > ds:SignedInfo";
  appendMethods(s.signedInfo);
  s.propertiesDigest = appendReference(
      s.signedInfo,
      {{"Id", newId("Reference-Id-")}, {"URI", "#" + task->signedPropertiesId}, {"Type", kSignedPropertiesType}},
      false);
  // The reference covers the ds:SignatureValue element of the countersigned signature, found by
  // its Id, and its type marks it as such.
  s.dataDigest = appendReference(
      s.signedInfo, {{"Id", task->dataReferenceId}, {"Type", kCountersignedType}, {"URI", "#" + valueId}}, true);

  // If the unsigned properties are new, their whole subtree is inserted. Otherwise the client's
  // text already has the surrounding elements and just the new CounterSignature is printed.
  pugi::xml_node printed = created ? unsignedProperties : counterSignature;
  added.text = [printed]() { return "\n" + printXml(printed); };
  insertions.push_back(added);
  // The render below walks through the input once from front to back, so the insertions must be in
  // ascending order of their offsets.
  std::sort(insertions.begin(), insertions.end(),
            [](const Insertion& a, const Insertion& b) { return a.at < b.at; });

  // Copies the input between the insertions; from is the first input character not yet dealt with.
  // With one insertion at 218 and another at 400 that skips 1, it copies 0 to 217, the Id, 218 to
  // 399, the new properties and the rest from 401. The references stay valid because seal runs
  // before this function returns.
  s.render = [&text, &insertions]() {
    std::string out;
    std::size_t from = 0;
    for (const Insertion& i : insertions) {
      out.append(text, from, i.at - i.trimBefore - from);
      out += i.text();
      from = i.at + i.skip;
    }
    out.append(text, from, std::string::npos);
    rtrim(&out, "\n\r ");
    return out;
  };
  // The signed ds:SignatureValue does not contain the counter signature, so there is nothing to
  // take out of it.
  s.dataNodes = [targetValue](xmlDoc* doc, xmlNodePtr* apex, xmlNodePtr* excluded) {
    *apex = counterpart(doc, targetValue);
    *excluded = nullptr;
  };
  return seal(context, s);
}

}  // namespace

// The prefix must begin with a letter: an XML Id may not start with a digit, which a UUID can.
std::string newId(const char* prefix) {
  return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// Writes the local time with its offset from UTC, the form of xs:dateTime. The sign is split off
// before the division: an offset of -12600 seconds gives 210 minutes and so \"-03:30\", and UTC
// itself gives \"+00:00\".
std::string signingTimeText(const QDateTime& local) {
  const int offset = local.offsetFromUtc();
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString() + (offset < 0 ? "-" : "+") +
         QString::asprintf("%02d:%02d", minutes / 60, minutes % 60).toStdString();
}

int buildKeyInfo(SigningTask* task, pugi::xml_document*, pugi::xml_node keyInfo) {
  VORN_LOG(INFO, XaDES) << "Building key info";
  X509* x509 = task->certificate.x509.get();
  // The bare RSA key and, further down, the subject name are added in enveloped mode, which the
  // counter signature shares because signXadesBESEnveloped sets it for both. The certificate is
  // written in either mode.
  if (task->mode == kModeEnveloped) {
    pugi::xml_node rsa = appendElement(appendElement(keyInfo, "ds:KeyValue"), "ds:RSAKeyValue");
    appendText(rsa, "ds:Modulus", vorn::x509::getPublicKeyModulus(x509));
    appendText(rsa, "ds:Exponent", vorn::x509::getPublicKeyExponent(x509));
  }
  pugi::xml_node data = appendElement(keyInfo, "ds:X509Data");
  appendText(data, "ds:X509Certificate", vorn::x509::toBase64(x509));
  if (task->mode == kModeEnveloped) appendText(data, "ds:X509SubjectName", task->certificate.subject);
  return 0;
}

// Expects the Ids and the certificate in the task. Callers reach the SignedProperties afterwards
// as a child of the object's first child, so nothing may be put in front of the qualifying
// properties.
int buildObjectOfQualifyingProperties(SigningTask* task, pugi::xml_document*, pugi::xml_node object) {
  // Ids unique in every document an enveloped signature joins.
  object.append_attribute("Id") = task->mode == kModeEnveloping ? "Object-Id-1" : newId("Object-Id-").c_str();
  appendQualifyingProperties(task, object, true);
  return 0;
}

int signXadesBESEnveloping(QByteArray* out, SigningTask* task) {
  qDebug() << "Performing XAdES Enveloping";
  VORN_LOG(INFO, XaDES) << "Performing XAdES Enveloping";
  SignerContext context;
  task->mode = kModeEnveloping;
  prepareToken(&context, task);
  task->signedPropertiesId = "Signed-Properties-Id-1";
  task->dataReferenceId = "Reference-Id-2";
  task->signatureId = "Signature-Id-1";
  task->dataObjectId = "Object-Id-2";
  task->signatureValueId = newId("Signature-Value-Id-");
  try {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    Sealing s;
    pugi::xml_node properties = appendSignature(task, &document, document,
                                                {{"xmlns:ds", kDsNamespace}, {"Id", task->signatureId}},
                                                {{"xmlns:ds", kDsNamespace}, {"xmlns:xades", kXadesNamespace}}, &s);
    pugi::xml_node signature = properties.parent();
    pugi::xml_node data = signature.append_child("ds:Object");
    buildObjectOfQualifyingProperties(task, &document, properties);
    s.signedProperties = properties.first_child().child("xades:SignedProperties");
    data.append_attribute("Encoding") = kBase64Encoding;
    data.append_attribute("Id") = task->dataObjectId.c_str();
    const QByteArray base64 = task->inputData == nullptr ? QByteArray() : task->inputData->toBase64();
    data.append_child(pugi::node_pcdata).set_value(base64.constData());

    VORN_LOG(INFO, XaDES) << "Building ds:Signature > ds:SignedInfo";
    appendMethods(s.signedInfo);
    s.propertiesDigest = appendReference(
        s.signedInfo,
        {{"Id", "Reference-Id-1"}, {"URI", "#" + task->signedPropertiesId}, {"Type", kSignedPropertiesType}}, false);
    s.dataDigest =
        appendReference(s.signedInfo, {{"Id", task->dataReferenceId}, {"URI", "#" + task->dataObjectId}}, false);
    s.render = [&document]() {
      std::string text = printXml(document);
      rtrim(&text, " \n\t");
      return text;
    };
    s.dataNodes = [data](xmlDoc* doc, xmlNodePtr* apex, xmlNodePtr* excluded) {
      VORN_LOG(INFO, XaDES) << "-------> Signed Object Node Id: " << data.attribute("Id").value();
      *apex = counterpart(doc, data);
      *excluded = nullptr;
    };
    const std::string text = seal(&context, s);
    out->append(text.data(), static_cast<int>(text.size()));
  } catch (const XmlRefusal& refusal) {
    return refusal.code;
  }
  return 0;
}

int signXadesBESEnveloped(QByteArray* out, SigningTask* task) {
  qDebug() << "Performing XAdES Enveloped";
  VORN_LOG(INFO, XaDES) << "Performing XAdES Enveloped";
  SignerContext context;
  task->mode = kModeEnveloped;
  prepareToken(&context, task);
  // Only an XmlRefusal becomes a return code. Other exceptions, among them the code thrown when
  // the card returns no signature, pass through to the caller.
  try {
    std::string text;
    // Both branches return the finished document as UTF-8 text and share the token prepared above;
    // the flag alone decides between a new signature and a counter signature on an existing one.
    if (task->counterSign) {
      qDebug() << "Adding counter signature";
      text = buildCounterSignature(&context, task);
    } else {
      qDebug() << "Building XAdES Enveloped Signature";
      text = buildXaDESEnvelopedSignature(&context, task);
    }
    out->append(text.data(), static_cast<int>(text.size()));
  } catch (const XmlRefusal& refusal) {
    return refusal.code;
  }
  return 0;
}

}  // namespace vorn::xvsigner::xades
