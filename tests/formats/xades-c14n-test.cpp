// The printed form of the XAdES documents and the Canonical XML 1.0 taken over its reading, against
// xmllint's canonicalizer and the known canonical texts of the signature elements.
#include <gtest/gtest.h>

#include "test-pki.h"
#include "vorn-response-codes.h"
#include "vorn-xml-c14n.h"

using namespace vorn::xvsigner::xades;

namespace {

// Sends small documents through printing, reading back and canonicalizing, and compares the text
// at each step. Most tests take one path: pugixml parses the input, printXml writes it,
// readPrintedText turns that into a libxml2 document, and canonicalText works on the result. An
// element of the pugixml tree is found again in the libxml2 tree by its ordinal. The line feeds in
// the expected canonical texts come from the printer. The last tests work on raw text instead:
// element spans, transcoding and entities.
pugi::xml_document parse(const std::string& text) {
  pugi::xml_document document;
  // parse_full keeps the declaration, document type, comments and processing instructions, which
  // pugixml's default drops. A failed parse is reported but does not end the test.
  EXPECT_TRUE(document.load_string(text.c_str(), pugi::parse_full)) << text;
  return document;
}

std::string printed(const std::string& text) {
  pugi::xml_document document = parse(text);
  return printXml(document);
}

int refusalOf(const std::string& text) {
  try {
    printed(text);
  } catch (const XmlRefusal& refusal) {
    return refusal.code;
  }
  return 0;
}

// Canonical text of the first element named name, over the printed text read back.
std::string canonicalOf(const std::string& text, const char* name) {
  pugi::xml_document document = parse(text);
  // pugixml's XPath knows no namespaces and compares names as written, so a prefixed name matches
  // on the prefix itself, whatever URI it is bound to.
  const pugi::xml_node node = document.select_node((std::string("//") + name).c_str()).node();
  XmlDoc read = readPrintedText(printXml(document));
  EXPECT_TRUE(read);
  // The ordinal counted in the pugixml tree is looked up in the libxml2 tree, so both must hold
  // the same elements in the same order. The name check that follows shows when they have drifted
  // apart.
  xmlNodePtr apex = elementAt(read.get(), elementOrdinal(node));
  EXPECT_EQ(qualifiedName(apex), name);
  return canonicalText(read.get(), apex, nullptr);
}

std::string xmllintC14N(const std::string& text) {
  vorn::test::TempDir dir;
  vorn::test::writeFile(dir.file("in.xml"), text);
  int status = -1;
  const std::string out = vorn::test::runCommand("xmllint --nonet --c14n " + dir.file("in.xml"), &status);
  EXPECT_EQ(status, 0);
  return out;
}

TEST(XmlPrinter, PrintsOneNodePerLineWithTheEscapesOfTheRules) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Lines break between pieces of markup but not beside text: the empty b between x and y stays
  // inline, and CDATA counts as text, so the comment before it gets no line feed. White space
  // between elements is replaced by these breaks.
  const Case cases[] = {
      {"<a>x<b/>y</a>", "<a>x<b />y</a>\n"},
      {"<a><b>x</b></a>", "<a>\n<b>x</b>\n</a>\n"},
      {"<a>\n  <b/>\n  <c>t</c>\n</a>", "<a>\n<b />\n<c>t</c>\n</a>\n"},
      // Attributes: '>' escaped, TAB, LF and CR as Canonical XML's references, the apostrophe raw.
      {"<a t=\"&gt;&#9;&#10;&#13;&quot;'&amp;&lt;\"/>", "<a t=\"&gt;&#x9;&#xA;&#xD;&quot;'&amp;&lt;\" />\n"},
      // Text: & < > and a CR from a reference escaped; quotes, TAB and LF as they are.
      {"<a>&amp;&lt;&gt;\"'\t&#10;&#13;</a>", "<a>&amp;&lt;&gt;\"'\t\n&#xD;</a>\n"},
      {"<?xml version='1.0' encoding='UTF-8'?><!DOCTYPE a><?p x y?><a><!--c--><![CDATA[<]]></a><?q?>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE a>\n<?p x y?>\n<a>\n<!--c--><![CDATA[<]]></a>\n<?q?>\n"},
      {"<a>ı&#x131;ğ</a>", "<a>\xC4\xB1\xC4\xB1\xC4\x9F</a>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.input), c.output) << c.input;
}

TEST(XmlPrinter, MarksTheOffsetsOfOneElement) {
  pugi::xml_document document = parse("<a><b><c/></b><d/></a>");
  std::string out;
  std::size_t begin = 0;
  std::size_t end = 0;
  printXml(document, &out, document.child("a").child("b"), &begin, &end);
  // The start tag of a and its line feed take offsets 0 to 3, so begin is 4, and the 14 characters
  // of b end at 18. The line feed after b is outside the span.
  EXPECT_EQ(out.substr(begin, end - begin), "<b>\n<c />\n</b>");
}

TEST(XmlPrinter, RefusesCharactersXml10CannotCarry) {
  // XML 1.0 allows only TAB, LF and CR below U+0020. pugixml takes the others, raw or as a
  // reference, so the refusal has to come from printXml.
  const int invalid = vorn::codes::ERROR_INVALID_XML_FORMAT;
  EXPECT_EQ(refusalOf("<a>&#1;</a>"), invalid);
  EXPECT_EQ(refusalOf("<a>\x1b</a>"), invalid);
  EXPECT_EQ(refusalOf("<a t='&#27;'/>"), invalid);
  EXPECT_EQ(refusalOf("<a>\xEF\xBF\xBE</a>"), invalid);  // U+FFFE
  EXPECT_EQ(refusalOf("<a>&#9;&#10;&#13;</a>"), 0);
}

// Documents with what the older canonical form got wrong: comments, CDATA, PIs, xml:lang,
// namespaces declared between the root and the node, a default namespace declared again, prefixed
// and unprefixed attributes.
const char* const kDocuments[] = {
    "<doc xmlns='urn:d' xmlns:r='urn:r'>\n  <r:item b='2' a='x&amp;y' xmlns:q='urn:q'><!-- note -->Tom &amp; "
    "Jerry<q:e/><f>1 &lt; 2</f><![CDATA[raw]]></r:item>\n</doc>",
    "<?xml version='1.0'?>\n<?style a?><!--c--><r xmlns:a='urn:a' xml:lang='tr'><m xmlns:p='urn:p'><p:n "
    "a:z='1' y='2' xmlns='urn:x'><p:k xmlns='urn:y'/><i xmlns=''/></p:n></m></r>",
    "<Invoice xmlns='urn:oasis:names:specification:ubl:schema:xsd:Invoice-2' "
    "xmlns:cbc='urn:cbc' xmlns:ext='urn:ext'><ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/>"
    "</ext:UBLExtension></ext:UBLExtensions><cbc:ID>GİB2024 &#x131;şç</cbc:ID><cbc:Note>a\tb</cbc:Note>"
    "</Invoice>",
};

void removeComments(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child;) {
    // The sibling is fetched first, because remove_child destroys child and its links with it.
    pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_comment) node.remove_child(child);
    else removeComments(child);
    child = next;
  }
}

// xmllint keeps comments: the documents lose theirs before they are printed.
TEST(XmlCanonical, WholeDocumentEqualsXmllintOverThePrintedText) {
  for (const char* input : kDocuments) {
    pugi::xml_document document = parse(input);
    removeComments(document);
    const std::string text = printXml(document);
    XmlDoc read = readPrintedText(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(canonicalText(read.get(), nullptr, nullptr), xmllintC14N(text)) << input;
  }
}

TEST(XmlCanonical, SubtreesCarryTheNamespacesAndXmlAttributesInScope) {
  // Inclusive canonicalization writes every namespace in scope, so the root's default namespace
  // comes along unused. Attributes b and a are sorted, the comment goes, CDATA becomes plain text,
  // and the line feed before Tom is the one printed in front of the comment.
  EXPECT_EQ(canonicalOf(kDocuments[0], "r:item"),
            "<r:item xmlns=\"urn:d\" xmlns:q=\"urn:q\" xmlns:r=\"urn:r\" a=\"x&amp;y\" b=\"2\">\nTom &amp; "
            "Jerry<q:e></q:e>\n<f>1 &lt; 2</f>raw</r:item>");
  // xml:lang is inherited from the root. Attributes sort by namespace URI first: y has none, then
  // xml:lang with its http URI, then a:z in urn:a. The empty xmlns on i stays because it cancels
  // the default urn:x.
  EXPECT_EQ(canonicalOf(kDocuments[1], "p:n"),
            "<p:n xmlns=\"urn:x\" xmlns:a=\"urn:a\" xmlns:p=\"urn:p\" y=\"2\" xml:lang=\"tr\" a:z=\"1\">\n"
            "<p:k xmlns=\"urn:y\"></p:k>\n<i xmlns=\"\"></i>\n</p:n>");
  // The expected literal is split after the escape B0 because the next letter, B, is a hex digit
  // and would be read as part of the escape.
  EXPECT_EQ(canonicalOf(kDocuments[2], "cbc:ID"),
            "<cbc:ID xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" xmlns:cbc=\"urn:cbc\" "
            "xmlns:ext=\"urn:ext\">G\xC4\xB0" "B2024 \xC4\xB1\xC5\x9F\xC3\xA7</cbc:ID>");
}

TEST(XmlCanonical, SignedInfoOfAnEnvelopingSignatureKeepsItsKnownBytes) {
  const std::string ds = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
  const std::string method = "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>";
  const std::string signature =
      "<ds:Signature " + ds + " Id=\"Signature-Id-1\"><ds:SignedInfo " + ds +
      "><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference Id=\"Reference-Id-1\" URI=\"#Signed-Properties-Id-1\" "
      "Type=\"http://uri.etsi.org/01903#SignedProperties\">" + method +
      "<ds:DigestValue>D1</ds:DigestValue></ds:Reference><ds:Reference Id=\"Reference-Id-2\" URI=\"#Object-Id-2\">" +
      method + "<ds:DigestValue>D2</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:Object " + ds +
      " Encoding=\"http://www.w3.org/2000/09/xmldsig#base64\" Id=\"Object-Id-2\">AAEC</ds:Object></ds:Signature>";
  const std::string m = "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></ds:DigestMethod>";
  // The line feeds between elements belong to the canonical bytes, so a change to the printer's
  // breaks changes them. The Id of ds:Signature is not carried down: a subtree inherits only
  // attributes in the xml namespace.
  EXPECT_EQ(canonicalOf(signature, "ds:SignedInfo"),
            "<ds:SignedInfo " + ds + ">\n"
            "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
            "</ds:CanonicalizationMethod>\n"
            "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>\n"
            "<ds:Reference Id=\"Reference-Id-1\" Type=\"http://uri.etsi.org/01903#SignedProperties\" "
            "URI=\"#Signed-Properties-Id-1\">\n" + m + "\n<ds:DigestValue>D1</ds:DigestValue>\n</ds:Reference>\n"
            "<ds:Reference Id=\"Reference-Id-2\" URI=\"#Object-Id-2\">\n" + m +
            "\n<ds:DigestValue>D2</ds:DigestValue>\n</ds:Reference>\n</ds:SignedInfo>");
  EXPECT_EQ(canonicalOf(signature, "ds:Object"),
            "<ds:Object " + ds + " Encoding=\"http://www.w3.org/2000/09/xmldsig#base64\" Id=\"Object-Id-2\">AAEC"
            "</ds:Object>");
}

TEST(XmlCanonical, TextPugixmlReadsButNoVerifierWouldIsNotRead) {
  // An attribute given twice and two undeclared prefixes: pugixml accepts them and they print, but
  // reading back gives a null document, not an exception.
  for (const char* input : {"<a b='1' b='2'/>", "<p:a/>", "<a xmlns:p='urn:p'><q:b/></a>"}) {
    EXPECT_FALSE(readPrintedText(printed(input))) << input;
  }
  EXPECT_TRUE(readPrintedText(printed("<a xmlns:p='urn:p'><p:b/></a>")));
}

TEST(XmlCanonical, TheEnvelopedTransformLeavesOutOneSubtree) {
  const std::string input = "<r><a>1</a><ds:Signature xmlns:ds='urn:s'><x/></ds:Signature><!--c--></r>";
  pugi::xml_document document = parse(input);
  XmlDoc read = readPrintedText(printXml(document));
  xmlNodePtr signature = elementAt(read.get(), elementOrdinal(document.child("r").child("ds:Signature")));
  // Three line feeds remain after a: one printed after a itself, one after the omitted signature
  // and one after the dropped comment.
  EXPECT_EQ(canonicalText(read.get(), nullptr, signature), "<r>\n<a>1</a>\n\n\n</r>");
  EXPECT_EQ(canonicalizeAndCalculateTreeDigest(read.get(), nullptr, signature).size(), 32);
}

TEST(XmlText, FindsTheSpanOfAnElementPastCommentsCDataAndDoctype) {
  // A plain search for tags would go wrong on the bracket in the entity value, the tag in the
  // comment, the bracket in the attribute and the end tag in CDATA.
  const std::string text =
      "<!DOCTYPE r [<!ENTITY e '>'>]><r><!-- <x> --><a k='>'><![CDATA[</a>]]><b/></a><c></c></r>";
  pugi::xml_document document = parse(text);
  const ElementSpan a = findElementSpan(text, elementOrdinal(document.child("r").child("a")));
  EXPECT_EQ(text.substr(a.start, 10), "<a k='>'><");
  EXPECT_EQ(text.substr(a.endTag, a.end - a.endTag), "</a>");
  const ElementSpan b = findElementSpan(text, elementOrdinal(document.child("r").child("a").child("b")));
  EXPECT_EQ(text.substr(b.start, 4), "<b/>");
  // An empty-element tag has no end tag, so end is npos and must be tested before use. c, written
  // as a pair with nothing between, does have an end.
  EXPECT_EQ(b.end, std::string::npos);
  const ElementSpan c = findElementSpan(text, elementOrdinal(document.child("r").child("c")));
  EXPECT_EQ(text.substr(c.start, c.end - c.start), "<c></c>");
}

TEST(XmlText, TranscodesTheTurkishEncodingsAndRefusesOthers) {
  // "ğış" in ISO-8859-9 and windows-1254: F0 FD FE.
  for (const char* name : {"ISO-8859-9", "windows-1254", "iso-8859-9"}) {
    // ISO-8859-1 would read these three bytes as other letters. The encoding name is matched
    // whatever its case, and the declaration is rewritten to UTF-8.
    const std::string input = std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?><a>\xF0\xFD\xFE</a>";
    EXPECT_EQ(toUtf8Document(QByteArray::fromStdString(input)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC4\x9F\xC4\xB1\xC5\x9F</a>");
  }
  EXPECT_EQ(toUtf8Document("<?xml version='1.0' encoding='utf-8'?><a>\xC4\x9F</a>"),
            "<?xml version='1.0' encoding='utf-8'?><a>\xC4\x9F</a>");
  EXPECT_EQ(toUtf8Document("<a>\xFF</a>"), "<a>\xEF\xBF\xBD</a>");  // not UTF-8: U+FFFD
  for (const char* input : {"<?xml version='1.0' encoding='UTF-16'?><a/>", "<?xml version='1.0' encoding='Shift_JIS'?><a/>"}) {
    try {
      toUtf8Document(input);
      ADD_FAILURE() << input;
    } catch (const XmlRefusal& refusal) {
      EXPECT_EQ(refusal.code, vorn::codes::ERROR_INVALID_XML_FORMAT);
    }
  }
}

TEST(XmlText, ExpandsInternalEntitiesAndRefusesExternalOnes) {
  // Character 350 is U+015E, in UTF-8 the bytes C5 9E. The tag is written anew as well, so its
  // single quotes come back double, while the predefined amp stays a reference.
  std::string text = "<?xml version='1.0'?><!DOCTYPE n [<!ENTITY co 'Kavren &#350;ti.'>]><n a='&co;'>&co; &amp;</n>";
  expandInternalEntities(&text);
  EXPECT_NE(text.find("<n a=\"Kavren \xC5\x9Eti.\">Kavren \xC5\x9Eti. &amp;</n>"), std::string::npos) << text;
  std::string plain = "<!DOCTYPE n><n>&amp;</n>";
  expandInternalEntities(&plain);
  EXPECT_EQ(plain, "<!DOCTYPE n><n>&amp;</n>");
  // Both kinds of external entity are refused: a general one used in content and a parameter one
  // used inside the document type.
  for (const char* external : {"<!DOCTYPE n [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><n>&x;</n>",
                               "<!DOCTYPE n [<!ENTITY % p SYSTEM 'file:///etc/hostname'> %p;]><n/>"}) {
    std::string t = external;
    try {
      expandInternalEntities(&t);
      ADD_FAILURE() << external << " gave " << t;
    } catch (const XmlRefusal& refusal) {
      EXPECT_EQ(refusal.code, vorn::codes::ERROR_INVALID_XML_FORMAT);
    }
  }
}

}  // namespace
