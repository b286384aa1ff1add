// The printed form of the XAdES documents, its libxml2 reading and the Canonical XML digests.
#include "vorn-xml-c14n.h"

#include <libxml/c14n.h>
#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/parser.h>

#include <QCryptographicHash>
#include <QString>
#include <QTextCodec>

#include <cctype>
#include <cstring>
#include <vector>

#include "vorn-log.h"
#include "vorn-response-codes.h"

namespace vorn::xvsigner::xades {
namespace {

// Does not return, so callers use it as a guard: toUtf8Document dereferences its codec right after
// a null check that ends here.
[[noreturn]] void refuse(const char* why) {
  VORN_LOG(ERROR, XaDES) << why;
  throw XmlRefusal{vorn::codes::ERROR_INVALID_XML_FORMAT};
}

// One UTF-8 sequence XML 1.0 cannot carry starts at p (p < end)? Input is valid UTF-8.
bool forbiddenAt(const unsigned char* p, const unsigned char* end) {
  // Of the octets below 0x20 only tab, LF and CR pass. Callers may test every octet in turn, since
  // a continuation octet is at least 0x80 and cannot be 0xEF.
  if (*p < 0x20) return *p != 0x09 && *p != 0x0A && *p != 0x0D;
  // U+FFFE and U+FFFF
  return *p == 0xEF && end - p >= 3 && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

// Appends value escaped as Canonical XML writes it, so that a parser reads the value back as it is:
// text escapes & < > and CR; attribute values also the double quote, TAB and LF.
void appendEscaped(std::string* out, const char* value, bool attribute) {
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  const auto* end = p + std::strlen(value);
  const unsigned char* run = p;
  for (; p < end; ++p) {
    const char* replacement = nullptr;
    switch (*p) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = attribute ? "&quot;" : nullptr; break;
      case '\t': replacement = attribute ? "&#x9;" : nullptr; break;
      case '\n': replacement = attribute ? "&#xA;" : nullptr; break;
      case '\r': replacement = "&#xD;"; break;
      default:
        if (forbiddenAt(p, end)) refuse("A character XML 1.0 cannot carry stands in the text");
    }
    if (replacement == nullptr) continue;
    out->append(reinterpret_cast<const char*>(run), p - run);
    out->append(replacement);
    run = p + 1;
  }
  out->append(reinterpret_cast<const char*>(run), end - run);
}

// Markup content written as it is (names, comments, PIs, CDATA, document type): checked only.
void appendRaw(std::string* out, const char* value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  const auto* end = p + std::strlen(value);
  for (const unsigned char* q = p; q < end; ++q) {
    if (forbiddenAt(q, end)) refuse("A character XML 1.0 cannot carry stands in the markup");
  }
  out->append(value, end - p);
}

void appendAttributes(std::string* out, const pugi::xml_node& node) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    out->push_back(' ');
    appendRaw(out, a.name());
    out->append("=\"");
    appendEscaped(out, a.value(), true);
    out->push_back('"');
  }
}

void appendCData(std::string* out, const char* value) {
  // "]]>" cannot stand in one section: split it over two.
  out->append("<![CDATA[");
  // Each cut falls between ]] and >. For a]]>b the first section holds a]] and the search goes on
  // at >, so the second section holds >b; joining the two gives the original text.
  const char* p = value;
  for (const char* hit; (hit = std::strstr(p, "]]>")) != nullptr; p = hit + 2) {
    std::string part(p, hit + 2 - p);
    appendRaw(out, part.c_str());
    out->append("]]><![CDATA[");
  }
  appendRaw(out, p);
  out->append("]]>");
}

// A node that is neither text nor an element nor the document.
void appendSimple(std::string* out, const pugi::xml_node& node) {
  switch (node.type()) {
    case pugi::node_comment:
      out->append("<!--");
      appendRaw(out, node.value());
      out->append("-->");
      break;
    case pugi::node_pi:
      out->append("<?");
      appendRaw(out, node.name());
      // The space is written only when content follows, so an instruction with a name alone gets
      // none.
      if (*node.value() != '\0') {
        out->push_back(' ');
        appendRaw(out, node.value());
      }
      out->append("?>");
      break;
    case pugi::node_declaration:
      out->append("<?");
      appendRaw(out, node.name());
      appendAttributes(out, node);
      out->append("?>");
      break;
    case pugi::node_doctype:
      out->append("<!DOCTYPE");
      if (*node.value() != '\0') {
        out->push_back(' ');
        appendRaw(out, node.value());
      }
      out->push_back('>');
      break;
    default:
      break;
  }
}

bool isText(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Strict check: besides broken sequences it turns down overlong forms, surrogates and values above
// 0x10FFFF. An empty string passes.
bool isUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int n = 0;
    unsigned int cp = 0;
    // n is the number of continuation octets the lead octet announces, and cp starts with its
    // payload bits. C3 BC gives n = 1 and cp = 3, then 3 * 64 + 0x3C = 0xFC.
    if ((*p & 0xE0) == 0xC0) n = 1, cp = *p & 0x1F;
    else if ((*p & 0xF0) == 0xE0) n = 2, cp = *p & 0x0F;
    else if ((*p & 0xF8) == 0xF0) n = 3, cp = *p & 0x07;
    else return false;
    // A sequence takes n + 1 octets; without this test the loop below could read past the end of a
    // text that stops early.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Smallest value that needs n continuation octets. C0 80 decodes to 0, which is below 0x80,
    // and is refused as overlong.
    static const unsigned int least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Takes the canonical form piece by piece, so it is hashed without being held in memory as a
// whole.
struct HashSink {
  QCryptographicHash hash{QCryptographicHash::Sha256};
};

// The result tells libxml2 that all octets were taken; a negative one would count as a write
// error.
int hashWrite(void* context, const char* buffer, int length) {
  static_cast<HashSink*>(context)->hash.addData(buffer, length);
  return length;
}

int stringWrite(void* context, const char* buffer, int length) {
  static_cast<std::string*>(context)->append(buffer, length);
  return length;
}

int closeNothing(void*) { return 0; }

// The node set of a subtree (all of the document when apex is the document), less one subtree.
struct NodeSet {
  xmlNodePtr apex = nullptr;
  xmlNodePtr excluded = nullptr;
};

// Callback for libxml2. A node is in the set when the climb through its ancestors meets apex
// before excluded, so whole subtrees are chosen without a list of nodes. A node outside apex
// climbs to null and is left out.
int isVisible(void* data, xmlNodePtr node, xmlNodePtr parent) {
  const auto* set = static_cast<const NodeSet*>(data);
  xmlNodePtr n = node;
  // A namespace declaration is an xmlNs, which has no parent field where xmlNode has one, so the
  // climb starts from the element handed in as parent. An attribute follows its element in the
  // same way.
  if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) n = parent;
  for (; n != nullptr; n = n->parent) {
    if (n == set->excluded) return 0;
    if (n == set->apex) return 1;
  }
  return 0;
}

// Runs the canonicalizer into the writer; false when it fails.
bool canonicalize(xmlDoc* doc, xmlNodePtr apex, xmlNodePtr excluded, xmlOutputWriteCallback write, void* sink) {
  xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(write, closeNothing, sink, nullptr);
  if (buffer == nullptr) return false;
  NodeSet set;
  set.apex = apex == nullptr ? reinterpret_cast<xmlNodePtr>(doc) : apex;
  set.excluded = excluded;
  // With the full document no callback is passed, which spares the climb through the ancestors of
  // each node.
  const bool whole = set.apex == reinterpret_cast<xmlNodePtr>(doc) && excluded == nullptr;
  // Inclusive Canonical XML 1.0. The null prefix list is for the exclusive form only, and the 0
  // leaves comments out, so they do not affect a digest.
  const int written = xmlC14NExecute(doc, whole ? nullptr : isVisible, whole ? nullptr : &set, XML_C14N_1_0,
                                     nullptr, 0, buffer);
  // Closing writes out what is still buffered: the sink is complete only after this, and a write
  // error can still show up here. It also runs after a failure, to free the buffer.
  const int closed = xmlOutputBufferClose(buffer);
  return written >= 0 && closed >= 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Walks the tree in a loop, so deep nesting costs no call stack. When mark is met, markBegin gets
// the byte offset of its first bracket in out and markEnd the offset just past its last one; both
// stay untouched when mark is not in the tree.
void printXml(const pugi::xml_node& root, std::string* out, const pugi::xml_node& mark, std::size_t* markBegin,
              std::size_t* markEnd) {
  // The walk of pugixml's own printer (format_indent, empty indent): newline flags between nodes.
  bool newline = false;
  pugi::xml_node node = root;
  do {
    if (isText(node)) {
      if (node.type() == pugi::node_pcdata) appendEscaped(out, node.value(), false);
      else appendCData(out, node.value());
      // Text clears the flag so that no line break is added next to it, which would change the
      // content. With an empty child, then text, then the end tag, there is a break before the
      // child and none after it.
      newline = false;
    } else {
      if (newline) out->push_back('\n');
      if (node.type() == pugi::node_element) {
        newline = true;
        // Taken after the line break has been written, so the break is not part of the span.
        if (node == mark && markBegin != nullptr) *markBegin = out->size();
        out->push_back('<');
        appendRaw(out, node.name());
        appendAttributes(out, node);
        if (node.first_child()) {
          out->push_back('>');
          node = node.first_child();
          // This jumps to the loop condition, which holds because a child is never root itself.
          continue;
        }
        out->append(" />");
        if (node == mark && markEnd != nullptr) *markEnd = out->size();
      } else if (node.type() == pugi::node_document) {
        newline = false;
        if (node.first_child()) {
          node = node.first_child();
          continue;
        }
      } else {
        appendSimple(out, node);
        newline = true;
      }
    }
    // Moves to the next sibling, or climbs and writes end tags until a parent has one. Stopping at
    // root keeps the siblings of root out of the output.
    while (node != root) {
      if (node.next_sibling()) {
        node = node.next_sibling();
        break;
      }
      node = node.parent();
      if (node.type() == pugi::node_element) {
        if (newline) out->push_back('\n');
        out->append("</");
        out->append(node.name());
        out->push_back('>');
        if (node == mark && markEnd != nullptr) *markEnd = out->size();
        newline = true;
      }
    }
  } while (node != root);
  if (newline) out->push_back('\n');
}

std::string printXml(const pugi::xml_node& node) {
  std::string out;
  printXml(node, &out);
  return out;
}

// Gives null when the text is not well-formed. Entity references are not substituted and nothing
// is fetched from the network; XML_PARSE_HUGE lifts libxml2's built-in size and depth limits.
XmlDoc readPrintedText(const std::string& text) {
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!context) return XmlDoc();
  XmlDoc doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                               XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_COMPACT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A prefix without a declaration is a namespace error libxml2 reads on: no verifier would.
  if (doc && !context->nsWellFormed) doc.reset();
  return doc;
}

// Zero-based position in document order: a root holding b and c gives 0, 1 and 2. elementAt and
// findElementSpan count the same way, so the number leads from a pugixml node to its libxml2 node
// or its place in the text, provided all three hold the same elements in the same order.
std::size_t elementOrdinal(const pugi::xml_node& element) {
  std::size_t ordinal = 0;
  pugi::xml_node node = element.root().first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      if (node == element) return ordinal;
      ++ordinal;
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return std::string::npos;
}

namespace {
// The node after node in document order, entering elements only; null after the last.
xmlNodePtr nextInDocument(xmlDoc* doc, xmlNodePtr node) {
  if (node->type == XML_ELEMENT_NODE && node->children != nullptr) return node->children;
  while (node->next == nullptr) {
    node = node->parent;
    if (node == nullptr || node == reinterpret_cast<xmlNodePtr>(doc)) return nullptr;
  }
  return node->next;
}
}  // namespace

xmlNodePtr elementAt(xmlDoc* doc, std::size_t ordinal) {
  std::size_t count = 0;
  for (xmlNodePtr node = doc == nullptr ? nullptr : doc->children; node != nullptr; node = nextInDocument(doc, node)) {
    if (node->type == XML_ELEMENT_NODE && count++ == ordinal) return node;
  }
  return nullptr;
}

bool refersToEntities(xmlDoc* doc) {
  for (xmlNodePtr node = doc == nullptr ? nullptr : doc->children; node != nullptr; node = nextInDocument(doc, node)) {
    if (node->type == XML_ENTITY_REF_NODE) return true;
  }
  return false;
}

std::string qualifiedName(const xmlNode* element) {
  std::string name;
  if (element->ns != nullptr && element->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(element->ns->prefix);
    name += ':';
  }
  return name + reinterpret_cast<const char*>(element->name);
}

void setText(xmlNodePtr element, const std::string& text) {
  while (element->children != nullptr) {
    xmlNodePtr child = element->children;
    // xmlFreeNode does not detach a node from its parent, so unlinking comes first; it also moves
    // the next child to the front for the loop.
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  xmlAddChild(element, xmlNewTextLen(reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size())));
}

// An empty result means a failure or an empty node set; the partial output of a failed run is
// dropped.
std::string canonicalText(xmlDoc* doc, xmlNodePtr apex, xmlNodePtr excluded) {
  std::string text;
  if (!canonicalize(doc, apex, excluded, stringWrite, &text)) return std::string();
  return text;
}

// SHA-256, as 32 raw octets, of the text canonicalText gives for the same arguments. A failure
// gives an empty array instead.
QByteArray canonicalizeAndCalculateTreeDigest(xmlDoc* doc, xmlNodePtr apex, xmlNodePtr excluded) {
  HashSink sink;
  if (!canonicalize(doc, apex, excluded, hashWrite, &sink)) return QByteArray();
  return sink.hash.result();
}

// Scans the raw text and does not compare tag names, so the text must be well-formed. A blank span
// means the ordinal was not found; for an element closed within its own start tag only start is
// set.
ElementSpan findElementSpan(const std::string& text, std::size_t ordinal) {
  ElementSpan span;
  std::vector<std::size_t> open;  // ordinals of the elements whose end tag is still to come
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skipPast = [&](const char* closing) {
    const std::size_t at = text.find(closing, i);
    // A missing end mark moves i to the end of the text, where the main loop finds no further
    // bracket and stops.
    i = at == std::string::npos ? n : at + std::strlen(closing);
  };
  // From the "<" at i to the ">" that ends the markup outside quotes (and, for a document type, outside
  // its internal subset); i is left on that ">" (n when there is none).
  auto skipToTagEnd = [&](bool withSubset) {
    char quote = 0;
    int depth = 0;
    for (++i; i < n; ++i) {
      const char c = text[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (withSubset && c == '[') {
        ++depth;
      } else if (withSubset && c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        break;
      }
    }
  };
  while ((i = text.find('<', i)) != std::string::npos) {
    // Comments and CDATA are tested before the general <! case, because they may hold quotes and
    // brackets that must not be read as markup.
    if (text.compare(i, 4, "<!--") == 0) {
      skipPast("-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      skipPast("]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      skipPast("?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      skipToTagEnd(true);  // document type
      ++i;
    } else if (text.compare(i, 2, "</") == 0) {
      const std::size_t tagStart = i;
      skipPast(">");
      if (open.empty()) return ElementSpan();
      if (open.back() == ordinal) {
        span.endTag = tagStart;
        span.end = i;
        return span;
      }
      open.pop_back();
    } else {
      const std::size_t tagStart = i;
      skipToTagEnd(false);
      const bool empty = i < n && text[i - 1] == '/';
      ++i;
      if (count == ordinal) {
        span.start = tagStart;
        if (empty) return span;
      }
      if (!empty) open.push_back(count);
      ++count;
    }
  }
  return ElementSpan();
}

std::string toUtf8Document(const QByteArray& input) {
  std::string text = input.toStdString();
  // The byte order mark has to go first, as the tests for the declaration expect it at offset 0.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    refuse("The document is not in UTF-8");  // UTF-16
  }
  // The white space sets a declaration apart from an instruction such as xml-stylesheet.
  if (text.compare(0, 5, "<?xml") == 0 && text.size() > 5 && std::isspace(static_cast<unsigned char>(text[5]))) {
    const std::size_t close = text.find("?>");
    if (close == std::string::npos) refuse("The XML declaration cannot be read");
    const std::string declaration = text.substr(0, close);
    const std::size_t key = declaration.find("encoding");
    if (key != std::string::npos) {
      std::size_t q = declaration.find_first_of("\"'", key);
      const std::size_t eq = declaration.find('=', key);
      if (q == std::string::npos || eq == std::string::npos || eq > q) refuse("The XML declaration cannot be read");
      const std::size_t qEnd = declaration.find(declaration[q], q + 1);
      if (qEnd == std::string::npos) refuse("The XML declaration cannot be read");
      const std::string name = lower(declaration.substr(q + 1, qEnd - q - 1));
      if (name != "utf-8" && name != "utf8") {
        const char* codecName = nullptr;
        if (name == "iso-8859-9" || name == "iso8859-9" || name == "iso_8859-9" || name == "latin5" || name == "l5") {
          codecName = "ISO-8859-9";
        } else if (name == "windows-1254" || name == "cp1254") {
          codecName = "windows-1254";
        }
        // An encoding name not listed above and a codec Qt does not offer both end as null here
        // and are refused.
        QTextCodec* codec = codecName ? QTextCodec::codecForName(codecName) : nullptr;
        if (codec == nullptr) refuse("The document is declared in an encoding other than UTF-8, ISO-8859-9 or windows-1254");
        std::string converted = codec->toUnicode(QByteArray::fromStdString(text)).toUtf8().toStdString();
        // The declaration is ASCII in both: the same offsets.
        converted.replace(q + 1, qEnd - q - 1, "UTF-8");
        return converted;
      }
    }
  }
  // QString::fromUtf8 puts U+FFFD in place of malformed sequences, so the result is valid UTF-8,
  // which the character check of the printer expects. Valid text is kept octet for octet.
  if (!isUtf8(text)) text = QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUtf8().toStdString();
  return text;
}

namespace {
void noteExternal(void* payload, void* data, const xmlChar*) {
  const auto* entity = static_cast<const xmlEntity*>(payload);
  if (entity->etype != XML_INTERNAL_GENERAL_ENTITY && entity->etype != XML_INTERNAL_PREDEFINED_ENTITY) {
    *static_cast<bool*>(data) = true;
  }
}

bool declaresExternalEntities(xmlDoc* doc) {
  bool external = false;
  if (doc->intSubset == nullptr) return false;
  if (doc->intSubset->entities != nullptr) {
    xmlHashScan(static_cast<xmlHashTablePtr>(doc->intSubset->entities), noteExternal, &external);
  }
  if (doc->intSubset->pentities != nullptr) external = true;  // parameter entities: refused outright
  // A document type that names an external subset counts too, even when it declares no entity of
  // its own.
  return external || doc->intSubset->ExternalID != nullptr || doc->intSubset->SystemID != nullptr;
}
}  // namespace

// Leaves the text untouched unless an entity declaration follows a document type; otherwise the
// text is replaced by libxml2's own print of the expanded document.
void expandInternalEntities(std::string* text) {
  const std::size_t doctype = text->find("<!DOCTYPE");
  if (doctype == std::string::npos || text->find("<!ENTITY", doctype) == std::string::npos) return;
  const int size = static_cast<int>(text->size());
  // First read without substitution: only a document of internal entities is read again with it.
  XmlDoc plain(xmlReadMemory(text->data(), size, nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                         XML_PARSE_NOWARNING));
  if (!plain) refuse("The document with entity declarations cannot be read");
  if (declaresExternalEntities(plain.get())) refuse("The document declares external entities");
  // XML_PARSE_NOENT substitutes the entities while reading. XML_PARSE_HUGE is not set, so
  // libxml2's limits on entity growth stay in force.
  XmlDoc expanded(xmlReadMemory(text->data(), size, nullptr, "UTF-8",
                                XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!expanded) refuse("The document's entities cannot be expanded");
  xmlChar* dump = nullptr;
  int length = 0;
  xmlDocDumpMemoryEnc(expanded.get(), &dump, &length, "UTF-8");
  if (dump == nullptr) refuse("The document's entities cannot be expanded");
  text->assign(reinterpret_cast<const char*>(dump), length);
  xmlFree(dump);
}

}  // namespace vorn::xvsigner::xades
