// ZIP input limits on crafted archives: a bomb is refused while inflating, whatever its
// headers declare; entries and total output are capped.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "importers/docx.hpp"
#include "importers/xlsx_csv.hpp"
#include "importers/zip_input.hpp"
#include "support/proc_stats.hpp"
#include "unit/importers/office_fixtures.hpp"

namespace qv::importers::zip_test {
namespace {

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// A raw deflate stream of `mib` MiB of zeros: one compressed MiB, cut at a full flush so it
// can be repeated, then an empty final block.
std::string zerosDeflated(size_t mib) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), block(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    deflate(&z, Z_FULL_FLUSH);
    block.resize(block.size() - z.avail_out);
    std::string out;
    out.reserve(block.size() * mib + 16);
    for (size_t i = 0; i < mib; ++i) out += block;
    std::string tail(64, '\0');
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = reinterpret_cast<Bytef*>(tail.data());
    z.avail_out = static_cast<uInt>(tail.size());
    deflate(&z, Z_FINISH);
    tail.resize(tail.size() - z.avail_out);
    deflateEnd(&z);
    return out + tail;
}

// One deflated entry whose headers declare `declared` bytes, stored in `stored` (its real size
// unless given).
std::string handMadeZip(const std::string& name, const std::string& data, uint32_t declared,
                        std::optional<uint32_t> stored = std::nullopt) {
    const uint32_t storedSize = stored.value_or(static_cast<uint32_t>(data.size()));
    std::string zip;
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, 0);
    put16(zip, 8);
    put32(zip, 0);
    put32(zip, 0);  // crc
    put32(zip, storedSize);
    put32(zip, declared);
    put16(zip, static_cast<uint32_t>(name.size()));
    put16(zip, 0);
    zip += name + data;
    const uint32_t cdOffset = static_cast<uint32_t>(zip.size());
    std::string cd;
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, 0);
    put16(cd, 8);
    put32(cd, 0);
    put32(cd, 0);
    put32(cd, storedSize);
    put32(cd, declared);
    put16(cd, static_cast<uint32_t>(name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, 0);
    cd += name;
    zip += cd;
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, static_cast<uint32_t>(cd.size()));
    put32(zip, cdOffset);
    put16(zip, 0);
    return zip;
}

// How fast it is refused is measured by bench/importers (BM_ZipBombRefusal).
TEST(ZipInput, BombIsRefusedWithoutGrowingMemory) {
    const std::string data = zerosDeflated(4096);  // 4 GiB of zeros in about 4 MiB
    for (uint32_t declared : {1000u, 0xFFFFFFF0u}) {
        const std::string zip = handMadeZip("word/document.xml", data, declared);
        const auto before = testing::residentKiB() * 1024;
        auto in = ZipInput::open(zip);
        ASSERT_TRUE(in.ok()) << in.error().message;
        auto part = in->read("word/document.xml");
        ASSERT_FALSE(part.ok()) << declared;
        EXPECT_LT(testing::residentKiB() * 1024, before + (64ull << 20)) << declared;
        auto md = DocxToMarkdown(zip);
        EXPECT_FALSE(md.ok());
    }
}

// A stored size past the archive's end is refused before anything that size is allocated.
TEST(ZipInput, StoredSizeLargerThanTheArchiveIsRefused) {
    const std::string zip = handMadeZip("word/document.xml", zerosDeflated(1), 100, 0xFFFFFF00u);
    auto in = ZipInput::open(zip);
    if (!in.ok()) return;  // refused at open is as good
    auto part = in->read("word/document.xml");
    ASSERT_FALSE(part.ok());
    EXPECT_NE(part.error().message.find("entry larger than the archive"), std::string::npos) << part.error().message;
    EXPECT_FALSE(DocxToMarkdown(zip).ok());
}

TEST(ZipInput, PartAndTotalLimitsAreCheckedOnInflatedBytes) {
    const std::string zip = testing::zipOf({{"a", std::string(600, 'x')}, {"b", std::string(600, 'y')}});
    {
        auto in = ZipInput::open(zip, {.maxEntries = 10, .maxPartBytes = 500, .maxTotalBytes = 10000});
        ASSERT_TRUE(in.ok());
        auto a = in->read("a");
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().message, kZipEntryTooLarge);
        EXPECT_TRUE(a.error().is(kZipEntryTooLargeKind));
    }
    {
        auto in = ZipInput::open(zip, {.maxEntries = 10, .maxPartBytes = 1000, .maxTotalBytes = 1000});
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(in->read("a").ok());
        auto b = in->read("b");
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message, kZipEntryTooLarge);
        EXPECT_TRUE(b.error().is(kZipEntryTooLargeKind));
    }
    auto many = ZipInput::open(zip, {.maxEntries = 1});
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message, "zip: too many entries");
}

// Streaming hands out what read() returns, in bounded chunks, under the same limits; a sink's
// error stops inflating there.
TEST(ZipInput, StreamChunksStopsWhenToldAndKeepsTheLimits) {
    std::string big;
    for (int i = 0; big.size() < (400u << 10); ++i) big += std::to_string(i * 7919 % 100003) + ',';
    const std::string zip = testing::zipOf({{"big", big}, {"small", "tiny"}});
    auto in = ZipInput::open(zip);
    ASSERT_TRUE(in.ok());
    std::string joined;
    size_t chunks = 0, largest = 0;
    auto found = in->stream("big", [&](std::string_view c) -> Status {
        joined.append(c);
        ++chunks;
        largest = std::max(largest, c.size());
        return {};
    });
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_TRUE(*found);
    EXPECT_EQ(joined, big);
    EXPECT_GT(chunks, 1u);
    EXPECT_LE(largest, 64u << 10);
    auto missing = in->stream("nope", [](std::string_view) -> Status { return {}; });
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);

    // Stopped after its first chunk, the part counts no more than was inflated towards the total.
    auto limited = ZipInput::open(zip, {.maxEntries = 10, .maxPartBytes = 1 << 20, .maxTotalBytes = 450 << 10});
    ASSERT_TRUE(limited.ok());
    size_t seen = 0;
    auto stopped = limited->stream("big", [&](std::string_view c) -> Status {
        seen += c.size();
        return Error("enough");
    });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "enough");
    EXPECT_LE(seen, 64u << 10);
    auto small = limited->read("small");
    ASSERT_TRUE(small.ok() && small->has_value()) << (small.ok() ? "" : small.error().message);
    EXPECT_EQ(**small, "tiny");
    // Read to its end, it overruns the total.
    auto whole = limited->stream("big", [](std::string_view) -> Status { return {}; });
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().message, kZipEntryTooLarge);
    EXPECT_TRUE(whole.error().is(kZipEntryTooLargeKind));

    const std::string bomb = handMadeZip("xl/worksheets/sheet1.xml", zerosDeflated(4096), 1000);
    auto b = ZipInput::open(bomb);
    ASSERT_TRUE(b.ok());
    const auto before = testing::residentKiB() * 1024;
    uint64_t inflated = 0;
    auto refused = b->stream("xl/worksheets/sheet1.xml", [&](std::string_view c) -> Status {
        inflated += c.size();
        return {};
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kZipEntryTooLarge);
    EXPECT_TRUE(refused.error().is(kZipEntryTooLargeKind));
    EXPECT_LE(inflated, 1000u);
    EXPECT_LT(testing::residentKiB() * 1024, before + (16ull << 20));
}

TEST(ZipInput, LaterEntryOfTheSameNameWins) {
    const std::string zip = testing::zipOf({{"x", "first"}, {"x", "second"}});
    auto in = ZipInput::open(zip);
    ASSERT_TRUE(in.ok());
    auto x = in->read("x");
    ASSERT_TRUE(x.ok() && x->has_value());
    EXPECT_EQ(**x, "second");
    auto missing = in->read("y");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace qv::importers::zip_test
