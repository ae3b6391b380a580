/*
 * Judges chat uploads by file name, reads pixel sizes from image headers, stores content under its
 * hash and decides who may claim or see an attachment. The size rules are templates over a byte
 * container, so text in memory and a spooled source run through the same code; for a source, a
 * read error is held back until the rules have finished. Storing likewise has one path, with
 * in-memory content wrapped as a source. The access rules depend only on the values handed to
 * them.
 */
#include "chat/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/file_write.hpp"
#include "util/owner_only_folder.hpp"
#include "util/text.hpp"

namespace qv::chat {

namespace {

std::string_view lastSegment(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The extension with its dot as the name spells it; empty when there is none.
std::string_view dottedExtension(std::string_view filename) {
    // Searching just the last segment keeps a folder's dot out: "v1.2/readme" has no extension. A
    // name like "a." gives the dot alone, which chatFileExtension turns into an empty text.
    const std::string_view seg = lastSegment(filename);
    const size_t dot = seg.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : seg.substr(dot);
}

// The rules below read through any byte container with size() and operator[]: a string in
// memory, or a window over a spooled file (only the bytes looked at are read).
template <class Bytes>
unsigned byteAt(Bytes& d, uint64_t at) {
    // Plain char may be signed; without this cast a byte such as 0xFF could turn negative and
    // spoil the comparisons and shifts built on it.
    return static_cast<unsigned char>(d[at]);
}
template <class Bytes>
uint32_t be16(Bytes& d, uint64_t at) {
    // None of these readers checks bounds; the format rules test size() before they read.
    return (byteAt(d, at) << 8) | byteAt(d, at + 1);
}
template <class Bytes>
uint32_t le16(Bytes& d, uint64_t at) {
    return byteAt(d, at) | (byteAt(d, at + 1) << 8);
}
template <class Bytes>
uint32_t le24(Bytes& d, uint64_t at) {
    return le16(d, at) | (byteAt(d, at + 2) << 16);
}
template <class Bytes>
uint32_t be32(Bytes& d, uint64_t at) {
    return (be16(d, at) << 16) | be16(d, at + 2);
}

// Walks the segments after the two opening bytes up to the first start-of-frame, which holds the
// height at pos + 5 and the width at pos + 7, both big-endian. ImageDims wants the width first, so
// the later field is read first.
template <class Bytes>
ImageDims jpegDims(Bytes& d) {
    if (d.size() < 5 || byteAt(d, 0) != 0xFF) return {};
    uint64_t pos = 2;
    // The furthest byte read in a round is pos + 8, the low half of the width, so this bound keeps
    // every read inside the data.
    while (pos + 9 < d.size()) {
        if (byteAt(d, pos) != 0xFF) {
            ++pos;
            continue;
        }
        const unsigned marker = byteAt(d, pos + 1);
        // C4, C8 and CC lie in the start-of-frame range but do not begin a frame, so their bytes
        // must not be taken for a size.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return {static_cast<int64_t>(be16(d, pos + 7)), static_cast<int64_t>(be16(d, pos + 5))};
        const uint32_t len = be16(d, pos + 2);
        // A segment's length includes its own two bytes, so zero cannot be valid and the size is
        // given up as unknown.
        if (len == 0) return {};
        // The length leaves out the two marker bytes, hence the 2: a segment of length 16 at
        // position 2 leads on to position 20.
        pos += len + 2;
    }
    return {};
}

template <class Bytes>
ImageDims webpDims(Bytes& d) {
    // Thirty bytes cover the furthest read below, the 24-bit height at 27 to 29.
    if (d.size() < 30 || byteAt(d, 12) != 'V' || byteAt(d, 13) != 'P') return {};
    // The extended form stores each side less one in 24 bits: a stored 799 means 800 pixels.
    if (byteAt(d, 15) == 'X') return {1 + static_cast<int64_t>(le24(d, 24)), 1 + static_cast<int64_t>(le24(d, 27))};
    // Lossy sizes take the low 14 bits of each field; the two bits above them are a scaling hint
    // and are masked off.
    if (byteAt(d, 14) == '8' && byteAt(d, 15) == ' ')
        return {static_cast<int64_t>(le16(d, 26) & 0x3FFF), static_cast<int64_t>(le16(d, 28) & 0x3FFF)};
    return {};  // lossless (VP8L): its size is bit-packed and not read here
}

template <class Bytes>
ImageDims dimsOf(std::string_view type, Bytes& d) {
    // The type is searched for the format's name, so parameters after it do not matter. PNG keeps
    // its sizes big-endian and GIF little-endian, and each size check covers the last byte of the
    // height.
    if (type.find("png") != std::string_view::npos) {
        if (d.size() < 24 || byteAt(d, 0) != 0x89) return {};
        return {static_cast<int64_t>(be32(d, 16)), static_cast<int64_t>(be32(d, 20))};
    }
    if (type.find("gif") != std::string_view::npos) {
        if (d.size() < 10 || byteAt(d, 0) != 'G') return {};
        return {static_cast<int64_t>(le16(d, 6)), static_cast<int64_t>(le16(d, 8))};
    }
    if (type.find("jpeg") != std::string_view::npos) return jpegDims(d);
    if (type.find("webp") != std::string_view::npos) return webpDims(d);
    return {};
}

// Bytes of a ContentSource through a small window that moves where the rules look; the first
// read error is kept and later reads give zeros.
class SourceWindow {
public:
    // Holds a reference, so the source must outlive the window.
    explicit SourceWindow(const ContentSource& src) : src_(src) {}
    uint64_t size() const { return src_.size; }
    unsigned char operator[](uint64_t at) {
        // With start_ and filled_ both 0 at first, the first access always fills.
        if (at < start_ || at >= start_ + filled_) fill(at);
        // After a failed or empty fill filled_ is 0, so the test fails and the byte reads as 0.
        return at - start_ < filled_ ? static_cast<unsigned char>(buf_[at - start_]) : 0;
    }
    const Error* error() const { return failed_ ? &error_ : nullptr; }

private:
    static constexpr size_t kWindow = 16 * 1024;
    void fill(uint64_t at) {
        // The window starts exactly at the wanted offset, so reading forward reuses it, while a
        // step back before start_ costs another read.
        start_ = at;
        filled_ = 0;
        // Once a read has failed the source is not asked again, which keeps the first error as the
        // one reported.
        if (failed_ || at >= src_.size) return;
        // The minimum is taken in 64 bits before the cast, so a large remainder cannot be cut
        // short by a narrower size_t.
        auto got = src_.readAt(at, buf_, static_cast<size_t>(std::min<uint64_t>(kWindow, src_.size - at)));
        if (!got) {
            failed_ = true;
            error_ = got.error();
            return;
        }
        // A short read is fine: an offset past filled_ starts another fill.
        filled_ = *got;
    }
    const ContentSource& src_;
    char buf_[kWindow];
    uint64_t start_ = 0;
    size_t filled_ = 0;
    bool failed_ = false;
    Error error_;
};

}  // namespace

std::string chatFileExtension(std::string_view filename) {
    const std::string_view ext = dottedExtension(filename);
    // A non-empty result begins with its dot, so substr(1) is valid: "photo.PNG" gives "png".
    return ext.empty() ? std::string() : text::toLowerASCII(ext.substr(1));
}

std::string chatAttachmentContentType(std::string_view filename) {
    const std::string ext = chatFileExtension(filename);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "pdf") return "application/pdf";
    // With text/plain an svg fails isChatImageType and so does not count as an image.
    if (ext == "txt" || ext == "md" || ext == "csv" || ext == "svg") return "text/plain";
    if (ext == "json") return "application/json";
    if (ext == "zip") return "application/zip";
    return "application/octet-stream";
}

bool isChatImageType(std::string_view t) {
    return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp";
}

ImageDims imageDims(std::string_view type, std::string_view d) { return dimsOf(type, d); }

Result<ImageDims> imageDims(std::string_view type, const ContentSource& content) {
    SourceWindow window(content);
    const ImageDims dims = dimsOf(type, window);
    // Zeros stand in for bytes that could not be read, so dims means nothing until the error has
    // been ruled out.
    if (const Error* e = window.error()) return *e;
    return dims;
}

std::string notAllowedTypeText(std::string_view filename) {
    std::string quoted = "\"";
    // Taking bytes as unsigned char matters for the control test below: as negative values, UTF-8
    // bytes would count as below 0x20 and be escaped instead of passing through.
    for (unsigned char c : dottedExtension(filename)) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) quoted += fmt::format("\\x{:02x}", c);
                else quoted += static_cast<char>(c);
        }
    }
    return quoted + "\" is not an allowed file type for chat attachments";
}

std::string chatFilePath(std::string_view dir, std::string_view hash) {
    return fmt::format("{}/chat/{}/{}", dir, hash.substr(0, 2), hash);
}

// The hash must belong to this content: it is not computed again here, and a file already under
// that name is taken as equal without being read.
Result<std::string> storeChatFile(std::string_view dir, std::string_view hash, const ContentSource& content) {
    const std::string chatDir = fmt::format("{}/chat", dir);
    // Owner-only like every other stored file: on a shared machine other accounts must not
    // read people's uploads. Folders an older version made 0755 are narrowed, which also
    // closes the files below them.
    const auto makeFolder = [](const std::string& folder) -> Status {
        if (Status made = makeOwnerOnlyFolder(folder, {.followLink = true, .mustNarrow = false}); !made)
            return Error("mkdir " + made.error().message);
        return Status::Ok();
    };
    // The outer folder comes first because the other lies inside it. This runs before the look for
    // an existing file, so both folders are narrowed even when nothing needs writing.
    for (const std::string& folder : {std::string(dir), chatDir})
        if (Status made = makeFolder(folder); !made) return made.error();
    const std::string path = chatFilePath(dir, hash);
    struct stat st {};
    // Already there: equal content. Any other answer than "there" tries the write, so that a
    // folder in the way is an error rather than a row without its file.
    if (::stat(path.c_str(), &st) == 0) return path;
    if (Status made = makeFolder(fmt::format("{}/{}", chatDir, hash.substr(0, 2))); !made) return made.error();
    Status written = createFileFrom(path, content, 0600);
    // Two uploads of equal content may both find no file and both write. The later one gets
    // Exists, which counts as success because the same hash names the same bytes.
    if (!written && !written.error().is(ErrorKind::Exists)) return written.error();
    return path;
}

Result<std::string> storeChatFile(std::string_view dir, std::string_view hash, std::string_view content) {
    ContentSource src;
    src.size = content.size();
    // The lambda copies the view, not the bytes; that suffices because src is used up before this
    // call returns.
    src.readAt = [content](uint64_t off, char* out, size_t n) -> Result<size_t> {
        // string_view::copy throws for an offset past the end, so such a read answers with zero
        // bytes instead.
        if (off >= content.size()) return size_t{0};
        return content.copy(out, n, static_cast<size_t>(off));
    };
    return storeChatFile(dir, hash, src);
}

bool claimableBy(const AttachmentAccess& a, std::string_view sender) {
    // A non-zero messageID means the upload is taken, so not even its uploader can claim it a
    // second time.
    return a.messageID == 0 && (a.uploadedBy.empty() || a.uploadedBy == sender);
}

bool renderableFor(const AttachmentAccess& a, std::string_view sender, int64_t conversation) {
    // Comes before the binding checks, so an upload without a recorded uploader is shown in any
    // conversation, even when bound in another.
    if (a.uploadedBy.empty()) return true;
    if (a.messageID == 0) return a.uploadedBy == sender;
    // The second test stops an unknown conversation 0 from matching a boundConversation that is 0
    // as well.
    return a.boundConversation == conversation && conversation > 0;
}

}  // namespace qv::chat
