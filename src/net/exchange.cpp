/*
 * Runs one HTTP request to its end on the calling thread. perform() takes a slot (an easy handle
 * with its own multi) from a process-wide pool, sets it up from the Exchange and lets drive() turn
 * the multi until curl reports a result, the Cancel is set or the first byte is overdue. The curl
 * callbacks share one ExchangeRun on perform()'s stack: they fill the reply and note there why
 * they ended a transfer, which perform() reads to tell a wanted stop from a failure. Slots go back
 * to the pool with their connections, except after a run that was cut off.
 */
#include "net/exchange.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace qv::net {

struct Cancel::State {
    mutable std::mutex mu;  // guards both
    // Nothing sets it back to false, so a Cancel once used also ends each later exchange it is
    // given to.
    bool cancelled = false;
    CURLM* running = nullptr;  // the multi handle of the exchange in flight
};

Cancel::Cancel() : state_(std::make_unique<State>()) {}
Cancel::~Cancel() = default;

void Cancel::cancel() {
    std::lock_guard lk(state_->mu);
    state_->cancelled = true;
    // The wake-up is sent under the lock: attach(nullptr) needs the same lock, so the multi cannot
    // go back to the pool or be freed between the test and the call.
    if (state_->running) curl_multi_wakeup(state_->running);
}

bool Cancel::cancelled() const {
    std::lock_guard lk(state_->mu);
    return state_->cancelled;
}

namespace {

// An easy handle with the multi handle it runs on: the multi keeps the connections, so a slot
// taken again reuses them.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

class SlotPool {
public:
    ~SlotPool() {
        for (Slot& s : free_) {
            curl_easy_cleanup(s.easy);
            curl_multi_cleanup(s.multi);
        }
    }
    std::optional<Slot> take() {
        {
            std::lock_guard lk(mu_);
            if (!free_.empty()) {
                Slot s = free_.back();
                free_.pop_back();
                // The old options still point at the previous exchange's ExchangeRun, error buffer
                // and freed header list. The reset drops them but leaves the open connections,
                // which the multi holds.
                curl_easy_reset(s.easy);
                return s;
            }
        }
        Slot s{curl_multi_init(), curl_easy_init()};
        if (s.multi && s.easy) return s;
        if (s.easy) curl_easy_cleanup(s.easy);
        if (s.multi) curl_multi_cleanup(s.multi);
        return std::nullopt;
    }
    void give(Slot s) {
        std::lock_guard lk(mu_);
        // The limit is on idle slots, not on running exchanges: if 20 end together and the pool
        // was empty, 16 slots are kept and 4 are closed.
        if (free_.size() < 16) return free_.push_back(s);
        curl_easy_cleanup(s.easy);
        curl_multi_cleanup(s.multi);
    }

private:
    std::mutex mu_;  // guards free_
    std::vector<Slot> free_;
};

SlotPool& pool() {
    // Never destroyed: a thread still in an exchange while the process exits (the desktop's
    // detached keep-alive) must not find the pool torn down under it.
    static SlotPool* p = new SlotPool;
    return *p;
}

}  // namespace

// Stands outside the unnamed namespace because Cancel names it as a friend; that is how attach()
// reaches the private state_. It borrows the Exchange and the handle, so it must not outlast the
// perform() call.
struct ExchangeRun {
    const Exchange* ex;
    CURL* handle;
    bool statusTold = false;
    bool answered = false;  // a byte of the response's head has come
    Reply reply;
    std::optional<Error> sourceError;

    // False when onStatus ends the exchange.
    bool tellStatus() {
        if (!ex->onStatus || statusTold) return true;
        statusTold = true;
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        if (ex->onStatus(static_cast<int>(code))) return true;
        reply.stopped = true;
        return false;
    }

    static void attach(Cancel* c, CURLM* multi) {
        if (!c) return;
        std::lock_guard lk(c->state_->mu);
        c->state_->running = multi;
    }
    static bool cancelled(const Cancel* c) { return c && c->cancelled(); }
};

namespace {

size_t onHeader(char* data, size_t size, size_t n, void* ctx) {
    auto* run = static_cast<ExchangeRun*>(ctx);
    run->answered = true;
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // a new head (after a 100 Continue or a redirect) starts over
        const size_t sp = line.find(' ');
        run->reply.statusText = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
        run->reply.headers.clear();
        return size * n;
    }
    if (line.empty()) {  // the end of a head: the final one is told
        long code = 0;
        curl_easy_getinfo(run->handle, CURLINFO_RESPONSE_CODE, &code);
        // With redirects followed, a 3xx head is held back as interim; if curl then delivers its
        // body after all (no Location to follow), onBody tells the status.
        const bool interim = code < 200 || (run->ex->followRedirects && code / 100 == 3);
        if (!interim && !run->tellStatus()) return CURL_WRITEFUNC_ERROR;
        return size * n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    run->reply.headers.emplace_back(line.substr(0, colon), value);
    // A known length is taken in one allocation (proxied attachments run to tens of megabytes).
    if (!run->ex->sink && colon == 14 && strncasecmp(line.data(), "Content-Length", colon) == 0) {
        const long long length = std::atoll(std::string(value).c_str());
        // A length of zero, over 256 MiB or unreadable merely skips the reservation; the body
        // still grows by appending. A 30 MiB answer under a 1 MiB cap reserves 1 MiB.
        if (length > 0 && length <= (256ll << 20))
            run->reply.body.reserve(std::min(static_cast<size_t>(length), run->ex->replyCap));
    }
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ctx) {
    auto* run = static_cast<ExchangeRun*>(ctx);
    const std::string_view chunk(data, size * n);
    if (!run->tellStatus()) return CURL_WRITEFUNC_ERROR;
    if (run->ex->sink) {
        if (run->ex->sink(chunk)) return chunk.size();
        run->reply.stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // With a cap of 10 and 8 bytes held, room is 2: a chunk of 5 adds 2 bytes and ends the read as
    // stopped. A body of exactly 10 bytes is not marked stopped, as no chunk exceeds the room.
    const size_t room = run->ex->replyCap - std::min(run->ex->replyCap, run->reply.body.size());
    run->reply.body.append(chunk.substr(0, room));
    if (chunk.size() <= room) return chunk.size();
    run->reply.stopped = true;
    return CURL_WRITEFUNC_ERROR;
}

size_t onRead(char* buf, size_t size, size_t n, void* ctx) {
    auto* run = static_cast<ExchangeRun*>(ctx);
    auto got = run->ex->source(buf, size * n);
    if (!got) {
        // curl would only report an aborted callback, so the source's own error is kept for
        // perform() to return.
        run->sourceError = got.error();
        return CURL_READFUNC_ABORT;
    }
    return *got;
}

void setOptions(CURL* h, const Exchange& ex, ExchangeRun& run, curl_slist* headers, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &run);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &run);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (ex.followRedirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // An empty string, unlike an unset option, makes curl ignore the proxy variables of the
    // environment.
    if (ex.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
    // libcurl reads no trust variable of its own; a private CA is trusted the way the rest of
    // the process trusts it.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    if (ex.bufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(ex.bufferSize));
    if (ex.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.count()));
    if (ex.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.connectTimeout.count()));
    if (ex.method == "GET") return;
    if (ex.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return;
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (ex.source) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &run);
        if (ex.sourceSize >= 0)
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.sourceSize));
    } else {
        // curl keeps this pointer without copying, so the caller's bytes must stay in place until
        // perform() returns. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
    }
    if (ex.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
}

// Runs the easy handle on its multi until it completes, is cancelled, or (nullopt with `silent`
// set) the first byte of the response did not come in time.
std::optional<CURLcode> drive(Slot& s, const Exchange& ex, const ExchangeRun& run, bool& silent) {
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    // Attached before the loop first reads the flag: a cancel() that came earlier is seen by the
    // loop, one that comes later finds the multi and wakes it.
    ExchangeRun::attach(ex.cancel, s.multi);
    const auto firstByteBy = std::chrono::steady_clock::now() + ex.firstByteTimeout;
    std::optional<CURLcode> result;
    while (!result && !ExchangeRun::cancelled(ex.cancel)) {
        if (ex.firstByteTimeout.count() > 0 && !run.answered && std::chrono::steady_clock::now() >= firstByteBy) {
            silent = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(s.multi, &left))
            if (m->msg == CURLMSG_DONE && m->easy_handle == s.easy) result = m->data.result;
        // A wake-up sent just before this call is not lost: curl makes the next poll return at
        // once. The 1000 ms cap also brings the loop back to the first-byte check, which can
        // therefore notice its limit up to about a second late.
        if (!result && !ExchangeRun::cancelled(ex.cancel)) curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
    }
    // Detached before the handle is removed, so that a late cancel() cannot touch a multi that is
    // freed or serving another exchange.
    ExchangeRun::attach(ex.cancel, nullptr);
    curl_multi_remove_handle(s.multi, s.easy);
    return result;
}

}  // namespace

Result<Reply> perform(const Exchange& ex) {
    if (ExchangeRun::cancelled(ex.cancel)) return Error("net: cancelled");
    auto slot = pool().take();
    if (!slot) return Error("curl init failed");
    ExchangeRun run{&ex, slot->easy, false, false, {}, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& line : ex.headers) headers = curl_slist_append(headers, line.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    setOptions(slot->easy, ex, run, headers, errbuf);
    bool silent = false;
    const std::optional<CURLcode> rc = drive(*slot, ex, run, silent);
    long code = 0;
    // Read while the slot is still held: after give() another thread may reset and use the handle.
    curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    if (!rc) {  // ended mid-way: the connection's state is unknown, so the slot goes
        curl_easy_cleanup(slot->easy);
        curl_multi_cleanup(slot->multi);
        if (silent)
            return Error(fmt::format("Timeout was reached: no answer within {}s",
                                     std::chrono::duration_cast<std::chrono::seconds>(ex.firstByteTimeout).count()));
        return Error("net: cancelled");
    }
    pool().give(*slot);
    if (run.sourceError) return *run.sourceError;
    // A callback that stops on purpose makes curl report CURLE_WRITE_ERROR; with stopped set that
    // is success, and the part received so far is returned.
    if (*rc != CURLE_OK && !(*rc == CURLE_WRITE_ERROR && run.reply.stopped)) {
        std::string why = curl_easy_strerror(*rc);
        if (errbuf[0]) why += std::string(": ") + errbuf;
        return Error(why);
    }
    run.reply.status = static_cast<int>(code);
    if (run.reply.statusText.empty()) run.reply.statusText = std::to_string(code);
    return std::move(run.reply);
}

}  // namespace qv::net
