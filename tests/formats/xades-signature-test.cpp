// The three XAdES modes signed on SoftHSM2 (through the forwarding stand-in, whose journal shows
// what reached the token), each output checked by xmlsec1 and by its XAdES properties.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <QDateTime>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <set>

#include "softhsm-fixture.h"
#include "test-log.h"
#include "vorn-response-codes.h"
#include "vorn-xades.h"
#include "vorn-xml-c14n.h"
#include "xades-verify.h"

using namespace vorn::xvsigner::xades;
using vorn::test::StandIn;

namespace {

namespace xv = vorn::test::xades;

const char* const kUbl = "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";

// xmlsec1 over the signature with that Id (the first when empty), the certificate trusted.
bool xmlsecVerifies(const std::string& xml, X509* certificate, const std::string& id = "",
                    const std::vector<std::string>& idElements = {}, std::string* log = nullptr) {
  xv::XmlsecOptions options;
  options.trustedCertificatesPem = {vorn::test::certificatePem(certificate)};
  options.nodeId = id;
  // xmlsec1 resolves a reference to an Id only when it knows the attribute as an ID; with no DTD
  // to say so, elements outside the signature must be named here.
  options.extraIdElements = idElements;
  const xv::XmlsecVerdict verdict = xv::xmlsecVerify(xml, options);
  if (log != nullptr) *log = verdict.output;
  return verdict.valid;
}

std::string xadesPropertiesFaults(const std::string& xml, X509* certificate, const std::string& id) {
  std::string faults;
  for (const std::string& f : xv::checkXadesProperties(xml, vorn::test::certificateDer(certificate), id)) {
    faults += f + "; ";
  }
  return faults;
}

// certificate is borrowed: the SoftHsm instance holds it, so it must not be freed through this
// pointer.
struct Token {
  int slot = 0;
  X509* certificate = nullptr;
};

const Token& token() {
  // A static local is initialised once, so the tests share one token and one key, and later calls
  // only return the reference.
  static const Token made = [] {
    vorn::test::CertSpec spec;
    spec.subject = {{"C", "TR"}, {"CN", "Ayşe Çelik Gümüş"}, {"serialNumber", "12345678901"}};
    // task() looks for the certificate by this same number, so the two literals must change
    // together.
    spec.serial = "98765432109876543210";
    Token t;
    t.slot = vorn::test::SoftHsm::instance().addToken("xades", {{"signer", "0A", spec}});
    t.certificate = vorn::test::SoftHsm::instance().object("signer").certificate.get();
    return t;
  }();
  return made;
}

SigningTask task(const QByteArray* input) {
  SigningTask t;
  t.library = "softhsm";
  t.driverPath = StandIn::path();
  t.slotId = token().slot;
  t.pin = vorn::test::kUserPin;
  t.certSerialNumber = "98765432109876543210";
  t.inputData = input;
  return t;
}

// code starts at -1 so that a run that never signed is not taken for success. The task is kept
// because the tests read signatureId from it, which enveloped() leaves to the signing call to fill
// in.
struct Result {
  int code = -1;
  std::string xml;
  SigningTask task;
};

Result enveloped(const std::string& xml, const std::string& place, const std::string& toSign = "",
                 bool counterSign = false) {
  const QByteArray input = QByteArray::fromStdString(xml);
  Result r;
  r.task = task(&input);
  r.task.signatureNodeXPath = place;
  r.task.nodeToSignXPath = toSign;
  r.task.counterSign = counterSign;
  r.task.addSigningTime = true;
  r.task.signerClaimedRole = "Satıcı";
  QByteArray out;
  r.code = signXadesBESEnveloped(&out, &r.task);
  r.xml = out.toStdString();
  // input ends with this function; without the reset the returned task would hold a dangling
  // pointer.
  r.task.inputData = nullptr;
  return r;
}

// Holds what printing could disturb: indentation, a comment, CDATA with markup characters, a
// processing instruction and a character reference. ExtensionContent occurs once and so can be the
// place of a signature; Part has an Id and can be signed alone.
const std::string kInvoice = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice xmlns=\"") + kUbl +
                             "\" xmlns:cbc=\"urn:cbc\" xmlns:ext=\"urn:ext\">\n  <ext:UBLExtensions>\n"
                             "    <ext:UBLExtension><ext:ExtensionContent/></ext:UBLExtension>\n"
                             "  </ext:UBLExtensions>\n  <!-- a comment -->\n  <cbc:ID>GİB2024000000001</cbc:ID>\n"
                             "  <cbc:Note xml:lang=\"tr\"><![CDATA[<şey> & ğ]]></cbc:Note><?app keep?>\n"
                             "  <Part Id=\"part-1\"><cbc:Amount currencyID=\"TRY\">1 &lt; 2 &#x131;</cbc:Amount></Part>\n"
                             "</Invoice>\n";

class XadesSignatures : public testing::Test {
 protected:
  static void SetUpTestSuite() { token(); }
  void SetUp() override {
    // A fault set by an earlier test would otherwise carry over into this one.
    StandIn::setFault("");
    StandIn::clearJournal();
  }
  static void expectVerified(const Result& r, const std::vector<std::string>& ids = {}) {
    ASSERT_EQ(r.code, 0);
    std::string log;
    EXPECT_TRUE(xmlsecVerifies(r.xml, token().certificate, r.task.signatureId, ids, &log))
        << log << "\n" << r.xml;
    EXPECT_EQ(xadesPropertiesFaults(r.xml, token().certificate, r.task.signatureId), "");
  }
  // Nothing reached the token beyond the certificate lookup, and it was all released.
  static void expectRefusedBeforeSigning(const Result& r, int code) {
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.xml, "");
    // The journal holds everything since the last clear. A caller that has signed before must
    // clear it first, or the earlier C_Login fails this check.
    const std::string journal = StandIn::journal();
    EXPECT_EQ(journal.find("C_Login"), std::string::npos) << journal;
    vorn::test::expectNothingLeft(journal);
  }
};

TEST_F(XadesSignatures, EnvelopingSignatureVerifies) {
  const QByteArray data("Merhaba dünya: ğüşıöç İ \x01\xff", 26);
  SigningTask t = task(&data);
  t.addSigningTime = true;
  t.signerClaimedRole = "Yetkili <imza> & \"rol\"";
  // Signing appends to the output: these four bytes must still be in front afterwards, and mid(4)
  // cuts them off before the XML is verified.
  QByteArray out("kept");
  ASSERT_EQ(signXadesBESEnveloping(&out, &t), 0);
  ASSERT_TRUE(out.startsWith("kept<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:Signature "));
  const std::string xml = out.mid(4).toStdString();
  EXPECT_EQ(xml.back(), '>');
  std::string log;
  EXPECT_TRUE(xmlsecVerifies(xml, token().certificate, "", {}, &log)) << log << xml;
  EXPECT_EQ(xadesPropertiesFaults(xml, token().certificate, "Signature-Id-1"), "");
  // The exact match also shows that ds is not declared again on the Object and that its text is
  // the bare base64, with no line breaks.
  EXPECT_NE(xml.find("<ds:Object Encoding=\"http://www.w3.org/2000/09/xmldsig#base64\" Id=\"Object-Id-2\">" +
                     data.toBase64().toStdString() + "</ds:Object>"),
            std::string::npos);
  EXPECT_NE(xml.find("<xades:ClaimedRole>Yetkili &lt;imza&gt; &amp; \"rol\"</xades:ClaimedRole>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(xml, std::regex("Id=\"Signature-Value-Id-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                "[0-9A-F]{4}-[0-9A-F]{12}\"")));
  vorn::test::expectNothingLeft(StandIn::journal());
}

TEST_F(XadesSignatures, EnvelopingSignatureOfNoData) {
  const QByteArray none;
  SigningTask t = task(&none);
  QByteArray out;
  ASSERT_EQ(signXadesBESEnveloping(&out, &t), 0);
  // Empty data still gets its Object, so that a reference to its Id has something to point at. It
  // is written as a start and an end tag.
  EXPECT_NE(out.indexOf("Id=\"Object-Id-2\"></ds:Object>"), -1);
  EXPECT_TRUE(xmlsecVerifies(out.toStdString(), token().certificate));
}

TEST_F(XadesSignatures, EnvelopedSignatureOfTheWholeInvoiceVerifiesAndSignsAgainWithOtherIds) {
  for (const char* whole : {"", "/"}) {
    const Result first = enveloped(kInvoice, "//ext:ExtensionContent", whole);
    expectVerified(first);
    EXPECT_NE(first.xml.find("URI=\"\">"), std::string::npos);
    EXPECT_EQ(first.xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(first.xml.find("<!-- a comment -->"), std::string::npos);
    // Signed again in the same place (covering the first signature): no Id occurs twice.
    const Result second = enveloped(first.xml, "//ext:ExtensionContent", whole);
    // Only the new signature is checked here. The first one covered the document without it, and
    // the second adds to that text.
    expectVerified(second);
    std::set<std::string> ids;
    const std::regex idAttribute(" Id=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(second.xml.begin(), second.xml.end(), idAttribute);
         it != std::sregex_iterator(); ++it) {
      // insert gives false in second when the Id was seen before. A repeated Id would make a
      // reference to it ambiguous.
      EXPECT_TRUE(ids.insert((*it)[1]).second) << (*it)[1];
    }
  }
}

TEST_F(XadesSignatures, EnvelopedSignatureOfAnElementByItsId) {
  const Result r = enveloped(kInvoice, "//ext:ExtensionContent", "//Part");
  // Part's Id has to be named to xmlsec1, as namespace URI, colon and element name, for the
  // reference to part-1 to resolve.
  expectVerified(r, {std::string(kUbl) + ":Part"});
  EXPECT_NE(r.xml.find("URI=\"#part-1\">"), std::string::npos);
}

TEST_F(XadesSignatures, EnvelopedSignatureOfTranscodedAndPlainDocuments) {
  // ISO-8859-9 "ğış" is F0 FD FE; the output is UTF-8 and says so.
  const Result latin = enveloped("<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?><belge><a>\xF0\xFD\xFE</a></belge>",
                                 "/belge");
  expectVerified(latin);
  EXPECT_EQ(latin.xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<belge>\n<a>\xC4\x9F\xC4\xB1\xC5\x9F</a>", 0), 0u);
  const Result plain = enveloped("<r><x>t\r\nu</x><y a='\t'/>text</r>", "/r");
  expectVerified(plain);
  // A parser reads CRLF in text as LF and a raw TAB in an attribute as a space, and the output
  // carries those values. An input without a declaration gets one with the version only, and the
  // signature starts on its own line even after text.
  EXPECT_EQ(plain.xml.rfind("<?xml version=\"1.0\"?>\n<r>\n<x>t\nu</x>\n<y a=\" \" />text\n<ds:Signature", 0), 0u)
      << plain.xml;
}

// Every attribute value and every text that is not only white space, in document order, as libxml2
// reads the document; the ds:Signature with Id `left` and what it holds are left out.
std::vector<std::string> valuesOf(const std::string& xml, const std::string& left = "") {
  XmlDoc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET));
  // A marker instead of an empty list, so an unreadable output cannot match a document that holds
  // no values.
  if (!doc) return {"<not XML>"};
  std::vector<std::string> values;
  std::function<void(xmlNodePtr)> walk = [&](xmlNodePtr node) {
    for (; node != nullptr; node = node->next) {
      if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        const std::string text = reinterpret_cast<const char*>(node->content);
        if (text.find_first_not_of(" \t\r\n") != std::string::npos) values.push_back("text " + text);
      }
      if (node->type != XML_ELEMENT_NODE) continue;
      xmlChar* id = xmlGetProp(node, BAD_CAST "Id");
      // xmlGetProp returns a copy that must be freed, or null without the attribute. An empty left
      // skips nothing, so the client's own input is listed in full.
      const bool skip = id != nullptr && !left.empty() && left == reinterpret_cast<const char*>(id);
      xmlFree(id);
      if (skip) continue;
      for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        // This is the value after references are resolved and white space normalised, as a
        // verifier gets it. Namespace declarations are not among the properties, so they are not
        // compared.
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        values.push_back(std::string(reinterpret_cast<const char*>(node->name)) + "@" +
                         reinterpret_cast<const char*>(a->name) + " " + reinterpret_cast<const char*>(value));
        xmlFree(value);
      }
      walk(node->children);
    }
  };
  walk(doc->children);
  return values;
}

// TAB, LF and CR in attribute values and CR in text, written as references or raw: a verifier reads
// the signed document with the client's values, and the signature holds for xmlsec1 and Santuario.
TEST_F(XadesSignatures, EnvelopedSignatureKeepsTheValuesOfTheDocument) {
  struct Case {
    std::string xml;
    std::string place;
    std::string toSign;
    std::vector<std::string> idElements;
  };
  // References keep TAB, LF and CR, while raw ones are normalised by the parser: the attribute
  // written p, CR, LF, q is read as p, one space, q. The last case signs only the element p and
  // puts the signature in s, outside what is signed.
  const Case cases[] = {
      {"<r><e a=\"x&#9;y\" b=\"l&#10;m\" c=\"c&#13;r\" d=\"&#xD;&#xA;&#x9;\"/></r>", "/r", "", {}},
      {"<r><e a=\"x\ty\" b=\"l\nm\" c=\"c\rr\" d=\"p\r\nq\"/></r>", "/r", "", {}},
      {"<r><t>a&#13;b</t><u>c&#xD;&#xA;d&#13;</u></r>", "/r", "", {}},
      {"<r><t>a\rb\r\nc</t><![CDATA[d\re]]></r>", "/r", "", {}},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r k=\"&#9;\">\n  <p Id=\"p1\" a=\"1&#13;&#10;2\">"
       "<t>&#9;x&#10;y&#13;</t></p>\n  <s/>\n</r>\n",
       "/r/s", "//p", {"p"}},
  };
  for (const Case& c : cases) {
    const Result r = enveloped(c.xml, c.place, c.toSign);
    ASSERT_EQ(r.code, 0) << c.xml;
    EXPECT_EQ(valuesOf(r.xml, r.task.signatureId), valuesOf(c.xml)) << r.xml;
    std::string log;
    EXPECT_TRUE(xmlsecVerifies(r.xml, token().certificate, r.task.signatureId, c.idElements, &log))
        << log << "\n" << r.xml;
    xv::SantuarioOptions santuario;
    santuario.expectedCertificateDer = vorn::test::certificateDer(token().certificate);
    // Santuario does not build on libxml2 as xmlsec1 does, so a canonicalization mistake that
    // libxml2 would share on both sides still shows here.
    const xv::SantuarioRun run = xv::santuarioVerify(r.xml, santuario);
    EXPECT_TRUE(run.allValid()) << run.output << "\n" << r.xml;
  }
}

TEST_F(XadesSignatures, RefusesBeforeTheCardSigns) {
  const int target = vorn::codes::ERROR_INVALID_XML_SIGNATURE_TARGET;
  const int format = vorn::codes::ERROR_INVALID_XML_FORMAT;
  struct Case {
    std::string xml;
    std::string place;
    std::string toSign;
    int code;
  };
  // There are two codes: target when an XPath does not give exactly one usable element, format
  // when the document itself cannot be read or carried as XML. An XPath that selects an attribute
  // or text is refused just like one that selects nothing.
  const Case cases[] = {
      {"<r><a/><a/></r>", "//a", "", target},                    // two places
      {"<r><a/></r>", "//b", "", target},                        // no place
      {"<r a='1'/>", "/r/@a", "", target},                       // an attribute
      {"<r>t</r>", "/r/text()", "", target},                     // text
      {"<r/>", "/", "", target},                                 // the document: a second root
      {"<r><a/></r>", "/r", "//b", target},                      // node to sign matches nothing
      {"<r><a/></r>", "/r", "//a", target},                      // node to sign has no Id
      {"<r><a/></r>", "/r", "//a/@x", target},                   // node to sign is no element
      {"<r>&#1;</r>", "/r", "", format},                         // control character in data
      {"<?xml version='1.0' encoding='EUC-JP'?><r/>", "/r", "", format},
      {"<r><unclosed></r>", "/r", "", format},
      {"<p:r/>", "/p:r", "", format},                            // a prefix nobody declared
      {"<r a='1' a='2'/>", "/r", "", format},                    // an attribute twice
      {"", "/r", "", format},
  };
  for (const Case& c : cases) {
    StandIn::clearJournal();
    expectRefusedBeforeSigning(enveloped(c.xml, c.place, c.toSign), c.code);
  }
  // A role XML cannot carry, and an enveloping signature with it.
  StandIn::clearJournal();
  const QByteArray data("x");
  SigningTask t = task(&data);
  // U+0007 is not an XML 1.0 character even as a reference, so no escaping could carry it. The
  // refusal has to come before the login.
  t.signerClaimedRole = "rol\x07";
  QByteArray out;
  EXPECT_EQ(signXadesBESEnveloping(&out, &t), format);
  EXPECT_EQ(StandIn::journal().find("C_Login"), std::string::npos);
}

TEST_F(XadesSignatures, AnEmptySignatureFromTheTokenIsCode75) {
  StandIn::setFault("empty-signature");
  const QByteArray data("x");
  SigningTask t = task(&data);
  QByteArray out;
  // Refusals of the input come back as a return value, but this failure is thrown as an int. The
  // output must stay empty and the token's resources must be released on that path too.
  EXPECT_EQ(vorn::test::thrown([&] { signXadesBESEnveloping(&out, &t); }), "int 75");
  EXPECT_TRUE(out.isEmpty());
  vorn::test::expectNothingLeft(StandIn::journal());
}

// A signature of another producer: indented, CRLF lines, no Id on its SignatureValue, made by xmlsec1.
std::string foreignSignature() {
  const std::string crlf = "\r\n";
  // The DigestValue, SignatureValue and X509Certificate elements are left empty for xmlsec1 to
  // fill. The whole-document reference uses the enveloped transform, so what is later added inside
  // this signature does not change that digest.
  const std::string tpl =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + crlf + "<doc xmlns=\"urn:doc\" xmlns:x=\"urn:x\">" + crlf +
      "  <x:item>veri</x:item>" + crlf +
      "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"S1\">" + crlf +
      "    <ds:SignedInfo>" + crlf +
      "      <ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>" + crlf +
      "      <ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>" + crlf +
      "      <ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>" + crlf +
      "        <ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>" + crlf +
      "      </ds:Reference>" + crlf +
      "      <ds:Reference URI=\"#SP1\" Type=\"http://uri.etsi.org/01903#SignedProperties\">" + crlf +
      "        <ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>" + crlf +
      "      </ds:Reference>" + crlf + "    </ds:SignedInfo>" + crlf + "    <ds:SignatureValue/>" + crlf +
      "    <ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>" + crlf +
      "    <ds:Object>" + crlf + "      <xades:QualifyingProperties xmlns:xades=\"http://uri.etsi.org/01903/v1.3.2#\" "
      "Target=\"#S1\">" + crlf + "        <xades:SignedProperties Id=\"SP1\">" + crlf +
      "          <xades:SignedSignatureProperties><xades:SigningTime>2024-01-02T03:04:05Z</xades:SigningTime>"
      "</xades:SignedSignatureProperties>" + crlf + "        </xades:SignedProperties>" + crlf +
      "      </xades:QualifyingProperties>" + crlf + "    </ds:Object>" + crlf + "  </ds:Signature>" + crlf +
      "</doc>" + crlf;
  const std::string made =
      xv::xmlsecSign(tpl, vorn::test::SoftHsm::instance().object("signer").key.get(), token().certificate);
  // libxml2 wrote LF line ends: the producer's CRLF ones come back (a parser reads both as LF).
  return std::regex_replace(made, std::regex("\n"), "\r\n");
}

TEST_F(XadesSignatures, CounterSignaturesOfAForeignSignatureVerifyOneAfterTheOther) {
  const std::string foreign = foreignSignature();
  // These two checks make sure the sample has CRLF lines and a valid signature to begin with;
  // otherwise the later ones would prove nothing.
  ASSERT_NE(foreign.find("\r\n"), std::string::npos);
  ASSERT_TRUE(xmlsecVerifies(foreign, token().certificate, "S1"));
  const Result first = enveloped(foreign, "", "", true);
  expectVerified(first);
  std::string log;
  EXPECT_TRUE(xmlsecVerifies(first.xml, token().certificate, "S1", {}, &log)) << log << first.xml;
  EXPECT_NE(first.xml.find("<x:item>veri</x:item>\r\n"), std::string::npos);  // the client's text stays
  const Result second = enveloped(first.xml, "", "", true);
  expectVerified(second);
  EXPECT_TRUE(xmlsecVerifies(second.xml, token().certificate, first.task.signatureId, {}, &log)) << log;
  EXPECT_TRUE(xmlsecVerifies(second.xml, token().certificate, "S1", {}, &log)) << log;
  // Both counter-signatures share one UnsignedProperties: the second run adds to the element that
  // is already there.
  EXPECT_EQ(vorn::test::occurrences(second.xml, "<xades:UnsignedProperties>"), 1);
  EXPECT_EQ(vorn::test::occurrences(second.xml, "<xades:CounterSignature>"), 2);
}

TEST_F(XadesSignatures, CounterSignatureOfAnEnvelopedSignatureInAnInvoice) {
  const Result signedInvoice = enveloped(kInvoice, "//ext:ExtensionContent");
  ASSERT_EQ(signedInvoice.code, 0);
  const Result counter = enveloped(signedInvoice.xml, "", "", true);
  expectVerified(counter);
  // The original signature covers the document minus itself, and the counter-signature sits inside
  // it, so the original digest stays the same.
  EXPECT_TRUE(xmlsecVerifies(counter.xml, token().certificate, signedInvoice.task.signatureId));
}

// Entities declared in the document type: expanded in an enveloped signature; a document to
// counter-sign keeps its text, whose references in content no canonicalizer digests: refused (one in
// an attribute value is read as its text).
TEST_F(XadesSignatures, DocumentsWithDeclaredEntities) {
  const Result signedNote = enveloped("<!DOCTYPE note [<!ENTITY co 'Kavren'>]><note><from>&co;</from></note>", "/note");
  ASSERT_EQ(signedNote.code, 0);
  EXPECT_NE(signedNote.xml.find("<from>Kavren</from>"), std::string::npos);
  EXPECT_TRUE(xmlsecVerifies(signedNote.xml, token().certificate));
  // The signing above has logged in, and its C_Login would fail the refusal check.
  StandIn::clearJournal();
  const std::string withReference = std::regex_replace(signedNote.xml, std::regex("<note>"), "<note><by>&co;</by>");
  expectRefusedBeforeSigning(enveloped(withReference, "", "", true), vorn::codes::ERROR_INVALID_XML_FORMAT);
  // The edit changes text that the first signature covers, so only the counter-signature is
  // verified below.
  const std::string inAttribute = std::regex_replace(signedNote.xml, std::regex("<note>"), "<note by=\"&co;\">");
  const Result counter = enveloped(inAttribute, "", "", true);
  expectVerified(counter);
  EXPECT_NE(counter.xml.find("<note by=\"&co;\">"), std::string::npos);
}

TEST_F(XadesSignatures, CounterSignatureRefusals) {
  const int structure = vorn::codes::ERROR_INVALID_SIGNATURE_STRUCTURE;
  // This code is for XML that parses but has no complete signature to counter-sign; text that does
  // not parse gives the format code instead.
  expectRefusedBeforeSigning(enveloped("<r/>", "", "", true), structure);
  expectRefusedBeforeSigning(enveloped("<r><ds:Signature><ds:SignatureValue/></ds:Signature></r>", "", "", true),
                             structure);
  expectRefusedBeforeSigning(enveloped("<r", "", "", true), vorn::codes::ERROR_INVALID_XML_FORMAT);
}

TEST(XadesSigningTime, WritesTheLocalOffset) {
  const QDate date(2024, 3, 5);
  const QTime time(14, 7, 9, 45);
  EXPECT_EQ(signingTimeText(QDateTime(date, time, Qt::OffsetFromUTC, 3 * 3600)), "2024-03-05T14:07:09.045+03:00");
  // Five and a half hours west is -19800 seconds: the sign is written once in front and the
  // minutes stay positive. The 45 milliseconds are padded to 045.
  EXPECT_EQ(signingTimeText(QDateTime(date, time, Qt::OffsetFromUTC, -(5 * 3600 + 30 * 60))),
            "2024-03-05T14:07:09.045-05:30");
  EXPECT_EQ(signingTimeText(QDateTime(date, time, Qt::UTC)), "2024-03-05T14:07:09.045+00:00");
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may change the text getenv points to. Afterwards saved only tells
  // whether TZ was set at all.
  const std::string before = saved ? saved : "";
  setenv("TZ", "Europe/Istanbul", 1);
  tzset();
  EXPECT_EQ(signingTimeText(QDateTime(date, time, Qt::LocalTime)), "2024-03-05T14:07:09.045+03:00");
  setenv("TZ", "America/New_York", 1);
  tzset();
  // On 5 March New York is still on standard time, five hours behind UTC; a summer date would give
  // -04:00.
  EXPECT_EQ(signingTimeText(QDateTime(date, time, Qt::LocalTime)), "2024-03-05T14:07:09.045-05:00");
  // An unset TZ and an empty one mean different things, so an unset one is removed again. EXPECT
  // does not end the test, so this runs even after a failed check.
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
