/*
 * Parses a whole XML part into a pugixml tree and finds children and attributes with the prefix
 * cut from their names, so "x:row" and "row" match alike. The views returned point into the tree,
 * so they last no longer than the document.
 */
#include "importers/xml.hpp"

#include <cstring>

namespace qv::importers::xml {

Status load(pugi::xml_document& doc, std::string_view bytes) {
    // Without parse_ws_pcdata a text node of blanks alone would be dropped, and a string of one
    // space would read as empty.
    const unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata;
    pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), opts, pugi::encoding_auto);
    if (!r) return Error(std::string(r.description()) + " at offset " + std::to_string(r.offset));
    if (!doc.document_element()) return Error("no root element");
    return {};
}

std::string_view localName(const pugi::char_t* name) {
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

bool is(const pugi::xml_node& n, std::string_view local) {
    return n.type() == pugi::node_element && localName(n.name()) == local;
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (is(c, local)) return c;
    return {};
}

// An empty value and an absent attribute look alike here; hasAttr tells them apart.
std::string_view attr(const pugi::xml_node& n, std::string_view local) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        if (localName(a.name()) == local) return a.value();
    return {};
}

bool hasAttr(const pugi::xml_node& n, std::string_view local) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        if (localName(a.name()) == local) return true;
    return false;
}

}  // namespace qv::importers::xml
