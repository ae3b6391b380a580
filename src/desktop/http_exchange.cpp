/*
 * Performs one blocking HTTP exchange with libcurl. perform creates a handle for the call, sets it
 * up from the Exchange and runs it; meanwhile libcurl calls onHeader, onBody and onRead, which
 * share one State on perform's stack. The callbacks record the status text, the body and the
 * reason for an early end, and perform turns these into a Reply or an Error.
 */
#include "desktop/http_exchange.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace qv::desktop::net {

namespace {

struct State {
    const Exchange* ex;
    CURL* handle;
    bool statusTold = false;
    Reply reply;
    // Keeps the upload source's own error, because libcurl reports an aborted read only as a
    // general code.
    std::optional<Error> sourceError;
};

size_t onHeader(char* data, size_t size, size_t n, void* ctx) {
    auto* st = static_cast<State*>(ctx);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // the last status line wins (after a 100 Continue)
        const size_t sp = line.find(' ');
        // "HTTP/1.1 200 OK" gives "200 OK".
        st->reply.statusText = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    }
    // libcurl takes any other count as a failure and ends the transfer.
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ctx) {
    auto* st = static_cast<State*>(ctx);
    const std::string_view chunk(data, size * n);
    // onStatus is asked once, at the first body chunk and before that chunk is delivered, so it
    // can refuse a body without any of it reaching the sink.
    if (st->ex->onStatus && !st->statusTold) {
        st->statusTold = true;
        long code = 0;
        curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &code);
        if (!st->ex->onStatus(static_cast<int>(code))) {
            st->reply.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (st->ex->sink) {
        if (st->ex->sink(chunk)) return chunk.size();
        st->reply.stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // The inner minimum keeps the unsigned subtraction from wrapping. With a cap of 100, 90 bytes
    // held and a chunk of 30, room is 10: ten bytes are kept and the transfer stops, marked as
    // stopped.
    const size_t room = st->ex->replyCap - std::min(st->ex->replyCap, st->reply.body.size());
    st->reply.body.append(chunk.substr(0, room));
    if (chunk.size() <= room) return chunk.size();
    st->reply.stopped = true;
    return CURL_WRITEFUNC_ERROR;
}

size_t onRead(char* buf, size_t size, size_t n, void* ctx) {
    auto* st = static_cast<State*>(ctx);
    auto got = st->ex->source(buf, size * n);
    if (!got) {
        st->sourceError = got.error();
        return CURL_READFUNC_ABORT;
    }
    // Returning 0 tells libcurl that the upload is complete.
    return *got;
}

}  // namespace

Result<Reply> perform(const Exchange& ex) {
    static std::once_flag init;
    // Global setup must happen once before handles are used, and perform may be called from
    // several threads.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (!h) return Error("curl init failed");
    State st{&ex, h, false, {}, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& line : ex.headers) headers = curl_slist_append(headers, line.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip on loopback
    curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (ex.followRedirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // Redirect targets have their own protocol list, so the limit above has to be repeated for
        // them.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // libcurl reads no trust variable of its own; a private CA is trusted the way the rest of
    // the desktop trusts it.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    if (ex.bufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(ex.bufferSize));
    // A zero or negative time sets nothing and leaves libcurl's default in force.
    if (ex.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.count()));
    if (ex.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.connectTimeout.count()));
    if (ex.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (ex.source) {
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
            curl_easy_setopt(h, CURLOPT_READDATA, &st);
            // A negative sourceSize means the length is unknown and is left unset.
            if (ex.sourceSize >= 0)
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.sourceSize));
        } else {
            // libcurl does not copy this data, so ex.body must stay unchanged until the transfer
            // ends. The explicit size lets the body contain zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
        }
    } else if (ex.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // Comes first because the source's error says more than the abort code it caused.
    if (st.sourceError) return *st.sourceError;
    // A write error that a callback caused on purpose is not a failure: the caller gets the reply
    // with `stopped` set and whatever body was kept.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.reply.stopped)) {
        std::string why = curl_easy_strerror(rc);
        if (errbuf[0]) why += std::string(": ") + errbuf;
        return Error(why);
    }
    st.reply.status = static_cast<int>(code);
    // Without a reason from the status line the number stands in, such as "404".
    if (st.reply.statusText.empty()) st.reply.statusText = std::to_string(code);
    return std::move(st.reply);
}

}  // namespace qv::desktop::net
