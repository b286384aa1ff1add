#pragma once
// XML text as the service prints it, read back with libxml2, and the Canonical XML 1.0 digests
// taken over that reading.
//
//   std::string text = printXml(document);                 // the service's printed form
//   XmlDoc read = readPrintedText(text);                   // whitespace kept, as a verifier reads it
//   xmlNodePtr node = elementAt(read.get(), elementOrdinal(pugiNode));
//   QByteArray d = canonicalizeAndCalculateTreeDigest(read.get(), node, nullptr);
#include <libxml/tree.h>
#include <pugixml.hpp>

#include <QByteArray>

#include <cstddef>
#include <memory>
#include <string>

namespace vorn::xvsigner::xades {

inline constexpr char kC14NMethod[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

// A document the service refuses to sign, with its response code (51, 52, 53): thrown by the
// printer and the builders before the card signs, answered by the signature modes.
struct XmlRefusal {
  int code;
};

// Prints a node (a document: all its children) one node per line, without indentation: a line
// feed before every node that is not text, except the first one and one that follows text; before
// an end tag unless the last child is text; after the last node unless it is text. An element
// without children is closed by " />". Text escapes & < > and CR; attribute values also ", TAB and
// LF (CR, TAB and LF as &#xD; &#x9; &#xA;), so that a parser reads every value as it was.
// Throws XmlRefusal 51 for a character XML 1.0 cannot carry (C0 controls but TAB, LF, CR; U+FFFE, U+FFFF).
std::string printXml(const pugi::xml_node& node);
// The same, appended to out; when mark is a node below node, *markBegin and *markEnd receive the
// offsets of its start tag and of the end of its end tag in out.
void printXml(const pugi::xml_node& node, std::string* out, const pugi::xml_node& mark = pugi::xml_node(),
              std::size_t* markBegin = nullptr, std::size_t* markEnd = nullptr);

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// libxml2's reading of UTF-8 XML text, whitespace kept, no network, no entity substitution; null
// when it is not well-formed or not namespace-well-formed.
XmlDoc readPrintedText(const std::string& text);

// Position of an element among all elements in document order (the document element is 0).
std::size_t elementOrdinal(const pugi::xml_node& element);
// The element at that position; null when there is none.
xmlNodePtr elementAt(xmlDoc* doc, std::size_t ordinal);
// Whether an element's content holds an entity reference (readPrintedText keeps them; the
// canonicalizer cannot digest one).
bool refersToEntities(xmlDoc* doc);
// The qualified name as written ("ds:Signature").
std::string qualifiedName(const xmlNode* element);
// Replaces the element's children by one text node.
void setText(xmlNodePtr element, const std::string& text);

// Inclusive Canonical XML 1.0 without comments of the subtree at apex (the whole document when
// apex is null or the document), less the subtree at excluded (the enveloped-signature
// transform) when given.
std::string canonicalText(xmlDoc* doc, xmlNodePtr apex, xmlNodePtr excluded);
// SHA-256 of that text, streamed; empty when the canonicalizer fails.
QByteArray canonicalizeAndCalculateTreeDigest(xmlDoc* doc, xmlNodePtr apex, xmlNodePtr excluded);

// Offsets in XML text of the element with the given ordinal (elementOrdinal): the start of its
// start tag, the start of its end tag and the end of its end tag; all npos when not found, end
// positions npos for an element written as an empty-element tag. Comments, CDATA sections,
// processing instructions and the document type are skipped.
struct ElementSpan {
  std::size_t start = std::string::npos;
  std::size_t endTag = std::string::npos;
  std::size_t end = std::string::npos;
};
ElementSpan findElementSpan(const std::string& text, std::size_t ordinal);

// The input text as UTF-8: a declared encoding of ISO-8859-9 or windows-1254 is transcoded and
// the declaration then names UTF-8; UTF-8 (or none) is kept; any other throws XmlRefusal 51. Bytes that
// are not UTF-8 become U+FFFD.
std::string toUtf8Document(const QByteArray& input);

// A document whose document type declares entities, with their references replaced by their text
// (libxml2's reading, printed again in UTF-8); other documents are left as they are. A declared
// external entity (a file or an address) throws XmlRefusal 51: nothing is fetched.
void expandInternalEntities(std::string* text);

}  // namespace vorn::xvsigner::xades
