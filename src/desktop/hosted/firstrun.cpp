#include "desktop/hosted/firstrun.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "desktop/data/suite.hpp"
#include "desktop/front/front.hpp"
#include "http/reply.hpp"
#include "net/exchange.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::desktop::hosted {

namespace {

constexpr std::string_view kInsecure =
    "Insecure URL: hosted instances must use https:// (http:// is only allowed for localhost). Remove http:// "
    "from the address or use the https:// version.";
// A choice is two short texts; anything larger is not from the page.
constexpr uint64_t kMaxChoiceBytes = 64 * 1024;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool mentions(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// ProbeInstance with the transport's own text of an exchange that failed, kept apart so that the
// address form can word it plainly.
Status probeInstance(std::string_view address, std::chrono::milliseconds timeout, std::string* transport) {
    // Trailing slashes go first so that the version path is joined with a single "/":
    // "mail.example/" is probed at mail.example/api/version over https.
    std::string base(address);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!startsWith(base, "http://") && !startsWith(base, "https://")) base = "https://" + base;
    net::Exchange ex;
    ex.url = base + "/api/version";
    ex.headers = {"Accept: application/json"};
    ex.timeout = timeout;
    ex.followRedirects = true;
    // A version answer is tiny; the cap bounds what an unrelated server at this address can make
    // the probe read.
    ex.replyCap = 64 * 1024;
    auto reply = net::perform(ex);
    if (!reply) {
        // Set only when the exchange itself failed. A wrong status or a wrong body leaves it
        // empty, and choose() tells the two kinds of failure apart by that.
        if (transport) *transport = reply.error().message;
        return Error("cannot reach " + base + ": " + reply.error().message);
    }
    if (reply->status != 200)
        return Error(base + " answered status " + std::to_string(reply->status) + " — not a Quorvane instance?");
    try {
        const auto v = nlohmann::json::parse(reply->body);
        // Text that is not JSON throws and is caught below; JSON that is no object, or has no
        // usable version, falls through. Both end in the same "not a Quorvane instance" error.
        if (v.is_object()) {
            if (auto it = v.find("version"); it != v.end() && it->is_string() && !it->get<std::string>().empty())
                return Status::Ok();
        }
    } catch (const std::exception&) {}
    return Error(base + " is not a Quorvane instance (no version endpoint)");
}

std::string_view trimSpace(std::string_view s) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only and does not depend on the locale; other bytes, such as those of
// UTF-8 text, stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void jsonError(http::ResponseWriter& w, int status, std::string_view text) {
    http::writeError(w, status, "{\"error\":\"" + jsonEscape(text) + "\"}");
}

// The request body, or the page's mirror of it when the web view lost the body.
std::string choiceBody(const http::Request& r) {
    std::string body;
    // A missing stream, a failed read and an empty body all leave the text empty, which is what
    // sends the code on to the mirror. With no usable mirror either, the empty text fails to parse
    // in choose() and is answered 400.
    if (r.body) {
        if (auto all = r.body->readAll(kMaxChoiceBytes)) body = std::move(*all);
    }
    if (body.empty()) {
        if (auto mirror = front::decodeMirror(r.headers.get(front::kMirrorHeader))) body = std::move(*mirror);
    }
    return body;
}

void choose(http::Request& r, http::ResponseWriter& w, const ChoiceCallback& onChoice, const FirstRunOptions& opts) {
    if (r.method != "POST") return http::methodNotAllowed(w);
    std::string mode, instanceURL;
    try {
        const auto v = nlohmann::json::parse(choiceBody(r));
        if (!v.is_object()) throw std::invalid_argument("not an object");
        // A missing or null field stays an empty string and is refused further down with its own
        // message. A value of another type, such as {"mode":1}, makes get throw, so it is answered
        // "Invalid request".
        if (auto it = v.find("mode"); it != v.end() && !it->is_null()) mode = it->get<std::string>();
        if (auto it = v.find("instance_url"); it != v.end() && !it->is_null()) instanceURL = it->get<std::string>();
    } catch (const std::exception&) {
        return jsonError(w, 400, "Invalid request");
    }

    // In the change-address form "local" does not enter this branch and ends at "Unknown mode"
    // below.
    if (mode == "local" && !opts.prefill.changeAddress) {
        // Saving comes before the answer, so the page hears of success only when the choice is on
        // record.
        if (Status st = suite::Save(suite::Config{{"local", ""}}, opts.env); !st)
            return jsonError(w, 500, "Could not save configuration");
        w.writeHeader(200);
        w.write(R"({"success":true,"restart":"local"})");
        // Last, because the callback's owner ends the chooser; the page's answer has to be written
        // by then.
        if (onChoice) onChoice("local", "");
        return;
    }
    if (mode != "hosted") return jsonError(w, 400, "Unknown mode");

    std::string address(trimSpace(instanceURL));
    if (address.empty()) return jsonError(w, 400, "Instance URL is required");
    // Before the https:// default: "ftp://host" is not a host named "ftp".
    if (Status st = checkWebScheme(address); !st) return jsonError(w, 400, st.error().message);
    if (!startsWith(address, "http://") && !startsWith(address, "https://")) address = "https://" + address;
    if (Status st = validateHostedScheme(address); !st) return jsonError(w, 400, st.error().message);
    std::string transport;
    // Runs on the request's thread, so the page's request waits up to probeTimeout for its answer.
    if (Status st = probeInstance(address, opts.probeTimeout, &transport); !st) {
        // A failed connection is worded plainly, as the window's page words it; the network
        // library's own text goes to the log.
        if (transport.empty()) return jsonError(w, 400, st.error().message);
        log::printf("[chooser] {}", st.error().message);
        return jsonError(w, 400, "Could not connect to " + address + ". " + plainConnectionCause(transport));
    }
    // The saved text is the trimmed address with its scheme added; probeInstance removes trailing
    // slashes from its own copy only.
    if (Status st = suite::Save(suite::Config{{"hosted", address}}, opts.env); !st)
        return jsonError(w, 500, "Could not save configuration");
    w.writeHeader(200);
    w.write(R"({"success":true,"restart":"hosted"})");
    if (onChoice) onChoice("hosted", address);
}

void page(http::ResponseWriter& w, const ChooserPrefill& prefill) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    w.writeHeader(200);
    // prefill.next is not looked at here: the page uses it only after an address change, and
    // changeAddress already rules out the plain page.
    const bool plain = prefill.address.empty() && prefill.error.empty() && !prefill.changeAddress;
    // The plain page is a string that lives as long as the program, so it can serve as a static
    // body; a prefilled page is built for this request and written.
    if (plain) w.setStaticBody(firstRunPage());
    else w.write(firstRunPage(prefill));
}

}  // namespace

http::Handler FirstRunHandler(ChoiceCallback onChoice, FirstRunOptions opts) {
    return [onChoice = std::move(onChoice), opts = std::move(opts)](http::Request& r, http::ResponseWriter& w) {
        if (r.path == kChoosePath) return choose(r, w, onChoice, opts);
        page(w, opts.prefill);
    };
}

Status validateHostedScheme(std::string_view address) {
    address = trimSpace(address);
    if (!startsWith(address, "http://")) return Status::Ok();
    std::string_view rest = address.substr(7);
    // With no "/", "?" or "#" the result is npos, and substr then takes the whole rest as the
    // authority.
    const size_t end = rest.find_first_of("/?#");
    const std::string authority = lower(rest.substr(0, end));
    // User info would let "http://10.1.2.3@x.localhost"-like texts read as another host to
    // someone checking the address by eye; a loopback instance never needs it.
    if (authority.find('@') != std::string::npos) return Error(std::string(kInsecure));
    std::string host;
    // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:8080" gives
    // "::1", where a cut at the last colon alone would keep the brackets.
    if (authority.size() > 0 && authority.front() == '[' && authority.find(']') != std::string::npos) {
        host = authority.substr(1, authority.find(']') - 1);
    } else {
        const size_t colon = authority.rfind(':');
        host = colon == std::string::npos ? authority : authority.substr(0, colon);
    }
    // The leading dot matters: "app.localhost" matches, "notlocalhost" does not.
    static constexpr std::string_view kLocalSuffix = ".localhost";
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1" ||
                          (host.size() >= kLocalSuffix.size() &&
                           std::string_view(host).substr(host.size() - kLocalSuffix.size()) == kLocalSuffix);
    if (!loopback) return Error(std::string(kInsecure));
    return Status::Ok();
}

Status checkWebScheme(std::string_view address) {
    const size_t sep = address.find("://");
    // With nothing before "://" there is no scheme to judge; returning here also keeps scheme[0]
    // below within the text.
    if (sep == std::string_view::npos || sep == 0) return Status::Ok();
    const std::string scheme = lower(address.substr(0, sep));
    // Only a scheme's letters before "://"; anything else there is not a scheme.
    const bool isScheme = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                          scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
    if (!isScheme || scheme == "http" || scheme == "https") return Status::Ok();
    return Error("Only http:// and https:// addresses can be used, not " + scheme + "://");
}

Status ProbeInstance(std::string_view address, std::chrono::milliseconds timeout) {
    return probeInstance(address, timeout, nullptr);
}

// The first match wins, so the order counts: a certificate failure often names SSL too and must be
// tested before the general SSL case. Matching is case-sensitive, hence both "Timeout" and "timed
// out". A text that matches nothing gets the general sentence at the end.
std::string plainConnectionCause(std::string_view why) {
    if (mentions(why, "resolve"))
        return "The server\u2019s name could not be found. Check the address for typing mistakes.";
    if (mentions(why, "Timeout") || mentions(why, "timed out")) return "The server did not answer in time.";
    if (mentions(why, "certificate") || mentions(why, "CA cert"))
        return "A secure connection could not be made: the server\u2019s certificate was not accepted.";
    if (mentions(why, "SSL") || mentions(why, "TLS"))
        return "A secure (https) connection could not be set up with the server.";
    if (mentions(why, "Couldn't connect") || mentions(why, "refused"))
        return "Nothing answered at this address: the server may be stopped, or the address may be wrong.";
    if (mentions(why, "returned nothing") || mentions(why, "receiving data") || mentions(why, "reset"))
        return "The server closed the connection without answering.";
    return "The connection to the server failed.";
}

std::string jsonEscape(std::string_view text) {
    // quoteString gives the text with its quotation marks; dropping the first and last character
    // lets jsonError place it inside a literal of its own.
    std::string quoted = json::quoteString(text);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace qv::desktop::hosted
