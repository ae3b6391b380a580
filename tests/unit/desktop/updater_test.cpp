// The signed-manifest updater with the test's own Ed25519 key pair and a loopback feed: the
// verification table, the signed texts, version order, the verified download, and the service's
// states, skipped versions and staging.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/updater/feed.hpp"
#include "desktop/updater/update_service.hpp"
#include "fake_shell.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"

namespace qv::desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::waitUntil;

// A signing pair made for the test.
class Signer {
public:
    // Makes a fresh key pair per object and keeps the public half in two forms: rawPublic, the 32
    // bytes that Verify and FetchManifest take, and publicKey, the base64url text that
    // UpdateOptions and decodePublicKey take.
    Signer() {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char raw[32];
        // In and out: the buffer's size going in, the number of bytes written coming out.
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        publicKey = base64::encode(std::string(reinterpret_cast<char*>(raw), n), base64::kRawUrl);
        rawPublic.assign(reinterpret_cast<char*>(raw), n);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t n = sizeof sig;
        // Ed25519 does its own hashing, so no digest is named here, and the text has to be signed
        // in one call, not in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64::encode(std::string(reinterpret_cast<char*>(sig), n), base64::kRawUrl);
    }
    // Call this after the last change to a signed field, because both signatures cover the
    // manifest as it stands now. Without platforms, psig is left untouched.
    void signAll(Manifest& m) const {
        m.sig = sign(Canonical(m));
        if (!m.platforms.empty()) m.psig = sign(PlatformsCanonical(m));
    }
    std::string publicKey, rawPublic;

private:
    // Owned by this object and freed in its destructor, so a Signer must not be copied.
    EVP_PKEY* key_ = nullptr;
};

// Gives the manifest the shape the feed serves. The platforms and psig keys are left out entirely
// when there are no platforms.
nlohmann::json toJSON(const Manifest& m) {
    nlohmann::json j{{"product", m.product}, {"version", m.version}, {"date", m.date}, {"notes", m.notes},
                     {"url", m.url},         {"sha256", m.sha256},   {"size", m.size}, {"sig", m.sig}};
    if (!m.platforms.empty()) {
        for (const auto& [k, p] : m.platforms)
            j["platforms"][k] = {{"url", p.url}, {"sha256", p.sha256}, {"size", p.size}};
        j["psig"] = m.psig;
    }
    return j;
}

// A loopback feed: path → status and body.
class Feed {
public:
    Feed() {
        // The handler runs on the server's side while the test thread changes routes. It copies
        // the answer and the delay under the lock, then sleeps and writes without it, so a slow
        // answer does not hold up set() or a test that takes mu.
        server_ =
            std::make_unique<http::Server>(http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) {
                std::pair<int, std::string> answer{404, "not here"};
                std::chrono::milliseconds wait{0};
                {
                    std::lock_guard lk(mu);
                    if (auto it = routes.find(r.path); it != routes.end()) answer = it->second;
                    if (r.path == slowPath) wait = slowBy;
                }
                // Counted before the delay, so a request still being answered already shows.
                ++requests;
                std::this_thread::sleep_for(wait);
                w.writeHeader(answer.first);
                w.write(answer.second);
            });
        // The port is known only after the start, and url() depends on it.
        port = *server_->start();
    }
    // Stops the server before the members go, since its handler uses mu and routes through this.
    ~Feed() { server_->stop(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    void set(const std::string& path, int status, std::string body) {
        std::lock_guard lk(mu);
        routes[path] = {status, std::move(body)};
    }
    // Guards routes, slowPath and slowBy. The request counter is atomic and needs no lock.
    std::mutex mu;
    std::map<std::string, std::pair<int, std::string>> routes;
    std::string slowPath;  // answered after slowBy
    std::chrono::milliseconds slowBy{0};
    std::atomic<int> requests{0};
    int port = 0;

private:
    std::unique_ptr<http::Server> server_;
};

// Returns a signed manifest without platforms. A test that then changes a signed field or adds
// platforms has to call signAll again if it wants the result to verify.
Manifest base(const Signer& s, const std::string& version = "1.6.0") {
    Manifest m;
    m.product = "quorvane-suite";
    m.version = version;
    m.notes = "Faster sync";
    m.url = "https://downloads.example/q-" + version + ".tar.gz";
    m.sha256 = std::string(64, 'a');
    m.size = 1048576;
    s.signAll(m);
    return m;
}

TEST(Updater, SignedTexts) {
    Manifest m;
    m.product = "quorvane-suite";
    m.version = "1.6.0";
    m.url = "https://d/x";
    m.sha256 = "ab";
    m.size = 1048576;
    // The date and notes are empty here and leave no empty slot between the bars: the text is
    // product, version, url, digest and size.
    EXPECT_EQ(Canonical(m), "quorvane-suite|1.6.0|https://d/x|ab|1048576");
    // Added with windows first, yet linux comes first in the signed text: entries are ordered by
    // key, so signer and verifier build the same text whatever order they were added in. Product
    // and version lead the text, which ties the platform list to one release.
    m.platforms["windows"] = {"https://d/w", "ww", 4096};
    m.platforms["linux"] = {"https://d/l", "ll", 2048};
    EXPECT_EQ(PlatformsCanonical(m), "quorvane-suite|1.6.0|linux|https://d/l|ll|2048|windows|https://d/w|ww|4096");
}

TEST(Updater, VerifyTable) {
    Signer s, other;
    struct Case {
        const char* what;
        // Rows that sign again carry a good signature over a bad field, so only the field rule can
        // refuse them. Rows that do not sign again test the signatures themselves.
        std::function<void(Manifest&)> change;  // applied after signing unless resign
        bool resign;
        // Compared as a prefix, so the decode rows can leave out the detail that follows the
        // colon.
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"valid", [](Manifest&) {}, false, ""},
        {"other product", [](Manifest& m) { m.product = "other"; }, true,
         "updater: manifest is for product \"other\" (want \"quorvane-suite\")"},
        {"no version", [](Manifest& m) { m.version = ""; }, true, "updater: manifest missing required fields"},
        {"zero size", [](Manifest& m) { m.size = 0; }, true, "updater: manifest missing required fields"},
        {"plain http", [](Manifest& m) { m.url = "http://downloads.example/x"; }, true,
         "updater: manifest url must be https"},
        {"loopback lookalike", [](Manifest& m) { m.url = "http://localhost.evil.test/x"; }, true,
         "updater: manifest url must be https"},
        {"loopback userinfo", [](Manifest& m) { m.url = "http://localhost@evil.test/x"; }, true,
         "updater: manifest url must be https"},
        {"loopback with port", [](Manifest& m) { m.url = "http://127.0.0.1:8080/x"; }, true, ""},
        {"localhost", [](Manifest& m) { m.url = "http://localhost/x"; }, true, ""},
        {"bad signature text", [](Manifest& m) { m.sig = "***"; }, false, "updater: signature decode: "},
        {"63-byte signature", [](Manifest& m) { m.sig = base64::encode(std::string(63, 'x'), base64::kRawUrl); }, false,
         "updater: bad signature length"},
        {"signature over other text", [&](Manifest& m) { m.sig = s.sign("something else"); }, false,
         "updater: signature verification FAILED"},
        {"another key", [&](Manifest& m) { m.sig = other.sign(Canonical(m)); }, false,
         "updater: signature verification FAILED"},
        {"changed version", [](Manifest& m) { m.version = "9.9.9"; }, false, "updater: signature verification FAILED"},
        {"platforms without psig",
         [](Manifest& m) {
             // Added after base() has signed, so the manifest has platforms but no signature for
             // them.
             m.platforms["linux"] = {"https://d/l", "ll", 2048};
             m.psig.clear();
         },
         false, "updater: platforms present without psig"},
        {"bad psig length",
         [](Manifest& m) {
             // Ten bytes decode without trouble but are not the 64 of an Ed25519 signature, so the
             // length rule answers before any verification.
             m.platforms["linux"] = {"https://d/l", "ll", 2048};
             m.psig = base64::encode(std::string(10, 'x'), base64::kRawUrl);
         },
         false, "updater: bad psig length"},
        {"psig text",
         [](Manifest& m) {
             m.platforms["linux"] = {"https://d/l", "ll", 2048};
             m.psig = "a=";
         },
         false, "updater: psig decode: "},
    };
    // Each row starts from a newly signed manifest, so no change carries over into the next.
    for (const auto& c : cases) {
        Manifest m = base(s);
        c.change(m);
        if (c.resign) s.signAll(m);
        Status st = Verify(m, s.rawPublic);
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st.ok()) << c.what;
            // rfind with position 0 can match only at the start, which makes this a starts-with
            // test.
            EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << c.what << ": " << st.error().message;
        }
    }
    // Changing any platform's size after signing fails the platform signature.
    Manifest m = base(s);
    m.platforms["linux"] = {"https://d/l", "ll", 2048};
    m.platforms["windows"] = {"https://d/w", "ww", 4096};
    s.signAll(m);
    EXPECT_TRUE(Verify(m, s.rawPublic).ok());
    // One byte more than the signed 4096, with both signatures left as they were. The error names
    // the platform signature, not the main one.
    m.platforms["windows"].size = 4097;
    EXPECT_EQ(Verify(m, s.rawPublic).error().message, "updater: platform signature verification FAILED");
}

TEST(Updater, PublicKeyAndPlatformEntries) {
    Signer s;
    EXPECT_TRUE(decodePublicKey(s.publicKey).ok());
    // Unpadded base64 of 32 bytes: ten groups of three bytes give 40 characters and the last two
    // bytes give 3 more.
    EXPECT_EQ(s.publicKey.size(), 43u);
    // The last two have the right alphabet but the wrong length: one is padded to 44 characters,
    // the other is cut to 42, which holds only 31 bytes.
    for (const char* bad :
         {"", "short", "UU35psCrFuxQ5JjYmbE_xlutLeSxBSDrfCyEmBJuXTE=", "UU35psCrFuxQ5JjYmbE_xlutLeSxBSDrfCyEmBJuXT"})
        EXPECT_EQ(decodePublicKey(bad).error().message, "updater: bad embedded public key") << bad;
    // A build names no key (and then checks for nothing) or one that decodes.
    EXPECT_TRUE(embeddedPublicKey().empty() || decodePublicKey(embeddedPublicKey()).ok()) << "the built-in key";

    Manifest m = base(s);
    // Each of the three bad entries breaks one rule: size above zero, an https address, a digest
    // present. PlatformFor reports them the same way as a platform that is not listed. The
    // manifest is not signed again, yet linux is found, so this lookup does not stand in for
    // Verify.
    m.platforms = {{"linux", {"https://d/l", "ll", 2048}},
                   {"bad-size", {"https://d/b", "bb", 0}},
                   {"bad-url", {"http://d/b", "bb", 1}},
                   {"no-digest", {"https://d/b", "", 1}}};
    EXPECT_TRUE(PlatformFor(m, "linux").has_value());
    for (const char* k : {"bad-size", "bad-url", "no-digest", "windows"}) EXPECT_FALSE(PlatformFor(m, k)) << k;
}

// Parts compare as numbers, so 1.10.0 is above 1.9.9. A missing part counts as 0 and a fourth is
// ignored. Any text after - or + ranks below the plain version, so 1.2.0+build5 is below 1.2.0,
// while a bare trailing dash changes nothing. A part that does not start with a digit reads as 0,
// which makes v1.0.0 equal to 0.0.0.
TEST(Updater, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {{"1.10.0", "1.9.9", 1},         {"1.2.0", "1.2.0-rc1", 1}, {"1.2.0+build5", "1.2.0", -1},
                 {"1.2.0", "1.2.0", 0},          {"1.2", "1.2.0", 0},       {"v1.0.0", "0.0.0", 0},
                 {"1.2.0-rc1", "1.2.0-rc2", -1}, {"2", "1.99.99", 1},       {"1.2.3.4", "1.2.3", 0},
                 {"1.2.0-", "1.2.0", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the two must flip the sign, so the order does not depend on which version is
        // given first.
        EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(Updater, FetchManifestFromALoopbackFeed) {
    Signer s;
    Feed feed;
    feed.set("/latest.json", 200, toJSON(base(s, "1.6.0")).dump());
    auto m = FetchManifest(feed.url("/latest.json"), "1.5.0", false, s.rawPublic);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->version, "1.6.0");
    // An equal version is an error result, but of its own kind, so a caller can tell "nothing to
    // do" from a feed that failed.
    auto same = FetchManifest(feed.url("/latest.json"), "1.6.0", false, s.rawPublic);
    ASSERT_FALSE(same.ok());
    EXPECT_TRUE(isNoNewerVersion(same.error()));
    EXPECT_TRUE(isNoNewerVersion(same.error().wrap("update check"))) << "the kind survives wrapping";
    EXPECT_FALSE(isNoNewerVersion(Error(std::string(kNoNewerVersion)))) << "the text alone is not the kind";
    EXPECT_TRUE(FetchManifest(feed.url("/latest.json"), "1.6.0", true, s.rawPublic).ok()) << "force";

    feed.set("/bad.json", 200, "{not json");
    EXPECT_EQ(
        FetchManifest(feed.url("/bad.json"), "1.0.0", false, s.rawPublic).error().message.rfind("feed parse: ", 0), 0u);
    auto missing = FetchManifest(feed.url("/missing.json"), "1.0.0", false, s.rawPublic);
    EXPECT_EQ(missing.error().message, "feed fetch: status 404");
    EXPECT_FALSE(isNoNewerVersion(missing.error()));
    // The version would be new enough, so only the signature check against a different key can
    // stop this manifest.
    Signer other;
    EXPECT_EQ(FetchManifest(feed.url("/latest.json"), "1.0.0", false, other.rawPublic).error().message,
              "updater: signature verification FAILED");
    // Nothing is expected to listen on port 1, so the connection itself fails. Only the prefix is
    // compared because the rest comes from the connection error.
    EXPECT_EQ(
        FetchManifest("http://127.0.0.1:1/x", "1.0.0", false, s.rawPublic).error().message.rfind("feed fetch: ", 0),
        0u);
}

std::string hexDigest(const std::string& data) { return crypto::sha256Hex(data); }

TEST(Updater, DownloadVerifiedTable) {
    Feed feed;
    const std::string file(300000, 'q');
    feed.set("/f", 200, file);
    feed.set("/long", 200, file + "x");
    feed.set("/short", 200, file.substr(0, 1000));
    std::string upper = hexDigest(file);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The long and short rows give the digest of the very body that is served, so only the size
    // rule can refuse them. The wrong-digest row has the right size, so only the digest can.
    struct Case {
        const char* what;
        std::string path, digest;
        int64_t size;
        std::string error;
    } cases[] = {
        {"good", "/f", hexDigest(file), 300000, ""},
        {"upper-case digest", "/f", upper, 300000, ""},
        {"one byte too many", "/long", hexDigest(file + "x"), 300000,
         "download: exceeded signed size (300001 > 300000)"},
        {"short with its digest", "/short", hexDigest(file.substr(0, 1000)), 300000,
         "download: size mismatch (1000 != 300000)"},
        {"wrong digest", "/f", std::string(64, '0'), 300000, "download: sha256 mismatch (got " + hexDigest(file) + ")"},
        {"missing", "/nope", hexDigest(file), 300000, "download: status 404"},
    };
    for (const auto& c : cases) {
        std::string got;
        std::vector<std::pair<int64_t, int64_t>> progress;
        Status st = downloadVerified(
            feed.url(c.path), c.digest, c.size,
            [&](std::string_view chunk) {
                // The sink never gets more than kDownloadChunk bytes at once, which lets a caller
                // write to disk without holding the file.
                EXPECT_LE(chunk.size(), kDownloadChunk);
                got.append(chunk);
                return Status::Ok();
            },
            [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
        if (c.error.empty()) {
            ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().message;
            EXPECT_EQ(got, file);
            ASSERT_GE(progress.size(), 2u) << "the first chunk and the end";
            // The last progress call has to report the full size, or a display would stop short of
            // the end.
            EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{300000, 300000}));
        } else {
            ASSERT_FALSE(st.ok()) << c.what;
            EXPECT_EQ(st.error().message, c.error) << c.what;
        }
    }
    // An error from the sink ends the download and comes back behind "download write: ". The null
    // argument shows that progress reporting is optional.
    Status refused = downloadVerified(
        feed.url("/f"), hexDigest(file), 300000, [](std::string_view) { return Status(Error("disk full")); }, nullptr);
    EXPECT_EQ(refused.error().message, "download write: disk full");
    EXPECT_EQ(downloadVerified(
                  "http://127.0.0.1:1/x", "", 1, [](std::string_view) { return Status::Ok(); }, nullptr)
                  .error()
                  .message.rfind("download: ", 0),
              0u);
}

// Gives each test a folder, a key pair, a feed and a shell that records events. A test publishes a
// signed release, asks the service to check, and reads the outcome through state(). Services are
// locals of the test body, so they are gone before the feed, shell and folder they use.
class UpdateServiceFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart. Tests within one process share the path, which
        // is why it is emptied before use.
        dir = fs::temp_directory_path() / ("qv-updater-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Leaves the loop's timings at their defaults, so tests using this drive the checks themselves
    // with CheckNow.
    std::unique_ptr<UpdateService> make(const std::string& version = "1.5.0") {
        UpdateOptions o;
        o.feedURL = feed.url("/quorvane/downloads/latest.json");
        o.publicKey = signer.publicKey;
        o.currentVersion = version;
        // Captures the fixture, so the service must not outlive it.
        o.suiteDir = [this]() -> Result<std::string> { return dir.string(); };
        o.downloadPage = "https://downloads.example/page";
        auto s = UpdateService::create(std::move(o));
        EXPECT_TRUE(s.ok());
        return std::move(*s);
    }
    // Publishes a release with a Linux installer of `installer` bytes (or none).
    void publish(const std::string& version, const std::optional<std::string>& installer) {
        Manifest m = base(signer, version);
        if (installer) {
            // Each release uses the same path, so publishing a new one replaces the installer body
            // of the one before.
            feed.set("/installer", 200, *installer);
            m.platforms["linux"] = {feed.url("/installer"), crypto::sha256Hex(*installer),
                                    static_cast<int64_t>(installer->size())};
        }
        // base() signed before the platform entry was added; without this second signing the
        // manifest would have platforms but no psig, and Verify would refuse it.
        signer.signAll(m);
        feed.set("/quorvane/downloads/latest.json", 200, toJSON(m).dump());
    }
    nlohmann::json state(UpdateService& s) { return nlohmann::json::parse(s.Status()); }

    fs::path dir;
    Signer signer;
    Feed feed;
    testing::FakeShell shell;
};

// A key that is present but does not decode makes create fail. An empty key is accepted and turns
// the checks off instead, as a later test shows.
TEST_F(UpdateServiceFlow, ABadKeyStopsTheStart) {
    UpdateOptions o;
    o.publicKey = "not-a-key";
    EXPECT_EQ(UpdateService::create(o).error().message, "updater: bad embedded public key");
}

TEST_F(UpdateServiceFlow, AvailableThenSkippedThenALaterVersionAgain) {
    auto s = make();
    s->SetEmitter(&shell);
    // Compared as whole text, so the key order and the presence of empty fields are fixed too.
    EXPECT_EQ(s->Status(),
              R"({"status":"idle","version":"","notes":"","error":"","progress":0,"installable":false,"file":""})");
    EXPECT_EQ(s->SkipVersion(), R"({"error":"no pending update"})");
    publish("1.6.0", std::string("installer"));
    s->CheckNow();
    EXPECT_EQ(
        s->Status(),
        R"({"status":"available","version":"1.6.0","notes":"Faster sync","error":"","progress":0,"installable":true,"file":""})");
    // One check that finds a release sends exactly one event, and its argument is the state as
    // JSON text.
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].event, "qv:update:state");
    EXPECT_EQ(nlohmann::json::parse(shell.emitted[0].argument)["status"], "available");

    EXPECT_EQ(s->SkipVersion(), R"({"ok":true})");
    EXPECT_EQ(state(*s)["status"], "idle");
    // The skipped version is kept in the suite folder, not only in memory, in a file that only the
    // owner can read.
    const fs::path prefs = dir / "updates.json";
    std::ifstream in(prefs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"skipped_version":"1.6.0"})");
    struct stat st {};
    ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    s->CheckNow();
    EXPECT_EQ(state(*s)["status"], "idle") << "the skipped version is not offered again";
    // The skip holds for 1.6.0 alone, so a later release is offered again.
    publish("1.7.0", std::string("installer2"));
    s->CheckNow();
    EXPECT_EQ(state(*s)["version"], "1.7.0");

    // Nothing newer, or a broken feed, changes nothing.
    publish("1.5.0", std::string("old"));
    s->CheckNow();
    EXPECT_EQ(state(*s)["version"], "1.7.0");
    feed.set("/quorvane/downloads/latest.json", 500, "down");
    s->CheckNow();
    EXPECT_EQ(state(*s)["version"], "1.7.0");
}

// A release without a linux entry is still announced as available, but it cannot be installed or
// skipped: both calls answer as if nothing were pending.
TEST_F(UpdateServiceFlow, WithoutALinuxInstallerThePageGetsTheDownloadPage) {
    auto s = make();
    publish("1.6.0", std::nullopt);
    s->CheckNow();
    EXPECT_EQ(state(*s)["status"], "available");
    EXPECT_EQ(state(*s)["installable"], false);
    EXPECT_EQ(s->InstallUpdate(), R"({"error":"no pending update"})");
    EXPECT_EQ(s->SkipVersion(), R"({"error":"no pending update"})");
}

TEST_F(UpdateServiceFlow, InstallStagesTheVerifiedInstaller) {
    auto s = make();
    s->SetEmitter(&shell);
    const std::string installer(700000, 'i');
    publish("1.6.0", installer);
    s->CheckNow();
    const std::string answer = s->InstallUpdate();
    // InstallUpdate answers with an error even when the download succeeded, because the service
    // does not run the installer on this platform. The message points to the configured download
    // page, and the verified file stays in the suite folder.
    EXPECT_EQ(nlohmann::json::parse(answer)["error"],
              "stage apply script: automatic install is not supported on this platform yet \u2014 download the new "
              "version from https://downloads.example/page");
    const fs::path staged = dir / "Quorvane-Suite-1.6.0-linux.download";
    ASSERT_TRUE(fs::exists(staged));
    EXPECT_EQ(fs::file_size(staged), installer.size());
    EXPECT_FALSE(fs::exists(staged.string() + ".part"));
    // The install ends in a state that says where the installer is; the page saw it last.
    EXPECT_EQ(state(*s)["status"], "staged");
    EXPECT_EQ(state(*s)["version"], "1.6.0");
    EXPECT_EQ(state(*s)["progress"], 100);
    EXPECT_EQ(state(*s)["file"], staged.string());
    ASSERT_FALSE(shell.emitted.empty());
    EXPECT_EQ(nlohmann::json::parse(shell.emitted.back().argument)["status"], "staged");
    // A later check of the same release keeps it: the installer is already here.
    s->CheckNow();
    EXPECT_EQ(state(*s)["status"], "staged");
    // So does a new window's first check.
    auto next = make();
    // This service has no memory of the install, so it can learn of the staged file only from the
    // shared folder.
    next->CheckNow();
    EXPECT_EQ(state(*next)["status"], "staged");
    EXPECT_EQ(state(*next)["file"], staged.string());

    // A broken download leaves no part file and an error state; the update stays pending.
    feed.set("/installer", 200, installer + "more");
    // With the staged file gone, nothing from the first install can pass for the result of this
    // one.
    fs::remove(staged);
    const std::string failed = s->InstallUpdate();
    // The first "download: " is added by the service, the second belongs to downloadVerified. The
    // feed now sends 700000 + 4 bytes against a signed size of 700000.
    EXPECT_EQ(nlohmann::json::parse(failed)["error"], "download: download: exceeded signed size (700004 > 700000)");
    EXPECT_FALSE(fs::exists(staged.string() + ".part"));
    EXPECT_EQ(state(*s)["status"], "error");
    EXPECT_EQ(state(*s)["error"], "download failed: download: exceeded signed size (700004 > 700000)");
    feed.set("/installer", 200, installer);
    EXPECT_NE(s->InstallUpdate().find("stage apply script"), std::string::npos) << "asked again, it installs";
}

TEST_F(UpdateServiceFlow, ASecondInstallWhileOneDownloadsIsRefused) {
    auto s = make();
    publish("1.6.0", std::string(1000, 'i'));
    s->CheckNow();
    {
        // The handler reads these two fields under the same lock. The delay keeps the first
        // download open long enough for the second call to meet it.
        std::lock_guard lk(feed.mu);
        feed.slowPath = "/installer";
        feed.slowBy = 800ms;
    }
    // Written by the thread, so it may be read only after the join.
    std::string first;
    std::thread t([&] { first = s->InstallUpdate(); });
    // Without this wait the second call could run before the first has started its download, and
    // the two would not overlap.
    EXPECT_TRUE(waitUntil([&] { return state(*s)["status"]; }, [](const auto& st) { return st == "downloading"; },
                          {.limit = 5s, .what = "the download"}));
    EXPECT_EQ(s->InstallUpdate(), R"({"error":"download already in progress"})");
    t.join();
    EXPECT_NE(first.find("stage apply script"), std::string::npos) << first;
}

// A build without a feed or a key (the shipped one unless its build names both) never asks
// anything of the network, says so once, and still answers the page.
TEST_F(UpdateServiceFlow, WithoutAFeedOrAKeyThereAreNoChecks) {
    // A release newer than the 1.0.0 used below is on offer, so a check that did run would have
    // something to find.
    publish("1.6.0", std::string("x"));
    const struct {
        const char* what;
        bool feed, key;
    } cases[] = {{"no feed", false, true}, {"no key", true, false}, {"neither", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::testing::LogCapture log;
        // The feed is shared by the three cases, so its count starts again for each.
        feed.requests = 0;
        UpdateOptions o;
        if (c.feed) o.feedURL = feed.url("/quorvane/downloads/latest.json");
        if (c.key) o.publicKey = signer.publicKey;
        o.currentVersion = "1.0.0";
        o.suiteDir = [this]() -> Result<std::string> { return dir.string(); };
        o.firstCheck = 0ms;
        o.interval = 10ms;
        auto made = UpdateService::create(std::move(o));
        ASSERT_TRUE(made.ok());
        std::unique_ptr<UpdateService> s = std::move(*made);
        // Two SetEmitter calls and a CheckNow give the notice several chances to appear, yet the
        // log must hold it once.
        s->SetEmitter(&shell);
        s->SetEmitter(&shell);
        s->CheckNow();
        std::this_thread::sleep_for(200ms);  // twenty turns of the loop, had it run: it leaves no sign
        EXPECT_EQ(feed.requests.load(), 0);
        EXPECT_EQ(state(*s)["status"], "idle");
        EXPECT_EQ(log.matching("[update] this build has no update feed or key \u2014 update checks are off").size(),
                  1u);
        EXPECT_TRUE(log.matching("check failed").empty());
        // Stop has to return normally even when no check was ever made.
        s->Stop();
    }
}

TEST_F(UpdateServiceFlow, TheCheckLoopRunsAfterItsFirstWaitAndStops) {
    UpdateOptions o;
    o.feedURL = feed.url("/quorvane/downloads/latest.json");
    o.publicKey = signer.publicKey;
    o.currentVersion = "1.0.0";
    o.suiteDir = [this]() -> Result<std::string> { return dir.string(); };
    o.firstCheck = 50ms;
    o.interval = 50ms;
    publish("1.6.0", std::string("x"));
    auto made = UpdateService::create(std::move(o));
    ASSERT_TRUE(made.ok());
    std::unique_ptr<UpdateService> s = std::move(*made);
    // CheckNow is not called in this test, so only the loop can bring the state to available.
    s->SetEmitter(&shell);
    (void)waitUntil([&] { return state(*s)["status"] == "available"; }, 5s);
    EXPECT_EQ(state(*s)["status"], "available");
    // The interval is 50 ms, so Stop meets a loop that is still running and has to end it.
    s->Stop();
}

}  // namespace
}  // namespace qv::desktop::updater

namespace qv::desktop::updater {
namespace {

// Returns the number after a field of /proc/self/status, in kB, or -1 if there is no such line.
// The field is given with its colon; atol then skips the blanks and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120.
long statusKB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// A 200 MB installer streams through: the process's peak resident size grows by at most 2 MB.
// The file is served by a separate python3 process so that only the download counts here.
TEST(Updater, ALargeInstallerNeverSitsInMemory) {
    const fs::path dir = fs::temp_directory_path() / ("qv-updater-big-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // 200 times 1048576, which is 209715200 bytes.
    const int64_t size = 200ll << 20;
    // The left side of the comma creates an empty file, which resize_file needs to exist; the
    // right side is the path it gets. The added length reads as zeros, so no 200 MB buffer is
    // needed to make the file.
    fs::resize_file((std::ofstream(dir / "big.bin"), dir / "big.bin"), static_cast<uintmax_t>(size));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    // The file is all zeros, so hashing this 1 MiB block 200 times gives its digest without
    // reading it back.
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 200; ++i) EVP_DigestUpdate(md.get(), zeros.data(), zeros.size());
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(md.get(), d, &n);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        // High half first, then low: the byte 0xa3 becomes "a3".
        hex += kHex[d[i] >> 4];
        hex += kHex[d[i] & 15];
    }

    const std::string portFile = (dir / "port").string();
    // The script binds port 0, so the system picks a free port, and writes the number to a file in
    // dir. It answers one request, or gives up after 60 seconds, and then exits, so nothing has to
    // stop it. As only one request is answered, the early download below must not go to this
    // server.
    const std::string cmd = "cd '" + dir.string() +
                            "' && python3 -c 'import http.server,socketserver,sys\n"
                            "s=socketserver.TCPServer((\"127.0.0.1\",0),http.server.SimpleHTTPRequestHandler)\n"
                            "s.timeout=60\nopen(\"port\",\"w\").write(str(s.server_address[1]))\n"
                            "s.handle_request()' >/dev/null 2>&1 &";
    // The command runs in the background, so a zero status means only that the shell started it.
    // The port file tells when the server is ready.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int port = 0;
    // python3 can take seconds to start on a busy machine.
    (void)waitUntil([&] { return static_cast<bool>(std::ifstream(portFile) >> port); },
                    {.limit = 30s, .every = 50ms, .what = "the file server's port"});
    ASSERT_GT(port, 0) << "the file server did not start";

    // The HTTP client's library loads at its first call: a refused first download maps it
    // before the measure, so the peak counts the download alone.
    (void)downloadVerified(
        "http://127.0.0.1:1/none", hex, size, [](std::string_view) { return Status::Ok(); }, nullptr, 10s);
    // Taken after the early download, so what that call loaded is already part of the starting
    // figure.
    const long before = statusKB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    int64_t seen = 0;
    Status st = downloadVerified(
        "http://127.0.0.1:" + std::to_string(port) + "/big.bin", hex, size,
        [&](std::string_view c) {
            // Only counts the bytes. Keeping them would add the test's own memory to the peak.
            seen += static_cast<int64_t>(c.size());
            return Status::Ok();
        },
        nullptr, 120s);
    // Read right after the download, before the clean-up and the checks can add to the peak.
    const long peak = statusKB("VmHWM:");
    // Removed before the assertions, so a failing download does not leave the large file behind.
    fs::remove_all(dir);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(seen, size);
    // Both figures are in kB, so 2048 is 2 MB, against a file of 204800 kB.
    EXPECT_LE(peak - before, 2048) << "peak " << peak << " kB, before " << before << " kB";
}

}  // namespace
}  // namespace qv::desktop::updater
