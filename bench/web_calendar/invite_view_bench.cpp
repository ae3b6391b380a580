// What a stored invitation costs the message view: its lookup alone (the account, its sealed
// password, the invitation row) and the message fragment and page with the card, beside the
// same fragment of a plain message, with p50/p95 per request. The account holds 10,000
// messages, one in ten an invitation already read from its calendar part.
//
//   build/bench/bench/web_calendar/invite_view_bench                         # SQLite
//   QV_TEST_ENGINE=mariadb build/bench/bench/web_calendar/invite_view_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_timing.hpp"
#include "auth/context.hpp"
#include "calendar/ics/ics.hpp"
#include "config/config.hpp"
#include "config/zone.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/accounts.hpp"
#include "store/calendar/invites.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "support/store_db.hpp"
#include "web/invite_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"

using namespace qv;

namespace {

constexpr const char* kAccount = "bench@example.org";
// Half of this must stay a multiple of ten: the constructor takes message kMessages / 2, here
// 5,000, as its invitation and the one after it as its plain message.
constexpr int kMessages = 10000;

// Builds the calendar text for message i. The number goes into the UID, so every invitation is an
// event of its own. The lines end in CRLF and commas within text values are escaped with a
// backslash, as iCalendar requires; the benchmark account is listed as an attendee who hasn't
// answered yet.
std::string invitationText(int i) {
    return "BEGIN:VCALENDAR\r\nPRODID:-//Bench//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:bench-" +
           std::to_string(i) +
           "\r\nSEQUENCE:0\r\nSUMMARY:Quarterly planning\r\nLOCATION:Room 4\\, https://meet.example.org/j/42\r\n"
           "ORGANIZER;CN=Olga Organizer:mailto:olga@example.org\r\n"
           "ATTENDEE;CN=Bench;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bench@example.org\r\n"
           "ATTENDEE;CN=Carl;PARTSTAT=ACCEPTED:mailto:carl@example.org\r\n"
           "DESCRIPTION:Agenda: review the quarter\\, plan the next.\r\n"
           "DTSTART;TZID=W. Europe Standard Time:20250301T090000\r\nDTEND;TZID=W. Europe Standard Time:20250301T100000\r\n"
           "DTSTAMP:20250201T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Seeds one mailbox and builds the invitation handler and the mailbox handler over the same store
// and configuration. It works in steps that depend on each other: account and labels, messages,
// invitations, handlers, and last a trial request.
struct InviteViewWorld {
    testing::EngineDB store{"invbench"};
    std::shared_ptr<sql::Pool> pool = store.pool();
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::shared_ptr<const web::InviteHandler> invites;
    std::shared_ptr<const web::MailboxHandler> mailbox;
    int64_t inviteID = 0, plainID = 0;

    InviteViewWorld() {
        // Set before the password is sealed. Both handlers share this configuration object, so
        // they work with the key the stored password was sealed with.
        cfg->EncryptionKey = std::string(32, 'b');
        auto sealed = cfg->EncryptPassword("secret");
        // The order of the test matters: *sealed is only read once sealing is known to have
        // worked.
        if (!sealed || !store::CreateUser(*pool, kAccount, "Bench", *sealed, false)) std::abort();
        (void)store::EnsureSystemLabels(*pool, kAccount);
        // Looked up after the system labels are ensured, because the message_labels rows below
        // need the inbox id.
        const int64_t inbox = *store::InboxLabelID(*pool, kAccount);
        // One HTML body of 30 paragraphs serves all messages, so invitation and plain message
        // differ little beyond subject and card.
        std::string html = "<div>";
        for (int i = 0; i < 30; ++i) html += "<p>Agenda item " + std::to_string(i) + ": the quarter in review.</p>";
        html += "</div>";
        // ids[i] is the row id of message i; the invitation loop and the two chosen messages rely
        // on that position.
        std::vector<int64_t> ids;
        auto tx = pool->begin();
        if (!tx) std::abort();
        for (int i = 0; i < kMessages; ++i) {
            const bool invite = i % 10 == 0;
            // Messages are one minute apart and a higher i is newer, so the whole mailbox spans
            // just under seven days.
            const Time t = unixSeconds(1700000000 + int64_t(i) * 60);
            // The row holds both text and HTML and is marked as fetched, so the body to show is
            // already in the store. The size of 4096 is a fixed figure, not measured from the
            // body.
            auto m = tx->exec(
                "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, cc_address, "
                "bcc_address, date, internal_date, size, body_text, body_html, body_fetched) "
                "VALUES (?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, 4096, ?, ?, 1)",
                kAccount, "<" + std::to_string(i) + "@bench>",
                invite ? "Invitation: Quarterly planning" : "Weekly report " + std::to_string(i), "olga@example.org",
                "Olga", R"([{"name":"Bench","address":"bench@example.org"}])", t, t, "Agenda in the text part.", html);
            if (!m) std::abort();
            ids.push_back(m->lastInsertId);
            (void)tx->exec("INSERT INTO message_flags (email, message_id, is_read) VALUES (?, ?, 1)", kAccount,
                           m->lastInsertId);
            (void)tx->exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", kAccount,
                           m->lastInsertId, inbox);
        }
        // The invitations are written through the pool and not through this transaction, so the
        // messages have to be committed before other connections can see them.
        if (!tx->commit()) std::abort();
        // The step of ten has to match the i % 10 test above, or calendar data would be attached
        // to plain messages. This makes 1,000 invitations, each passed through the real parser
        // before it is stored.
        for (int i = 0; i < kMessages; i += 10) {
            auto ev = calendar::ics::ParseCalendar(invitationText(i), "REQUEST", config::UTCZone());
            if (!ev || !store::UpsertInviteForMessage(*pool, kAccount, ids[i], *ev)) std::abort();
        }
        inviteID = ids[kMessages / 2];
        // The direct neighbour of the invitation, so the two views compared are of messages of
        // almost the same age.
        plainID = ids[kMessages / 2 + 1];

        web::InviteDeps inv;
        inv.cfg = cfg;
        inv.store = store.handle();
        // Created before the mailbox handler, which receives it through its dependencies to show
        // the card.
        invites = std::make_shared<const web::InviteHandler>(std::move(inv));
        auto shell = web::ShellTemplates::loadEmbedded();
        auto views = web::MailViews::loadEmbedded();
        if (!shell || !views) std::abort();
        web::MailDeps deps;
        deps.store = store.handle();
        deps.cfg = cfg;
        deps.shell = *shell;
        deps.shellDeps.store = store.handle();
        deps.shellDeps.assetVersion = [] { return std::string("bench"); };
        deps.views = *views;
        deps.invites = invites;
        mailbox = std::make_shared<const web::MailboxHandler>(std::move(deps));
        // The card really shows.
        http::Request r = request(inviteID, true);
        http::ResponseWriter out;
        web::sendReply(out, mailbox->MessageDetailFragment(r).value());
        // Stops the run if the card's "Accept" is missing from the fragment; otherwise the
        // invitation benchmarks could time a view without a card and still report success.
        if (out.status() != 200 || std::string(out.body()).find("Accept") == std::string::npos) std::abort();
    }

    // Builds the request for both the trial above and view below. The fragment flag only sets the
    // header here; the caller still has to pick the matching handler method.
    static http::Request request(int64_t id, bool fragment) {
        http::Request r = http::Request::make("GET", "/mailbox/" + std::string(kAccount) + "/inbox/" + std::to_string(id));
        auth::setCaller(r, kAccount, kAccount, false);
        if (fragment) r.headers.set("HX-Request", "true");
        return r;
    }
};

InviteViewWorld& world() {
    static InviteViewWorld w;
    return w;
}

void BM_LoadStoredInvite(benchmark::State& state) {
    auto& w = world();
    bench::timed(state, [&] {
        auto inv = w.invites->loadInvite(kAccount, w.inviteID, true);
        if (!inv) state.SkipWithError("no invitation");
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(inv);
    });
}

// The same lookup for a message without an invitation: the two reads that find none and the
// trigger-word check (no probe: the subject has none).
void BM_LoadInviteOfPlainMessage(benchmark::State& state) {
    auto& w = world();
    // Finding no invitation is the expected outcome here, so unlike in BM_LoadStoredInvite an
    // empty result isn't an error.
    bench::timed(state, [&] {
        auto inv = w.invites->loadInvite(kAccount, w.plainID, true);
        benchmark::DoNotOptimize(inv);
    });
}

void view(benchmark::State& state, int64_t id, bool fragment) {
    auto& w = world();
    size_t bytes = 0;
    bench::timed(state, [&] {
        http::Request r = InviteViewWorld::request(id, fragment);
        http::ResponseWriter out;
        // The method is chosen by the same flag that set the request's header, so the two agree.
        // Rendering and writing the reply are both inside the timed callback.
        web::sendReply(out, (fragment ? w.mailbox->MessageDetailFragment(r) : w.mailbox->MessageDetail(r)).value());
        if (out.status() != 200) state.SkipWithError("status not 200");
        bytes = out.body().size();
    });
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Fetching the id calls world() before view starts, so even the first benchmark to run has its
// seeding done ahead of the timing.
void BM_MessageFragmentWithInvite(benchmark::State& state) { view(state, world().inviteID, true); }
// Subtracting this from the fragment with an invitation gives roughly what the card adds.
void BM_MessageFragmentPlain(benchmark::State& state) { view(state, world().plainID, true); }
void BM_MessagePageWithInvite(benchmark::State& state) { view(state, world().inviteID, false); }

}  // namespace

BENCHMARK(BM_LoadStoredInvite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LoadInviteOfPlainMessage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MessageFragmentWithInvite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MessageFragmentPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MessagePageWithInvite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
