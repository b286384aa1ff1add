// The XML text paths of the XAdES builders on arbitrary input: the encoding of the declaration, the
// parse, the printer, its read-back and the element spans in the client's own text.
#include <easylogging++.h>

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

#include "fuzz-quiet-log.h"
#include "vorn-xml-c14n.h"

INITIALIZE_EASYLOGGINGPP

using namespace vorn::xvsigner::xades;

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
  } catch (const XmlRefusal&) {
  }
  return 0;
}
