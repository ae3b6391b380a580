// First page of a search over one account of 100,000 messages (bodies of 60 to 220 words) on
// SQLite: free text (a rare word, a common word, a phrase), the sender operator and a label
// with a flag. The store is generated once per process and checkpointed before timing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "sql/pool.hpp"
#include "store/mail/search_messages.hpp"
#include "support/store_db.hpp"

namespace {

// Times a paged search against a hand-written LIKE scan over one shared, generated store. Each
// benchmark fetches the store before its loop, so whichever runs first pays for generation outside
// the timed part and the rest reuse the data. Fixed random seeds drive both the word list and the
// messages. Both paths end by publishing a "total" counter, which shows how many matches the timed
// query had to deal with.
constexpr const char* kAccount = "bench@example.org";
constexpr int kMessages = 100000;

// Every message draws its words from this vocabulary; "zephyrine" is put into one message in
// a thousand, "meeting" is among the common words.
const std::vector<std::string>& vocabulary() {
    // Built once and then shared by reference. The 14 listed words must stay at the front, because
    // the store picks its common words by index 0 to 13.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w = {"meeting", "invoice", "report", "project", "update", "lunch", "schedule",
                                      "review",  "budget",  "draft",  "team",    "client", "order", "delivery"};
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
        // Fills the list up to 3,000 entries with random lower-case strings of 3 to 10 letters.
        // Repeats are not filtered out, so the entries need not all be distinct.
        while (w.size() < 3000) {
            std::string s;
            for (int i = len(rng); i > 0; --i) s.push_back(static_cast<char>('a' + letter(rng)));
            w.push_back(s);
        }
        return w;
    }();
    return words;
}

struct SearchStore {
    qv::testing::StoreDB db;

    // Order matters: the account and label rows come first, then the messages that refer to them.
    // ANALYZE runs after the load so that the planner's statistics describe the full tables.
    SearchStore() {
        auto& pool = *db.pool();
        (void)pool.exec("INSERT INTO users (email) VALUES (?)", kAccount);
        (void)pool.exec("INSERT INTO labels (email, name, slug) VALUES (?, 'Work', 'work')", kAccount);
        const auto& words = vocabulary();
        std::mt19937 rng(42);
        // The range of `common` is tied to the length of the hand-written word list; adding a word
        // there means raising 13 here. `any` spans the whole list, common words included.
        std::uniform_int_distribution<size_t> common(0, 13), any(0, words.size() - 1);
        std::uniform_int_distribution<int> percent(0, 99), bodyWords(60, 220), subjectWords(2, 7);
        auto phrase = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) {
                if (i) s.push_back(' ');
                // One word in ten comes from the 14 common ones, so a given common word fills
                // about 0.74% of positions (0.1/14 + 0.9/3000), roughly once in a 140-word body.
                s += percent(rng) < 10 ? words[common(rng)] : words[any(rng)];
            }
            return s;
        };
        const qv::Time start = qv::unixSeconds(1577836800);  // 2020-01-01
        (void)qv::sql::withTx(pool, [&](qv::sql::Tx& tx) -> qv::Status {
            // One transaction holds all the inserts; without it SQLite would commit after every
            // statement.
            for (int i = 0; i < kMessages; ++i) {
                std::string subject = phrase(subjectWords(rng));
                std::string body = phrase(bodyWords(rng));
                // Hits i = 500, 1500, up to 99500, which makes 100 messages.
                if (i % 1000 == 500) body += " zephyrine";
                // Twenty minutes apart, so dates rise with the row ids and the last message falls
                // about 1,389 days after the first.
                const qv::Time when = start + std::chrono::minutes(i * 20);
                const std::string sender =
                    "sender" + std::to_string(i % 700) + "@host" + std::to_string(i % 40) + ".example";
                auto r = tx.exec(
                    "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, "
                    "cc_address, bcc_address, date, internal_date, size, body_text) "
                    "VALUES (?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?, ?)",
                    kAccount, "<" + std::to_string(i) + "@bench>", subject, sender, "Sender " + std::to_string(i % 700),
                    R"([{"name":"Bench","address":"bench@example.org"}])", when, when,
                    static_cast<int64_t>(body.size() + 600), body);
                if (!r) return r.error();
                // Flags and labels link to this numeric row id, not to the "<i@bench>" text stored
                // in the message's own message_id column.
                const int64_t id = r->lastInsertId;
                auto f =
                    tx.exec("INSERT INTO message_flags (email, message_id, is_read, is_starred) VALUES (?, ?, ?, ?)",
                            kAccount, id, percent(rng) < 80, percent(rng) < 3);
                if (!f) return f.error();
                if (i % 10 == 0) {
                    // The literal label id 1 relies on the 'Work' row being the first one in
                    // labels. It goes to 10,000 messages, of which about a fifth are unread.
                    auto l = tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, 1)",
                                     kAccount, id);
                    if (!l) return l.error();
                }
            }
            return qv::Status::Ok();
        });
        (void)pool.exec("ANALYZE");
        (void)pool.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
};

SearchStore& store() {
    static SearchStore s;
    return s;
}

void searchFirstPage(benchmark::State& state, const char* query) {
    auto& pool = *store().db.pool();
    int64_t total = 0;
    for (auto _ : state) {
        // Asks for page 1 with 50 items; the total still comes back with the page.
        auto page = qv::store::SearchMessages(pool, kAccount, query, 1, 50);
        if (!page) {
            state.SkipWithError(page.error().message.c_str());
            return;
        }
        total = page->Total;
        benchmark::DoNotOptimize(page->Items.data());
    }
    state.counters["total"] = static_cast<double>(total);
}

// The yardstick, in the same run: the free-word scan as it ran before searches set accents aside,
// a plain LIKE on each column (ASCII letter case only), every match read in list order.
void plainLikeScan(benchmark::State& state, const char* word) {
    auto& pool = *store().db.pool();
    // The leading wildcard keeps an ordinary index from narrowing the match, so the text columns
    // have to be scanned. The same pattern is bound once per column.
    const std::string p = std::string("%") + word + "%";
    int64_t total = 0;
    for (auto _ : state) {
        auto rows = pool.query(
            "SELECT m.id FROM messages m JOIN message_flags mf ON m.id = mf.message_id AND m.email = mf.email "
            "WHERE m.email = ? AND (m.subject LIKE ? OR m.from_address LIKE ? OR m.from_name LIKE ? OR "
            "m.body_text LIKE ?) ORDER BY COALESCE(m.internal_date, m.date) DESC, m.id DESC",
            kAccount, p, p, p, p);
        if (!rows) {
            state.SkipWithError(rows.error().message.c_str());
            return;
        }
        // Reset in each iteration, so the counter reports one pass and not the sum of them all.
        total = 0;
        (void)rows->each([&](const qv::sql::Rows&) {
            // Walking the rows is part of the timed work: SQLite produces them as they are
            // stepped.
            ++total;
            return qv::Status::Ok();
        });
    }
    state.counters["total"] = static_cast<double>(total);
}
// Both scans use the same words as the first two searches below, so their times and totals can be
// set side by side. MinTime keeps each case running for at least three seconds.
BENCHMARK_CAPTURE(plainLikeScan, rare_word, "zephyrine")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(plainLikeScan, common_word, "meeting")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(searchFirstPage, rare_word, "zephyrine")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(searchFirstPage, common_word, "meeting")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(searchFirstPage, two_word_phrase, "meeting invoice")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(searchFirstPage, from_operator, "from:host7.example")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(searchFirstPage, label_unread, "label:work is:unread")->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
