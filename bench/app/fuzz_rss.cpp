// Load run: the executable in its core mode under fuzzed requests for a fixed time, and what that
// does to its resident memory. A signed-in account (not the administrator: the administration
// routes would switch databases and write archives) sends requests made from the request
// fuzzer's seed corpus and the route table, with random methods, paths, ids, addresses, texts,
// JSON bodies, forms and broken tokens, from several connections at once. Every `--sample`
// seconds one line: seconds since the start, resident, anonymous and file-backed memory (MiB),
// requests sent and the 5xx and no-reply counts. After the load, the core is watched idle
// (pinged, so it does not stop) for `--idle` seconds, and a last line says where it settled.
//
//   fuzz_rss [--seconds S] [--sample S] [--idle S] [--threads N] [--seed N] [--corpus DIR]
//            [--exe PATH]
//
// Needs the loopback Dovecot of scripts/test-servers/start-dovecot.sh with QV_TEST_SERVERS_DIR
// pointing at its state folder (bench/fuzz_rss.sh starts and stops one). Exits 1 when the core
// does not start or answers a 5xx.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/app/core_process.hpp"
#include "integration/http/test_client.hpp"
#include "support/proc_stats.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The defaults give a ten-minute load sampled 60 times (600 / 10), then 90 idle seconds sampled
// nine times. `seconds`, `sample` and `idle` are whole seconds, and `seed` is the base from which
// each worker derives its own seed.
struct Args {
    int seconds = 600;
    int sample = 10;
    int idle = 90;
    int threads = 4;
    unsigned seed = 1;
    std::string corpus = QV_FUZZ_CORPUS;
    std::string exe = QV_EXE;
};

// Arguments are consumed as name-value pairs, so the loop runs only while both `i` and `i + 1` are
// in range. A repeated option keeps its last value, and an unknown name exits with 2, which stays
// distinct from the 1 that main() returns for a failed run.
Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--seconds") a.seconds = std::stoi(v);
        else if (k == "--sample") a.sample = std::stoi(v);
        else if (k == "--idle") a.idle = std::stoi(v);
        else if (k == "--threads") a.threads = std::stoi(v);
        else if (k == "--seed") a.seed = static_cast<unsigned>(std::stoul(v));
        else if (k == "--corpus") a.corpus = v;
        else if (k == "--exe") a.exe = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    return a;
}

// The guarded and open routes a signed-in person reaches. Left out: the administration
// routes, sign-out, the test-only routes and the streams that never end.
const std::vector<std::string> kRoutes = {
    "/", "/api/api-keys/generate", "/api/api-keys/list", "/api/api-keys/revoke", "/api/attachments/",
    "/api/auth/check", "/api/auth/login", "/api/auth/reauth", "/api/chat/attachments/", "/api/chat/bootstrap",
    "/api/chat/bot/messages", "/api/chat/bot/register", "/api/chat/bot/send", "/api/chat/bot/upload",
    "/api/chat/channels", "/api/chat/channels/create", "/api/chat/channels/invite", "/api/chat/channels/join",
    "/api/chat/channels/leave", "/api/chat/channels/remove", "/api/chat/channels/set-role", "/api/chat/dm/decide",
    "/api/chat/dm/request", "/api/chat/dm/rules", "/api/chat/dm/users", "/api/chat/invite-users",
    "/api/chat/members", "/api/chat/messages", "/api/chat/messages/send", "/api/chat/read", "/api/chat/search",
    "/api/chat/typing", "/api/chat/upload", "/api/compose/scheduled", "/api/compose/scheduled/cancel",
    "/api/compose/scheduled/reschedule", "/api/contacts/autocomplete", "/api/contacts/create",
    "/api/contacts/delete", "/api/contacts/labels/add", "/api/contacts/labels/create", "/api/contacts/labels/delete",
    "/api/contacts/labels/remove", "/api/contacts/update", "/api/counts", "/api/delegates",
    "/api/delegates/accounts", "/api/files/convert", "/api/files/create", "/api/files/delete",
    "/api/files/download/", "/api/files/get", "/api/files/lease", "/api/files/lease-acquire",
    "/api/files/lease-release", "/api/files/list", "/api/files/preview", "/api/files/relay", "/api/files/rename",
    "/api/files/set-folder", "/api/files/set-shares", "/api/files/shares", "/api/files/update", "/api/files/upload",
    "/api/filters", "/api/filters/create", "/api/filters/delete", "/api/filters/update", "/api/invites/get",
    "/api/labels", "/api/labels/counts", "/api/labels/create", "/api/labels/delete", "/api/labels/update",
    "/api/mailbox/mark-all-read", "/api/mailto-helper/download", "/api/messages/all-ids", "/api/messages/archive",
    "/api/messages/bulk/add-label", "/api/messages/bulk/read", "/api/messages/bulk/remove-label",
    "/api/messages/get", "/api/messages/headers", "/api/messages/read", "/api/messages/since",
    "/api/messages/star", "/api/notes/create", "/api/notes/delete", "/api/notes/folders",
    "/api/notes/folders/create", "/api/notes/folders/delete", "/api/notes/folders/move",
    "/api/notes/folders/rename", "/api/notes/folders/tree", "/api/notes/get", "/api/notes/image",
    "/api/notes/image/", "/api/notes/import", "/api/notes/labels/create", "/api/notes/labels/delete",
    "/api/notes/restore-version", "/api/notes/set-folder", "/api/notes/set-shares", "/api/notes/shares",
    "/api/notes/sheet-preview", "/api/notes/update", "/api/notes/versions", "/api/push/register",
    "/api/push/register/unregister", "/api/push/scope", "/api/saved-searches", "/api/saved-searches/create",
    "/api/saved-searches/delete", "/api/search", "/api/settings", "/api/sidebar/tree", "/api/sync/status",
    "/api/v1/calendar/events", "/api/version", "/calendar", "/calendar/create", "/calendar/create-event",
    "/calendar/delete", "/calendar/delete-event", "/calendar/events", "/calendar/list", "/calendar/sharable-users",
    "/calendar/share", "/calendar/shares", "/calendar/unshare", "/calendar/update-event",
    "/calendar/update-settings", "/cellweave/", "/chat", "/compose", "/contacts", "/download/", "/files",
    "/files/view", "/filters", "/login", "/mailbox/", "/notes", "/reauth", "/settings", "/settings/calendar",
    "/settings/chat", "/settings/contacts", "/settings/delegates", "/settings/filters", "/settings/notes",
    "/static/", "/api/setup/", "/setup"};

// Names for both query parameters and JSON fields. They are drawn independently of the route and
// of the value, so a handler often meets a field it does not expect, or one it knows with the
// wrong type, such as an id holding text.
const std::vector<std::string> kKeys = {"id",     "email", "q",     "label",  "folder", "mailbox", "afterId", "year",
                                        "month",  "start", "end",   "page",   "sort",   "os",      "download",
                                        "backupId", "note_id", "calendar_id", "name", "title", "body", "to",
                                        "subject", "color", "shares", "label_ids", "parent_id", "folder_id",
                                        "conversation_id", "message_id", "content", "kind", "session", "version_id",
                                        "channel", "user", "token", "ids", "permissions", "delegate_email"};

// Source of random requests. next() either builds one from the route table or replays a corpus
// entry through fromSeed(), and every random choice is drawn from the single engine `rng_`.
// Adding, removing or reordering a draw therefore changes all later requests for the same seed. An
// instance has no locking, so each worker thread owns one.
class Gen {
public:
    Gen(unsigned seed, std::vector<std::string> seeds) : rng_(seed), seeds_(std::move(seeds)) {}

    // Uniform over 0 to n - 1, so n must be at least 1: the distribution is undefined when its
    // upper bound lies below its lower one.
    int upTo(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // upTo(100) yields 0 to 99, so chance(30) holds for the 30 values 0 to 29. chance(0) is never
    // true and chance(100) always is.
    bool chance(int percent) { return upTo(100) < percent; }
    // Returns a reference into `v`, which must not be empty because upTo() needs at least 1.
    // next() tests `seeds_` for that reason before picking from it; the other lists are fixed and
    // filled.
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<size_t>(upTo(static_cast<int>(v.size())))];
    }

    // Mixes ids likely to exist (0 to 4, 0 to 1999) with edge cases: zero or a negative down to
    // -999, the largest signed 64-bit value, any non-negative 64-bit value, and "1e9", which is a
    // number to some parsers and not a plain integer to others.
    std::string number() {
        switch (upTo(6)) {
            case 0: return std::to_string(upTo(5));
            case 1: return std::to_string(upTo(2000));
            case 2: return std::to_string(-upTo(1000));
            case 3: return "9223372036854775807";
            case 4: return std::to_string(std::uniform_int_distribution<int64_t>(0, INT64_MAX)(rng_));
            default: return "1e9";
        }
    }
    // Joins one to six pieces, so the result is never empty. Each piece is whole, valid UTF-8 and
    // must stay so: the text ends up in JSON strings, and nlohmann's dump() throws on invalid
    // UTF-8.
    std::string word() {
        static const std::vector<std::string> parts = {"a", "Zé", "日本", "\"", "'", "<b>", "%00", "%2F..%2F", "\\",
                                                       " ", "🙂", "\r\n", "x", "work", "inbox", "..", "&amp;", "*"};
        std::string out;
        for (int i = 0, n = 1 + upTo(6); i < n; ++i) out += pick(parts);
        // About three words in a hundred grow by up to 19,999 bytes, to exercise long fields,
        // paths and query strings.
        if (chance(3)) out += std::string(static_cast<size_t>(upTo(20000)), 'A');
        return out;
    }
    // Half of the addresses have a well-formed domain; the others take a word() there, so quotes,
    // spaces or line breaks can follow the "@".
    std::string address() { return "u" + std::to_string(upTo(1000000)) + "@" + (chance(50) ? "example.test" : word()); }
    // Half of the values are words, a quarter numbers and a quarter addresses, since the default
    // case covers two of the four draws.
    std::string value() {
        switch (upTo(4)) {
            case 0: return number();
            case 1: return address();
            default: return word();
        }
    }
    // Works byte by byte, so "é" (bytes C3 A9) becomes "%C3%A9". A percent sign is escaped as
    // well: the piece "%00" goes out as "%2500" and is "%00" again after one decoding. The bytes
    // are unsigned because isalnum() is undefined for negative values and a negative `c >> 4`
    // would index outside `hex`.
    std::string urlEncode(const std::string& s) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
            else out += {'%', hex[c >> 4], hex[c & 15]};
        }
        return out;
    }
    // `depth` bounds the recursion with object(). Below depth 2 all seven cases are open; from 2
    // on, only the five scalar ones. From object() at depth 0, a field may hold a container, whose
    // items are made at depth 1 and may be containers too, whose items at depth 2 are scalars.
    // Without the bound the nesting would have no fixed limit.
    nlohmann::json jsonValue(int depth = 0) {
        switch (upTo(depth > 1 ? 5 : 7)) {
            case 0: return upTo(3000);
            case 1: return value();
            case 2: return chance(50);
            case 3: return nullptr;
            case 4: return -1;
            case 5: {
                nlohmann::json a = nlohmann::json::array();
                for (int i = 0, n = upTo(5); i < n; ++i) a.push_back(jsonValue(depth + 1));
                return a;
            }
            default: return object(depth + 1);
        }
    }
    // Draws zero to five fields. A key picked twice overwrites its earlier value, so the object
    // can have fewer fields than draws. The fields are made at the object's own depth; jsonValue()
    // adds the level when it nests.
    nlohmann::json object(int depth = 0) {
        nlohmann::json o = nlohmann::json::object();
        for (int i = 0, n = upTo(6); i < n; ++i) o[pick(kKeys)] = jsonValue(depth);
        return o;
    }

    // One request ready to send, except for the X-Core-Token header, which the worker adds to
    // generated and corpus requests alike.
    struct Request {
        std::string method, target;
        Headers headers;
        std::string body;
    };

    // `cookie` is the session's "name=value" pair. A fifth of the requests come from the corpus
    // when there is one; an empty corpus leaves everything to the route table.
    Request next(const std::string& cookie) {
        if (!seeds_.empty() && chance(20)) return fromSeed(pick(seeds_), cookie);
        Request r;
        // Repeated entries are weights: GET and POST are three in ten each, the other four methods
        // one in ten each.
        static const std::vector<std::string> methods = {"GET", "GET", "GET", "POST", "POST", "POST", "PUT", "DELETE",
                                                         "HEAD", "PATCH"};
        r.method = pick(methods);
        r.target = pick(kRoutes);
        // A route ending in a slash is a prefix that expects more path, so it gets an id or an
        // encoded word and sometimes a second segment, as in "/api/attachments/17/x". The root is
        // a page of its own and stays as it is.
        if (r.target.back() == '/' && r.target != "/") {
            r.target += chance(50) ? number() : urlEncode(word());
            if (chance(30)) r.target += "/" + urlEncode(value());
        }
        for (int i = 0, n = upTo(4); i < n; ++i)
            r.target += std::string(i == 0 ? "?" : "&") + pick(kKeys) + "=" + urlEncode(value());
        // Nine in ten requests carry the real session. Of the rest, half carry a made-up token and
        // half no cookie at all, about 5 % of the total each, which keeps the refusal paths under
        // load too.
        if (chance(90)) r.headers.emplace_back("Cookie", cookie);
        else if (chance(50)) r.headers.emplace_back("Cookie", "authToken=" + urlEncode(word()));
        if (chance(20)) r.headers.emplace_back("HX-Request", "true");
        if (chance(5)) r.headers.emplace_back("Origin", "http://evil.test");
        // Of the requests with other methods, one in five has no body, one in five a multipart
        // form and three in five a JSON type. A tenth of the last group send a bare word() under
        // that type, to reach the parse errors.
        if (r.method != "GET" && r.method != "HEAD") {
            switch (upTo(5)) {
                case 0:
                    break;
                case 1:
                    // The boundary must match the "--zz" and "--zz--" markers in the body below,
                    // or the server would find no part. The file name is an unescaped word(), so a
                    // quote or line break in it can still break up the part's headers.
                    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=zz");
                    r.body = "--zz\r\nContent-Disposition: form-data; name=\"" + std::string(chance(70) ? "file" : "files") +
                             "\"; filename=\"" + word() + "\"\r\nContent-Type: " +
                             (chance(50) ? "image/png" : "text/plain") + "\r\n\r\n" + word() + "\r\n--zz--\r\n";
                    break;
                default:
                    r.headers.emplace_back("Content-Type", "application/json");
                    r.body = chance(90) ? object().dump() : word();
            }
        }
        return r;
    }

private:
    // A corpus request ("METHOD TARGET", header lines, an empty line, the body), "@" in a cookie
    // standing for the session's token; now and then a byte of it changed.
    Request fromSeed(std::string text, const std::string& cookie) {
        // The change comes before the parsing, so it can hit the method, a separator, a header or
        // the body alike. `text` is a copy, so the corpus entry itself stays intact. The emptiness
        // test protects upTo(), which cannot take 0.
        if (chance(30) && !text.empty())
            text[static_cast<size_t>(upTo(static_cast<int>(text.size())))] = static_cast<char>(upTo(256));
        Request r;
        const size_t eol = text.find('\n');
        const std::string line = text.substr(0, eol);
        const size_t sp = line.find(' ');
        r.method = line.substr(0, sp);
        // Without a space the whole line is the method and the target falls back to "/". Without
        // any newline, `at` starts at the end of the text and the request has neither headers nor
        // body.
        r.target = sp == std::string::npos ? "/" : line.substr(sp + 1);
        size_t at = eol == std::string::npos ? text.size() : eol + 1;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string h = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            // The empty line ends the headers with `at` already on the first byte of the body,
            // which is taken unchanged after the loop. A line without a colon is dropped and the
            // parsing goes on.
            if (h.empty()) break;
            const size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::string name = h.substr(0, colon), v = h.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            // The whole value is replaced, whatever the entry holds, so a replayed request runs in
            // the current session even after a new sign-in.
            if (name == "Cookie") v = cookie;
            r.headers.emplace_back(name, v);
        }
        r.body = text.substr(std::min(at, text.size()));
        return r;
    }

    std::mt19937_64 rng_;
    std::vector<std::string> seeds_;
};

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// A folder that cannot be opened sets `ec` and gives an empty list instead of an exception.
// Directory order is unspecified, so the same --seed can pick different entries on another file
// system.
std::vector<std::string> readCorpus(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(qv::testing::readFile(e.path().string()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    qv::testing::TempDir tmp;
    const auto imap = qv::testing::imapServer();
    const auto admin = qv::testing::freshMailUser("fuzzadmin");
    const auto user = qv::testing::freshMailUser("fuzzrss");

    Child core({"--core"}, qv::desktop::coretest::imapCoreEnv(tmp, imap), tmp.file("core.err"), args.exe);
    const nlohmann::json info =
        qv::desktop::coretest::awaitDiscovery(tmp.file("suite") + "/core.json").value_or(nullptr);
    if (info.is_null()) {
        std::fprintf(stderr, "the core did not start:\n%s\n", qv::testing::readFile(tmp.file("core.err")).c_str());
        return 1;
    }
    const auto port = static_cast<uint16_t>(info["port"].get<int>());
    const std::string token = info["token"];
    // Returns the part of Set-Cookie before the first semicolon, which is what a Cookie header
    // takes: "authToken=abc; Path=/" gives "authToken=abc". Any status other than 200 gives an
    // empty string, which the callers treat as failure.
    auto signIn = [&](const qv::testing::MailUser& who) -> std::string {
        auto login = qv::testing::fetch(port, "POST", "/api/auth/login",
                                        {{"X-Core-Token", token}, {"Content-Type", "application/json"}},
                                        nlohmann::json{{"email", who.address}, {"password", who.password}}.dump());
        if (login.status != 200) return {};
        return login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));
    };
    // The first account to sign in becomes the administrator: not the one that sends the load.
    if (signIn(admin).empty()) {
        std::fprintf(stderr, "the administrator's sign-in failed\n");
        return 1;
    }
    std::mutex cookieMu;  // guards cookie
    std::string cookie = signIn(user);
    if (cookie.empty()) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);  // the sign-in's sync settles

    const std::vector<std::string> seeds = readCorpus(args.corpus);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0}, errors5xx{0}, noReply{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < args.threads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays valid because main() joins the workers before those variables go out
        // of scope.
        workers.emplace_back([&, t] {
            // Spreads the seeds so that neighbouring --seed values do not share workers' streams:
            // seed 1 with four threads uses 7919 to 7922, seed 2 starts at 15838. The unsigned
            // arithmetic may wrap without harm.
            Gen gen(args.seed * 7919 + static_cast<unsigned>(t), seeds);
            while (!stop.load()) {
                std::string c;
                {
                    // Held only for the copy, so the workers send in parallel and a new sign-in
                    // can replace the cookie while requests are under way.
                    std::lock_guard lk(cookieMu);
                    c = cookie;
                }
                Gen::Request r = gen.next(c);
                r.headers.emplace_back("X-Core-Token", token);
                qv::testing::TestClient client(port, 10000);
                qv::testing::RawResponse reply;
                // A HEAD response has no body even when its headers announce a length, so read()
                // is told not to expect one. If request() fails, `reply` keeps its initial state,
                // and status 0 counts it as no reply.
                if (client.request(r.method, r.target, r.headers, r.body)) reply = client.read(r.method == "HEAD");
                // Counts attempts, so `requests` includes those that got no reply.
                ++sent;
                if (reply.status == 0) ++noReply;
                if (reply.status >= 500) {
                    // fetch_add() returns the count before the addition, so the first five 5xx
                    // replies across all workers are printed (0 to 4) and later ones are only
                    // counted.
                    if (errors5xx.fetch_add(1) < 5)
                        std::fprintf(stderr, "5xx: %s %s -> %d %s\n", r.method.c_str(), r.target.substr(0, 200).c_str(),
                                     reply.status, reply.body.substr(0, 200).c_str());
                }
            }
        });
    }

    const pid_t pid = core.pid();
    // The counters are loaded one after another while the workers run, so a line is not an exact
    // snapshot of one moment. The flush makes each sample appear at once when the output goes to a
    // pipe or file.
    auto line = [&](int at, const char* phase) {
        std::printf("t=%d phase=%s rss_mib=%.1f anon_mib=%.1f file_mib=%.1f requests=%llu 5xx=%llu no_reply=%llu\n",
                    at, phase, mib(qv::testing::residentKiB(pid)), mib(qv::testing::anonymousKiB(pid)),
                    mib(qv::testing::fileBackedKiB(pid)), static_cast<unsigned long long>(sent.load()),
                    static_cast<unsigned long long>(errors5xx.load()), static_cast<unsigned long long>(noReply.load()));
        std::fflush(stdout);
    };
    // `startKiB` is the baseline for the summary's difference and ratio; the ratio is printed as 0
    // if this reading is 0, to avoid the division.
    const uint64_t startKiB = qv::testing::residentKiB(pid), startAnon = qv::testing::anonymousKiB(pid);
    line(0, "load");
    const auto begin = std::chrono::steady_clock::now();
    for (int at = args.sample; at <= args.seconds; at += args.sample) {
        // Waits for a time counted from `begin`, so the time spent on sampling and on the session
        // check does not add up into drift. The load ends after the last multiple of `sample`
        // within `seconds`.
        std::this_thread::sleep_until(begin + std::chrono::seconds(at));
        line(at, "load");
        // A fuzzed request may have ended the session (a password re-entry, a revoked key).
        auto check = qv::testing::fetch(port, "GET", "/api/auth/check",
                                        {{"X-Core-Token", token}, {"Cookie", cookie}});
        if (check.status != 200) {
            // Signs in before taking the lock, so the workers are not held up by the network. A
            // failed sign-in leaves the old cookie in place and the next sample tries again. Only
            // this thread writes the cookie, which is why it can read it for the check without the
            // lock.
            std::string again = signIn(user);
            std::lock_guard lk(cookieMu);
            if (!again.empty()) cookie = again;
        }
    }
    stop = true;
    // A worker looks at `stop` only between requests, so this waits for the ones in flight. After
    // it the counters are final and the core gets no more fuzzed requests, which the reading below
    // depends on.
    for (auto& w : workers) w.join();
    const uint64_t loadEndKiB = qv::testing::residentKiB(pid);
    const auto idleFrom = std::chrono::steady_clock::now();
    for (int at = args.sample; at <= args.idle; at += args.sample) {
        std::this_thread::sleep_until(idleFrom + std::chrono::seconds(at));
        (void)qv::testing::fetch(port, "GET", "/core/ping", {{"X-Core-Token", token}});
        // The idle times continue from the nominal load time: with the defaults they run from
        // t=610 to t=690.
        line(args.seconds + at, "idle");
    }
    const uint64_t endKiB = qv::testing::residentKiB(pid), endAnon = qv::testing::anonymousKiB(pid);
    // Where the idle core settled against where the load started: the margin to judge.
    std::printf("summary seconds=%d threads=%d requests=%llu 5xx=%llu no_reply=%llu rss_start_mib=%.1f "
                "rss_load_end_mib=%.1f rss_end_mib=%.1f rss_idle_over_start_mib=%.1f rss_idle_ratio=%.2f "
                "anon_start_mib=%.1f anon_end_mib=%.1f\n",
                args.seconds, args.threads, static_cast<unsigned long long>(sent.load()),
                static_cast<unsigned long long>(errors5xx.load()), static_cast<unsigned long long>(noReply.load()),
                mib(startKiB), mib(loadEndKiB), mib(endKiB), mib(endKiB) - mib(startKiB),
                startKiB ? static_cast<double>(endKiB) / static_cast<double>(startKiB) : 0.0, mib(startAnon),
                mib(endAnon));
    ::kill(pid, SIGTERM);
    if (!core.wait(60s)) std::fprintf(stderr, "the core did not stop within 60 s of SIGTERM\n");
    // Only 5xx replies decide the result here. Missing replies, the memory growth and a slow stop
    // are reported but leave the exit code at 0.
    return errors5xx.load() == 0 ? 0 : 1;
}
