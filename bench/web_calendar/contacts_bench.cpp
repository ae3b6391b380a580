// Server time of the address book with 20,000 contacts: the contacts page inside the shell, its
// list fragment (first, a deep page, a search, a label's list) and compose's autocomplete, each
// through ContactsHandler with the real templates, with p50/p95 per request. Ten labels sit on
// a third of the contacts; a neighbour's 5,000 contacts stay out of sight.
//
//   build/bench/bench/web_calendar/contacts_bench                         # SQLite
//   QV_TEST_ENGINE=mariadb build/bench/bench/web_calendar/contacts_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

#include "auth/context.hpp"
#include "bench_timing.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "web/contacts_handlers.hpp"
#include "web/reply.hpp"

using namespace qv;

namespace {

constexpr const char* kAccount = "bench@example.org";
constexpr const char* kNeighbour = "other@example.org";
constexpr int kContacts = 20000;

// Twenty first names and 25 last names make 500 different pairs; the search counts below depend on
// both lengths.
constexpr std::array<const char*, 20> kFirst{"Anna", "Ben",  "Carla", "David", "Elena", "Frank", "Grace",
                                             "Hugo", "Ida",  "Jonas", "Karin", "Lukas", "Maria", "Nils",
                                             "Olga", "Paul", "Rita",  "Sven",  "Tina",  "Uwe"};
constexpr std::array<const char*, 25> kLast{
    "Anderson", "Becker",  "Carlsson", "Dietrich", "Eriksen", "Fischer", "Garcia",   "Hansen", "Ibsen",
    "Johnson",  "Keller",  "Larsen",   "Meyer",    "Nielsen", "Olsen",   "Petersen", "Quist",  "Richter",
    "Schmidt",  "Thomsen", "Ulrich",   "Vogel",    "Weber",   "Young",   "Zimmer"};

// Seeds two address books and builds one handler over them. The requests below run as kAccount, so
// the neighbour's rows are there only to be filtered out.
struct ContactsWorld {
    testing::EngineDB store{"contactsbench"};
    std::shared_ptr<sql::Pool> pool = store.pool();
    std::shared_ptr<const web::ContactsHandler> handler;

    ContactsWorld() {
        // "x" stands in the password place because no benchmark signs in: setCaller puts the
        // account on each request directly.
        for (const char* who : {kAccount, kNeighbour})
            if (!store::CreateUser(*pool, who, "Bench", "x", false)) std::abort();
        fill(kAccount, kContacts, true);
        fill(kNeighbour, 5000, false);
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) std::abort();
        web::ShellDeps sd;
        sd.store = store.handle();
        // A constant version keeps the page's size and content the same from run to run.
        sd.assetVersion = [] { return std::string("bench"); };
        handler = std::make_shared<const web::ContactsHandler>(web::ContactsDeps{store.handle(), *shell, sd});
    }

    // Writes all rows of one owner in a single transaction. With labelled set, the ten labels go
    // in first, because the mapping rows need their ids.
    void fill(const char* owner, int n, bool labelled) {
        auto tx = pool->begin();
        if (!tx) std::abort();
        std::vector<int64_t> labels;
        if (labelled)
            for (int l = 0; l < 10; ++l) {
                auto r = tx->exec("INSERT INTO contact_labels (email, name, slug, color) VALUES (?, ?, ?, '#22c55e')",
                                  std::string(owner), "Group " + std::to_string(l), "group-" + std::to_string(l));
                if (!r) std::abort();
                // Kept in creation order, so labels[3] is the id of "group-3".
                labels.push_back(r->lastInsertId);
            }
        for (int i = 0; i < n; ++i) {
            // The first name changes with each contact and the last name after every 20: contact 0
            // is Anna Anderson, contact 20 is Anna Becker, and contact 500 is Anna Anderson again.
            // The number added to name and address keeps repeated pairs apart.
            const std::string first = kFirst[i % kFirst.size()], last = kLast[(i / kFirst.size()) % kLast.size()];
            const std::string name = first + " " + last + " " + std::to_string(i);
            auto r = tx->exec(
                "INSERT INTO contacts (email, contact_email, contact_name, company, phone, notes) VALUES (?, ?, ?, ?, ?, ?)",
                std::string(owner), text(first) + "." + text(last) + std::to_string(i) + "@example.org", name,
                "Company " + std::to_string(i % 400), "+49 30 " + std::to_string(1000000 + i), "Met at the fair.");
            if (!r) std::abort();
            // Contacts 0, 3, 6 and so on get one label each, 6,667 in all. As 3 and 10 share no
            // factor, every label is used; "group-3" gets contacts 3, 33, 63 and so on, 667 of
            // them. Testing labelled first also matters for the neighbour, whose empty label list
            // would make the modulo divide by zero.
            if (labelled && i % 3 == 0)
                (void)tx->exec("INSERT INTO contact_label_map (contact_id, label_id) VALUES (?, ?)", r->lastInsertId,
                               labels[i % labels.size()]);
        }
        if (!tx->commit()) std::abort();
    }
    static std::string text(std::string s) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

ContactsWorld& world() {
    static ContactsWorld w;
    return w;
}

// Shared body of the five page benchmarks, which differ only in target and in whether they ask for
// a fragment.
void page(benchmark::State& state, const std::string& target, bool fragment) {
    auto& w = world();
    // As the route table serves it: the reply written to the response.
    const http::Handler contacts = web::adaptReplyHandler([&w](http::Request& q) { return w.handler->Page(q); });
    size_t bytes = 0;
    bench::timed(state, [&] {
        http::Request r = http::Request::make("GET", target);
        auth::setCaller(r, kAccount, kAccount, false);
        // This header is what tells a list fragment from the full page in the shell, since
        // "/contacts" is requested both ways.
        if (fragment) r.headers.set("HX-Request", "true");
        http::ResponseWriter out;
        contacts(r, out);
        if (out.status() != 200) state.SkipWithError("status not 200");
        bytes = out.body().size();
    });
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ContactsPage(benchmark::State& state) { page(state, "/contacts", false); }
void BM_ContactsFragment(benchmark::State& state) { page(state, "/contacts", true); }
void BM_ContactsFragmentDeepPage(benchmark::State& state) { page(state, "/contacts?page=350", true); }
// One last name in 25 is Larsen, so 800 of the account's contacts carry it.
void BM_ContactsSearchFragment(benchmark::State& state) { page(state, "/contacts?q=larsen", true); }
void BM_ContactsLabelFragment(benchmark::State& state) { page(state, "/contacts?label=group-3", true); }

// q matching many (the first ten by name come back) and q matching one.
void autocomplete(benchmark::State& state, const std::string& q) {
    // The handler is called directly here, without the adapter used in page, so writing the reply
    // to a response isn't part of this time.
    auto& w = world();
    size_t bytes = 0;
    bench::timed(state, [&] {
        // The query is joined to the target unescaped, so q must hold only characters that are
        // valid in a URL, as both callers' values do.
        http::Request r = http::Request::make("GET", "/api/contacts/autocomplete?q=" + q);
        auth::setCaller(r, kAccount, kAccount, false);
        auto got = w.handler->Autocomplete(r);
        if (!got || got->status != 200) state.SkipWithError("autocomplete failed");
        else bytes = got->body.size();
    });
    state.counters["bytes"] = static_cast<double>(bytes);
}

// "an" occurs in several of the names, among them Anna, Frank, Anderson and Hansen.
void BM_AutocompleteMany(benchmark::State& state) { autocomplete(state, "an"); }
void BM_AutocompleteOne(benchmark::State& state) { autocomplete(state, "zimmer19999"); }

}  // namespace

BENCHMARK(BM_ContactsPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContactsFragment)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContactsFragmentDeepPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContactsSearchFragment)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContactsLabelFragment)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AutocompleteMany)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AutocompleteOne)->Unit(benchmark::kMillisecond)->MinTime(2.0);
