// Test documents and XAdES-BES templates signed by xmlsec1.
#include "xades-verify.h"

#include "test-pki.h"
#include "vorn-openssl.h"

#include <stdexcept>

namespace vorn::test::xades {
namespace {

// Inclusive canonicalization takes in namespace declarations inherited from enclosing elements, so
// a template has to be signed in the place where it will stay.
const char* const kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const char* const kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const char* const kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
const char* const kEnvelopedTransform = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char* const kBase64Encoding = "http://www.w3.org/2000/09/xmldsig#base64";

// Renders the entries in reverse order, as in CN=Test CA,O=Kavren Test,C=TR. Dropping
// ASN1_STRFLGS_ESC_MSB keeps a letter such as Ü as its UTF-8 bytes instead of the escape \C3\9C.
std::string rfc2253(X509_NAME* name) {
  vorn::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the string is copied by
  // length before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Searching resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: turning LF into CR LF would otherwise not end. `from` must not be empty.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Both numbers are unsigned big-endian bytes without leading zeros; an exponent of 65537 is the
// bytes 01 00 01 and is written AQAB.
std::string keyValue(X509* certificate) {
  return "<ds:KeyValue><ds:RSAKeyValue><ds:Modulus>" + base64(rsaModulus(certificate)) +
         "</ds:Modulus><ds:Exponent>" + base64(rsaExponent(certificate)) +
         "</ds:Exponent></ds:RSAKeyValue></ds:KeyValue>";
}

// DigestValue stays empty for xmlsec1 to fill in when it signs. An empty type leaves the attribute
// out. id and uri are written unescaped, so they must not hold quotes or markup characters.
std::string reference(const std::string& id, const std::string& uri, const std::string& type, bool enveloped) {
  std::string text = "<ds:Reference Id=\"" + id + "\" URI=\"" + uri + "\"";
  if (!type.empty()) text += " Type=\"" + type + "\"";
  text += ">";
  // Needed when the signature lies inside the data it covers: without the transform the digest
  // would include the ds:Signature and so its own value, which changes as xmlsec1 writes it.
  if (enveloped) text += std::string("<ds:Transforms><ds:Transform Algorithm=\"") + kEnvelopedTransform +
                         "\"/></ds:Transforms>";
  return text + "<ds:DigestMethod Algorithm=\"" + kSha256 + "\"/><ds:DigestValue></ds:DigestValue></ds:Reference>\n";
}

// The line breaks are part of what is signed, since canonicalization keeps text between elements;
// reformatting a finished SignedInfo breaks its signature.
std::string signedInfo(const std::string& references) {
  return std::string("<ds:SignedInfo>\n<ds:CanonicalizationMethod Algorithm=\"") + kC14n +
         "\"/>\n<ds:SignatureMethod Algorithm=\"" + kRsaSha256 + "\"/>\n" + references + "</ds:SignedInfo>\n";
}

std::string signatureValue(const std::string& id) {
  return id.empty() ? "<ds:SignatureValue></ds:SignatureValue>\n"
                    : "<ds:SignatureValue Id=\"" + id + "\"></ds:SignatureValue>\n";
}

// xmlsec1 fills in the empty X509Certificate while signing, whereas a KeyValue is written out here
// from the certificate given.
std::string keyInfo(const TemplateSpec& spec, X509* certificate) {
  return "<ds:KeyInfo>" + (spec.withKeyValue ? keyValue(certificate) : std::string()) +
         "<ds:X509Data><ds:X509Certificate></ds:X509Certificate></ds:X509Data></ds:KeyInfo>\n";
}

// xades:QualifyingProperties; dataReferenceId empty: no SignedDataObjectProperties (counter-signature).
std::string qualifyingProperties(const TemplateSpec& spec, X509* certificate, const std::string& dataReferenceId,
                                 const std::string& mimeType) {
  // An empty override means the true value from the certificate or spec. Tests set one to sign a
  // property that is wrong on purpose.
  const std::string digest = spec.certDigestOverride.empty() ? sha256Base64(certificateDer(certificate))
                                                             : spec.certDigestOverride;
  const std::string serial = spec.serialOverride.empty() ? decimalSerial(certificate) : spec.serialOverride;
  const std::string target = spec.targetOverride.empty() ? "#" + spec.signatureId : spec.targetOverride;
  // The ds prefix is not declared here, so the text has to end up inside a ds:Signature that
  // declares it. The signing time is a constant, which lets a test edit it by its literal text.
  std::string text = std::string("<xades:QualifyingProperties xmlns:xades=\"") + kXadesNamespace + "\" Target=\"" +
                     target + "\">\n<xades:SignedProperties Id=\"" + spec.signedPropertiesId +
                     "\">\n<xades:SignedSignatureProperties>\n"
                     "<xades:SigningTime>2026-12-19T08:00:00.000+03:00</xades:SigningTime>\n"
                     "<xades:SigningCertificate><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm=\"" +
                     kSha256 + "\"/><ds:DigestValue>" + digest +
                     "</ds:DigestValue></xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>" +
                     rfc2253(X509_get_issuer_name(certificate)) + "</ds:X509IssuerName><ds:X509SerialNumber>" +
                     serial + "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>\n"
                     "</xades:SignedSignatureProperties>\n";
  // ObjectReference names the Id of the ds:Reference for the data, not the data's own Id.
  if (!dataReferenceId.empty()) {
    text += "<xades:SignedDataObjectProperties><xades:DataObjectFormat ObjectReference=\"#" + dataReferenceId +
            "\"><xades:MimeType>" + mimeType +
            "</xades:MimeType></xades:DataObjectFormat></xades:SignedDataObjectProperties>\n";
  }
  return text + "</xades:SignedProperties>\n</xades:QualifyingProperties>";
}

}  // namespace

std::string documentsDir() { return std::string(VORN_SOURCE_DIR) + "/tests/xades/documents"; }

std::string corpusDocument(const std::string& name) { return readFile(documentsDir() + "/" + name); }

// Grows the invoice with numbered lines until the result has at least `bytes` bytes, overshooting
// by less than one added line. An invoice that is already larger comes back without added lines.
std::string largeDocument(std::size_t bytes) {
  const std::string invoice = corpusDocument("invoice-ubl.xml");
  const std::size_t end = invoice.rfind("</Invoice>");
  std::string text = invoice.substr(0, end);
  text.reserve(bytes + 1024);
  // The 11 is the length of the closing Invoice tag with its line feed, appended after the loop.
  // With bytes at 1000 the loop ends once text holds 989 or more.
  for (int line = 2; text.size() + 11 < bytes; ++line) {
    const std::string n = std::to_string(line);
    text += "  <cac:InvoiceLine>\n    <cbc:ID>" + n +
            "</cbc:ID>\n    <cbc:InvoicedQuantity unitCode=\"C62\">1</cbc:InvoicedQuantity>\n"
            "    <cbc:LineExtensionAmount currencyID=\"TRY\">" + n +
            ".00</cbc:LineExtensionAmount>\n    <cac:Item>\n      <cbc:Name>Kalem " + n +
            ": ğüşıöç ĞÜŞİÖÇ &amp; &lt;kart&gt;</cbc:Name>\n    </cac:Item>\n  </cac:InvoiceLine>\n";
  }
  return text + "</Invoice>\n";
}

// Tries an empty ExtensionContent first, written either as one self-closing tag or as a start and
// end tag, and otherwise makes the text the last child of the root. The bytes go in without
// conversion, so the text must suit the document's encoding; a template with an ASCII issuer name
// fits the ASCII-compatible ones.
std::string insertAtSignaturePlace(const std::string& document, const std::string& text) {
  std::string result = document;
  const std::string empty = "<ext:ExtensionContent/>";
  const std::string open = "<ext:ExtensionContent></ext:ExtensionContent>";
  std::size_t at = result.find(empty);
  if (at != std::string::npos) return result.replace(at, empty.size(), "<ext:ExtensionContent>" + text + "</ext:ExtensionContent>");
  at = result.find(open);
  // The whole match is 45 characters and its end tag 23, so the text goes in at offset 22, just
  // behind the start tag.
  if (at != std::string::npos) return result.insert(at + open.size() - std::string("</ext:ExtensionContent>").size(), text);
  at = result.rfind("</");
  if (at == std::string::npos) throw std::invalid_argument("insertAtSignaturePlace: no end tag");
  return result.insert(at, text);
}

// dataReferenceId is written into both the data reference and ObjectReference, and the two must
// agree. The caller inserts the text into the document before signing it.
std::string envelopedSignatureTemplate(const TemplateSpec& spec, X509* certificate) {
  const std::string dataReferenceId = spec.signatureId + "-Reference-Data";
  return std::string("<ds:Signature xmlns:ds=\"") + kDsNamespace + "\" Id=\"" + spec.signatureId + "\">\n" +
         signedInfo(reference(spec.signatureId + "-Reference-SP", "#" + spec.signedPropertiesId, kSignedPropertiesType,
                              false) +
                    reference(dataReferenceId, spec.dataUri, "", true)) +
         signatureValue(spec.signatureValueId) + keyInfo(spec, certificate) + "<ds:Object Id=\"" + spec.objectId +
         "\">" + qualifyingProperties(spec, certificate, dataReferenceId, "text/xml") + "</ds:Object>\n</ds:Signature>";
}

// spec.dataUri is not used: the data reference names the second ds:Object. What gets digested is
// that canonicalized element with its attributes and base64 text, not the decoded data, so
// re-wrapping the base64 breaks the digest.
std::string envelopingTemplate(const TemplateSpec& spec, X509* certificate, const std::string& data) {
  const std::string dataReferenceId = spec.signatureId + "-Reference-Data";
  const std::string dataObjectId = "Data-Object-Id-1";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:Signature xmlns:ds=\"") + kDsNamespace +
         "\" Id=\"" + spec.signatureId + "\">\n" +
         signedInfo(reference(spec.signatureId + "-Reference-SP", "#" + spec.signedPropertiesId, kSignedPropertiesType,
                              false) +
                    reference(dataReferenceId, "#" + dataObjectId, "", false)) +
         signatureValue(spec.signatureValueId) + keyInfo(spec, certificate) + "<ds:Object Id=\"" + spec.objectId +
         "\">" + qualifyingProperties(spec, certificate, dataReferenceId, "application/octet-stream") +
         "</ds:Object>\n<ds:Object Encoding=\"" + kBase64Encoding + "\" Id=\"" + dataObjectId + "\">" + base64(data) +
         "</ds:Object>\n</ds:Signature>";
}

// Adds an unsigned counter-signature template to the first signature and returns the document for
// another xmlsecSign run. A signature made from the templates above stays valid, because its
// references cover SignedProperties and the data, and the new element goes outside both.
std::string addCounterSignatureTemplate(const std::string& signedDocument, const std::string& counterSignatureId,
                                        X509* certificate) {
  const std::size_t value = signedDocument.find("<ds:SignatureValue");
  const std::size_t close = signedDocument.find('>', value);
  const std::size_t idAt = signedDocument.find(" Id=\"", value);
  // If the value element is absent the later searches fail too. An Id found behind the closing
  // bracket belongs to a later element, so it does not count.
  if (value == std::string::npos || idAt == std::string::npos || idAt > close) {
    throw std::invalid_argument("addCounterSignatureTemplate: the first ds:SignatureValue has no Id");
  }
  // The 5 skips the space, Id, equals sign and opening quote. An idAt of 18 with a two-character
  // Id gives idEnd 25 and a length of 25 - 18 - 5 = 2.
  const std::size_t idEnd = signedDocument.find('"', idAt + 5);
  const std::string valueId = signedDocument.substr(idAt + 5, idEnd - idAt - 5);
  TemplateSpec spec;
  spec.signatureId = counterSignatureId;
  spec.signedPropertiesId = counterSignatureId + "-SP";
  spec.signatureValueId = counterSignatureId + "-Value";
  spec.objectId = counterSignatureId + "-Object";
  spec.withKeyValue = true;
  // No namespace is declared here: the ds and xades prefixes come from the enclosing elements. The
  // second reference digests the outer ds:SignatureValue, so that must already be filled in.
  const std::string counter =
      "<xades:CounterSignature><ds:Signature Id=\"" + counterSignatureId + "\">\n" +
      signedInfo(reference(counterSignatureId + "-Reference-SP", "#" + spec.signedPropertiesId, kSignedPropertiesType,
                           false) +
                 reference(counterSignatureId + "-Reference-Value", "#" + valueId, kCountersignedSignatureType, false)) +
      signatureValue(spec.signatureValueId) + keyInfo(spec, certificate) + "<ds:Object Id=\"" + spec.objectId + "\">" +
      qualifyingProperties(spec, certificate, "", "") + "</ds:Object>\n</ds:Signature></xades:CounterSignature>";
  std::string result = signedDocument;
  const std::string unsignedEnd = "</xades:UnsignedSignatureProperties>";
  // With unsigned properties present, the new counter-signature joins them behind the earlier ones
  // instead of opening a second UnsignedProperties.
  const std::size_t existing = result.find(unsignedEnd);
  if (existing != std::string::npos) return result.insert(existing, counter);
  const std::string signedEnd = "</xades:SignedProperties>";
  const std::size_t at = result.find(signedEnd);
  if (at == std::string::npos) throw std::invalid_argument("addCounterSignatureTemplate: no xades:SignedProperties");
  return result.insert(at + signedEnd.size(), "<xades:UnsignedProperties><xades:UnsignedSignatureProperties>" +
                                                  counter + unsignedEnd + "</xades:UnsignedProperties>");
}

// The data reference comes before the one for SignedProperties, the reverse of the templates
// above, and the empty elements are self-closing. Since ds:SignatureValue has no Id,
// addCounterSignatureTemplate throws for the result.
std::string foreignSignedInvoice(X509* certificate, EVP_PKEY* key) {
  // Another producer's layout: indented, its own Id scheme, no Id on ds:SignatureValue.
  const std::string id = "xmldsig-6a1c0f3e-52b7-4d09-9b1e-0c5d2a7e8f41";
  const std::string digest = sha256Base64(certificateDer(certificate));
  const std::string signature =
      std::string("\n        <ds:Signature xmlns:ds=\"") + kDsNamespace + "\" Id=\"" + id + "\">\n" +
      "          <ds:SignedInfo>\n"
      "            <ds:CanonicalizationMethod Algorithm=\"" + kC14n + "\"/>\n"
      "            <ds:SignatureMethod Algorithm=\"" + kRsaSha256 + "\"/>\n"
      "            <ds:Reference Id=\"" + id + "-ref0\" URI=\"\">\n"
      "              <ds:Transforms>\n"
      "                <ds:Transform Algorithm=\"" + kEnvelopedTransform + "\"/>\n"
      "              </ds:Transforms>\n"
      "              <ds:DigestMethod Algorithm=\"" + kSha256 + "\"/>\n"
      "              <ds:DigestValue/>\n"
      "            </ds:Reference>\n"
      "            <ds:Reference Type=\"" + kSignedPropertiesType + "\" URI=\"#" + id + "-signedprops\">\n"
      "              <ds:DigestMethod Algorithm=\"" + kSha256 + "\"/>\n"
      "              <ds:DigestValue/>\n"
      "            </ds:Reference>\n"
      "          </ds:SignedInfo>\n"
      "          <ds:SignatureValue/>\n"
      "          <ds:KeyInfo>\n"
      "            <ds:X509Data>\n"
      "              <ds:X509Certificate/>\n"
      "            </ds:X509Data>\n"
      "          </ds:KeyInfo>\n"
      "          <ds:Object>\n"
      "            <xades:QualifyingProperties xmlns:xades=\"" + kXadesNamespace + "\" Target=\"#" + id + "\">\n"
      "              <xades:SignedProperties Id=\"" + id + "-signedprops\">\n"
      "                <xades:SignedSignatureProperties>\n"
      "                  <xades:SigningTime>2026-12-18T21:15:42Z</xades:SigningTime>\n"
      "                  <xades:SigningCertificate>\n"
      "                    <xades:Cert>\n"
      "                      <xades:CertDigest>\n"
      "                        <ds:DigestMethod Algorithm=\"" + kSha256 + "\"/>\n"
      "                        <ds:DigestValue>" + digest + "</ds:DigestValue>\n"
      "                      </xades:CertDigest>\n"
      "                      <xades:IssuerSerial>\n"
      "                        <ds:X509IssuerName>" + rfc2253(X509_get_issuer_name(certificate)) +
      "</ds:X509IssuerName>\n"
      "                        <ds:X509SerialNumber>" + decimalSerial(certificate) + "</ds:X509SerialNumber>\n"
      "                      </xades:IssuerSerial>\n"
      "                    </xades:Cert>\n"
      "                  </xades:SigningCertificate>\n"
      "                </xades:SignedSignatureProperties>\n"
      "              </xades:SignedProperties>\n"
      "            </xades:QualifyingProperties>\n"
      "          </ds:Object>\n"
      "        </ds:Signature>\n      ";
  // Signing comes before the line ends change. Folding CR LF to LF first keeps an existing CR LF
  // from becoming CR CR LF, whose extra CR a parser would read as another line feed.
  const std::string signedText = xmlsecSign(insertAtSignaturePlace(corpusDocument("invoice-ubl.xml"), signature),
                                            key, certificate);
  // The parser read CR LF as LF: CR LF line ends leave the signed content unchanged.
  return replaceAll(replaceAll(signedText, "\r\n", "\n"), "\n", "\r\n");
}

}  // namespace vorn::test::xades
