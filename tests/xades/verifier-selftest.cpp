// The verifiers themselves: signatures made by xmlsec1 over the test documents are accepted by
// xmlsec1 and Santuario and pass the property checks; tampered copies are refused.
#include "verifier-selftest.h"

using namespace xades_selftest;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// entity-declared.xml is left out because signing it with xmlsec1 throws, which a separate test
// expects.
const char* const kDocuments[] = {"invoice-ubl.xml", "no-namespace.xml", "markup-mix.xml",
                                  "turkish-utf8.xml", "turkish-iso-8859-9.xml", "turkish-windows-1254.xml"};

TEST(XadesVerifiers, AcceptEnvelopedSignaturesOverEveryDocument) {
  for (const char* name : kDocuments) {
    expectAccepted(signEnveloped(xv::corpusDocument(name)), name);
  }
}

TEST(XadesVerifiers, AcceptEnvelopingSignaturesOverEveryDocument) {
  for (const char* name : kDocuments) {
    const std::string text = xv::envelopingTemplate({}, pki().signer.get(), xv::corpusDocument(name));
    expectAccepted(xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get()), name);
  }
}

// xmlsec1 cannot digest a reference to a DTD-declared entity: a signer must expand it.
TEST(XadesVerifiers, XmlsecRefusesDeclaredEntityReferences) {
  const std::string text = xv::insertAtSignaturePlace(xv::corpusDocument("entity-declared.xml"),
                                                      xv::envelopedSignatureTemplate({}, pki().signer.get()));
  EXPECT_THROW(xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get()), std::runtime_error);
}

// One named edit of a signed text; the lambdas below convert to this function pointer because they
// capture nothing.
struct TamperCase {
  const char* name;
  std::string (*tamper)(const std::string& signedText);
};

std::string otherCertificateInKeyInfo(const std::string& signedText) {
  return replaced(signedText, elementText(signedText, "ds:X509Certificate"),
                  xv::base64(t::certificateDer(pki().other.get())));
}

// Signed again with the stranger's key, which travels only as a KeyValue.
std::string strangerKeyValueOnly(const std::string& document) {
  xv::TemplateSpec spec;
  spec.withKeyValue = true;
  std::string text = xv::insertAtSignaturePlace(document, xv::envelopedSignatureTemplate(spec, pki().other.get()));
  text = xv::xmlsecSign(text, pki().otherKey.get(), pki().other.get());
  // Cutting X509Data after signing leaves the digests intact: the data reference drops the whole
  // ds:Signature through its enveloped-signature transform, and the other reference covers
  // SignedProperties, which lies outside KeyInfo. The erased length runs through the end tag,
  // hence its size is added to `to`.
  const std::size_t from = text.find("<ds:X509Data>");
  const std::size_t to = text.find("</ds:X509Data>");
  return text.erase(from, to + std::string("</ds:X509Data>").size() - from);
}

// Signed again with the stranger's key and certificate: valid in itself, but by the wrong signer.
std::string strangerCertificate(const std::string& document) {
  const std::string text = xv::insertAtSignaturePlace(document, xv::envelopedSignatureTemplate({}, pki().other.get()));
  return xv::xmlsecSign(text, pki().otherKey.get(), pki().other.get());
}

TEST(XadesVerifiers, RefuseTamperedEnvelopedSignatures) {
  const std::string invoice = xv::corpusDocument("invoice-ubl.xml");
  const std::string good = signEnveloped(invoice);
  // The first three edits change document content and so the data digest, the fourth breaks the
  // signature over SignedInfo, and the fifth changes the digest of SignedProperties. The fourth
  // pattern includes URI, which ties it to the ds:Reference: the same Id also stands in
  // ObjectReference, where no URI follows.
  const TamperCase cases[] = {
      {"changed text node", [](const std::string& s) { return replaced(s, "KVR2026000000042", "KVR2026000000043"); }},
      {"changed Turkish letter", [](const std::string& s) { return replaced(s, "Gülşen", "Gulşen"); }},
      {"changed attribute", [](const std::string& s) { return replaced(s, "unitCode=\"C62\"", "unitCode=\"C63\""); }},
      {"changed SignedInfo", [](const std::string& s) { return replaced(s, "-Reference-Data\" URI", "-Reference-Dat4\" URI"); }},
      {"changed SignedProperties", [](const std::string& s) { return replaced(s, "T08:00:00.000", "T08:00:01.000"); }},
      {"changed SignatureValue", [](const std::string& s) {
         // An A becomes B and any other first character becomes A, so the value differs from the
         // signed one whatever the random key produced.
         const std::string value = elementText(s, "ds:SignatureValue");
         return replaced(s, value, (value[0] == 'A' ? "B" : "A") + value.substr(1));
       }},
      {"other certificate in KeyInfo", otherCertificateInKeyInfo},
  };
  for (const TamperCase& c : cases) {
    const std::string bad = c.tamper(good);
    // An edit that matched nothing would leave a valid signature, and the refusal checks would
    // then blame the verifiers. ASSERT stops the test here instead.
    ASSERT_NE(bad, good) << c.name;
    expectRefused(bad, c.name);
  }
  const std::string keyValueOnly = strangerKeyValueOnly(invoice);
  expectRefused(keyValueOnly, "stranger's key as a bare KeyValue");
  {  // what --enabled-key-data x509 prevents: xmlsec1 takes the bare KeyValue as the key
    t::TempDir dir;
    t::writeFile(dir.file("doc.xml"), keyValueOnly);
    // The CA is given as trusted and the run still exits with 0: a bare KeyValue brings no
    // certificate whose chain could be checked against it.
    t::writeFile(dir.file("ca.pem"), t::certificatePem(pki().ca.get()));
    EXPECT_EQ(xv::runProgram({"xmlsec1", "--verify", "--trusted-pem", dir.file("ca.pem"), dir.file("doc.xml")}).exitCode, 0);
  }
  const std::string stranger = strangerCertificate(invoice);
  expectRefused(stranger, "stranger's certificate");
  // Contains, not ElementsAre, because the stranger's serial number and KeyInfo certificate are
  // reported as well as the digest.
  EXPECT_THAT(xv::checkXadesProperties(stranger, pki().signerDer()), testing::Contains(HasSubstr("CertDigest")));
}

TEST(XadesVerifiers, RefuseTamperedEnvelopingSignatures) {
  const std::string good = xv::xmlsecSign(xv::envelopingTemplate({}, pki().signer.get(), "Ödeme belgesi"),
                                          pki().signerKey.get(), pki().signer.get());
  // The added Type leaves the reference target and its digest as they were, so it is the signature
  // over SignedInfo that must catch it.
  const TamperCase cases[] = {
      {"changed data", [](const std::string& s) { return replaced(s, xv::base64("Ödeme belgesi"), xv::base64("Odeme belgesi")); }},
      {"changed SignedInfo", [](const std::string& s) { return replaced(s, "URI=\"#Data-Object-Id-1\"", "URI=\"#Data-Object-Id-1\" Type=\"urn:x\""); }},
      {"other certificate in KeyInfo", otherCertificateInKeyInfo},
  };
  for (const TamperCase& c : cases) expectRefused(c.tamper(good), c.name);
}

// Signatures that both verifiers accept, with a property the checks must catch.
TEST(XadesVerifiers, PropertyChecksCatchWrongProperties) {
  const std::string invoice = xv::corpusDocument("invoice-ubl.xml");
  // An override in spec goes into the template before signing, so the wrong value is itself
  // covered by a good signature. fault is text expected in the single reported message.
  struct Case {
    const char* name;
    xv::TemplateSpec spec;
    const char* fault;
  };
  std::vector<Case> cases(5);
  cases[0] = {"wrong SigningCertificate digest", {}, "CertDigest DigestValue"};
  cases[0].spec.certDigestOverride = xv::sha256Base64("not the certificate");
  cases[1] = {"wrong serial number", {}, "X509SerialNumber"};
  // One more than the signer's 30-digit serial, so the two differ in the last digit alone; a
  // comparison through a floating-point value would miss it.
  cases[1].spec.serialOverride = "123456789012345678901234567891";
  cases[2] = {"wrong Target", {}, "Target"};
  cases[2].spec.targetOverride = "#Signature-Id-2";
  cases[3] = {"KeyValue of another key", {}, "KeyValue"};
  cases[3].spec.withKeyValue = true;
  cases[4] = {"Target naming the SignedProperties", {}, "Target"};
  // This Id exists in the document but belongs to the wrong element: Target has to name the
  // ds:Signature.
  cases[4].spec.targetOverride = "#Signed-Properties-Id-1";
  for (const Case& c : cases) {
    const std::string text =
        xv::insertAtSignaturePlace(invoice, xv::envelopedSignatureTemplate(c.spec, pki().signer.get()));
    std::string signedText = xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get());
    if (c.spec.withKeyValue) {  // KeyInfo is not signed: a changed modulus still verifies
      xv::TemplateSpec strangerSpec;
      strangerSpec.withKeyValue = true;
      const std::string stranger = xv::envelopedSignatureTemplate(strangerSpec, pki().other.get());
      signedText = replaced(signedText, elementText(signedText, "ds:Modulus"), elementText(stranger, "ds:Modulus"));
    }
    EXPECT_TRUE(xv::xmlsecVerify(signedText, pki().xmlsec()).valid) << c.name;
    EXPECT_TRUE(xv::santuarioVerify(signedText, pki().santuario()).allValid()) << c.name;
    // ElementsAre demands exactly one fault, so a check that also complains about a correct
    // property fails the test.
    EXPECT_THAT(xv::checkXadesProperties(signedText, pki().signerDer()), testing::ElementsAre(HasSubstr(c.fault)))
        << c.name;
  }
  // A wrong reference Type and a duplicate Id, written into a signed text.
  const std::string good = signEnveloped(invoice);
  // The edit breaks the signature, which does not matter here: the property checks read the XML
  // and verify no digest or signature value.
  EXPECT_THAT(xv::checkXadesProperties(replaced(good, "01903#SignedProperties", "01903#SignedProperty"), pki().signerDer()),
              testing::ElementsAre(HasSubstr("Type")));
  // The supplier element takes the Id that a SignedInfo reference points to, so
  // #Signed-Properties-Id-1 could mean two elements. Both verifiers have to refuse such a text
  // rather than choose one.
  const std::string twice = replaced(good, "<cac:Party Id=\"Supplier-Party\">", "<cac:Party Id=\"Signed-Properties-Id-1\">");
  EXPECT_THAT(xv::checkXadesProperties(twice, pki().signerDer()), testing::Contains(HasSubstr("occurs 2 times")));
  EXPECT_THAT(xv::checkUniqueIds(twice), testing::ElementsAre(HasSubstr("Signed-Properties-Id-1")));
  EXPECT_FALSE(xv::xmlsecVerify(twice, pki().xmlsec()).valid);
  EXPECT_EQ(xv::santuarioVerify(twice, pki().santuario()).exitCode, 2);
}

}  // namespace
