// Server time of /api/files/upload with one 100 MiB file (the handler: the multipart parse over
// the request body, which the server keeps in an owner-only temporary file, the SHA-256 digest
// and the copy into the store folder, and the row) and of /api/files/list for a viewer who sees
// 2,000 entries: 1,500 of its own and 500 of a colleague's shared with it, half with edit right.
//
//   build/test/bench/web_files/files_bench                        # SQLite
//   QV_TEST_ENGINE=mariadb build/test/bench/web_files/files_bench   # MariaDB test server
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "auth/context.hpp"
#include "bench_timing.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "web/files/files_handlers.hpp"
#include "web/reply.hpp"

using namespace qv;

namespace {

using qv::bench::timed;
using qv::bench::timedLoop;

constexpr const char* kViewer = "bench@example.org";
constexpr const char* kColleague = "colleague@example.org";
constexpr int kOwnEntries = 1500;
constexpr int kSharedEntries = 500;
constexpr uint64_t kUploadBytes = 100ull << 20;

struct FilesBenchWorld {
    testing::EngineDB store{"filesbench"};
    testing::TempDir dir;
    std::shared_ptr<sql::Pool> pool = store.pool();
    std::shared_ptr<const web::FilesHandler> handler;

    FilesBenchWorld() {
        for (const char* who : {kViewer, kColleague})
            (void)pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", who, "Bench");
        auto tx = pool->begin();
        if (!tx) return;
        auto add = [&](const char* owner, int i) -> int64_t {
            auto r = tx->exec(
                "INSERT INTO user_files (email, name, ext, kind, content_type, size, body) VALUES (?, ?, 'qvdoc', "
                "'doc', 'text/markdown', 200, ?)",
                std::string(owner), "Entry " + std::to_string(i), std::string(200, 'b'));
            return r ? r->lastInsertId : 0;
        };
        for (int i = 0; i < kOwnEntries; ++i) add(kViewer, i);
        for (int i = 0; i < kSharedEntries; ++i) {
            const int64_t id = add(kColleague, i);
            (void)tx->exec("INSERT INTO file_shares (file_id, shared_with, can_edit) VALUES (?, ?, ?)", id,
                           std::string(kViewer), i % 2 == 0);
        }
        (void)tx->commit();
        web::FilesDeps deps;
        deps.store = store.handle();
        deps.attachmentDir = dir.path().string();
        handler = std::make_shared<const web::FilesHandler>(std::move(deps));
    }
};

FilesBenchWorld& world() {
    static FilesBenchWorld w;
    return w;
}

void BM_List2000With500Shared(benchmark::State& state) {
    auto& w = world();
    // As the route table serves it: the reply written to the response.
    const http::Handler list = web::adaptReplyHandler([&w](http::Request& q) { return w.handler->List(q); });
    std::string last;
    timed(state, [&] {
        http::Request r = http::Request::make("GET", "/api/files/list");
        auth::setCaller(r, kViewer, kViewer, false);
        http::ResponseWriter out;
        list(r, out);
        if (out.status() != 200) state.SkipWithError("status not 200");
        if (last.empty()) last = out.body();
    });
    // Read outside the timed requests: parsing the reply is the client's cost, not the server's.
    state.counters["files"] = static_cast<double>(nlohmann::json::parse(last)["files"].size());
}

void BM_Upload100MiB(benchmark::State& state) {
    auto& w = world();
    int n = 0;
    std::shared_ptr<http::Body> body;
    const std::string chunk(1 << 20, 'u');
    const http::Handler upload = web::adaptReplyHandler([&w](http::Request& q) { return w.handler->Upload(q); });
    timedLoop(
        state,
        [&] {
            // The body as the server keeps it: past the memory threshold, in a temporary file.
            // Each round's bytes differ, so every round digests and writes a new file.
            body = std::make_shared<http::Body>(1 << 20, kUploadBytes);
            (void)body->append(
                "--XYZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n");
            (void)body->append("round " + std::to_string(++n) + "\n");
            for (uint64_t at = 0; at + chunk.size() <= kUploadBytes - 64; at += chunk.size()) (void)body->append(chunk);
            (void)body->append("\r\n--XYZ--\r\n");
        },
        [&] {
            http::Request r = http::Request::make("POST", "/api/files/upload");
            r.headers.set("Content-Type", "multipart/form-data; boundary=XYZ");
            r.body = body;
            auth::setCaller(r, kViewer, kViewer, false);
            http::ResponseWriter out;
            upload(r, out);
            if (out.status() != 200 || out.body().find("\"error\"") != std::string::npos)
                state.SkipWithError("upload failed");
        });
}

}  // namespace

BENCHMARK(BM_List2000With500Shared)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Upload100MiB)->Unit(benchmark::kMillisecond)->Iterations(8);
