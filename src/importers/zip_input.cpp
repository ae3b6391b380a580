#include "importers/zip_input.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>

namespace qv::importers {

namespace {

uint32_t crcOf(std::string_view s) {
    uLong crc = crc32(0, nullptr, 0);
    size_t off = 0;
    while (off < s.size()) {
        const uInt n = static_cast<uInt>(std::min<size_t>(s.size() - off, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(s.data() + off), n);
        off += n;
    }
    return static_cast<uint32_t>(crc);
}

// A part over `budget` is refused; what is held while inflating stays near its stored size.
Result<std::string> inflatePart(const std::string& raw, bool deflated, uint64_t budget) {
    if (!deflated) {
        if (raw.size() > budget) return Error(std::string(kZipEntryTooLarge), kZipEntryTooLargeKind);
        return raw;
    }
    std::string chunk(1 << 20, '\0');
    auto run = [&](std::string* keep, uint64_t keepLimit) -> Result<uint64_t> {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return Error("inflate: init failed");
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        z.avail_in = static_cast<uInt>(raw.size());
        uint64_t total = 0;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                inflateEnd(&z);
                return Error(std::string("inflate: ") + (z.msg ? z.msg : "truncated data"));
            }
            const size_t n = chunk.size() - z.avail_out;
            total += n;
            if (total > budget) {
                inflateEnd(&z);
                return Error(std::string(kZipEntryTooLarge), kZipEntryTooLargeKind);
            }
            if (keep && total > keepLimit) {
                *keep = std::string();  // from here on only counted
                keep = nullptr;
            }
            if (keep) keep->append(chunk.data(), n);
            if (n == 0 && z.avail_in == 0 && rc != Z_STREAM_END) {
                inflateEnd(&z);
                return Error("inflate: truncated data");
            }
        }
        inflateEnd(&z);
        return total;
    };
    // Ordinary ratios are kept in one pass; output beyond 20 times the stored size (16 MiB at least) is
    // counted to its end first and only then inflated again into a string of its exact size.
    const uint64_t keepUpTo = std::max<uint64_t>(16ull << 20, static_cast<uint64_t>(raw.size()) * 20);
    std::string out;
    auto first = run(&out, keepUpTo);
    if (!first) return first.error();
    if (*first <= keepUpTo) return out;
    out = std::string();
    out.reserve(static_cast<size_t>(*first));
    auto again = run(&out, UINT64_MAX);
    if (!again) return again.error();
    return out;
}

}  // namespace

struct ZipInput::Impl {
    zip_t* archive = nullptr;
    ZipLimits limits;
    uint64_t inflated = 0;      // bytes read from every part so far
    uint64_t archiveBytes = 0;  // no part's stored bytes can be more than this
    std::unordered_map<std::string, zip_uint64_t> index;

    Result<zip_stat_t> checkedStat(uint64_t entry, const std::string& context) const;
    uint64_t budgetFor(const zip_stat_t& st) const;

    ~Impl() {
        if (archive) zip_discard(archive);
    }
};

ZipInput::ZipInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipInput::ZipInput(ZipInput&&) noexcept = default;
ZipInput& ZipInput::operator=(ZipInput&&) noexcept = default;
ZipInput::~ZipInput() = default;

Result<ZipInput> ZipInput::open(std::string_view bytes, ZipLimits limits) {
    zip_error_t err;
    zip_error_init(&err);
    // The source borrows the caller's bytes (freep = 0): nothing is copied.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
        Error e(std::string("zip: not a zip archive: ") + zip_error_strerror(&err));
        zip_error_fini(&err);
        return e;
    }
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!archive) {
        zip_source_free(src);
        Error e(std::string("zip: not a zip archive: ") + zip_error_strerror(&err));
        zip_error_fini(&err);
        return e;
    }
    zip_error_fini(&err);
    auto impl = std::make_unique<Impl>();
    impl->archive = archive;
    impl->limits = limits;
    impl->archiveBytes = bytes.size();
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    if (n < 0 || static_cast<uint64_t>(n) > limits.maxEntries) return Error("zip: too many entries");
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name) impl->index[name] = static_cast<zip_uint64_t>(i);  // a later entry wins
    }
    return ZipInput(std::move(impl));
}

bool ZipInput::has(std::string_view name) const { return impl_->index.contains(std::string(name)); }

// The entry's stat, refused when its declared size is over the limits, its method is neither
// deflate nor stored, or its stored size is past the archive's end.
Result<zip_stat_t> ZipInput::Impl::checkedStat(uint64_t entry, const std::string& context) const {
    const ZipLimits& lim = limits;
    zip_stat_t st;
    zip_stat_init(&st);
    // A declared size over the limit is refused at once; a smaller one proves nothing.
    if (zip_stat_index(archive, entry, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        (st.size > lim.maxPartBytes || inflated + st.size > lim.maxTotalBytes))
        return Error(std::string(kZipEntryTooLarge), kZipEntryTooLargeKind);
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_COMP_SIZE) ||
        (st.comp_method != ZIP_CM_DEFLATE && st.comp_method != ZIP_CM_STORE))
        return Error(context + "unsupported compression method");
    // A stored size past the archive's end is a lie that would only be found after allocating it.
    if (st.comp_size > archiveBytes) return Error(context + "entry larger than the archive");
    return st;
}

// Output past the size the archive declares is a corrupt or hostile entry: inflating stops
// there too, so a bomb that understates its size costs no more than it claims.
uint64_t ZipInput::Impl::budgetFor(const zip_stat_t& st) const {
    uint64_t budget = std::min(limits.maxPartBytes, limits.maxTotalBytes - inflated);
    if (st.valid & ZIP_STAT_SIZE) budget = std::min<uint64_t>(budget, st.size);
    return budget;
}

Result<std::optional<std::string>> ZipInput::read(std::string_view name) {
    auto it = impl_->index.find(std::string(name));
    if (it == impl_->index.end()) return std::optional<std::string>();
    const std::string context = "zip: read " + std::string(name) + ": ";
    auto st = impl_->checkedStat(it->second, context);
    if (!st) return st.error();
    // The stored bytes as they are in the archive; inflated here with zlib, which is several
    // times faster than the layered sources of libzip, so that a bomb is refused quickly.
    zip_file_t* f = zip_fopen_index(impl_->archive, it->second, ZIP_FL_COMPRESSED);
    if (!f) return Error(context + zip_strerror(impl_->archive));
    std::string raw(static_cast<size_t>(st->comp_size), '\0');
    const zip_int64_t got = raw.empty() ? 0 : zip_fread(f, raw.data(), raw.size());
    zip_fclose(f);
    if (got < 0 || static_cast<uint64_t>(got) != st->comp_size) return Error(context + "short read");
    auto out = inflatePart(raw, st->comp_method == ZIP_CM_DEFLATE, impl_->budgetFor(*st));
    if (!out) return out.error().is(kZipEntryTooLargeKind) ? out.error() : Error(context + out.error().message);
    if ((st->valid & ZIP_STAT_CRC) && crcOf(*out) != st->crc) return Error(context + "checksum error");
    impl_->inflated += out->size();
    return std::optional<std::string>(std::move(*out));
}

Result<bool> ZipInput::stream(std::string_view name, const std::function<Status(std::string_view chunk)>& sink) {
    auto it = impl_->index.find(std::string(name));
    if (it == impl_->index.end()) return false;
    const std::string context = "zip: read " + std::string(name) + ": ";
    auto st = impl_->checkedStat(it->second, context);
    if (!st) return st.error();
    const bool deflated = st->comp_method == ZIP_CM_DEFLATE;
    const uint64_t budget = impl_->budgetFor(*st);
    zip_file_t* f = zip_fopen_index(impl_->archive, it->second, ZIP_FL_COMPRESSED);
    if (!f) return Error(context + zip_strerror(impl_->archive));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
    z_stream z{};
    if (deflated && inflateInit2(&z, -15) != Z_OK) return Error(context + "inflate: init failed");
    std::unique_ptr<z_stream, int (*)(z_stream*)> zguard(deflated ? &z : nullptr, inflateEnd);
    // Two small buffers, reused: large fresh ones cost more in page faults than the inflating.
    constexpr size_t kChunk = 64 << 10;
    std::unique_ptr<char[]> in(new char[kChunk]);
    std::unique_ptr<char[]> out(deflated ? new char[kChunk] : nullptr);
    uint64_t readIn = 0, total = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool done = false;
    while (!done) {
        if (z.avail_in == 0 && readIn < st->comp_size) {
            const zip_int64_t got = zip_fread(f, in.get(), std::min<uint64_t>(kChunk, st->comp_size - readIn));
            if (got <= 0) return Error(context + "short read");
            readIn += static_cast<uint64_t>(got);
            z.next_in = reinterpret_cast<Bytef*>(in.get());
            z.avail_in = static_cast<uInt>(got);
        }
        std::string_view chunk;
        if (!deflated) {
            chunk = std::string_view(in.get(), z.avail_in);
            z.avail_in = 0;
            done = readIn == st->comp_size;
        } else {
            z.next_out = reinterpret_cast<Bytef*>(out.get());
            z.avail_out = static_cast<uInt>(kChunk);
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return Error(context + "inflate: " + (z.msg ? z.msg : "truncated data"));
            chunk = std::string_view(out.get(), kChunk - z.avail_out);
            done = rc == Z_STREAM_END;
            if (!done && chunk.empty() && z.avail_in == 0 && readIn == st->comp_size)
                return Error(context + "inflate: truncated data");
        }
        total += chunk.size();
        if (total > budget) return Error(std::string(kZipEntryTooLarge), kZipEntryTooLargeKind);
        impl_->inflated += chunk.size();
        if (chunk.empty()) continue;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
        if (Status s = sink(chunk); !s) return s.error();
    }
    if ((st->valid & ZIP_STAT_CRC) && static_cast<uint32_t>(crc) != st->crc) return Error(context + "checksum error");
    return true;
}

}  // namespace qv::importers
