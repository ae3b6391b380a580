// The store's read measures on one generated mailbox, printed as one table:
//
//   read_measures [--messages N] [--seconds S] [--only TEXT]
//
// A SQLite store in a temporary folder gets an account of N messages (and a neighbour of N/10,
// so every read filters by account) through direct inserts: subjects and bodies of 40 words
// drawn from a vocabulary (14 common words, one word in ten, and 3,000 rarer ones), one in ten unread, some starred, archived, spam or under a user label, and twenty
// of them carrying a 1 MB HTML newsletter each, all different. Then, each with p50/p95 in milliseconds:
//  - the inbox's first page with its total, the unread counts and the inbox badge;
//  - a subject search for a word in about 3 % of the subjects and a sender search: before the
//    search index's catch-up (the messages as a first sync leaves them), through the index after
//    it, and once more after dropping it (the plain scan the store falls back to), and a free-text
//    phrase search (which reads the bodies);
//  - the deepest page of 50 up to page 1,000;
//  - every count a page shows, each read right after a write that changed it;
//  - opening a stored 1 MB newsletter: the message read and its body cleaned for display;
//  - the inbox page with counts from 1 to 16 threads at once: reads per second.
// The "target" column holds what each read should take at 100,000 messages. --only measures just
// the rows whose name holds TEXT ("threads" for the table of threads), for profiling one read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "html/html.hpp"
#include "html/sanitized_cache.hpp"
#include "sql/pool.hpp"
#include "sql/search_index.hpp"
#include "sql/tx.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/search_messages.hpp"
#include "support/store_db.hpp"

using namespace qv;

namespace {

constexpr const char* kAccount = "bench@example.org";
constexpr const char* kNeighbour = "other@example.org";
using Steady = std::chrono::steady_clock;

struct Args {
    int messages = 100000;
    double seconds = 2.0;
    std::string only;
    bool wanted(std::string_view row) const { return only.empty() || row.find(only) != std::string_view::npos; }
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--messages") a.messages = std::atoi(argv[i + 1]);
        else if (k == "--seconds") a.seconds = std::atof(argv[i + 1]);
        else if (k == "--only") a.only = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: read_measures [--messages N] [--seconds S] [--only TEXT]\n");
            std::exit(2);
        }
    }
    return a;
}

std::string newsletter(int issue) {
    std::string s = "<html><body><h1>Issue " + std::to_string(issue) + "</h1><table width=\"600\" style=\"margin:0 auto\">";
    for (int i = 0; s.size() < (1u << 20); ++i)
        s += "<tr><td style=\"padding:8px;color:#333\"><a href=\"https://shop.example/item/" + std::to_string(i) +
             "\"><img src=\"https://img.example/p" + std::to_string(i) +
             ".png\" width=\"120\"></a><p>Offer <b>" + std::to_string(i) + "</b> of the week, now cheaper.</p></td></tr>";
    return s + "</table></body></html>";
}

void fail(const char* what, const Error& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.message.c_str());
    std::exit(1);
}

struct Mailbox {
    testing::StoreDB db;
    int64_t inbox = 0, spam = 0, work = 0;
    std::vector<int64_t> inboxIDs, newsletters, archivedIDs;

    sql::Pool& pool() { return *db.pool(); }

    explicit Mailbox(int n) {
        for (const char* email : {kAccount, kNeighbour}) {
            (void)pool().exec("INSERT INTO users (email, display_name) VALUES (?, ?)", email, "Bench");
            (void)store::EnsureSystemLabels(pool(), email);
        }
        inbox = *store::InboxLabelID(pool(), kAccount);
        spam = (*store::GetLabelBySlug(pool(), kAccount, "spam"))->ID;
        work = *store::CreateLabelForUser(pool(), kAccount, "Work", "", std::nullopt);
        add(kAccount, n);
        add(kNeighbour, n / 10);
        (void)pool().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    void add(const char* email, int n) {
        const bool own = email == std::string(kAccount);
        const int64_t ownInbox = own ? inbox : *store::InboxLabelID(pool(), email);
        const int letterEvery = std::max(1, n / 20);  // twenty 1 MB newsletters
        std::mt19937 rng(7);
        // Fourteen common words and a few thousand rarer ones: one word in ten is a common one.
        std::vector<std::string> words = {"meeting", "invoice", "report", "project", "update", "lunch", "schedule",
                                          "review",  "budget",  "draft",  "team",    "client", "order", "delivery"};
        std::uniform_int_distribution<int> letters(3, 10), letter(0, 25);
        while (words.size() < 3000) {
            std::string w;
            for (int l = letters(rng); l > 0; --l) w.push_back(static_cast<char>('a' + letter(rng)));
            words.push_back(w);
        }
        std::uniform_int_distribution<size_t> common(0, 13), rare(14, words.size() - 1);
        std::uniform_int_distribution<int> percent(0, 99);
        auto word = [&](std::mt19937& g) -> size_t { return percent(g) < 10 ? common(g) : rare(g); };
        Status built = sql::withTx(pool(), [&](sql::Tx& tx) -> Status {
            for (int i = 0; i < n; ++i) {
                const Time t = unixSeconds(1600000000 + int64_t(i) * 60);
                std::string subject = words[word(rng)] + " " + words[word(rng)] + " no. " + std::to_string(i);
                if (percent(rng) < 3) subject += " Zephyr";  // the searched word: about 3 % of subjects
                std::string body;
                for (int w = 0; w < 40; ++w) body += words[word(rng)] + " ";
                const bool letter = own && i % letterEvery == letterEvery / 2;
                auto m = tx.exec(
                    "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
                    "cc_address, bcc_address, date, internal_date, size, body_text, body_html, body_fetched) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?, ?, ?, 1)",
                    email, "<" + std::to_string(i) + "@bench>", "<" + std::to_string(i) + "@bench>", subject,
                    "sender" + std::to_string(i % 300) + "@example.org", "Sender " + std::to_string(i % 300),
                    R"([{"name":"","address":"bench@example.org"}])", t, t, int64_t(2048 + i % 5000), body,
                    letter ? newsletter(i) : std::string());
                if (!m) return Error("message " + std::to_string(i) + ": " + m.error().message);
                const int64_t id = m->lastInsertId;
                if (letter) newsletters.push_back(id);
                const bool archived = i % 20 >= 18;
                auto f = tx.exec(
                    "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, ?)",
                    email, id, i % 10 != 0, i % 50 == 0, archived);
                if (!f) return Error("flags " + std::to_string(i) + ": " + f.error().message);
                auto link = [&](int64_t label) {
                    return tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email,
                                   id, label);
                };
                if (own && archived) archivedIDs.push_back(id);
                if (!archived) {
                    if (auto l = link(ownInbox); !l) return Error("inbox link " + std::to_string(i) + ": " + l.error().message);
                    if (own) inboxIDs.push_back(id);
                }
                if (own && i % 10 == 0) (void)link(work);
                if (own && i % 20 == 19) (void)link(spam);
            }
            return Status::Ok();
        });
        if (!built) fail("generating", built.error());
    }
};

struct Quantiles {
    double p50 = 0, p95 = 0;
    size_t runs = 0;
};

// Runs body (timed) after setup (untimed) until `seconds` have passed, at least 20 times.
Quantiles measure(double seconds, const std::function<void()>& setup, const std::function<void()>& body) {
    std::vector<double> ms;
    const auto end = Steady::now() + std::chrono::duration<double>(seconds);
    while (ms.size() < 20 || Steady::now() < end) {
        setup();
        const auto start = Steady::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.95), ms.size()};
}

void row(const char* measure, const char* before, const Quantiles& q, const char* target) {
    std::printf("| %-46s | %-22s | %7.2f | %7.2f | %-12s |\n", measure, before, q.p50, q.p95, target);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    std::fprintf(stderr, "generating %d messages...\n", args.messages);
    const auto genStart = Steady::now();
    Mailbox mb(args.messages);
    std::fprintf(stderr, "generated in %.1f s\n", std::chrono::duration<double>(Steady::now() - genStart).count());
    sql::Pool& db = mb.pool();

    const double s = args.seconds;

    std::printf("\n%d messages (+%d in a neighbour account), SQLite, %u cores\n\n", args.messages, args.messages / 10,
                std::thread::hardware_concurrency());
    std::printf("| %-46s | %-22s | %7s | %7s | %-12s |\n", "measure (ms)", "before (100k)", "p50", "p95",
                "target 100k");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(24, '-').c_str(),
                std::string(9, '-').c_str(), std::string(9, '-').c_str(), std::string(14, '-').c_str());

    auto firstPage = [&] {
        auto page = store::GetMessageListSorted(db, kAccount, "inbox", 1, 50, "desc");
        auto unread = store::GetUnreadCounts(db, kAccount);
        auto badge = store::GetTotalUnread(db, kAccount);
        if (!page) fail("inbox page", page.error());
        if (!unread || !badge) fail("counts", unread ? badge.error() : unread.error());
    };
    if (args.wanted("inbox page 1 with counts"))
        row("inbox page 1 with counts, nothing written", "-", measure(s, [] {}, firstPage), "-");

    // A change before each read: the read flag of one inbox message flips.
    size_t flip = 0;
    auto change = [&] {
        const int64_t id = mb.inboxIDs[(flip * 7919) % mb.inboxIDs.size()];
        if (Status st = store::MarkMessageRead(db, kAccount, id, flip++ % 2 == 0); !st) fail("mark read", st.error());
    };
    if (args.wanted("inbox page 1 with counts"))
        row("inbox page 1 with counts, after a change", "18-31 (counts)", measure(s, change, firstPage), "5 (counts)");
    if (args.wanted("every count"))
        row("every count of a page, after a change", "19-22 (label counts)", measure(s, change, [&] {
            auto unread = store::GetUnreadCounts(db, kAccount);
            auto totals = store::GetInboxCounts(db, kAccount);
            auto read = store::GetTotalRead(db, kAccount);
            if (!unread || !totals || !read) fail("counts", unread ? totals ? read.error() : totals.error() : unread.error());
        }), "5");

    const int64_t inboxPages = static_cast<int64_t>(mb.inboxIDs.size() / 50);
    const int64_t deepPage = std::min<int64_t>(1000, inboxPages);
    const std::string deepName = "inbox page " + std::to_string(deepPage);
    auto deepRead = [&] {
        auto page = store::GetMessageListSorted(db, kAccount, "inbox", deepPage, 50, "desc");
        if (!page || page->Items.empty()) fail("deep page", page ? Error("empty page") : page.error());
    };
    if (args.wanted(deepName)) row(deepName.c_str(), "88-118 (page 1,000)", measure(s, [] {}, deepRead), "10");
    // Archiving here drops the inbox link; archived messages that keep it (archived elsewhere)
    // make the deep page leave them out link by link.
    const std::string deepArchivedName = deepName + ", 100 archived still linked";
    if (args.wanted(deepArchivedName)) {
        const size_t n = std::min<size_t>(100, mb.archivedIDs.size());
        auto relink = [&](const char* stmt) {
            for (size_t i = 0; i < n; ++i) (void)db.exec(stmt, kAccount, mb.archivedIDs[i], mb.inbox);
        };
        relink("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
        row(deepArchivedName.c_str(), "-", measure(s, [] {}, deepRead), "10");
        relink("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?");
    }

    int64_t hits = 0;
    auto subjectSearch = [&] {
        auto page = store::SearchMessages(db, kAccount, "subject:zephyr", 1, 50);
        if (!page) fail("search", page.error());
        hits = page->Total;
    };
    const bool indexed = sql::hasSearchIndex(db);
    if (indexed) {
        // Stored messages wait in the pending list, searched without the index, until the
        // catch-up after their sync indexes them: measured both ways.
        if (args.wanted("subject search"))
            row("subject search, before the index catch-up", "-", measure(s, [] {}, subjectSearch), "-");
        const auto indexStart = Steady::now();
        if (Status st = sql::indexPendingMessages(db); !st) fail("indexing", st.error());
        std::fprintf(stderr, "indexed for search in %.1f s\n",
                     std::chrono::duration<double>(Steady::now() - indexStart).count());
    }
    if (args.wanted("subject search")) {
        const Quantiles withIndex = measure(s, [] {}, subjectSearch);
        const std::string searchName = "subject search (" + std::to_string(hits) + " hits)" + (indexed ? ", index" : "");
        row(searchName.c_str(), "75-103", withIndex, "10");
    }
    auto fromSearch = [&] {
        auto page = store::SearchMessages(db, kAccount, "from:sender12", 1, 50);
        if (!page) fail("search", page.error());
    };
    if (args.wanted("sender search")) row("sender search (from:), index", "-", measure(s, [] {}, fromSearch), "-");
    if (args.wanted("free-text")) row("free-text phrase search (reads the bodies)", "-", measure(s, [] {}, [&] {
            auto page = store::SearchMessages(db, kAccount, "meeting invoice", 1, 50);
            if (!page) fail("search", page.error());
        }), "-");
    if (indexed) {
        (void)db.exec("DROP TABLE messages_fts");
        if (args.wanted("subject search"))
            row("subject search, scan (index dropped)", "-", measure(s, [] {}, subjectSearch), "-");
        if (args.wanted("sender search"))
            row("sender search, scan (index dropped)", "-", measure(s, [] {}, fromSearch), "-");
    }

    const int64_t letter = mb.newsletters.empty() ? mb.inboxIDs.front() : mb.newsletters.front();
    auto open = [&](int64_t id) {
        auto m = store::GetMessage(db, kAccount, id);
        if (!m || !*m) fail("open", m ? Error("no message") : m.error());
        std::string shown = html::sanitizeMail((*m)->BodyHTML);
        if (shown.empty() && !(*m)->BodyHTML.empty()) fail("open", Error("empty body"));
    };
    size_t nextLetter = 0;
    if (args.wanted("first open")) row("first open of a 1 MB newsletter (cleaned)", "58-100 (10-17 MB/s)",
        measure(s, [] { html::sanitizedMailCache().clear(); }, [&] {
            open(mb.newsletters[nextLetter++ % mb.newsletters.size()]);
        }), "-");
    open(letter);  // the first open is the row above
    if (args.wanted("open of a stored"))
        row("open of a stored 1 MB newsletter, again", "58-100", measure(s, [] {}, [&] { open(letter); }), "2");

    if (!args.wanted("threads")) return 0;
    std::printf("\n| threads | inbox pages with counts per second |\n|---|---|\n");
    for (unsigned threads : {1u, 2u, 4u, 8u, 16u}) {
        std::atomic<int64_t> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                while (!stop.load()) {
                    firstPage();
                    done.fetch_add(1);
                }
            });
        const auto start = Steady::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
        stop = true;
        for (auto& th : pool) th.join();
        const double secs = std::chrono::duration<double>(Steady::now() - start).count();
        std::printf("| %u | %.0f |\n", threads, static_cast<double>(done.load()) / secs);
    }
    return 0;
}
