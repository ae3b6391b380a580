// ComposeHandler: the standalone compose page (/compose), sending (/api/compose), scheduled
// sending and the outbox (outbox_handlers.cpp), and the recipient suggestions the compose form
// asks for while a recipient is typed.
//
// Assembly, once, before serving:
//   auto views = ComposeViews::loadEmbedded();               // a template that does not parse stops the start
//   ComposeDeps deps{cfg, send, {}, ...};
//   auto h = std::make_shared<const ComposeHandler>(std::move(deps));
//   // its routes (and the outbox under /mailbox/): mailRoutes (web/mail/mail_routes.hpp)
//
// Every route sits behind the session guard, which resolved the acting account
// (auth::GetEmail); sending, scheduling, cancelling and rescheduling first need the
// delegation's "send". Requests keep no state in the handler; the one piece of work that
// outlives a request is the copy of a sent message to the Sent folder, run as a task of the
// server's task group (ComposeDeps::tasks; the handler's destructor waits for its copies
// still running). When the group refuses the copy because it is full, the copy is made on the
// request's thread and the reply waits for it; when the group is stopping, the copy is not
// made and "[compose] <account>: failed to append to Sent: server stopping" is logged. The
// decrypted mail password is handed to the SMTP submission and that copy only, never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "mail/outbox/message.hpp"
#include "tmpl/template.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::config {
class Config;
}
namespace qv::embed {
class Tree;
}
namespace qv::http {
class QueryValues;
}
namespace qv::sql {
class Pool;
}
namespace qv::util {
class TaskGroup;
class PendingTasks;
}  // namespace qv::util

namespace qv::store {
class Handle;
}

namespace qv::web {

// Each uploaded file may hold up to 50 MiB (exactly 50 MiB is accepted).
inline constexpr uint64_t kComposeMaxFileBytes = 50ull << 20;
// Text fields of a multipart form together.
inline constexpr uint64_t kComposeMultipartMemory = 64ull << 20;
// A JSON compose body.
inline constexpr uint64_t kComposeJSONLimit = 25ull << 20;
// The whole request body of the sending and scheduling routes: one largest file with room for
// the text, so that many files cannot make a request hold unbounded memory (413 above it).
inline constexpr uint64_t kComposeMaxRequestBytes = 80ull << 20;

// The six text fields of a compose request (JSON keys and multipart field names).
struct ComposeRequest {
    std::string to, cc, bcc, subject, body, html;
};

struct UploadedFile {
    std::string Filename;     // base name of the name the client sent
    std::string ContentType;  // the part's own, else application/octet-stream
    std::string Content;
};

struct ParsedCompose {
    ComposeRequest fields;
    std::vector<UploadedFile> files;
    // The multipart form's schedule_at (else the query's); empty for JSON bodies.
    std::string scheduleAt;
    bool multipart = false;
};

// The recipients of to, cc and bcc, each field split at the commas between recipients (not inside
// a quoted name or angle brackets) and trimmed of blanks, tabs and line ends, empty items
// dropped.
struct ComposeRecipients {
    std::vector<std::string> to, cc, bcc;
};
// Splits and trims first, then refuses with 400 naming the field (to, cc, bcc in that order) a
// recipient that still holds a control character (C0 or DEL: a NUL or a line break would reach
// the SMTP envelope) or a "<" or ">" out of place ("bob@example.test>", "<carol@example.test").
// An empty To is left to the caller ("No recipients").
Result<ComposeRecipients> composeRecipients(const ComposeRequest& fields);

// The six fields of a JSON compose object, and its schedule_at when asked (null or missing:
// empty); false when the value is not an object or one of them is not a text.
bool composeFieldsFromJSON(const nlohmann::json& body, ComposeRequest& out, std::string* scheduleAt);

// Parses either body form. The error's text is the message of the callers' refusal; a JSON
// body over its limit has kind http::kBodyTooLargeKind.
Result<ParsedCompose> parseComposeRequest(const http::Request& r);
// The refusal of a failed parse: 413 for kind http::kBodyTooLargeKind, else 400, each
// {"error":"<message>"}.
Reply composeRefusal(const Error& parseError);
// A size-limit failure of the multipart parser.
bool isMaxSizeError(const Error& e);
// Split at every ",", each piece trimmed of spaces, tabs, CR and LF, empty pieces dropped.
std::vector<std::string> splitAndTrim(std::string_view text);
std::string trim(std::string_view text);

struct MailtoPrefill {
    std::string to, cc, bcc, subject, body;
};
MailtoPrefill parseMailtoURL(std::string_view text);
MailtoPrefill parseMailtoPrefill(const http::QueryValues& query);

// The registry's sets of the compose page and the outbox fragment (web/views.hpp).
class ComposeViews {
public:
    static std::shared_ptr<const ComposeViews> from(const Views& views);
    // The embedded registry's (Views::loadEmbedded); its error when a text does not parse.
    static Result<std::shared_ptr<const ComposeViews>> loadEmbedded();
    const tmpl::Set& compose() const { return compose_; }
    const tmpl::Set& outbox() const { return outbox_; }

private:
    ComposeViews(tmpl::Set compose, tmpl::Set outbox) : compose_(std::move(compose)), outbox_(std::move(outbox)) {}
    tmpl::Set compose_, outbox_;
};

struct ComposeDeps {
    std::shared_ptr<const config::Config> cfg;
    // SMTP submission with the message's own credentials; the exact bytes that went out.
    std::function<Result<std::string>(const mail::outbox::OutgoingMessage&)> send;
    // The Sent copy; empty: the write-back module's AppendToSent.
    std::function<Status(std::string_view email, std::string_view password, const config::Config& cfg,
                         std::string_view raw)>
        appendToSent;
    std::shared_ptr<store::Handle> store;  // never null
    // Where the Sent copies run; null: on the request's thread.
    std::shared_ptr<util::TaskGroup> tasks;
    // "Now" for schedule checks; never null.
    const Clock* clock = nullptr;
    // Nanoseconds since the epoch for quoted-image content ids; empty: from clock.
    std::function<int64_t()> nowNanos;
    std::shared_ptr<const ComposeViews> views;
    // The outbox page's shell.
    std::shared_ptr<const ShellTemplates> shell;
    ShellDeps shellDeps;
};

class ComposeHandler {
public:
    explicit ComposeHandler(ComposeDeps deps);
    ~ComposeHandler();
    ComposeHandler(const ComposeHandler&) = delete;
    ComposeHandler& operator=(const ComposeHandler&) = delete;

    Result<Reply> Page(http::Request& r) const;  // /compose
    // /api/compose. An Error is a failure (user, password, relay) the route answers with 500.
    Result<Reply> Send(http::Request& r) const;

    // outbox_handlers.cpp
    Result<Reply> Schedule(http::Request& r) const;             // /api/compose/schedule
    Result<Reply> ListScheduled(http::Request& r) const;        // /api/compose/scheduled
    Result<Reply> CancelScheduled(http::Request& r) const;      // POST .../cancel?id=
    Result<Reply> RescheduleScheduled(http::Request& r) const;  // .../reschedule
    Result<Reply> OutboxPage(http::Request& r) const;           // /mailbox/<account>/outbox
    Result<Reply> OutboxFragment(http::Request& r) const;

    // Quoted /api/attachments/<id> images of html turned into inline parts of the account's own
    // stored attachments: the rewritten html (unchanged when none was made), the parts, and the
    // last reason an image was left as it was.
    struct Reembedded {
        std::string html;
        std::vector<mail::outbox::Attachment> attachments;
        std::optional<Error> error;
    };
    Reembedded reembedAttachmentImages(const std::string& email, std::string_view html) const;

    // Waits for every Sent copy started so far (tests, shutdown).
    void waitBackground() const;

private:
    std::shared_ptr<sql::Pool> db() const;
    Time now() const;
    void startSentCopy(std::string email, std::string password, std::string raw) const;

    ComposeDeps deps_;
    std::shared_ptr<util::PendingTasks> sentCopies_;  // this handler's copies not yet ended
};

}  // namespace qv::web
