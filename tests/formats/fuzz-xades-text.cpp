// The XML text paths of the XAdES builders on arbitrary input: the encoding of the declaration, the
// parse, the printer, its read-back (every attribute value and text as the parse gave it) and the
// element spans in the client's own text.
#include <easylogging++.h>

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz-quiet-log.h"
#include "vorn-xml-c14n.h"

INITIALIZE_EASYLOGGINGPP

using namespace vorn::xvsigner::xades;

namespace {

// Attribute values ("name=value", declarations aside) and the texts between markup that are not only
// white space (which the printer changes), in document order.
using Values = std::vector<std::string>;

void endRun(std::string* run, Values* out) {
  if (run->find_first_not_of(" \t\r\n") != std::string::npos) out->push_back("text " + *run);
  run->clear();
}

void valuesOf(const pugi::xml_node& parent, Values* out) {
  std::string run;
  for (const pugi::xml_node& node : parent.children()) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      run += node.value();
      continue;
    }
    endRun(&run, out);
    if (node.type() != pugi::node_element) continue;
    for (const pugi::xml_attribute& a : node.attributes()) {
      const std::string name = a.name();
      if (name != "xmlns" && name.rfind("xmlns:", 0) != 0) out->push_back(name + "=" + a.value());
    }
    valuesOf(node, out);
  }
  endRun(&run, out);
}

void valuesOf(const xmlNode* first, Values* out) {
  std::string run;
  for (const xmlNode* node = first; node != nullptr; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      run += reinterpret_cast<const char*>(node->content);
      continue;
    }
    endRun(&run, out);
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
      std::string name;
      if (a->ns != nullptr && a->ns->prefix != nullptr) {
        name = reinterpret_cast<const char*>(a->ns->prefix);
        name += ':';
      }
      name += reinterpret_cast<const char*>(a->name);
      out->push_back(name + "=" + reinterpret_cast<const char*>(value));
      xmlFree(value);
    }
    valuesOf(node->children, out);
  }
  endRun(&run, out);
}

bool hasDoctype(const pugi::xml_document& document) {
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_doctype) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::test::silenceLogOnce();
  try {
    std::string text = toUtf8Document(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    text.resize(std::strlen(text.c_str()));
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_full, pugi::encoding_utf8)) return 0;
    // Every element's span starts at its start tag, and a closed one ends with its end tag.
    std::size_t ordinal = 0;
    for (pugi::xml_node node = document.first_child(); node && ordinal < 64;) {
      if (node.type() == pugi::node_element) {
        const ElementSpan span = findElementSpan(text, elementOrdinal(node));
        if (span.start != std::string::npos && text[span.start] != '<') abort();
        if (span.end != std::string::npos && (span.end > text.size() || text[span.end - 1] != '>')) abort();
        ++ordinal;
      }
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node && !node.next_sibling()) node = node.parent();
      if (node) node = node.next_sibling();
    }
    XmlDoc read = readPrintedText(printXml(document));
    if (read && document.document_element()) {
      xmlNodePtr root = elementAt(read.get(), elementOrdinal(document.document_element()));
      if (root == nullptr || qualifiedName(root) != document.document_element().name()) abort();
      canonicalizeAndCalculateTreeDigest(read.get(), root, nullptr);
    }
    // A document type may give attributes defaults and types whose values a parser normalises.
    if (read && !hasDoctype(document)) {
      Values parsed;
      Values readBack;
      valuesOf(document, &parsed);
      valuesOf(read->children, &readBack);
      if (parsed != readBack) abort();
    }
  } catch (const XmlRefusal&) {
  }
  return 0;
}
