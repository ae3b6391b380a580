// Server time of /notes (the handler: the note list with its labels, folders, labels and
// settings, and the page rendered in the shell) and of /api/notes/update with an editing session
// (the handler: the visibility read, the policy and the save refreshing one version row), with
// p50/p95 per request. The viewer sees 5,000 notes: 4,000 of its own (a fifth of them labelled,
// some in folders) and 1,000 of a colleague's, half shared with its address and half with
// everyone; a neighbour's 2,000 private notes stay out of sight.
//
//   build/test/bench/web_notes/notes_bench                       # SQLite
//   QV_TEST_ENGINE=mariadb build/test/bench/web_notes/notes_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/handle.hpp"
#include "store/notes/note_folders.hpp"
#include "store/notes/note_labels.hpp"
#include "store/notes/notes.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "web/notes/notes_handlers.hpp"

using namespace qv;

namespace {

using qv::bench::timed;
using qv::bench::timedLoop;

constexpr const char* kViewer = "bench@example.org";
constexpr const char* kColleague = "colleague@example.org";
constexpr const char* kNeighbour = "neighbour@example.org";
constexpr int kOwnNotes = 4000;
constexpr int kSharedNotes = 1000;
constexpr int kNeighbourNotes = 2000;

struct NotesBenchWorld {
    // Declared first because pool and handle are initialised from it, and so destroyed after them.
    testing::EngineDB store{"notesbench"};
    std::shared_ptr<sql::Pool> pool = store.pool();
    std::shared_ptr<store::Handle> handle = store.handle();
    std::shared_ptr<const web::NotesHandler> handler;
    int64_t editedNote = 0;

    NotesBenchWorld() {
        for (const char* who : {kViewer, kColleague, kNeighbour})
            (void)pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", who, "Bench");
        std::vector<int64_t> labels, folders;
        for (const char* name : {"work", "home", "ideas", "travel", "reading"})
            labels.push_back(*store::CreateNoteLabel(*pool, kViewer, name, name, "#6366f1"));
        for (const char* name : {"Projects", "Archive", "Drafts"})
            folders.push_back(*store::CreateNoteFolder(*pool, kViewer, name, 0));

        // One transaction for the whole seed, which spares a commit for each of the many thousand
        // inserts. A failed insert aborts the process, so no benchmark runs on partial data.
        auto tx = pool->begin();
        if (!tx) std::abort();
        const std::string body(300, 'b');
        // Inserts a note with one version row and returns the note's id, which the callers need
        // for the label and share rows. An empty `folder` is stored as NULL.
        auto add = [&](const char* owner, int i, std::optional<int64_t> folder) {
            auto r = tx->exec("INSERT INTO notes (email, title, body, folder_id) VALUES (?, ?, ?, ?)", std::string(owner),
                              "Note " + std::to_string(i), "Line one\n\n" + body, folder);
            if (!r) std::abort();
            const int64_t id = r->lastInsertId;
            if (!tx->exec("INSERT INTO note_versions (note_id, title, body) VALUES (?, ?, ?)", id,
                          "Note " + std::to_string(i), body))
                std::abort();
            return id;
        };
        for (int i = 0; i < kOwnNotes; ++i) {
            // Every fourth note gets a folder, 1,000 in all, and the folders take turns: note 0
            // goes to folders[0], 4 to folders[1], 8 to folders[2].
            const int64_t id = add(kViewer, i, i % 4 == 0 ? std::optional<int64_t>(folders[i % 3]) : std::nullopt);
            if (i % 5 == 0 && !tx->exec("INSERT INTO note_label_map (note_id, label_id) VALUES (?, ?)", id,
                                        labels[i % labels.size()]))
                std::abort();
            // Ends up as the last of the viewer's own notes, number 3999, which has neither folder
            // nor label (3999 % 4 is 3, 3999 % 5 is 4).
            editedNote = id;
        }
        for (int i = 0; i < kSharedNotes; ++i) {
            const int64_t id = add(kColleague, i, std::nullopt);
            // Odd notes are shared with "*" and even ones with the viewer, 500 of each. Every
            // third can be edited, independently of that: note 0 is the viewer's and editable,
            // note 3 is everyone's and editable, note 4 is the viewer's and read-only.
            if (!tx->exec("INSERT INTO note_shares (note_id, shared_with, can_edit) VALUES (?, ?, ?)", id,
                          std::string(i % 2 ? "*" : kViewer), i % 3 == 0))
                std::abort();
        }
        for (int i = 0; i < kNeighbourNotes; ++i) add(kNeighbour, i, std::nullopt);
        // The benchmarks read through the pool, outside this transaction, so the rows must be
        // committed before the constructor ends.
        if (!tx->commit()) std::abort();

        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) std::abort();
        web::NotesDeps deps;
        deps.store = handle;
        deps.shell = *shell;
        deps.shellDeps.store = handle;
        // A fixed string, so working out a real asset version adds nothing to the page's time.
        deps.shellDeps.assetVersion = [] { return std::string("bench"); };
        handler = std::make_shared<const web::NotesHandler>(std::move(deps));
    }
};

// Seeded on the first call and kept for the process, so the benchmarks share one data set,
// including the edits made by BM_UpdateWithSession.
NotesBenchWorld& world() {
    static NotesBenchWorld w;
    return w;
}

// Calls the handler directly, without router or network, and includes writing the reply into the
// response. The bytes counter is the size of the last page.
void BM_NotesPage(benchmark::State& state) {
    auto& w = world();
    size_t bytes = 0;
    timed(state, [&] {
        http::Request r = http::Request::make("GET", "/notes");
        auth::setCaller(r, kViewer, kViewer, false);
        http::ResponseWriter out;
        web::sendReply(out, *w.handler->Page(r));
        if (out.status() != 200) state.SkipWithError("status not 200");
        bytes = out.body().size();
    });
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The note query by itself: set against BM_NotesPage it shows how much of the page's time goes to
// reading the list. The notes counter tells whether the seeded 4,000 own and 1,000 shared notes
// came back.
void BM_GetNotes(benchmark::State& state) {
    auto& w = world();
    size_t n = 0;
    timed(state, [&] {
        auto notes = store::GetNotes(*w.pool, kViewer, "", "");
        if (!notes) state.SkipWithError("store error");
        else n = notes->size();
    });
    state.counters["notes"] = static_cast<double>(n);
}

// Plays one user typing in one note: the session stays the same from request to request while the
// text changes.
void BM_UpdateWithSession(benchmark::State& state) {
    auto& w = world();
    int n = 0;
    timed(state, [&] {
        // The counter makes each body differ from the one before, so a save never carries
        // unchanged text.
        const nlohmann::json body = {{"id", w.editedNote},
                                     {"body", "Typing, keystroke " + std::to_string(++n) + "\n\n- [ ] a task"},
                                     {"session", "bench-session"}};
        http::Request r = http::Request::make("POST", "/api/notes/update");
        r.body = http::Body::fromString(body.dump());
        auth::setCaller(r, kViewer, kViewer, false);
        auto reply = w.handler->Update(r);
        // The reply can be an error or carry a status other than 200, so both are checked; the
        // status is read only when there is a reply.
        if (!reply || reply->status != 200) state.SkipWithError("update failed");
    });
}

}  // namespace

BENCHMARK(BM_NotesPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Registered last, so in the default order the page and the list are measured before any note is
// edited.
BENCHMARK(BM_UpdateWithSession)->Unit(benchmark::kMillisecond)->MinTime(2.0);
