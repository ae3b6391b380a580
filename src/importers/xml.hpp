// XML parts of office files, parsed with pugixml. Elements and attributes are matched by local
// name, whatever their namespace prefix. pugixml reads no DTD and expands no entity beyond the
// five predefined ones and character references, so no external entity is ever loaded.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::importers::xml {

// Parses the bytes in place (the document keeps its own copy); white-space-only text is kept.
Status load(pugi::xml_document& doc, std::string_view bytes);

// The name without its prefix.
std::string_view localName(const pugi::char_t* name);
bool is(const pugi::xml_node& n, std::string_view local);
// The first child element with that local name (null when none).
pugi::xml_node child(const pugi::xml_node& n, std::string_view local);
// The attribute with that local name ("" when none).
std::string_view attr(const pugi::xml_node& n, std::string_view local);
bool hasAttr(const pugi::xml_node& n, std::string_view local);

}  // namespace qv::importers::xml
