/*
 * Turns compose input into outgoing mail and renders the compose page. Page fills the form from
 * the query, a mailto URL, the user's signature and the files of a forwarded message. Send parses
 * a JSON or multipart body into ParsedCompose, validates the recipients, swaps links to stored
 * attachments for inline parts and hands the message to the relay function. After the relay
 * accepts it, the raw message is filed in the Sent folder through a task group, and the To
 * recipients are saved as contacts. The handler counts these pending copies in sentCopies_ and
 * waits for them when destroyed.
 */
#include "web/mail/compose_handlers.hpp"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "auth/context.hpp"
#include "config/config.hpp"
#include "html/html.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/outbox/recipient.hpp"
#include "mail/writeback/append_sent.hpp"
#include "store/accounts.hpp"
#include "store/contacts.hpp"
#include "store/handle.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/messages.hpp"
#include "store/user.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"
#include "web/request_kit.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

constexpr std::string_view kComposeSuccess = R"({"success":true})";
constexpr std::string_view kComposeRelayRefused =
    "Failed to send: the mail server did not accept the message. Nothing was sent.";
constexpr std::string_view kComposeRelayUnreachable = "Could not reach the mail server — nothing was sent";

// A fixed set of four characters, so the result does not depend on the locale as std::isspace
// would.
bool composeIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns -1 for anything but a hex digit; composeUnescape relies on that sign to detect a
// malformed escape.
int composeHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded; "+" becomes a space only in query components. nullopt for a
// malformed escape.
std::optional<std::string> composeUnescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must exist: in "%41" i is 0 and 2 < 3 passes, while in "%4" 2 >= 2 ends
            // the decoding.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = composeHexValue(s[i + 1]), lo = composeHexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. Any byte value can result, control
            // characters included, so callers must not assume printable text.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string composeSpacesForPlus(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '+') c = ' ';
    return out;
}

// The separator goes in only between two values: "ann" plus "cy" gives "ann, cy", while an empty
// list plus "cy" gives just "cy".
void composeAppendAddr(std::string& to, std::string_view more) {
    if (to.empty()) to = std::string(more);
    else to += ", " + std::string(more);
}

std::string composeFormValue(const http::MultipartForm& form, const http::Request& r, std::string_view name) {
    // A field present in the form wins even when it is empty; the query string is consulted only
    // if the form lacks the name.
    if (form.values.has(name)) return std::string(form.values.get(name));
    return std::string(r.query().get(name));
}

std::vector<mail::outbox::Attachment> composeAttachments(const std::vector<UploadedFile>& files) {
    std::vector<mail::outbox::Attachment> out;
    out.reserve(files.size());
    // The last field is where reembedAttachmentImages puts its cid; an uploaded file has none, so
    // it stays empty.
    for (const auto& f : files) out.push_back({f.Filename, f.ContentType, mail::outbox::bytesContent(f.Content), ""});
    return out;
}

}  // namespace

// ---- Request parsing ----------------------------------------------------------------------

bool isMaxSizeError(const Error& e) {
    // An Error with neither message nor kind stands for no error at all, so it is not a size
    // error.
    if (e.message.empty() && e.kind == ErrorKind::None) return false;
    if (e.is(http::kMessageTooLargeKind) || e.is(http::kBodyTooLargeKind)) return true;
    // The kinds are tested first; the wording is a fallback for errors that carry the text but
    // neither kind.
    const std::string& m = e.message;
    return m.find("message too large") != std::string::npos || m.find("request body too large") != std::string::npos ||
           m.find("http: request body too large") != std::string::npos;
}

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && composeIsBlank(text[b])) ++b;
    while (e > b && composeIsBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Splits at every comma, with no regard for quotes, and drops blank pieces: " a, ,b," gives "a"
// and "b". Lists that may hold display names with commas go through mail::outbox::splitRecipients
// instead.
std::vector<std::string> splitAndTrim(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the text's size, which substr still accepts; the
        // last piece is then empty and is skipped.
        start = comma + 1;
    }
    return out;
}

// Returns the fields and files of either body format, or an Error whose message is meant for the
// user. Multipart text fields may fall back to the query string, while JSON fields come from the
// body alone. Recipients are not checked here; composeRecipients does that on the result.
Result<ParsedCompose> parseComposeRequest(const http::Request& r) {
    ParsedCompose out;
    const std::string_view ct = r.headers.get("Content-Type");
    // Only the first 19 characters are compared, because the header goes on with the boundary
    // parameter. Everything else is treated as JSON.
    if (ct.size() >= 19 && ct.substr(0, 19) == "multipart/form-data") {
        out.multipart = true;
        http::MultipartLimits limits;
        // Raises or lowers only the limit on field values; the other limits keep the defaults of
        // MultipartLimits.
        limits.maxValueBytes = kComposeMultipartMemory;
        auto form = http::parseMultipartForm(r, limits);
        if (!form) {
            // A count limit is not a size limit: say which one the upload hit.
            if (http::isTooManyParts(form.error()))
                return Error(fmt::format("too many parts in the upload (max {} files and fields)", limits.maxParts));
            if (isMaxSizeError(form.error())) return Error("attachment upload failed (max 64MB)");
            // Read for the log line alone; -1 there means that the header was absent or not a
            // number.
            const auto declared = text::parseInt64(r.headers.get("Content-Length"));
            log::printf("[compose] multipart parse failed (content-length {}): {}", declared ? *declared : -1,
                        form.error().message);
            return Error("attachment data did not arrive intact — please retry (transport error, not a size limit)");
        }
        for (const http::FilePart& part : form->files) {
            // The declared part size is checked before read, so an oversized file is refused
            // without loading its bytes.
            if (part.size > kComposeMaxFileBytes) return Error("file too large (max 50MB): " + part.filename);
            auto bytes = part.read();
            // A read that succeeds but returns a different length is also a failure, since
            // otherwise a truncated file would be sent as if complete.
            if (!bytes || bytes->size() != part.size) return Error("failed to read attachment");
            std::string type(part.contentType());
            out.files.push_back({part.filename, type.empty() ? "application/octet-stream" : type, std::move(*bytes)});
        }
        out.fields.to = composeFormValue(*form, r, "to");
        out.fields.cc = composeFormValue(*form, r, "cc");
        out.fields.bcc = composeFormValue(*form, r, "bcc");
        out.fields.subject = composeFormValue(*form, r, "subject");
        out.fields.body = composeFormValue(*form, r, "body");
        out.fields.html = composeFormValue(*form, r, "html");
        out.scheduleAt = composeFormValue(*form, r, "schedule_at");
        return out;
    }
    nlohmann::json body;
    switch (decodeJSONBody(r, body, kComposeJSONLimit)) {
        case BodyRead::TooLarge:
            // The kind must be set here: composeRefusal looks at it, not at the text, to tell an
            // oversized body from an invalid one.
            return Error("request body too large", http::kBodyTooLargeKind);
        case BodyRead::Invalid:
            return Error("invalid request");
        case BodyRead::Ok:
            break;
    }
    // With nullptr, schedule_at is left unread on the JSON path.
    if (!composeFieldsFromJSON(body, out.fields, nullptr)) return Error("invalid request");
    return out;
}

// Fills the compose fields from a JSON object, and schedule_at too when the caller passes a target
// for it. The result must be checked before out is used, because on false some fields may already
// have been overwritten.
bool composeFieldsFromJSON(const nlohmann::json& body, ComposeRequest& out, std::string* scheduleAt) {
    if (!body.is_object()) return false;
    Members m(body);
    out.to = m.textOr("to");
    out.cc = m.textOr("cc");
    out.bcc = m.textOr("bcc");
    out.subject = m.textOr("subject");
    out.body = m.textOr("body");
    out.html = m.textOr("html");
    if (scheduleAt) *scheduleAt = m.textOr("schedule_at");
    // Members is asked once, after the last getter, so a single test covers every key read above.
    return m.ok();
}

// Splits and checks To, Cc and Bcc with the same loop, stopping at the first bad entry and naming
// its field in the message. An empty list is no error here; Send itself insists on at least one To
// recipient.
Result<ComposeRecipients> composeRecipients(const ComposeRequest& fields) {
    ComposeRecipients out;
    for (const auto& [name, value, list] :
         {std::tuple<const char*, const std::string*, std::vector<std::string>*>{"to", &fields.to, &out.to},
          {"cc", &fields.cc, &out.cc},
          {"bcc", &fields.bcc, &out.bcc}}) {
        *list = mail::outbox::splitRecipients(*value);
        for (const std::string& rcpt : *list) {
            // Checked before recipientProblem, and the message leaves the entry out, unlike the
            // two below, so control characters are never echoed. The unsigned type lets UTF-8
            // bytes from 0x80 up pass; signed, they would count as below 0x20.
            for (unsigned char c : rcpt)
                if (c < 0x20 || c == 0x7f)
                    return Error(fmt::format("Invalid recipient in {}: control characters are not allowed", name));
            switch (mail::outbox::recipientProblem(rcpt)) {
                case mail::outbox::RecipientProblem::None:
                    break;
                case mail::outbox::RecipientProblem::NotAnAddress:
                    return Error(fmt::format("Invalid recipient in {}: {} (not an email address)", name, rcpt));
                default:
                    return Error(fmt::format("Invalid recipient in {}: {} (a < or > out of place)", name, rcpt));
            }
        }
    }
    return out;
}

// Chooses the reply by the error's kind and passes its message on, so the texts written in
// parseComposeRequest reach the caller.
Reply composeRefusal(const Error& parseError) {
    return bodyRefusal(parseError.is(http::kBodyTooLargeKind) ? BodyRead::TooLarge : BodyRead::Invalid,
                       parseError.message);
}

// ---- Mailto prefill -----------------------------------------------------------------------

MailtoPrefill parseMailtoURL(std::string_view raw) {
    MailtoPrefill p;
    std::string text = text::trimSpace(raw);
    if (text.empty()) return p;
    std::string_view rest = text;
    size_t colon = rest.find(':');
    // The scheme is optional and matched in any letter case; text without it is read as addresses
    // straight away.
    if (colon != std::string_view::npos && colon > 0 && text::equalFoldASCII(rest.substr(0, colon), "mailto")) {
        rest.remove_prefix(colon + 1);
        if (rest.size() > 1 && rest.substr(0, 2) == "//") rest.remove_prefix(2);
    }
    std::string_view addrPart = rest, queryPart;
    bool hasQuery = false;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        addrPart = rest.substr(0, q);
        queryPart = rest.substr(q + 1);
        hasQuery = true;
    }
    std::vector<std::string> addrs;
    // Splitting comes before decoding, so an escaped comma (%2C) stays inside its address instead
    // of separating two.
    for (const std::string& piece : text::split(addrPart, ",")) {
        std::string t = text::trimSpace(piece);
        if (t.empty()) continue;
        // Passing false keeps a plus sign, which is a legal character in the local part of an
        // address. A piece with a malformed escape is kept as written.
        auto decoded = composeUnescape(t, false);
        addrs.push_back(decoded ? *decoded : t);
    }
    p.to = text::join(addrs, ", ");
    if (!hasQuery) return p;
    for (const std::string& piece : text::split(queryPart, "&")) {
        if (piece.empty()) continue;
        std::string_view kv = piece;
        size_t eq = kv.find('=');
        auto key = composeUnescape(kv.substr(0, eq), true);
        // A piece without "=" is a key with an empty value, so a bare "cc" clears an earlier cc.
        auto value = composeUnescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1), true);
        // Unlike an address, a pair with a malformed escape in its key or value is dropped whole.
        if (!key || !value) continue;
        if (*key == "to") {
            if (!value->empty()) composeAppendAddr(p.to, *value);
        } else if (*key == "cc") {
            p.cc = *value;
        } else if (*key == "bcc") {
            p.bcc = *value;
        } else if (*key == "subject") {
            p.subject = *value;
        } else if (*key == "body") {
            p.body = *value;
        }
    }
    return p;
}

// Combines two sources: the mailto parameter is parsed first, then each non-empty direct parameter
// replaces the matching field. With mailto "mailto:ann?subject=A" and subject "B", the result is
// to "ann" and subject "B".
MailtoPrefill parseMailtoPrefill(const http::QueryValues& query) {
    MailtoPrefill p;
    if (std::string_view m = query.get("mailto"); !m.empty()) p = parseMailtoURL(m);
    auto direct = [&](std::string_view name, std::string& dst) {
        std::string v = composeSpacesForPlus(query.get(name));
        if (!v.empty()) dst = std::move(v);
    };
    direct("to", p.to);
    direct("cc", p.cc);
    direct("bcc", p.bcc);
    direct("subject", p.subject);
    direct("body", p.body);
    return p;
}

// ---- Views --------------------------------------------------------------------------------

std::shared_ptr<const ComposeViews> ComposeViews::from(const Views& views) {
    // The outbox renders "outbox_content" of the content set, like the shell does.
    return std::shared_ptr<const ComposeViews>(new ComposeViews(views.compose(), views.content()));
}

Result<std::shared_ptr<const ComposeViews>> ComposeViews::loadEmbedded() {
    auto views = Views::loadEmbedded();
    if (!views) return views.error();
    return from(**views);
}

// ---- Handler ------------------------------------------------------------------------------

ComposeHandler::ComposeHandler(ComposeDeps deps)
    : deps_(std::move(deps)), sentCopies_(std::make_shared<util::PendingTasks>()) {
    // now uses the clock without a test, so it must be present from the start. The appendToSent,
    // nowNanos and send hooks are tested where they are used.
    util::required(deps_.clock, "the compose handler's clock");
}

// Blocks until the Sent copies counted in sentCopies_ have finished, so destruction can take as
// long as the slowest of them.
ComposeHandler::~ComposeHandler() { sentCopies_->waitNone(); }

void ComposeHandler::waitBackground() const { sentCopies_->waitNone(); }

std::shared_ptr<sql::Pool> ComposeHandler::db() const { return deps_.store->pool(); }

Time ComposeHandler::now() const { return deps_.clock->now(); }

// Files the raw message in the Sent folder, on the task group if it has room and otherwise on the
// calling thread. Failures are only logged, because the mail has already gone out by then.
void ComposeHandler::startSentCopy(std::string email, std::string password, std::string raw) const {
    auto append = deps_.appendToSent;
    // Without an injected hook the real append is used. It captures the store handle by value and
    // takes the pool when it runs, so it does not need this handler's members.
    if (!append)
        append = [store = deps_.store](std::string_view e, std::string_view p, const config::Config& c,
                                       std::string_view bytes) {
            return mail::writeback::AppendToSent(*store->pool(), e, p, c, bytes);
        };
    // email is copied while password and raw are moved, because the log line after the hand-over
    // still needs email.
    auto copy = [cfg = deps_.cfg, append = std::move(append), email, password = std::move(password),
                 raw = std::move(raw)] {
        if (Status st = append(email, password, *cfg, raw); !st)
            log::printf("[compose] {}: failed to append to Sent: {}", email, st.error().message);
    };
    // A full group makes the copy here: the reply waits instead of the copy being lost.
    if (util::runOnGroupOrHere(deps_.tasks.get(), sentCopies_, std::move(copy)) == util::Placed::NotRun)
        log::printf("[compose] {}: failed to append to Sent: server stopping", email);
}

// Replaces each "/api/attachments/<digits>" in the HTML with a cid reference and returns the
// matching files as inline attachments, since a recipient cannot open links that need this
// server's login. The scan goes on after a failure, keeping that link as it was and recording the
// error, so the caller must look at error before using the html.
ComposeHandler::Reembedded ComposeHandler::reembedAttachmentImages(const std::string& email,
                                                                   std::string_view html) const {
    constexpr std::string_view kPrefix = "/api/attachments/";
    Reembedded out;
    auto pool = db();
    // Maps each id already embedded to its cid, so an image used twice is attached once and
    // referenced twice.
    std::map<int64_t, std::string> cids;
    std::string rewritten;
    // copied marks where the unwritten input begins, and from where the next search starts. For
    // <img src="/api/attachments/7"> the match starts at 10, its digits at 10 + 17 = 27, and it
    // ends at 28: characters 0 to 9 are copied, the cid follows, and the rest is added from 28.
    size_t copied = 0, from = 0;
    while (true) {
        size_t at = html.find(kPrefix, from);
        if (at == std::string_view::npos) break;
        size_t digits = at + kPrefix.size(), end = digits;
        while (end < html.size() && html[end] >= '0' && html[end] <= '9') ++end;
        if (end == digits) {
            // No digits follow, so this is not an attachment link. Only the search position moves;
            // copied stays, and the text goes out with the next chunk.
            from = at + 1;
            continue;
        }
        rewritten.append(html.substr(copied, at - copied));
        copied = end;
        from = end;
        const std::string_view match = html.substr(at, end - at);
        auto id = text::parseInt64(html.substr(digits, end - digits));
        // The text holds only digits, so parsing fails when the number does not fit into 64 bits.
        if (!id) {
            out.error = Error(
                fmt::format("attachment {} not loadable: {}", html.substr(digits, end - digits), "id out of range"));
            rewritten.append(match);
            continue;
        }
        if (auto it = cids.find(*id); it != cids.end()) {
            rewritten += "cid:" + it->second;
            continue;
        }
        auto att = store::GetAttachmentContent(*pool, email, *id);
        // A failed lookup passes its error into bytes, so the one test below covers both steps,
        // and att may be dereferenced once bytes is good.
        Result<std::string> bytes =
            att ? store::ReadAttachmentBytes(deps_.cfg->AttachmentDir, *att) : Result<std::string>(att.error());
        if (!bytes) {
            out.error = Error(fmt::format("attachment {} not loadable: {}", *id, bytes.error().message));
            rewritten.append(match);
            continue;
        }
        // The attachment's message must also be found under this account before the file is added
        // to outgoing mail.
        auto owner = store::GetMessage(*pool, email, att->MessageID);
        if (!owner || !*owner) {
            out.error = Error(fmt::format("attachment {} not owned by {}", *id, email));
            rewritten.append(match);
            continue;
        }
        const int64_t nanos =
            deps_.nowNanos ? deps_.nowNanos()
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
        // The id keeps cids apart within one message even if two images get the same time; the
        // time separates later messages that quote the same id.
        std::string cid = fmt::format("quorvane-quote-{}-{}", *id, nanos);
        out.attachments.push_back({att->Filename, att->ContentType.empty() ? "image/png" : att->ContentType,
                                   mail::outbox::bytesContent(std::move(*bytes)), cid});
        cids.emplace(*id, cid);
        rewritten += "cid:" + cid;
    }
    rewritten.append(html.substr(copied));
    // With nothing embedded the input is returned unchanged.
    out.html = out.attachments.empty() ? std::string(html) : std::move(rewritten);
    return out;
}

Result<Reply> ComposeHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    // The signature, the settings and the forwarded files are all looked up by this email, so
    // without one the page redirects to the login.
    if (email.empty()) return redirectReply(r, "/login", 303);
    const http::QueryValues& q = r.query();
    const std::string reply(q.get("reply")), forward(q.get("forward"));
    const bool replyAll = q.get("replyall") == "1" || q.get("reply_all") == "1";
    // Forward takes precedence in the title when both ids are given, and "Reply All" needs a reply
    // id as well as the flag.
    std::string title = "New Message";
    if (!forward.empty()) title = "Forward";
    else if (!reply.empty()) title = replyAll ? "Reply All" : "Reply";
    const MailtoPrefill prefill = parseMailtoPrefill(q);

    std::string signature;
    auto settings = store::GetUserSettings(*db(), email);
    // The signature is shown and sent as HTML; only the allowed markup of mail survives.
    if (settings && !settings->Signature.empty()) signature = html::Sanitize(html::mailPolicy(), settings->Signature);
    // A forward carries the original's files: the page fetches and attaches them.
    nlohmann::ordered_json forwardFiles = nlohmann::ordered_json::array();
    // A forward value that is not a number, or a failed lookup, leaves the list empty; the page is
    // still shown.
    if (auto fid = text::parseInt64(forward)) {
        if (auto list = store::GetAttachments(*db(), email, *fid))
            for (const auto& a : *list)
                forwardFiles.push_back(
                    {{"id", a.ID}, {"filename", a.Filename}, {"content_type", a.ContentType}, {"size", a.Size}});
    }
    // Prefill values come from the URL and are passed as plain strings. Only two entries are
    // marked as ready-made output: the file list, encoded as JSON, and the signature, already
    // sanitized. Marking another one would need the same preparation first.
    std::vector<tmpl::Entry> fields{
        {"Email", email},
        {"Title", title},
        {"ForwardAttachments", tmpl::Value::js(json::encode(forwardFiles, {.trailingNewline = false}))},
        {"Signature", tmpl::Value::html(signature)},
        {"IsReply", !reply.empty()},
        {"IsForward", !forward.empty()},
        {"ReplyID", reply},
        {"ForwardID", forward},
        {"ReplyAll", replyAll},
        {"PrefillTo", prefill.to},
        {"PrefillCc", prefill.cc},
        {"PrefillBcc", prefill.bcc},
        {"PrefillSubject", prefill.subject},
        {"PrefillBody", prefill.body},
    };
    // The signature came from the settings: the frame takes them rather than reading them again.
    return documentReply(deps_.views->compose(), "compose", *db(), r, std::move(fields), "[compose] page",
                         settings ? &*settings : nullptr);
}

// Checks run before anything leaves the server: the send right, body size, parsing, recipients,
// then the account and its password. Up to the relay call a refusal means that nothing was sent;
// after it succeeds, later failures no longer change the reply.
Result<Reply> ComposeHandler::Send(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "send")) return *refused;
    const std::string email = auth::GetEmail(r);
    // Refuses an oversized request before its body is parsed; the per-file and per-field limits
    // apply afterwards.
    if (r.body && r.body->size() > kComposeMaxRequestBytes) return tooLargeReply();
    auto parsed = parseComposeRequest(r);
    if (!parsed) return composeRefusal(parsed.error());
    // Recipients may carry display names ("Bob Builder <bob@example.test>", quoted names with
    // commas): split where a comma separates recipients, not inside a name.
    auto recipients = composeRecipients(parsed->fields);
    if (!recipients) return Reply::jsonError(400, recipients.error().message);
    // Cc and Bcc do not count here: a message needs at least one To recipient.
    if (recipients->to.empty()) return Reply::jsonError(400, "No recipients");
    auto pool = db();
    auto user = store::GetUser(*pool, email);
    if (!user || !*user) return Reply::jsonError(500, "User not found");
    auto password = deps_.cfg->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return Reply::jsonError(500, "Failed to decrypt password");

    mail::outbox::OutgoingMessage msg;
    msg.From = email;
    msg.To = std::move(recipients->to);
    msg.Cc = std::move(recipients->cc);
    msg.Bcc = std::move(recipients->bcc);
    msg.Subject = parsed->fields.subject;
    msg.BodyText = parsed->fields.body;
    msg.BodyHTML = parsed->fields.html;
    msg.Attachments = composeAttachments(parsed->files);
    msg.Username = email;
    // Copied rather than moved, because startSentCopy needs the same password after the send.
    msg.Password = *password;

    if (msg.BodyHTML.find("/api/attachments/") != std::string::npos) {
        Reembedded re = reembedAttachmentImages(email, msg.BodyHTML);
        // All or nothing: if one image failed, the original HTML goes out and the images that did
        // load are not attached. The send itself continues.
        if (re.error) {
            log::printf("[compose] {}: reembed attachment images: {}", email, re.error->message);
        } else if (!re.attachments.empty()) {
            msg.BodyHTML = std::move(re.html);
            for (auto& a : re.attachments) msg.Attachments.push_back(std::move(a));
        }
    }

    if (!deps_.send) return Reply::jsonError(500, "Failed to send: no mail relay configured");
    auto raw = deps_.send(msg);
    if (!raw) {
        // The relay's own words (and our SMTP client's) go to the log, not to the page.
        log::printf("[compose] {}: send failed: {}", email, raw.error().message);
        const Error& e = raw.error();
        // These three kinds select the "could not reach" text; every other error is reported as a
        // refusal by the mail server. Both answer with 502.
        const bool reached =
            !e.is(ErrorKind::Unreachable) && !e.is(ErrorKind::NameNotFound) && !e.is(ErrorKind::CertificateRefused);
        return Reply::jsonError(502, reached ? kComposeRelayRefused : kComposeRelayUnreachable);
    }
    // On success the relay function returns the raw message, and that same text is filed in Sent;
    // an empty one leaves nothing to file.
    if (!raw->empty()) startSentCopy(email, *password, std::move(*raw));

    // Only To recipients become contacts. The result is discarded on purpose, since the mail is
    // already sent and a failed insert must not turn the reply into an error.
    for (const std::string& rcpt : msg.To) {
        auto who = mail::outbox::parseRecipient(rcpt);
        if (who) (void)store::CreateContact(*pool, email, who->address, who->name, "", "", "");
    }

    Reply ok;
    ok.headers.set("Content-Type", "application/json");
    ok.body = std::string(kComposeSuccess) + "\n";
    return ok;
}

}  // namespace qv::web
