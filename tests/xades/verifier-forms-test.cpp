// The verifiers on counter-signatures, another producer's signature, stored canonical bytes and a
// large document.
#include "verifier-selftest.h"

using namespace xades_selftest;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Limits xmlsec1 to the signature with this Id, under the usual test trust settings. An empty id
// means the first signature in the document, here the outer one.
xv::XmlsecOptions atNode(const std::string& id) {
  xv::XmlsecOptions options = pki().xmlsec();
  options.nodeId = id;
  return options;
}

// The template has to be in the document before signing. The same id then goes to xmlsecSign, so
// that the new counter-signature is filled in and not the outer signature that precedes it.
std::string counterSign(const std::string& signedText, const std::string& id) {
  return xv::xmlsecSign(xv::addCounterSignatureTemplate(signedText, id, pki().signer.get()), pki().signerKey.get(),
                        pki().signer.get(), id);
}

TEST(XadesVerifiers, CounterSignaturesVerifyByIdAndByXPath) {
  const std::string once = counterSign(signEnveloped(xv::corpusDocument("invoice-ubl.xml")), "Counter-Signature-Id-1");
  const std::string twice = counterSign(once, "Counter-Signature-Id-2");
  EXPECT_THAT(xv::signatureIds(twice),
              testing::ElementsAre("Signature-Id-1", "Counter-Signature-Id-1", "Counter-Signature-Id-2"));
  for (const char* id : {"", "Counter-Signature-Id-1", "Counter-Signature-Id-2"}) {
    const xv::XmlsecVerdict verdict = xv::xmlsecVerify(twice, atNode(id));
    EXPECT_TRUE(verdict.valid) << id << "\n" << verdict.output;
    EXPECT_THAT(xv::checkXadesProperties(twice, pki().signerDer(), id), IsEmpty()) << id;
  }
  xv::XmlsecOptions byXPath = pki().xmlsec();
  // The parentheses make [2] count over all matches in document order. Without them it would ask
  // for a second Signature inside a single CounterSignature.
  byXPath.nodeXPath = "(//*[local-name()='CounterSignature']/*[local-name()='Signature'])[2]";
  byXPath.storeReferences = true;
  const xv::XmlsecVerdict second = xv::xmlsecVerify(twice, byXPath);
  EXPECT_TRUE(second.valid) << second.output;
  ASSERT_EQ(second.references.size(), 2u);
  // The second counter-signature also covers the outer signature's value, so the two stand side by
  // side and neither signs the other.
  EXPECT_EQ(second.references[1].uri, "#Signature-Value-Id-1");
  EXPECT_THAT(second.references[1].bytes, testing::StartsWith("<ds:SignatureValue xmlns="));
  const xv::SantuarioRun santuario = xv::santuarioVerify(twice, pki().santuario());
  EXPECT_TRUE(santuario.allValid()) << santuario.output;
  // The outer signature and its two counter-signatures.
  EXPECT_EQ(santuario.signatures.size(), 3u);
  const xv::VerifySpec all{pki().signerDer(), {t::certificatePem(pki().ca.get())},
                           {"", "Counter-Signature-Id-1", "Counter-Signature-Id-2"}};
  EXPECT_THAT(xv::verifyXades(twice, all), IsEmpty());

  // The countersigned value changed: the outer signature fails, and so do both counter-signatures.
  const std::string value = elementText(twice, "ds:SignatureValue");
  // Swaps the first character for another base64 letter, A for B or anything else for A, so the
  // value surely changes but keeps its length and stays decodable.
  const std::string bad = replaced(twice, value, (value[0] == 'A' ? "B" : "A") + value.substr(1));
  for (const char* id : {"", "Counter-Signature-Id-1", "Counter-Signature-Id-2"}) {
    EXPECT_FALSE(xv::xmlsecVerify(bad, atNode(id)).valid) << id;
    // Santuario is given the outer signature's real Id where xmlsec1 takes an empty one.
    EXPECT_FALSE(xv::santuarioVerify(bad, {pki().signerDer(), id[0] ? id : "Signature-Id-1"}).allValid()) << id;
  }
  // One message for each listed signature, in the order of the list, then one from Santuario.
  EXPECT_THAT(xv::verifyXades(bad, all),
              testing::ElementsAre(HasSubstr("xmlsec1 refuses the first"), HasSubstr("xmlsec1 refuses Counter-Signature-Id-1"),
                                   HasSubstr("xmlsec1 refuses Counter-Signature-Id-2"), HasSubstr("Santuario")));
  // A counter-signature whose CountersignedSignature reference names another element.
  const std::string elsewhere = replaced(once, "URI=\"#Signature-Value-Id-1\"", "URI=\"#Signed-Properties-Id-1\"");
  EXPECT_THAT(xv::checkXadesProperties(elsewhere, pki().signerDer(), "Counter-Signature-Id-1"),
              testing::ElementsAre(HasSubstr("does not name the countersigned ds:SignatureValue")));
  const std::string noId = replaced(once, "URI=\"#Signature-Value-Id-1\"", "URI=\"#\"");
  EXPECT_THAT(xv::checkXadesProperties(noId, pki().signerDer(), "Counter-Signature-Id-1"),
              testing::ElementsAre(HasSubstr("names no Id")));
  EXPECT_FALSE(xv::xmlsecVerify(noId, atNode("Counter-Signature-Id-1")).valid);
  const std::string byXPointer =
      replaced(once, "URI=\"#Signature-Value-Id-1\"", "URI=\"#xpointer(id('Signature-Value-Id-1'))\"");
  // Accepted although the URI was edited after signing: this check judges which element the
  // reference names, not the signature value, and it treats the xpointer form as the same Id.
  EXPECT_THAT(xv::checkXadesProperties(byXPointer, pki().signerDer(), "Counter-Signature-Id-1"), IsEmpty());
}

TEST(XadesVerifiers, ForeignSignatureVerifiesAsAnotherProducerWroteIt) {
  const std::string foreign = xv::foreignSignedInvoice(pki().signer.get(), pki().signerKey.get());
  // Line breaks and indentation inside the signature belong to the signed form, so the sample must
  // really contain them.
  EXPECT_NE(foreign.find("\r\n          <ds:SignedInfo>"), std::string::npos);
  // The first line feed belongs to a CR LF pair. The check before this one matters, because with
  // no CR LF at all npos + 1 would wrap to 0.
  EXPECT_EQ(foreign.find('\n'), foreign.find("\r\n") + 1);
  // A start tag without attributes: this producer gives the value no Id, unlike the signatures
  // made from the templates here.
  EXPECT_NE(foreign.find("<ds:SignatureValue>"), std::string::npos);
  expectAccepted(foreign, "foreign signature");
  // One digit of the content differs, 42 becoming 43, and that alone must lead to refusal.
  expectRefused(replaced(foreign, "KVR2026000000042", "KVR2026000000043"), "foreign signature, changed");
}

// The digested bytes are UTF-8 Canonical XML whatever the declared encoding.
TEST(XadesVerifiers, StoredReferencesAreTheCanonicalUtf8Bytes) {
  xv::XmlsecOptions options = pki().xmlsec();
  // Without this the verdict does not have to carry the digested bytes that are compared below.
  options.storeReferences = true;
  std::vector<std::string> canonical;
  for (const char* name : {"turkish-utf8.xml", "turkish-iso-8859-9.xml", "turkish-windows-1254.xml"}) {
    const xv::XmlsecVerdict verdict = xv::xmlsecVerify(signEnveloped(xv::corpusDocument(name)), options);
    ASSERT_TRUE(verdict.valid) << name << verdict.output;
    ASSERT_EQ(verdict.references.size(), 2u) << name;
    EXPECT_EQ(verdict.references[0].uri, "#Signed-Properties-Id-1");
    EXPECT_EQ(verdict.references[0].status, "succeeded");
    EXPECT_EQ(verdict.references[1].uri, "");
    EXPECT_THAT(verdict.signedInfo, testing::StartsWith("<ds:SignedInfo xmlns:ds="));
    // The reference with the empty URI is the document itself, so this is its content as digested.
    // Index i in canonical matches the i-th file name.
    canonical.push_back(verdict.references[1].bytes);
  }
  EXPECT_THAT(canonical[0], HasSubstr("<not>ğüşıöç ĞÜŞİÖÇ</not>"));
  // The ISO-8859-9 source has different bytes on disk for the Turkish letters, yet the digested
  // form is identical.
  EXPECT_EQ(canonical[1], canonical[0]);
  EXPECT_THAT(canonical[2], HasSubstr("<simge>€ “tırnak” … ‰</simge>"));
  // The windows-1254 file has one extra line, with characters that ISO-8859-9 lacks. With that
  // line removed, the rest must match byte for byte.
  EXPECT_EQ(replaced(canonical[2], "  <simge>€ “tırnak” … ‰</simge>\n", ""), canonical[0]);
}

TEST(XadesVerifiers, LargeDocumentsSignAndVerify) {
  // 10u << 20 is 10,485,760 bytes; the generator may overshoot that by less than 1024.
  const std::string large = xv::largeDocument(10u << 20);
  EXPECT_GE(large.size(), 10u << 20);
  EXPECT_LT(large.size(), (10u << 20) + 1024);
  expectAccepted(signEnveloped(large), "10 MB invoice");
}

// xmlsec1 accepts a certificate that chains to a trusted one; a CA-issued certificate alone is no anchor.
TEST(XadesVerifiers, XmlsecTrustsSelfSignedCertificatesAndCAs) {
  const std::string bySigner = signEnveloped(xv::corpusDocument("no-namespace.xml"));
  // Signed step by step with the other key pair, to get a document whose certificate does not come
  // from the test CA.
  const std::string byStranger = xv::xmlsecSign(
      xv::insertAtSignaturePlace(xv::corpusDocument("no-namespace.xml"), xv::envelopedSignatureTemplate({}, pki().other.get())),
      pki().otherKey.get(), pki().other.get());
  struct Case {
    const char* name;
    const std::string* document;
    X509* trusted;
    bool valid;
  } cases[] = {
      {"signer, its CA trusted", &bySigner, pki().ca.get(), true},
      {"signer, only itself trusted", &bySigner, pki().signer.get(), false},
      {"signer, a stranger trusted", &bySigner, pki().other.get(), false},
      {"self-signed stranger, itself trusted", &byStranger, pki().other.get(), true},
      {"self-signed stranger, the CA trusted", &byStranger, pki().ca.get(), false},
  };
  for (const Case& c : cases) {
    // Starts from empty options, not pki().xmlsec(), so that the row's certificate is the one
    // trust anchor given.
    xv::XmlsecOptions options;
    options.trustedCertificatesPem = {t::certificatePem(c.trusted)};
    const xv::XmlsecVerdict verdict = xv::xmlsecVerify(*c.document, options);
    EXPECT_EQ(verdict.valid, c.valid) << c.name << "\n" << verdict.output;
  }
}

// A data reference to an Id on the document's own element: xmlsec1 needs that element named.
TEST(XadesVerifiers, ReferenceToAnIdOfTheDocument) {
  xv::TemplateSpec spec;
  spec.dataUri = "#Supplier-Party";
  // Namespace and local name joined by a colon, the form in which xmlsec1 is told which element
  // carries an Id attribute.
  const std::string party = "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2:Party";
  const std::string text = xv::insertAtSignaturePlace(xv::corpusDocument("invoice-ubl.xml"),
                                                      xv::envelopedSignatureTemplate(spec, pki().signer.get()));
  // An attribute called Id is not an XML ID by itself, so "#Supplier-Party" cannot be resolved
  // until the element is named, and signing fails.
  EXPECT_THROW(xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get()), std::runtime_error);
  const std::string signedText = xv::xmlsecSign(text, pki().signerKey.get(), pki().signer.get(), "", {party});
  xv::XmlsecOptions options = pki().xmlsec();
  // Verification needs the same hint: a correctly signed document is refused without it.
  EXPECT_FALSE(xv::xmlsecVerify(signedText, options).valid);
  options.extraIdElements = {party};
  options.storeReferences = true;
  const xv::XmlsecVerdict verdict = xv::xmlsecVerify(signedText, options);
  EXPECT_TRUE(verdict.valid) << verdict.output;
  ASSERT_EQ(verdict.references.size(), 2u);
  // Inclusive canonicalization of a subtree writes the namespaces in scope, used or not, and
  // inherited xml: attributes onto its top element. They are part of the digested bytes, so
  // changing them on an ancestor would break this reference.
  EXPECT_THAT(verdict.references[1].bytes, testing::StartsWith("<cac:Party xmlns=\"urn:oasis"));
  EXPECT_THAT(verdict.references[1].bytes, HasSubstr(" xmlns:vkn=\"urn:example:tax-identifiers\""));
  EXPECT_THAT(verdict.references[1].bytes, HasSubstr(" xml:lang=\"tr\""));
  // Santuario gets the usual options, with no element named in this test, and still accepts the
  // reference.
  EXPECT_TRUE(xv::santuarioVerify(signedText, pki().santuario()).allValid());
  EXPECT_THAT(xv::checkXadesProperties(signedText, pki().signerDer()), IsEmpty());
}

}  // namespace
