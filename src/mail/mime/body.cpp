// Standard road: GMime reads the tree; the strict rules (header block size, known transfer
// encodings and charsets, nesting depth) are checked on top of it, since GMime itself is
// lenient. Any failure sends the whole message to the byte-level fallback.
#include <gmime/gmime.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mail/mime/body.hpp"
#include "mail/mime/body_detail.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qv::mail::mime {
namespace {

using detail::MediaType;

constexpr size_t kMaxHeaderBlock = 1048576;

// Owns one GObject reference.
template <typename T>
struct BdRef {
    T* p = nullptr;
    explicit BdRef(T* x) : p(x) {}
    ~BdRef() {
        if (p) g_object_unref(p);
    }
    BdRef(const BdRef&) = delete;
    BdRef& operator=(const BdRef&) = delete;
};

// The header's value unfolded (CR/LF dropped) and trimmed; nullopt when absent.
std::optional<std::string> bd_header(GMimeObject* obj, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    if (!list) return std::nullopt;
    GMimeHeader* h = g_mime_header_list_get_header(list, name);
    if (!h) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(h);
    std::string v;
    for (const char* c = raw ? raw : ""; *c; ++c)
        if (*c != '\r' && *c != '\n') v.push_back(*c);
    return text::trimSpace(v);
}

// The reader's view of Content-Type: absent -> text/plain; unparsable -> the raw value;
// RFC 2047 words in parameter values decoded with the full charset table.
MediaType bd_contentType(GMimeObject* obj) {
    auto raw = bd_header(obj, "Content-Type");
    MediaType mt;
    // An empty value carries no type; read it as absent, RFC 2045's default.
    if (!raw || raw->empty()) {
        mt.type = "text/plain";
        mt.typeOk = mt.paramsOk = true;
        return mt;
    }
    mt = detail::parseMediaType(*raw);
    if (!mt.typeOk || !mt.paramsOk) {
        MediaType r;
        r.type = *raw;
        return r;
    }
    for (auto& [k, v] : mt.params) {
        if (v.find("=?") == std::string::npos) continue;
        auto dec = detail::decodeEncodedWords(v, false);
        if (dec.ok()) v = std::move(*dec);
    }
    return mt;
}

bool bd_knownEncoding(const std::string& enc) {
    return enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary" || enc == "base64" ||
           enc == "quoted-printable";
}

// The checks the lenient reader does not make for a non-multipart entity.
Status bd_checkLeaf(GMimeObject* obj, const MediaType& ct) {
    std::string enc = text::toLowerASCII(bd_header(obj, "Content-Transfer-Encoding").value_or(""));
    if (!bd_knownEncoding(enc)) return Error("unknown transfer encoding " + text::quote(enc));
    if (text::startsWith(text::toLowerASCII(ct.type), "text/")) {
        if (const std::string* cs = ct.param("charset"); cs && !detail::knownCharset(*cs))
            return Error("unknown charset " + text::quote(*cs));
    }
    return {};
}

std::string bd_streamBytes(GMimeStream* s) {
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    return arr ? std::string(reinterpret_cast<const char*>(arr->data), arr->len) : std::string();
}

// A part's content, transfer-decoded as g_mime_data_wrapper_write_to_stream decodes it, read
// straight into the string: a memory stream in between would hold a large body twice, its
// buffer doubling past the body's size. A short read keeps what came.
std::string bd_decodedContent(GMimeDataWrapper* w) {
    GMimeStream* content = g_mime_data_wrapper_get_stream(w);
    if (!content || g_mime_stream_reset(content) == -1) return {};
    BdRef<GMimeStream> filtered(g_mime_stream_filter_new(content));
    switch (g_mime_data_wrapper_get_encoding(w)) {
        case GMIME_CONTENT_ENCODING_BASE64:
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        case GMIME_CONTENT_ENCODING_UUENCODE: {
            BdRef<GMimeFilter> decode(g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(w), FALSE));
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.p), decode.p);
            break;
        }
        default:
            break;
    }
    std::string out;
    // Decoding never makes the content longer than its encoded form.
    if (const gint64 encoded = g_mime_stream_length(content); encoded > 0) out.reserve(static_cast<size_t>(encoded));
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t n = g_mime_stream_read(filtered.p, chunk.data(), chunk.size());
        if (n <= 0) break;
        out.append(chunk.data(), static_cast<size_t>(n));
    }
    g_mime_stream_reset(content);
    return out;
}

// The leaf's body, transfer-decoded and, for text/* with a charset, in UTF-8.
std::string bd_body(GMimeObject* obj, const MediaType& ct) {
    std::string bytes;
    if (GMIME_IS_MESSAGE_PART(obj)) {
        BdRef<GMimeStream> out(g_mime_stream_mem_new());
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj)))
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.p);
        bytes = bd_streamBytes(out.p);
    } else if (GMIME_IS_PART(obj)) {
        if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj))) bytes = bd_decodedContent(w);
    }
    if (text::startsWith(text::toLowerASCII(ct.type), "text/")) {
        if (const std::string* cs = ct.param("charset")) {
            if (auto conv = detail::convertToUTF8(*cs, bytes)) return *conv;
        }
    }
    return bytes;
}

std::string bd_stripAngles(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == '<' || s[b] == '>')) ++b;
    while (e > b && (s[e - 1] == '<' || s[e - 1] == '>')) --e;
    return std::string(s.substr(b, e - b));
}

// Rule A: text and HTML parts sent as attachments.
std::string attachmentFilename(const MediaType& disp, const MediaType& ct) {
    if (disp.typeOk && disp.paramsOk) {
        if (const std::string* f = disp.param("filename"); f && !f->empty()) {
            std::string n = detail::decodeMIMEFilename(*f);
            if (!n.empty()) return n;
        }
    }
    if (const std::string* n = ct.param("name"); n && !n->empty()) return detail::decodeMIMEFilename(*n);
    return "attachment";
}

// Rule B: generic attachments and inline images.
std::string bd_filenameB(const MediaType& disp, const MediaType& ct) {
    std::string name;
    if (const std::string* f = disp.param("filename")) name = detail::decodeMIMEFilename(*f);
    if (name.empty()) {
        if (const std::string* n = ct.param("name")) name = detail::decodeMIMEFilename(*n);
    }
    return name;
}

// Rule C: calendar parts.
std::string bd_filenameC(const MediaType& disp, const MediaType& ct) {
    std::string name = "invite.ics";
    if (const std::string* f = disp.param("filename"); f && !f->empty()) name = detail::decodeMIMEFilename(*f);
    if (const std::string* n = ct.param("name"); n && !n->empty() && name == "invite.ics")
        name = detail::decodeMIMEFilename(*n);
    return name;
}

void bd_classify(GMimeObject* obj, const MediaType& ct, ParsedBody& out) {
    const std::string t = text::toLowerASCII(text::trimSpace(ct.type));
    MediaType disp;
    if (auto cd = bd_header(obj, "Content-Disposition")) disp = detail::parseMediaType(*cd);
    if (!disp.typeOk) disp = MediaType();
    const std::string d = disp.type;  // already lower-cased
    if (!disp.paramsOk) disp.params.clear();

    std::string body = bd_body(obj, ct);
    if (t == "text/html" || t == "text/plain") {
        if (d == "attachment") {
            out.Attachments.push_back({t, attachmentFilename(disp, ct), "", std::move(body)});
            return;
        }
        std::string& slot = t == "text/html" ? out.HTMLBody : out.TextBody;
        if (slot.empty()) slot = std::move(body);
        return;
    }
    if (t == "text/calendar") {
        if (body.empty()) return;
        std::string cid;
        if (const std::string* m = ct.param("method")) cid = "METHOD:" + text::toUpperASCII(text::trimSpace(*m));
        out.Attachments.push_back({t, bd_filenameC(disp, ct), std::move(cid), std::move(body)});
        return;
    }
    // A Content-ID of nothing but angle brackets names no image: read as absent.
    const std::string cid = bd_stripAngles(bd_header(obj, "Content-ID").value_or(""));
    if (!cid.empty() && text::startsWith(t, "image/")) {
        out.InlineImages.push_back({cid, t, bd_filenameB(disp, ct), std::move(body)});
        return;
    }
    if (d == "attachment" && !body.empty()) out.Attachments.push_back({t, bd_filenameB(disp, ct), "", std::move(body)});
}

size_t bd_headerBlockSize(std::string_view raw) {
    size_t a = raw.find("\r\n\r\n"), b = raw.find("\n\n");
    size_t end = std::min(a, b);
    return end == std::string_view::npos ? raw.size() : end;
}

Result<ParsedBody> parseEmailBodyWithMessage(std::string_view raw) {
    detail::ensureGMimeInit();
    if (bd_headerBlockSize(raw) > kMaxHeaderBlock) return Error("message read: header block larger than 1048576 bytes");

    if (raw.size() > G_MAXUINT) return Error("message read: larger than 4 GiB");
    // The stream reads the caller's bytes where they are (it never writes): copying them would
    // hold a large message twice while it is read. `borrowed` outlives the stream and every
    // object parsed from it, all released before this returns.
    GByteArray borrowed{reinterpret_cast<guint8*>(const_cast<char*>(raw.data())), static_cast<guint>(raw.size())};
    BdRef<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.p), &borrowed);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.p), FALSE);
    BdRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    BdRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) return Error("message read: malformed message");
    GMimeObject* top = g_mime_message_get_mime_part(msg.p);
    ParsedBody out;
    if (!top) return out;

    // Depth-first without recursion: each frame is a multipart and the next child to take.
    struct Frame {
        GMimeMultipart* mp;
        int next;
    };
    std::vector<Frame> stack;
    auto visit = [&](GMimeObject* obj, bool isTop) -> Status {
        MediaType ct = bd_contentType(obj);
        if (GMIME_IS_MULTIPART(obj)) {
            if (static_cast<int>(stack.size()) >= kMaxNestingDepth)
                return Error("multipart walk: nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
            // Without a boundary there are no parts to take: the fallback reads it as text.
            // (get_boundary would invent one; the header's parameter is what the message says.)
            const char* boundary = g_mime_object_get_content_type_parameter(obj, "boundary");
            if (!boundary || !*boundary) return Error("multipart walk: multipart without boundary");
            stack.push_back({GMIME_MULTIPART(obj), 0});
            return {};
        }
        // GMime reads a multipart it cannot split (no boundary) as a leaf.
        if (text::startsWith(text::toLowerASCII(ct.type), "multipart/"))
            return Error("multipart walk: multipart without boundary");
        if (Status st = bd_checkLeaf(obj, ct); !st.ok())
            return st.error().wrap(isTop ? "message read" : "multipart walk");
        bd_classify(obj, ct, out);
        return {};
    };
    if (Status st = visit(top, true); !st.ok()) return st.error();
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= g_mime_multipart_get_count(f.mp)) {
            stack.pop_back();
            continue;
        }
        GMimeObject* child = g_mime_multipart_get_part(f.mp, f.next++);
        if (Status st = visit(child, false); !st.ok()) return st.error();
    }
    return out;
}

}  // namespace

ParsedBody parseEmailBody(std::string_view raw) {
    auto std_road = parseEmailBodyWithMessage(raw);
    if (std_road.ok()) return std::move(std_road).value();
    log::printf("[sync] parseEmailBody: MIME reader failed ({}), using manual fallback", std_road.error().what());
    detail::ManualBodies b = detail::manualWalkPart(raw);
    ParsedBody out;
    out.TextBody = std::move(b.text);
    out.HTMLBody = std::move(b.html);
    return out;
}

}  // namespace qv::mail::mime
