/*
 * Keeps one event stream open and turns its bytes into handler calls. Run loops over streamOnce,
 * which makes one connection and feeds its body to a new SSEParser; between attempts Run sleeps
 * with a growing wait. Stop and Retarget come from other threads: Stop sets an atomic flag,
 * Retarget changes the target under targetMu_, and both wake the wait through cv_. Hooks and
 * timing are read without a lock, so they must be set before Run starts.
 */
#include "desktop/hosted/sse_client.hpp"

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

// Chunks may break anywhere. A line that lies whole in one chunk is parsed in place; only a line
// split across chunks is gathered in partial_, which therefore never exceeds maxLine_.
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
        // With maxLine_ 10, 8 bytes held and 3 arriving, the line is dropped. If its newline has
        // not come yet, skipLine_ discards the following chunks up to it.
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
        // A type without data is enough for a dispatch, and data without a type too. An event
        // whose empty line never arrives is not dispatched.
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
        // The extra 1 stands for the joining newline and is counted for the first line too: with
        // maxLine_ 10, 5 bytes held and 5 new ones make 11 and drop the event.
        if (data_.size() + rest.size() + 1 > maxLine_) {
            log::printf("[suite-sse] event over {} bytes dropped", maxLine_);
            skipEvent_ = true;
            data_.clear();
            return;
        }
        // Tests hasData_ rather than data_, so an empty first line counts: "data:" followed by
        // "data:x" gives "\nx".
        if (hasData_) data_ += '\n';
        data_.append(rest);
        hasData_ = true;
    }
}

std::optional<nlohmann::json> ParseEventPayload(std::string_view data) {
    // The last argument turns exceptions off; invalid JSON comes back as a discarded value
    // instead.
    auto v = nlohmann::json::parse(data, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

SSEClient::SSEClient(std::string baseURL, std::function<std::string()> token, std::string coreToken)
    : token_(std::move(token)) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    target_ = {std::move(baseURL), std::move(coreToken)};
    timing_.now = [] { return std::chrono::steady_clock::now(); };
    timing_.sleep = [this](milliseconds d) { return waitFor(d); };
}

// Stop only signals and does not wait for Run to return, so the thread in Run has to be finished
// before the object is destroyed.
SSEClient::~SSEClient() { Stop(); }

void SSEClient::setTiming(SSETiming timing) {
    if (timing.now) timing_.now = std::move(timing.now);
    if (timing.sleep) timing_.sleep = std::move(timing.sleep);
}

void SSEClient::Stop() {
    stopped_.store(true);
    {
        // Taking mu_ after setting the flag closes a gap: a waiter that has just seen the flag
        // unset is already waiting once the lock is free, so it gets the notification.
        std::lock_guard lk(mu_);
        cv_.notify_all();
    }
    cancel_.cancel();
}

// Returns true after the full time or a Retarget, false only when stopped. It locks targetMu_
// while holding mu_, which is why Retarget releases targetMu_ before it takes mu_; holding both in
// the opposite order could deadlock.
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

// Hands the handler a "connected" event made here, not sent by the server, and notes the time from
// which Run judges the stream's health.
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
        // Successive waits are 1, 2, 4, 8, 16 and then 30 seconds, since 32 is cut to the maximum.
        wait = std::min(wait * 2, kMaxWait);
        {
            std::lock_guard lk(targetMu_);
            // The flag is cleared before the next streamOnce reads the target, so a Retarget
            // arriving at any moment is either picked up by that read or still marked for the next
            // wait.
            if (retargeted_) wait = kFirstWait;
            retargeted_ = false;
        }
    }
}

Status SSEClient::streamOnce(const EventHandler& handler) {
    if (stopped_.load()) return Status::Ok();
    // A copy, so a Retarget during the connection leaves this one alone. The token is likewise
    // fetched anew for each connection.
    const Target tg = target();
    SSEParser parser(handler);
    int status = 0;
    net::Exchange ex;
    ex.url = tg.baseURL + "/api/events?mailbox=inbox";
    const std::string token = token_ ? token_() : std::string();
    if (!token.empty()) ex.headers.push_back("Cookie: authToken=" + token);
    ex.headers.push_back("Accept: text/event-stream");
    // The parser reads the bytes as they come, so the server is asked not to compress them.
    ex.headers.push_back("Accept-Encoding: identity");
    if (!tg.coreToken.empty()) ex.headers.push_back("X-Core-Token: " + tg.coreToken);
    ex.connectTimeout = seconds(15);
    ex.bufferSize = 64 * 1024;
    ex.cancel = &cancel_;
    ex.onStatus = [&](int code) {
        status = code;
        if (code == 200) onConnected(handler);
        return true;
    };
    // The body of any other status is not read into anything.
    ex.sink = [&](std::string_view chunk) {
        if (status == 200 && !stopped_.load()) parser.feed(chunk);
        return true;
    };
    auto reply = net::perform(ex);
    // Tested before the reply, so that a transfer cut off by Stop is not reported as an error.
    if (stopped_.load()) return Status::Ok();
    if (!reply) return reply.error();
    if (reply->status == 401) {
        // Polls until the token function returns something; a token that is already there ends the
        // loop at once. The error returned afterwards still sends Run through its normal wait.
        while (!stopped_.load()) {
            if (token_ && !token_().empty()) break;
            if (!timing_.sleep(kSessionPoll) || stopped_.load()) return Status::Ok();
        }
        if (stopped_.load()) return Status::Ok();
        return Error("401 unauthorized — waiting for session");
    }
    if (reply->status != 200) return Error("unexpected status " + reply->statusText);
    // A stream is not expected to end, so even a clean end is an error that makes Run log it and
    // reconnect.
    return Error("EOF");
}

}  // namespace qv::desktop::hosted
