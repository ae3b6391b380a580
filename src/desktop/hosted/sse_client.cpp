#include "desktop/hosted/sse_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::desktop::hosted {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kFirstWait = seconds(1);
constexpr milliseconds kMaxWait = seconds(30);
constexpr milliseconds kSessionPoll = seconds(15);
constexpr auto kHealthyStream = seconds(60);

}  // namespace

SSEParser::SSEParser(EventHandler dispatch, size_t maxLine) : dispatch_(std::move(dispatch)), maxLine_(maxLine) {}

void SSEParser::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
        const std::string_view piece = chunk.substr(0, end);
        chunk.remove_prefix(nl ? end + 1 : end);
        if (skipLine_) {
            if (nl) skipLine_ = false;
            continue;
        }
        if (partial_.size() + piece.size() > maxLine_) {
            log::printf("[suite-sse] line over {} bytes dropped", maxLine_);
            partial_.clear();
            skipEvent_ = true;  // its event would arrive cut short
            skipLine_ = nl == nullptr;
            continue;
        }
        if (!nl) {
            partial_.append(piece);
            continue;
        }
        if (partial_.empty()) {
            line(piece);
        } else {
            partial_.append(piece);
            line(partial_);
            partial_.clear();
        }
    }
}

void SSEParser::line(std::string_view ln) {
    while (!ln.empty() && (ln.back() == '\r' || ln.back() == '\n')) ln.remove_suffix(1);
    if (ln.empty()) {
        if (!skipEvent_ && (!type_.empty() || hasData_)) dispatch_(type_, data_);
        skipEvent_ = false;
        type_.clear();
        data_.clear();
        hasData_ = false;
        return;
    }
    if (text::startsWith(ln, "event:")) {
        type_ = text::trimSpace(ln.substr(6));
    } else if (text::startsWith(ln, "data:")) {
        std::string_view rest = ln.substr(5);
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (skipEvent_) return;
        if (data_.size() + rest.size() + 1 > maxLine_) {
            log::printf("[suite-sse] event over {} bytes dropped", maxLine_);
            skipEvent_ = true;
            data_.clear();
            return;
        }
        if (hasData_) data_ += '\n';
        data_.append(rest);
        hasData_ = true;
    }
}

std::optional<nlohmann::json> ParseEventPayload(std::string_view data) {
    auto v = nlohmann::json::parse(data, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

// One attempt's state, shared with libcurl's callbacks.
struct SSEClient::Transfer {
    SSEClient* client;
    CURL* easy;
    SSEParser parser;
    const EventHandler* handler;
    int status = 0;
    std::string statusLine;
    bool connected = false;
};

size_t SSEClient::onHeader(char* data, size_t size, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (text::startsWith(line, "HTTP/")) {
        const size_t sp = line.find(' ');
        t->statusLine = sp == std::string_view::npos ? std::string(line) : std::string(line.substr(sp + 1));
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->status = static_cast<int>(code);
        if (t->status == 0 && sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty() && t->status == 200 && !t->connected) {
        t->connected = true;
        t->client->onConnected(*t->handler);
    }
    return size * n;
}

size_t SSEClient::onBody(char* data, size_t size, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    if (t->status == 200 && !t->client->stopped()) t->parser.feed(std::string_view(data, size * n));
    return size * n;  // the body of any other status is not read into anything
}

SSEClient::SSEClient(std::string baseURL, std::function<std::string()> token, std::string coreToken)
    : token_(std::move(token)) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    target_ = {std::move(baseURL), std::move(coreToken)};
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    timing_.now = [] { return std::chrono::steady_clock::now(); };
    timing_.sleep = [this](milliseconds d) { return waitFor(d); };
}

SSEClient::~SSEClient() {
    Stop();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void SSEClient::setTiming(SSETiming timing) {
    if (timing.now) timing_.now = std::move(timing.now);
    if (timing.sleep) timing_.sleep = std::move(timing.sleep);
}

void SSEClient::Stop() {
    stopped_.store(true);
    std::lock_guard lk(mu_);
    cv_.notify_all();
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool SSEClient::waitFor(milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] {
        if (stopped_.load()) return true;
        std::lock_guard tk(targetMu_);
        return retargeted_;
    });
    return !stopped_.load();
}

SSEClient::Target SSEClient::target() {
    std::lock_guard lk(targetMu_);
    return target_;
}

void SSEClient::Retarget(std::string baseURL, std::string coreToken) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    {
        std::lock_guard lk(targetMu_);
        target_ = {std::move(baseURL), std::move(coreToken)};
        retargeted_ = true;
    }
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

void SSEClient::onStreamError(std::function<void(const Error&)> hook) { onError_ = std::move(hook); }

void SSEClient::onConnected(const EventHandler& handler) {
    lastConnected_ = timing_.now();
    connectedThisAttempt_ = true;
    log::printf("[suite-sse] connected to {}", target().baseURL);
    handler("connected", std::string());
}

void SSEClient::Run(const EventHandler& handler) {
    milliseconds wait = kFirstWait;
    while (!stopped_.load()) {
        connectedThisAttempt_ = false;
        Status st = streamOnce(handler);
        if (stopped_.load()) return;
        // A stream that stayed up a minute was healthy: the next drop starts the back-off over.
        if (connectedThisAttempt_ && timing_.now() - lastConnected_ >= kHealthyStream) wait = kFirstWait;
        if (!st) {
            log::printf("[suite-sse] stream error: {} — reconnecting in {}s", st.error().message,
                        std::chrono::duration_cast<seconds>(wait).count());
            if (onError_) onError_(st.error());
        }
        if (!timing_.sleep(wait) || stopped_.load()) return;
        wait = std::min(wait * 2, kMaxWait);
        {
            std::lock_guard lk(targetMu_);
            if (retargeted_) wait = kFirstWait;
            retargeted_ = false;
        }
    }
}

Status SSEClient::streamOnce(const EventHandler& handler) {
    if (stopped_.load()) return Status::Ok();
    CURL* easy = curl_easy_init();
    if (!easy) return Error("sse: curl init failed");
    Transfer t{this, easy, SSEParser(handler), &handler};

    const Target tg = target();
    const std::string url = tg.baseURL + "/api/events?mailbox=inbox";
    curl_slist* headers = nullptr;
    const std::string token = token_ ? token_() : std::string();
    if (!token.empty()) headers = curl_slist_append(headers, ("Cookie: authToken=" + token).c_str());
    headers = curl_slist_append(headers, "Accept: text/event-stream");
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    if (!tg.coreToken.empty()) headers = curl_slist_append(headers, ("X-Core-Token: " + tg.coreToken).c_str());
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
    // A private CA (tests, company roots) is trusted the way the rest of the system trusts it.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);

    auto* multi = static_cast<CURLM*>(multi_);
    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !stopped_.load()) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
                result = m->data.result;
                done = true;
            }
        }
        if (!done && !stopped_.load()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (stopped_.load()) return Status::Ok();

    if (result != CURLE_OK) {
        std::string why = curl_easy_strerror(result);
        if (errbuf[0]) why += std::string(": ") + errbuf;
        return Error(why);
    }
    if (t.status == 401) {
        while (!stopped_.load()) {
            if (token_ && !token_().empty()) break;
            if (!timing_.sleep(kSessionPoll) || stopped_.load()) return Status::Ok();
        }
        if (stopped_.load()) return Status::Ok();
        return Error("401 unauthorized — waiting for session");
    }
    if (t.status != 200) return Error("unexpected status " + t.statusLine);
    return Error("EOF");
}

}  // namespace qv::desktop::hosted
