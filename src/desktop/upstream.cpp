// The proxies' exchange with their server over HTTP(S) (libcurl, one easy handle per exchange
// taken from a small pool so connections are reused): the in-process server or local core on
// loopback, or a hosted instance.
#include <curl/curl.h>

#include <strings.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "desktop/front.hpp"
#include "desktop/localcore.hpp"

namespace qv::desktop::front {

namespace {

// What both curl callbacks fill through their ctx pointer. It lives on the stack of one call,
// which outlasts the transfer.
struct Exchange {
    UpstreamResponse resp;
    bool statusSeen = false;
};

// libcurl calls this once per header line, with text that is not null-terminated. Returning any
// count other than size * n would abort the transfer, so skipped lines report it too.
size_t onHeader(char* data, size_t size, size_t n, void* ctx) {
    auto* ex = static_cast<Exchange*>(ctx);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // a new status line (after a 100 Continue) starts over
        ex->resp.headers = http::Headers();
        ex->statusSeen = true;
        return size * n;
    }
    const size_t colon = line.find(':');
    // The blank line that ends a header block lands here.
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    ex->resp.headers.add(line.substr(0, colon), value);
    // A known length is taken in one allocation (attachments run to tens of megabytes).
    if (strncasecmp(line.data(), "Content-Length", colon) == 0 && colon == 14) {
        // The colon at 14 ensures the full name, since the comparison alone would accept a prefix
        // such as "Content". atoll needs a terminated string, hence the copy; text that is no
        // number gives 0 and reserves nothing. Above 256 MiB the body simply grows as it arrives.
        const long long length = std::atoll(std::string(value).c_str());
        if (length > 0 && length <= (256ll << 20)) ex->resp.body.reserve(static_cast<size_t>(length));
    }
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ctx) {
    static_cast<Exchange*>(ctx)->resp.body.append(data, size * n);
    return size * n;
}

// These headers belong to one connection or are worked out afresh by curl, such as Host from the
// URL and Content-Length from the body. The sizes are compared first, so "TE" does not match
// "Test" and the comparison stays within the view.
bool dropped(std::string_view name) {
    static constexpr std::string_view kDrop[] = {"Host",    "Connection",        "Keep-Alive", "Proxy-Connection",
                                                 "TE",      "Transfer-Encoding", "Upgrade",    "Trailer",
                                                 "Expect",  "Content-Length",    "Proxy-Authorization"};
    for (auto d : kDrop)
        if (name.size() == d.size() && strncasecmp(name.data(), d.data(), d.size()) == 0) return true;
    return false;
}

// A handle is either in free_ or held by one caller, because curl does not allow two threads to
// use an easy handle at once.
class HandlePool {
public:
    ~HandlePool() {
        for (CURL* h : free_) curl_easy_cleanup(h);
    }
    CURL* take() {
        {
            std::lock_guard lk(mu_);
            if (!free_.empty()) {
                CURL* h = free_.back();
                free_.pop_back();
                // Reset clears the options, including pointers to the last call's locals, but
                // keeps live connections, which is what makes pooling worthwhile.
                curl_easy_reset(h);
                return h;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* h) {
        std::lock_guard lk(mu_);
        // Limits idle handles, not parallel requests: if 20 are out at once, 16 are kept on return
        // and 4 are cleaned up.
        if (free_.size() < 16) free_.push_back(h);
        else curl_easy_cleanup(h);
    }

private:
    std::mutex mu_;  // guards free_
    std::vector<CURL*> free_;
};

}  // namespace

Upstream loopbackUpstream(int port, std::string coreToken) {
    return httpUpstream("http://127.0.0.1:" + std::to_string(port), std::move(coreToken));
}

// The returned function captures everything by value and may run in parallel, each call with its
// own handle; copies of it share one pool.
Upstream httpUpstream(std::string base, std::string coreToken) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto pool = std::make_shared<HandlePool>();
    std::string baseQuery;
    if (const size_t q = base.find('?'); q != std::string::npos) {
        baseQuery = base.substr(q + 1);
        base.resize(q);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Read once, when the upstream is built; when empty, curl keeps its default certificates.
    const char* caFile = std::getenv("SSL_CERT_FILE");
    std::string ca = caFile ? caFile : "";
    return [pool, base, baseQuery, ca, token = std::move(coreToken)](const http::Request& r) -> Result<UpstreamResponse> {
        CURL* h = pool->take();
        if (!h) return Error("upstream: no curl handle");
        std::string url = base + (r.rawPath.empty() ? std::string("/") : r.rawPath);
        if (!baseQuery.empty() && !r.rawQuery.empty()) url += "?" + baseQuery + "&" + r.rawQuery;
        else if (!baseQuery.empty() || !r.rawQuery.empty()) url += "?" + baseQuery + r.rawQuery;
        curl_slist* hdrs = nullptr;
        if (!token.empty()) hdrs = curl_slist_append(hdrs, (std::string(localcore::kTokenHeader) + ": " + token).c_str());
        // A name with nothing after the colon removes the header, so curl does not announce a
        // large body and wait for a 100 Continue.
        hdrs = curl_slist_append(hdrs, "Expect:");
        for (const auto& f : r.headers.fields()) {
            // The token header comes only from this upstream's own token; one arriving with the
            // request is skipped even when that token is empty.
            if (dropped(f.name) || strcasecmp(f.name.c_str(), localcore::kTokenHeader.data()) == 0) continue;
            // curl takes "Name;" as a header with an empty value, whereas "Name:" would remove it.
            std::string line = f.name + (f.value.empty() ? ";" : ": " + f.value);
            hdrs = curl_slist_append(hdrs, line.c_str());
        }
        std::string body;
        if (r.body && r.body->size() > 0) {
            auto all = r.body->readAll(r.body->size());
            if (!all) {
                curl_slist_free_all(hdrs);
                pool->give(h);
                return all.error().wrap("upstream body");
            }
            body = std::move(*all);
        }
        Exchange ex;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (r.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        // Methods other than GET and HEAD take this path even without a body, so that an explicit
        // length of 0 is sent. curl does not copy the bytes, so `body` must outlive the transfer.
        // POSTFIELDS implies POST, and the custom request puts the real method name back.
        if (!body.empty() || (r.method != "GET" && r.method != "HEAD")) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        // Redirects go back to the caller as they are.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for timeouts, which is needed in a program with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
        // An empty string turns proxies off, including those named by environment variables.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        // Null means curl neither asks for compression nor undoes it, so the body still matches
        // the Content-Encoding and Content-Length headers passed along with it.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        // Must come before the handle is given back, since another thread may then take and reset
        // it.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(hdrs);
        pool->give(h);
        if (rc != CURLE_OK) return Error(std::string("upstream: ") + curl_easy_strerror(rc));
        ex.resp.status = static_cast<int>(status);
        // resp is a member, so it would be copied, body included, without the explicit move.
        return std::move(ex.resp);
    };
}

}  // namespace qv::desktop::front
