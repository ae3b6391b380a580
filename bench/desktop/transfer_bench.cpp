// The desktop's own transfers, in process against loopback servers:
// - the updater's verified download (64 KiB chunks, SHA-256 and count as it goes) of a 128 MiB
//   installer, into memory and into a staged file as InstallUpdate writes it; target ≥ 500 MB/s;
// - a 25 MiB attachment through UploadService's page-script method "Upload": the page's
//   arguments (the file as base64) decoded into a multipart form, posted with the session
//   cookie, and the form parsed by the server, which answers as the chat upload route does;
//   target ≤ 1.5 s. The window's own share (the page reading and encoding the file, the call
//   crossing into the shell) is measured by desktop_figures' "upload".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench_timing.hpp"
#include "desktop/updater/feed.hpp"
#include "desktop/uploads/upload_service.hpp"
#include "http/multipart.hpp"
#include "http/server.hpp"

namespace {

using namespace qv;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + (i >> 11)) & 255);
    return s;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

std::string stdBase64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// ---- The updater's download ----------------------------------------------------------------

struct Installer {
    const std::string bytes = pattern(128ull << 20);
    const std::string digest = sha256Hex(bytes);
    http::Server server{http::ServerOptions{}, [this](http::Request&, http::ResponseWriter& w) {
                            w.header().set("Content-Type", "application/octet-stream");
                            w.setStaticBody(bytes);
                        }};
    std::string url;
    Installer() { url = "http://127.0.0.1:" + std::to_string(*server.start()) + "/Quorvane-Suite-9.9.0-linux.tar.gz"; }
    static Installer& get() {
        static Installer i;
        return i;
    }
};

void BM_DownloadVerifiedToMemory(benchmark::State& state) {
    auto& in = Installer::get();
    const auto size = static_cast<int64_t>(in.bytes.size());
    for (auto _ : state) {
        int64_t seen = 0;
        Status st = desktop::updater::downloadVerified(
            in.url, in.digest, size,
            [&](std::string_view chunk) {
                seen += static_cast<int64_t>(chunk.size());
                return Status::Ok();
            },
            [](int64_t, int64_t) {}, std::chrono::seconds(600));
        if (!st || seen != size) state.SkipWithError(st ? "short download" : st.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DownloadVerifiedToMemory)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// As InstallUpdate stages it: into a ".part" file (the page cache, not the disk, at this size).
void BM_DownloadVerifiedToFile(benchmark::State& state) {
    auto& in = Installer::get();
    const auto size = static_cast<int64_t>(in.bytes.size());
    const auto part = std::filesystem::temp_directory_path() / "qv-transfer-bench.download.part";
    for (auto _ : state) {
        std::FILE* f = std::fopen(part.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot create the staged file");
            break;
        }
        Status st = desktop::updater::downloadVerified(
            in.url, in.digest, size,
            [&](std::string_view chunk) {
                if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) return Status(Error("short write"));
                return Status::Ok();
            },
            [](int64_t, int64_t) {}, std::chrono::seconds(600));
        std::fclose(f);
        if (!st) state.SkipWithError(st.error().message.c_str());
    }
    std::filesystem::remove(part);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DownloadVerifiedToFile)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- A 25 MiB attachment through Upload ------------------------------------------------------

// Answers as the chat upload route does once the form is parsed: {"id":…,"filename":…}.
struct UploadTarget {
    http::Server server{[] {
                            http::ServerOptions o;
                            o.defaultMaxBodyBytes = 32ull << 20;
                            return o;
                        }(),
                        [](http::Request& r, http::ResponseWriter& w) {
                            auto form = http::parseMultipartForm(r);
                            const http::FilePart* part = form ? form->file("file") : nullptr;
                            w.header().set("Content-Type", "application/json");
                            if (!part || r.headers.get("Cookie") != "authToken=bench-session") {
                                w.writeHeader(400);
                                w.write(R"j({"error":"invalid upload (max 32MB)"})j");
                                return;
                            }
                            w.writeHeader(200);
                            w.write(nlohmann::json{{"id", part->size}, {"filename", part->filename}}.dump());
                        }};
    std::string base;
    UploadTarget() { base = "http://127.0.0.1:" + std::to_string(*server.start()); }
    static UploadTarget& get() {
        static UploadTarget t;
        return t;
    }
};

void BM_Upload25MiBAttachment(benchmark::State& state) {
    const std::string file = pattern(25ull << 20);
    // The page's arguments as the shell reads them from the script value (a copy per call).
    const nlohmann::json args = nlohmann::json::array(
        {"/api/chat/upload",
         nlohmann::json::array(
             {{{"field", "file"}, {"name", "report.pdf"}, {"type", "application/pdf"}, {"dataB64", stdBase64(file)}}}),
         nlohmann::json::object()});
    desktop::UploadOptions o;
    o.baseURL = UploadTarget::get().base;
    o.session = [] { return std::string("bench-session"); };
    desktop::UploadService uploads(std::move(o));
    const desktop::Service service = uploads.service();
    const auto& upload = service.methods.at(0);
    bench::timed(state, [&] {
        nlohmann::json call = args;
        auto answer = upload.call(call);
        if (!answer || (*answer)["status"] != 200 || (*answer)["json"]["id"] != file.size())
            state.SkipWithError(answer ? (*answer)["bodyText"].get<std::string>().c_str() : "call failed");
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_Upload25MiBAttachment)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
