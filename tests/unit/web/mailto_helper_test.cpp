// The mailto helper downloads: archives built from small bundle folders in a temporary
// directory, read back with libzip (names, compression, modes, times) and checked by unzip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/env.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/mail/mailto_helper_handlers.hpp"

namespace qv::web::mailtotest::mailto_helper_test {
namespace {

namespace fs = std::filesystem;

// One archive member copied into plain values, so a test can inspect it after readZip has closed
// the archive.
struct Entry {
    std::string name;
    uint16_t method = 0;
    // Read as a pair: opsys says how attributes is laid out. For ZIP_OPSYS_UNIX the tests find the
    // file mode in the upper 16 bits.
    uint8_t opsys = 0;
    uint32_t attributes = 0;
    time_t mtime = 0;
    std::string content;
};

// Every entry of an in-memory archive, in archive order; fails the test when it does not open.
std::vector<Entry> readZip(const std::string& bytes) {
    std::vector<Entry> out;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves ownership of the buffer with the caller, so bytes must outlive the open
    // archive. It does, because za is closed before this function returns.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    EXPECT_NE(src, nullptr);
    // ZIP_CHECKCONS makes the open fail when the archive's headers contradict each other, so each
    // test that reads a body also checks its structure. On success za takes over src, which is why
    // src is freed by hand only on the failure path.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
    if (!za) {
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        Entry e;
        // st.name points into memory held by za, so the copy has to be made before zip_close.
        e.name = st.name;
        e.method = st.comp_method;
        e.mtime = st.mtime;
        zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        // st.size is the uncompressed size, so the buffer is sized to hold the whole content
        // before the read.
        e.content.resize(st.size);
        if (st.size) zip_fread(f, e.content.data(), st.size);
        zip_fclose(f);
        out.push_back(e);
    }
    zip_close(za);
    zip_error_fini(&err);
    return out;
}

// Creates missing parent folders, so callers can name deep paths directly. The temporary stream is
// closed at the end of its statement, before the mode is set, and setting the mode explicitly
// makes it independent of the umask.
void writeFile(const fs::path& p, std::string_view data, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    fs::permissions(p, mode);
}

class MailtoHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qv-mailto-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the paths are set here, nothing is created. A test that writes nothing therefore
        // sees missing bundles.
        windows = dir / "win";
        // Differs on purpose from the folder name expected inside the archive, so the tests show
        // that the root name does not come from the disk.
        app = dir / "Some Name.app";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Calls the handler directly, with no server or routing. A new handler gets both folder paths
    // through a map environment each time, so files a test adds between calls are picked up.
    http::ResponseWriter download(std::string_view target) {
        MailtoHelperHandler h(config::mapEnv(
            {{std::string(kMailtoHelperDirKey), windows.string()}, {std::string(kMailtoHelperAppKey), app.string()}}));
        http::Request r = http::Request::make("GET", target);
        http::ResponseWriter w;
        h.Download(r, w);
        return w;
    }

    fs::path dir, windows, app;
};

TEST_F(MailtoHelperTest, WindowsArchiveHoldsTheTopLevelFilesOnly) {
    writeFile(windows / "install.bat", "@echo off\r\nreg import mailto.reg\r\n");
    // The executable mode is there to show that Windows entries carry no permissions; 4000 equal
    // bytes give deflate something to shrink.
    writeFile(windows / "mailto.reg", std::string(4000, 'r'), fs::perms(0755));
    writeFile(windows / "sub" / "nested.txt", "not packed");

    auto w = download("/api/mailto-helper/download?os=windows");
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header().get("Content-Type"), "application/zip");
    EXPECT_EQ(w.header().get("Content-Disposition"), "attachment; filename=\"Quorvane Mailto Helper (Windows).zip\"");
    EXPECT_EQ(w.header().get("Content-Length"), std::to_string(w.body().size()));

    auto entries = readZip(std::string(w.body()));
    // Fatal on mismatch, since the lines below index entries 0 and 1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "install.bat");
    EXPECT_EQ(entries[0].content, "@echo off\r\nreg import mailto.reg\r\n");
    EXPECT_EQ(entries[1].name, "mailto.reg");
    EXPECT_EQ(entries[1].content, std::string(4000, 'r'));
    for (const Entry& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        EXPECT_EQ(e.opsys, ZIP_OPSYS_DOS) << e.name;
        EXPECT_EQ(e.attributes, 0u) << e.name;  // no permission bits, even for the 0755 file
        std::tm t{};
        // DOS times carry no zone and libzip reads them as local time, so localtime_r gives back
        // the stored year in whatever zone the test runs. tm_year counts from 1900, so 80 means
        // 1980.
        localtime_r(&e.mtime, &t);
        EXPECT_EQ(t.tm_year, 80) << e.name;  // no time of its own: the DOS epoch
    }
}

TEST_F(MailtoHelperTest, EmptyWindowsFolderGivesAnEmptyArchive) {
    // The folder exists but is empty, which is a 200, unlike a missing folder, which is a 404.
    fs::create_directories(windows);
    auto w = download("/api/mailto-helper/download?os=windows");
    ASSERT_EQ(w.status(), 200);
    // A zip without entries is just its end record: 22 bytes when there is no archive comment.
    EXPECT_EQ(w.body().size(), 22u);
    EXPECT_TRUE(readZip(std::string(w.body())).empty());
}

TEST_F(MailtoHelperTest, MissingBundlesAndUnreadableFiles) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/api/mailto-helper/download?os=windows", 404, R"({"error":"windows helper bundle not found"})"},
        {"/api/mailto-helper/download?os=macos", 404, R"({"error":"helper bundle not found"})"},
        {"/api/mailto-helper/download", 404, R"({"error":"helper bundle not found"})"},
    };
    // No bundle folder exists yet, so these cases must run before the windows folder is created
    // below. A request without os gets the same answer as macos.
    for (const Case& c : cases) {
        auto w = download(c.target);
        EXPECT_EQ(w.status(), c.status) << c.target;
        EXPECT_EQ(w.body(), c.body + "\n") << c.target;
        EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    }
    // A file that cannot be read (a dangling link): the Windows archive answers 500.
    fs::create_directories(windows);
    // The link's name still shows up when the folder is listed, but opening it fails because dir /
    // "gone" is never created.
    fs::create_symlink(dir / "gone", windows / "broken.bat");
    auto w = download("/api/mailto-helper/download?os=windows");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"windows helper bundle not readable\"}\n");
}

TEST_F(MailtoHelperTest, MacArchiveKeepsPathsModesAndTimes) {
    writeFile(app / "Contents" / "Info.plist", "<plist/>");
    writeFile(app / "Contents" / "MacOS" / "helper", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFile(app / "Contents" / "Resources" / "icon.icns", std::string(1000, '\x01'));
    // Leaves no trace in the expected names: the archive holds files and links, but no directory
    // entries.
    fs::create_directories(app / "Contents" / "Empty");
    fs::create_symlink("MacOS/helper", app / "Contents" / "link");
    // Points out of the bundle at a directory; following it would pull foreign files into the
    // download.
    fs::create_symlink("/etc", app / "Contents" / "outside");
    const time_t when = 1700000000;  // an even second: DOS times have two-second steps
    struct timespec times[2] = {{when, 0}, {when, 0}};
    // Runs after writeFile, since writing the file would set a new modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, (app / "Contents" / "MacOS" / "helper").c_str(), times, 0), 0);

    // All three give the Mac archive: the os value is case-sensitive, so "Windows" does not select
    // the Windows bundle, and neither does leaving it out.
    for (std::string_view target : {"/api/mailto-helper/download?os=macos", "/api/mailto-helper/download?os=Windows",
                                    "/api/mailto-helper/download"}) {
        auto w = download(target);
        ASSERT_EQ(w.status(), 200) << target;
        EXPECT_EQ(w.header().get("Content-Disposition"), "attachment; filename=\"Quorvane Mailto Helper.app.zip\"");
        auto entries = readZip(std::string(w.body()));
        std::vector<std::string> names;
        std::map<std::string, Entry> byName;
        for (const Entry& e : entries) {
            names.push_back(e.name);
            byName[e.name] = e;
            EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
            EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
        }
        // Compares order as well as names. Paths sort by byte value, so the uppercase "Resources"
        // comes before the lowercase "link".
        EXPECT_EQ(names, (std::vector<std::string>{"Quorvane Mailto Helper.app/Contents/Info.plist",
                                                   "Quorvane Mailto Helper.app/Contents/MacOS/helper",
                                                   "Quorvane Mailto Helper.app/Contents/Resources/icon.icns",
                                                   "Quorvane Mailto Helper.app/Contents/link",
                                                   "Quorvane Mailto Helper.app/Contents/outside"}));
        const Entry& helper = byName["Quorvane Mailto Helper.app/Contents/MacOS/helper"];
        // The shift brings down the Unix mode and the mask drops the file type bits: 0100755
        // becomes 0755. The next check uses the type bits instead.
        EXPECT_EQ((helper.attributes >> 16) & 07777, 0755u);
        EXPECT_TRUE(S_ISREG(helper.attributes >> 16));
        EXPECT_EQ(helper.mtime, when);
        EXPECT_EQ(helper.content, "#!/bin/sh\nexit 0\n");
        EXPECT_EQ((byName["Quorvane Mailto Helper.app/Contents/Info.plist"].attributes >> 16) & 07777, 0644u);
        // Links stay links: their target, never what lies behind it.
        const Entry& outside = byName["Quorvane Mailto Helper.app/Contents/outside"];
        EXPECT_TRUE(S_ISLNK(outside.attributes >> 16));
        EXPECT_EQ(outside.content, "/etc");
    }
}

// The archive as an ordinary unzip lists it.
TEST_F(MailtoHelperTest, UnzipListsTheMacArchive) {
    writeFile(app / "Contents" / "MacOS" / "helper", "#!/bin/sh\n", fs::perms(0755));
    auto w = download("/api/mailto-helper/download?os=macos");
    ASSERT_EQ(w.status(), 200);
    const fs::path zipPath = dir / "out.zip";
    // The stream closes at the end of this statement, so unzip finds a complete file.
    std::ofstream(zipPath, std::ios::binary) << w.body();
    std::string listing;
    // The path goes to the shell unquoted, which works because neither the temporary folder's name
    // nor out.zip contains a space. -Z prints a listing with modes and methods instead of
    // extracting.
    FILE* p = popen(("unzip -Z " + zipPath.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) listing += buf;
    // pclose returns the exit status of the command, so this needs unzip to be installed and to
    // accept the archive without warnings.
    ASSERT_EQ(pclose(p), 0) << listing;
    EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos) << listing;
    // The listing's short form for deflate at the normal level.
    EXPECT_NE(listing.find("defN"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Quorvane Mailto Helper.app/Contents/MacOS/helper"), std::string::npos) << listing;
}

}  // namespace
}  // namespace qv::web::mailtotest::mailto_helper_test
