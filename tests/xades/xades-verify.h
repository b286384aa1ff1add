#pragma once
// Independent checks of XAdES signatures for tests: xmlsec1, Apache Santuario and the XAdES
// properties, plus the test documents (tests/xades/documents/) and xmlsec1-made signatures.
//
//   namespace xv = vorn::test::xades;
//   xv::XmlsecOptions options;
//   options.trustedCertificatesPem = {vorn::test::certificatePem(cert.get())};
//   auto verdict = xv::xmlsecVerify(signedText, options);          // first ds:Signature
//   EXPECT_TRUE(verdict.valid) << verdict.output;
//   options.nodeId = "Counter-Signature-Id-...";                     // a counter-signature
//   EXPECT_TRUE(xv::xmlsecVerify(signedText, options).valid);
//   auto santuario = xv::santuarioVerify(signedText, {vorn::test::certificateDer(cert.get())});
//   EXPECT_TRUE(santuario.allValid()) << santuario.output;          // every ds:Signature
//   EXPECT_THAT(xv::checkXadesProperties(signedText, certificateDer(cert.get())), testing::IsEmpty());
//   EXPECT_THAT(xv::checkXadesProperties(signedText, der, "Counter-Signature-Id-..."), testing::IsEmpty());
//
//   // or all of it at once (xmlsec1 per signature, Santuario on all, the property checks):
//   EXPECT_THAT(xv::verifyXades(signedText, {der, {caPem}, {"", counterSignatureId}}), testing::IsEmpty());
//
//   std::string invoice = xv::corpusDocument("invoice-ubl.xml");
//     invoice-ubl.xml         UBL-style invoice, empty ext:ExtensionContent as the signature place;
//                             namespaces on the root and on ancestors, a default namespace declared
//                             again lower down, xmlns="", mixed prefixed/unprefixed attributes, xml:lang
//     no-namespace.xml        no namespace at all
//     markup-mix.xml          comments, CDATA, processing instructions, character and predefined entity
//                             references, TAB/LF/CR in attributes, xml:space
//     entity-declared.xml     references to entities declared in the DTD (xmlsec1 cannot digest them)
//     turkish-utf8.xml        Turkish letters in names, attributes and text
//     turkish-iso-8859-9.xml  the same, declared and encoded ISO-8859-9
//     turkish-windows-1254.xml  the same plus windows-1254-only characters (euro sign, quotes)
//   std::string big = xv::largeDocument(16 << 20);                  // made, not checked in
//   std::string foreign = xv::foreignSignedInvoice(cert.get(), key.get());  // another producer's signature
//
// Link the test with LIBS vorn-xades-verify (cmake/area-xades-verify.cmake); it compiles the Java program.
//
// xmlsec1 1.2.37 cannot digest a reference to an entity declared in the DTD (entity-declared.xml),
// not even with --xxe: a document that must verify expands such references itself.
// xmlsec1 runs with --enabled-key-data x509 (a bare KeyValue is never taken as the key) and
// --enabled-reference-uris empty,same-doc; documents go through temporary files, never a shell.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace vorn::test::xades {

inline constexpr const char* kDsNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kXadesNamespace = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr const char* kSignedPropertiesType = "http://uri.etsi.org/01903#SignedProperties";
inline constexpr const char* kCountersignedSignatureType = "http://uri.etsi.org/01903#CountersignedSignature";

// ---- running programs ----
struct ProgramRun {
  int exitCode = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};
// argv[0] is looked up on PATH; no shell is involved.
ProgramRun runProgram(const std::vector<std::string>& argv);

// ---- xmlsec1 ----
struct XmlsecOptions {
  // PEM texts of the trust anchors: the signer's self-signed certificate, or its CA (a CA-issued
  // certificate alone does not make xmlsec1 accept its signatures).
  std::vector<std::string> trustedCertificatesPem;
  std::vector<std::string> untrustedCertificatesPem;  // intermediates
  std::string nodeId;     // check the ds:Signature with this Id instead of the first one
  std::string nodeXPath;  // or the first node this XPath selects (prefixes ds and xades are bound)
  bool storeReferences = false;  // fill XmlsecVerdict::references and signedInfo
  // Further "[namespace:]name" elements whose Id attribute is an ID (the ds and XAdES ones always are).
  std::vector<std::string> extraIdElements;
  std::string verificationGmtTime;  // "YYYY-MM-DD HH:MM:SS"; empty: now
};

struct StoredReference {
  std::string uri;
  std::string status;  // "succeeded" or "failed"
  std::string bytes;   // the canonical bytes that were digested
};

struct XmlsecVerdict {
  bool valid = false;
  int exitCode = -1;
  std::string output;  // xmlsec1's standard error and output
  std::vector<StoredReference> references;  // with storeReferences, in SignedInfo order
  std::string signedInfo;                   // with storeReferences: the canonical SignedInfo that was signed
};

XmlsecVerdict xmlsecVerify(const std::string& document, const XmlsecOptions& options);
XmlsecVerdict xmlsecVerifyFile(const std::string& path, const XmlsecOptions& options);

// Signs a template with xmlsec1 --sign (empty DigestValue, SignatureValue and X509Certificate
// elements are filled). nodeId chooses the ds:Signature to sign (a counter-signature). Throws with
// xmlsec1's output when it fails. extraIdElements as in XmlsecOptions (a reference to the document's own Id).
std::string xmlsecSign(const std::string& templateText, EVP_PKEY* key, X509* certificate,
                       const std::string& nodeId = "", const std::vector<std::string>& extraIdElements = {});

// ---- Apache Santuario (tests/xades/java/XadesVerify.java) ----
struct SantuarioOptions {
  std::string expectedCertificateDer;  // when set, each KeyInfo certificate must be this one
  std::string signatureId;             // when set, only the ds:Signature with this Id
};

struct SantuarioVerdict {
  int index = 0;            // position among the document's ds:Signature elements
  std::string signatureId;  // "-" when it has none
  bool valid = false;
  std::string detail;
};

struct SantuarioRun {
  int exitCode = -1;  // 0 all valid, 1 some invalid, 2 unusable document or no such signature
  std::vector<SantuarioVerdict> signatures;
  std::string output;
  bool allValid() const { return exitCode == 0 && !signatures.empty(); }
};

SantuarioRun santuarioVerify(const std::string& document, const SantuarioOptions& options = {});

// ---- XAdES properties (libxml2) ----
// Faults of the signature with Id signatureId (empty: the first ds:Signature that is no
// counter-signature) against the signer's certificate (DER); empty when all hold:
// - SigningCertificate: SHA-256 CertDigest of the DER, IssuerSerial serial number;
// - a SignedInfo reference with Type kSignedPropertiesType and URI "#" + the SignedProperties Id;
// - QualifyingProperties Target "#" + the signature's Id;
// - KeyInfo: X509Certificate equal to the certificate, a KeyValue (if any) equal to its public key;
// - in a counter-signature: a kCountersignedSignatureType reference whose URI ("#Id" or
//   "#xpointer(id('Id'))") names the ds:SignatureValue of the signature it counter-signs;
// - the document's Id values are unique (checkUniqueIds).
std::vector<std::string> checkXadesProperties(const std::string& document, const std::string& certificateDer,
                                              const std::string& signatureId = "");
// Id attribute values that occur more than once, each as a fault text.
std::vector<std::string> checkUniqueIds(const std::string& document);
// The Id values of every ds:Signature in document order ("" for one without).
std::vector<std::string> signatureIds(const std::string& document);

// ---- all at once ----
struct VerifySpec {
  std::string signerCertificateDer;                 // the certificate of the signatures under test
  std::vector<std::string> trustedCertificatesPem;  // for xmlsec1: that certificate, or its CA
  // The signatures made with that certificate; "" is the first one (leave another producer's out:
  // Santuario checks it all the same, xmlsec1 and the property checks would need its certificate).
  std::vector<std::string> signatureIds = {""};
};
// xmlsec1 on each signature of spec.signatureIds, Santuario on every ds:Signature of the document
// (another producer's too), the property checks on each of spec.signatureIds. Faults, each naming
// its verifier and holding its output; empty when everything holds.
std::vector<std::string> verifyXades(const std::string& document, const VerifySpec& spec);

// ---- documents ----
std::string documentsDir();
std::string corpusDocument(const std::string& name);  // bytes of tests/xades/documents/<name>
// A UBL-style invoice with the signature placeholder, grown with invoice lines to at least `bytes`.
std::string largeDocument(std::size_t bytes);
// Inserts text into the invoice's empty ext:ExtensionContent placeholder, or, in a document without
// one, in front of the root element's end tag.
std::string insertAtSignaturePlace(const std::string& document, const std::string& text);

// XAdES-BES templates for xmlsecSign, shaped as the service's signatures.
struct TemplateSpec {
  std::string signatureId = "Signature-Id-1";
  std::string signedPropertiesId = "Signed-Properties-Id-1";
  std::string signatureValueId = "Signature-Value-Id-1";  // empty: no Id
  std::string objectId = "Object-Id-1";
  std::string dataUri;             // enveloped: the data reference URI ("" whole document)
  std::string targetOverride;      // Target instead of "#" + signatureId
  std::string certDigestOverride;  // CertDigest DigestValue instead of the certificate's
  std::string serialOverride;      // X509SerialNumber instead of the certificate's
  bool withKeyValue = false;       // a ds:KeyValue of the certificate's key in front of X509Data
};
// A ds:Signature for the enveloped form (enveloped-signature transform on the data reference).
std::string envelopedSignatureTemplate(const TemplateSpec& spec, X509* certificate);
// A whole enveloping document: the data base64 in ds:Object "Data-Object-Id-1".
std::string envelopingTemplate(const TemplateSpec& spec, X509* certificate, const std::string& data);
// Inserts an unsigned counter-signature template (Id counterSignatureId) over the first signature,
// whose ds:SignatureValue must carry an Id. Sign it with xmlsecSign(..., counterSignatureId).
std::string addCounterSignatureTemplate(const std::string& signedDocument, const std::string& counterSignatureId,
                                        X509* certificate);
// The UBL-style invoice holding an XAdES-BES signature made with xmlsec1 the way another producer
// writes it: indented, CRLF line ends, no Id on ds:SignatureValue, "xmldsig-..." Ids.
std::string foreignSignedInvoice(X509* certificate, EVP_PKEY* key);

// Certificate facts computed here with OpenSSL, independent of the code under test.
std::string base64(const std::string& bytes);
std::string decodeBase64(const std::string& text);  // whitespace skipped; "<not base64>" when invalid
std::string sha256Base64(const std::string& bytes);
std::string decimalSerial(X509* certificate);
std::string rsaModulus(X509* certificate);   // big-endian, no leading zero; empty for a non-RSA key
std::string rsaExponent(X509* certificate);

}  // namespace vorn::test::xades
