// Chat files through the handler, in process, on SQLite:
//  - a 32 MiB upload (the body parsed, its file part spooled and hashed as the server does while
//    it arrives, then sized and stored), p50/p95, and the resident memory the process keeps per upload (rss_growth_mb:
//    resident KiB after the run less before, over the uploads made);
//  - 50 downloads of one 10 MB file at once, each pulling the stream as the socket writer
//    does, with the throughput of all of them together (MB_per_s).
//
//   build/test/bench/chat/chat_files_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/context.hpp"
#include "bench_timing.hpp"
#include "http/body.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "store/handle.hpp"
#include "support/proc_stats.hpp"
#include "support/store_db.hpp"
#include "web/chat/chat_handler.hpp"

using namespace qv;

namespace {

constexpr const char* kUser = "files@bench.test";
constexpr std::string_view kBoundary = "benchBoundary42";

struct FilesWorld {
    testing::StoreDB db;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-chat-files-bench-" + std::to_string(::getpid()));
    std::shared_ptr<const web::ChatHandler> handler;
    int64_t conv = 0;

    FilesWorld() {
        std::filesystem::create_directories(dir);
        (void)db.pool()->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", kUser, "Bench");
        conv = store::CreateChatChannel(*db.pool(), "files", "files", "", false, kUser).value_or(0);
        web::ChatDeps deps;
        deps.store = db.handle();
        deps.attachmentDir = dir.string();
        handler = std::make_shared<const web::ChatHandler>(std::move(deps));
    }
    ~FilesWorld() { std::filesystem::remove_all(dir); }

    // The request as the server hands it over: the form parsed as the body arrives, its file
    // part spooled beside the stored files (the upload route's options).
    http::Request uploadRequest(const std::string& name, const std::string& content) const {
        http::Request r = http::Request::make("POST", "/api/chat/upload");
        auth::setCaller(r, kUser, kUser, false);
        r.headers.set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
        auto body = http::formSpoolBody(r, handler->uploadSpoolFolder(), 1 << 20);
        (void)body->append("--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
        for (size_t at = 0; at < content.size(); at += 1 << 20) (void)body->append(std::string_view(content).substr(at, 1 << 20));
        (void)body->append("\r\n--" + std::string(kBoundary) + "--\r\n");
        body->end();
        r.body = std::move(body);
        return r;
    }
};

FilesWorld& world() {
    static FilesWorld w;
    return w;
}

// A fresh content each time, so every upload writes its own file as a new upload would.
std::string content(size_t size, int round) {
    std::string s(size, 'x');
    const std::string tag = "round " + std::to_string(round);
    s.replace(0, tag.size(), tag);
    return s;
}

void BM_Upload32MiB(benchmark::State& state) {
    auto& w = world();
    int round = 0;
    std::string data;
    const uint64_t before = testing::residentKiB();
    int64_t uploads = 0;
    bench::timedLoop(state, [&] { data = content(32u << 20, ++round); },
                     [&] {
                         http::Request r = w.uploadRequest("big.txt", data);
                         auto reply = w.handler->Upload(r);
                         if (!reply || reply->status != 200) return state.SkipWithError("upload failed");
                         ++uploads;
                     });
    data.clear();
    data.shrink_to_fit();
    const uint64_t after = testing::residentKiB();
    state.counters["rss_growth_mb"] = uploads ? (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / static_cast<double>(uploads) : 0;
}
BENCHMARK(BM_Upload32MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ParallelDownloads(benchmark::State& state) {
    auto& w = world();
    constexpr int kClients = 50;
    constexpr size_t kSize = 10u * 1000 * 1000;
    http::Request up = w.uploadRequest("ten.txt", content(kSize, -1));
    auto reply = w.handler->Upload(up);
    if (!reply || reply->status != 200) return state.SkipWithError("upload failed");
    const int64_t id = nlohmann::json::parse(reply->body)["id"].get<int64_t>();
    store::ChatMessage m;
    m.ConversationID = w.conv;
    m.SenderEmail = kUser;
    m.BodyMD = "[attachment:" + std::to_string(id) + "]";
    const int64_t msg = store::InsertChatMessage(*w.db.pool(), m).value_or(0);
    const int64_t ids[] = {id};
    (void)store::ClaimChatAttachments(*w.db.pool(), msg, ids);
    double mbPerS = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> bytes{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                http::Request r = http::Request::make("GET", "/api/chat/attachments/" + std::to_string(id));
                auth::setCaller(r, kUser, kUser, false);
                http::ResponseWriter out;
                w.handler->ServeAttachment(r, out);
                auto stream = out.stream();
                if (!stream) return;
                for (bool closing = false; !closing;) {
                    for (auto& f : stream->takeFrames(closing)) bytes += f.size();
                }
                stream->finish(http::StreamEnd::Finished);
            });
        }
        for (auto& t : clients) t.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bytes != kClients * kSize) return state.SkipWithError("short download");
        mbPerS = static_cast<double>(bytes) / 1e6 / s;
    }
    state.counters["MB_per_s"] = mbPerS;
}
BENCHMARK(BM_ParallelDownloads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
