// A pull scanner over XML fed in chunks cut anywhere, without building a tree: what is not yet
// complete is kept until the next chunk. Elements match by local name; comments, processing
// instructions, DOCTYPE and CDATA are handled, text is entity-decoded (appendText) with the five
// predefined entities and character references only, and line ends read as LF; no DTD or
// external entity is ever read. Fails on a tag, comment or reference cut off by the end, and on
// elements left open. An error of onTag stops the scan and is returned as it is.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::importers {

class XmlPull {
public:
    virtual ~XmlPull() = default;

    // The next bytes of the part.
    Status feed(std::string_view chunk);
    // The end of the part.
    Status finish();

protected:
    // A start, end or empty-element tag: its local name and its attribute text, both valid only
    // during the call.
    virtual Status onTag(std::string_view name, std::string_view attrs, bool closing, bool selfClosing) = 0;
    // Character data as written (raw for CDATA), valid only during the call; one run of text
    // may come in several calls.
    virtual void onText(std::string_view text, bool raw) = 0;
    // The text of onText appended to out, references decoded unless raw.
    static void appendText(std::string& out, std::string_view text, bool raw);

private:
    // Scans what is complete in `xml`; the offset up to which it was consumed.
    Result<size_t> scan(std::string_view xml, bool last);

    int depth_ = 0;
    std::string pending_;  // an incomplete tail, waiting for more bytes
    size_t rescanAt_ = 0;  // pending_ is scanned again from this size on
};

// The value of the attribute with that local name in a tag's attribute text ("" when none).
std::string_view xmlAttrOf(std::string_view attrs, std::string_view local);

}  // namespace qv::importers
