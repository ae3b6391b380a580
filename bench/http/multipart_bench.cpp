// Multipart parsing throughput over an in-memory body with one large file part.
#include <benchmark/benchmark.h>

#include "http/multipart.hpp"
#include "http/request.hpp"

namespace {

// The body is assembled before the timed loop, with a small text field ahead of the file part.
void BM_ParseMultipartForm(benchmark::State& st) {
    const size_t size = static_cast<size_t>(st.range(0));
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
                       "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n";
    // Cycles through the letters a to w, so the content holds no dash or line break and can never
    // look like the boundary.
    for (size_t i = 0; i < size; ++i) body.push_back(static_cast<char>('a' + i % 23));
    body += "\r\n--b0undary--\r\n";
    auto req = qv::http::Request::make("POST", "/upload");
    req.headers.set("Content-Type", "multipart/form-data; boundary=b0undary");
    req.body = qv::http::Body::fromString(body);
    for (auto _ : st) {
        auto form = qv::http::parseMultipartForm(req);
        benchmark::DoNotOptimize(form.ok());
    }
    // Counts the whole body, part headers and boundaries included.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_ParseMultipartForm)->Arg(64 << 10)->Arg(8 << 20);

}  // namespace
