/*
 * Packs files from disk into a ZIP held in memory and sends it as a download, or answers with a
 * JSON error. Download picks one of two builders by the os value. Each builder fills a MailtoZip
 * in byte order of the names, takes the bytes from finish() and reports the kind of failure
 * through an out parameter, which Download turns into a status. The Windows builder takes one
 * folder level only, while the Mac builder recurses. A MailtoZip has one order of use: construct,
 * check ok(), add entries, finish() once.
 */
#include "web/mail/mailto_helper_handlers.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "util/content_disposition.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

namespace fs = std::filesystem;

// The end record of an archive without entries: libzip leaves nothing at all for one.
constexpr std::string_view kMailtoEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// zlib's default level, as ordinary archivers write.
constexpr zip_uint32_t kMailtoDeflateLevel = 6;

// Callers that need no reason may pass null.
void mailtoSetWhy(MailtoZipFailure* why, MailtoZipFailure v) {
    if (why) *why = v;
}

// A file that cannot be opened gives nullopt, an empty file an empty string, so callers can tell
// the two apart.
std::optional<std::string> mailtoReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Names in a folder, sorted by their bytes; none when the folder cannot be listed.
std::optional<std::vector<std::string>> mailtoListSorted(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before its
    // own check runs. This check tells a listing that broke off from a complete one.
    if (ec) return std::nullopt;
    // Directory order is unspecified, so sorting gives the same entry order for the same names.
    // Bytes decide: "B.txt" (0x42) comes before "a.txt" (0x61).
    std::sort(names.begin(), names.end());
    return names;
}

// An archive being written into memory.
class MailtoZip {
public:
    MailtoZip() {
        zip_error_init(&err_);
        src_ = zip_source_buffer_create(nullptr, 0, 0, &err_);
        if (!src_) return;
        // An opened archive takes over one reference to the source and drops it when it is closed
        // or discarded. This second reference keeps the written bytes readable in finish() after
        // zip_close.
        zip_source_keep(src_);
        za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err_);
    }
    ~MailtoZip() {
        // Still set when finish() was not reached, had no entries or could not close the archive;
        // discarding then frees it without writing. After a successful close it is null, so it is
        // not freed twice.
        if (za_) zip_discard(za_);
        if (src_) zip_source_free(src_);
        zip_error_fini(&err_);
    }
    // A copy would release the same libzip handles a second time.
    MailtoZip(const MailtoZip&) = delete;
    MailtoZip& operator=(const MailtoZip&) = delete;

    bool ok() const { return za_ != nullptr; }

    // Deflate; the time as a DOS time (local, two-second steps); attributes as given.
    bool add(const std::string& name, std::string_view data, time_t mtime, uint8_t opsys, uint32_t attributes) {
        // libzip reads entry data only at zip_close, when the caller's string is already gone, so
        // each entry gets its own copy. It must come from malloc because the last argument of
        // zip_source_buffer makes libzip release it with free().
        void* copy = data.empty() ? nullptr : std::malloc(data.size());
        if (!data.empty()) {
            if (!copy) return false;
            std::memcpy(copy, data.data(), data.size());
        }
        zip_source_t* s = zip_source_buffer(za_, copy, data.size(), 1);
        if (!s) {
            // Without a source nobody else owns the copy yet.
            std::free(copy);
            return false;
        }
        zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // zip_file_add takes over the source only on success. Freeing the source here also
            // frees the copy it owns.
            zip_source_free(s);
            return false;
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        ++entries_;
        return zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kMailtoDeflateLevel) == 0 &&
               zip_file_set_mtime(za_, i, mtime, 0) == 0 &&
               zip_file_set_external_attributes(za_, i, 0, opsys, attributes) == 0;
    }

    std::optional<std::string> finish() {
        // Nothing is closed in this case; the destructor discards the open archive.
        if (entries_ == 0) return std::string(kMailtoEmptyZip);
        // Compression and writing happen here, so errors in the entry data can surface this late.
        // On failure the handle stays valid and is left to the destructor.
        if (zip_close(za_) != 0) return std::nullopt;
        za_ = nullptr;
        if (zip_source_open(src_) != 0) return std::nullopt;
        std::string out;
        zip_stat_t st;
        zip_stat_init(&st);
        // The size only saves reallocations; the read loop decides how much is taken.
        if (zip_source_stat(src_, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
        char buf[64 * 1024];
        zip_int64_t n;
        while ((n = zip_source_read(src_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        zip_source_close(src_);
        // The loop ends with 0 at the end of the data and with a negative value on a read error,
        // which must not pass for a complete archive.
        if (n < 0) return std::nullopt;
        return out;
    }

private:
    zip_error_t err_;
    zip_source_t* src_ = nullptr;
    zip_t* za_ = nullptr;
    int entries_ = 0;
};

// The DOS epoch in local time: the entry carries no time of its own.
time_t mailtoNoTime() {
    // tm_year counts from 1900, so 80 is 1980, and the month stays 0, January. A tm_isdst of -1
    // lets mktime work out daylight saving, giving 1 January 1980, 00:00 local time.
    std::tm t{};
    t.tm_year = 80;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Adds every file below dir (lexical order, depth first) under prefix + its relative path.
// Links are stored as links (their target as the content) and never followed.
bool mailtoAddTree(MailtoZip& zip, const fs::path& dir, const std::string& rel) {
    auto names = mailtoListSorted(dir);
    if (!names) return false;
    for (const std::string& name : *names) {
        const fs::path p = dir / name;
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // lstat describes the link itself, so a link to a folder is not taken for a folder and
        // cannot lead the recursion into a loop.
        if (::lstat(p.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            // Folders get no entry of their own; they exist only in the paths of their files, so
            // an empty folder leaves nothing in the archive.
            if (!mailtoAddTree(zip, p, childRel)) return false;
            continue;
        }
        std::string data;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            fs::path target = fs::read_symlink(p, ec);
            if (ec) return false;
            data = target.string();
        } else {
            auto content = mailtoReadFile(p);
            if (!content) return false;
            data = std::move(*content);
        }
        // The Unix mode belongs in the upper 16 bits of the attributes. A regular file with mode
        // 0755 has st_mode 0x81ED and gets 0x81ED0000; the type bits in it also mark a link as a
        // link.
        if (!zip.add(std::string(kMailtoAppPrefix) + childRel, data, st.st_mtime, ZIP_OPSYS_UNIX,
                     static_cast<uint32_t>(st.st_mode) << 16))
            return false;
    }
    return true;
}

void mailtoSend(http::ResponseWriter& w, std::string_view filename, const std::string& archive) {
    w.header().set("Content-Type", "application/zip");
    w.header().set("Content-Disposition", text::contentDisposition("attachment", filename));
    w.header().set("Content-Length", std::to_string(archive.size()));
    w.writeHeader(200);
    w.write(archive);
}

}  // namespace

// On success `why` is left untouched, so it has a meaning only beside an error. A folder without
// files gives the empty archive, not a failure.
Result<std::string> buildWindowsHelperZip(const std::string& folder, MailtoZipFailure* why) {
    auto names = mailtoListSorted(folder);
    if (!names) {
        mailtoSetWhy(why, MailtoZipFailure::FolderMissing);
        return Error("list windows helper folder");
    }
    MailtoZip zip;
    if (!zip.ok()) {
        mailtoSetWhy(why, MailtoZipFailure::ZipFailed);
        return Error("zip open");
    }
    const time_t none = mailtoNoTime();
    for (const std::string& name : *names) {
        const fs::path p = fs::path(folder) / name;
        std::error_code ec;
        // Unlike the Mac walk this follows links, so a link to a folder is skipped too. If the
        // check itself fails it yields false, and reading the file decides.
        if (fs::is_directory(p, ec)) continue;
        auto data = mailtoReadFile(p);
        if (!data) {
            mailtoSetWhy(why, MailtoZipFailure::FileUnreadable);
            return Error("read " + name);
        }
        if (!zip.add(name, *data, none, ZIP_OPSYS_DOS, 0)) {
            mailtoSetWhy(why, MailtoZipFailure::ZipFailed);
            return Error("zip add " + name);
        }
    }
    auto out = zip.finish();
    if (!out) {
        mailtoSetWhy(why, MailtoZipFailure::ZipFailed);
        return Error("zip close");
    }
    return std::move(*out);
}

Result<std::string> buildMacHelperZip(const std::string& bundle, MailtoZipFailure* why) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {
        mailtoSetWhy(why, MailtoZipFailure::FolderMissing);
        return Error("helper bundle not found");
    }
    MailtoZip zip;
    if (!zip.ok()) {
        mailtoSetWhy(why, MailtoZipFailure::ZipFailed);
        return Error("zip open");
    }
    // The walk returns only true or false, so an unreadable file or a failed add is reported as
    // FolderMissing too.
    if (!mailtoAddTree(zip, bundle, "")) {
        mailtoSetWhy(why, MailtoZipFailure::FolderMissing);
        return Error("walk helper bundle");
    }
    auto out = zip.finish();
    if (!out) {
        mailtoSetWhy(why, MailtoZipFailure::ZipFailed);
        return Error("zip close");
    }
    return std::move(*out);
}

void MailtoHelperHandler::Download(http::Request& r, http::ResponseWriter& w) const {
    MailtoZipFailure why = MailtoZipFailure::ZipFailed;
    if (r.query().get("os") == "windows") {
        auto zip = buildWindowsHelperZip(config::getEnv(env_, kMailtoHelperDirKey, kMailtoHelperDirDefault), &why);
        if (zip) return mailtoSend(w, "Quorvane Mailto Helper (Windows).zip", *zip);
        switch (why) {
            case MailtoZipFailure::FolderMissing:
                return writeJSONError(w, 404, "windows helper bundle not found");
            case MailtoZipFailure::FileUnreadable:
                return writeJSONError(w, 500, "windows helper bundle not readable");
            case MailtoZipFailure::ZipFailed:
                // Leaves the switch for the 500 below it.
                break;
        }
        return writeJSONError(w, 500, "zip failed");
    }
    auto zip = buildMacHelperZip(config::getEnv(env_, kMailtoHelperAppKey, kMailtoHelperAppDefault), &why);
    if (zip) return mailtoSend(w, "Quorvane Mailto Helper.app.zip", *zip);
    if (why == MailtoZipFailure::ZipFailed) return writeJSONError(w, 500, "zip failed");
    writeJSONError(w, 404, "helper bundle not found");
}

}  // namespace qv::web
