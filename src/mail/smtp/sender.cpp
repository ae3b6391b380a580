#include "mail/smtp/sender.hpp"

#include "mail/outbox/recipient.hpp"

#include <fmt/format.h>

#include <map>

#include "config/config.hpp"
#include "mail/imap/dial.hpp"
#include "mail/smtp/wire.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace qv::mail::smtp {

namespace {

using detail::Reply;
using detail::Wire;

constexpr std::string_view kGreetingName = "localhost";

bool sendHasLineBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos;
}

// One SMTP exchange on an open connection.
class SmtpSession {
public:
    SmtpSession(Wire& wire, const SenderOptions& opts) : wire_(wire), opts_(opts) {}

    // A command and its reply; a reply outside [lo, hi] is an error carrying the reply.
    Result<Reply> cmd(std::string_view line, int lo, int hi) {
        if (sendHasLineBreak(line)) return Error("smtp: A line must not contain CR or LF");
        if (Status st = wire_.writeAll(std::string(line) + "\r\n", opts_.commandTimeout); !st) return st.error();
        return expect(lo, hi, opts_.commandTimeout);
    }

    Result<Reply> expect(int lo, int hi, std::chrono::milliseconds timeout) {
        lastCode_ = 0;
        auto r = wire_.readReply(timeout);
        if (!r) return r.error();
        lastCode_ = r->code;
        if (r->code < lo || r->code > hi) return Error(r->message());
        return r;
    }

    // EHLO, or HELO when the relay does not know EHLO; records the extensions.
    Status hello() {
        ext_.clear();
        auto r = cmd(fmt::format("EHLO {}", kGreetingName), 250, 250);
        if (r) {
            for (size_t i = 1; i < r->lines.size(); ++i) {
                const std::string& l = r->lines[i];
                const size_t sp = l.find(' ');
                ext_[text::toUpperASCII(l.substr(0, sp))] = sp == std::string::npos ? "" : l.substr(sp + 1);
            }
            return Status::Ok();
        }
        if (lastCode_ == 500 || lastCode_ == 502) {
            auto h = cmd(fmt::format("HELO {}", kGreetingName), 250, 250);
            if (!h) return h.error();
            return Status::Ok();
        }
        return r.error();
    }

    bool has(std::string_view ext) const { return ext_.count(std::string(ext)) > 0; }

private:
    Wire& wire_;
    int lastCode_ = 0;  // of the last reply read, 0 when none was
    const SenderOptions& opts_;
    std::map<std::string, std::string> ext_;
};

// The message with leading dots doubled and the end-of-data line.
std::string sendDotStuffed(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 8);
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') out.push_back('.');
        out.push_back(c);
        lineStart = c == '\n';
    }
    if (!text.empty() && !(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

// An envelope address may not close its brackets early and add parameters of its own.
Status sendCheckAddress(std::string_view addr) {
    if (sendHasLineBreak(addr)) return Error("smtp: A line must not contain CR or LF");
    if (addr.find_first_of("<>") != std::string_view::npos) return Error("smtp: address must not contain < or >");
    return Status::Ok();
}

}  // namespace

Sender::Sender(std::shared_ptr<const config::Config> cfg, SenderOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)) {}

std::shared_ptr<Sender> NewSender(std::shared_ptr<const config::Config> cfg) {
    return std::make_shared<Sender>(std::move(cfg));
}

Result<std::string> Sender::SendGetRaw(const outbox::OutgoingMessage& msg) const {
    const config::MailServerSettings relay = cfg_->MailServer();
    const std::string serverName = opts_.serverName.empty() ? relay.SMTPHost : opts_.serverName;
    // Nothing was asked of the relay yet: whatever the cause, it was not reached. A name that
    // does not resolve keeps its own kind.
    auto connectFailed = [](const Error& e) {
        Error wrapped = e.wrap("smtp connect failed");
        if (wrapped.kind == ErrorKind::None) wrapped.kind = ErrorKind::Unreachable;
        return wrapped;
    };

    auto fd = imap::dialTCP(relay.SMTPHost, static_cast<int>(relay.SMTPPort), opts_.connectTimeout);
    if (!fd) return connectFailed(fd.error());
    Wire wire(*fd);  // closes the connection on every way out
    SmtpSession s(wire, opts_);

    if (relay.SMTPTLS && relay.SMTPPort == opts_.implicitTLSPort) {
        if (Status st = wire.startTLS(serverName, opts_.extraCAFile, opts_.commandTimeout); !st)
            return connectFailed(st.error());
    }
    if (auto greet = s.expect(220, 220, opts_.commandTimeout); !greet) return connectFailed(greet.error());
    if (Status st = s.hello(); !st) return connectFailed(st.error());
    if (relay.SMTPTLS && !wire.tls()) {
        if (!s.has("STARTTLS")) return connectFailed(Error("smtp: server doesn't support STARTTLS"));
        if (auto r = s.cmd("STARTTLS", 220, 220); !r) return connectFailed(r.error());
        if (Status st = wire.startTLS(serverName, opts_.extraCAFile, opts_.commandTimeout); !st)
            return connectFailed(st.error());
        // What the relay announced in plain text may have been altered on the way.
        if (Status st = s.hello(); !st) return connectFailed(st.error());
    }

    if (!msg.Username.empty() && !msg.Password.empty()) {
        std::string creds;
        creds.push_back('\0');
        creds += msg.Username;
        creds.push_back('\0');
        creds += msg.Password;
        if (auto r = s.cmd("AUTH PLAIN " + base64::encode(creds), 235, 235); !r)
            return r.error().wrap("smtp auth failed");
    }

    auto built = outbox::buildMessage(msg, opts_.build);
    if (!built) return built.error();

    if (Status st = sendCheckAddress(msg.From); !st) return st.error().wrap("smtp MAIL FROM failed");
    std::string mail = "MAIL FROM:<" + msg.From + ">";
    if (s.has("8BITMIME")) mail += " BODY=8BITMIME";
    if (auto r = s.cmd(mail, 250, 259); !r) return r.error().wrap("smtp MAIL FROM failed");

    for (const auto* list : {&msg.To, &msg.Cc, &msg.Bcc}) {
        for (const std::string& rcpt : *list) {
            // The envelope carries the bare address of a recipient typed with its name.
            auto parsed = outbox::parseRecipient(rcpt);
            const std::string address = parsed ? parsed->address : rcpt;
            if (Status st = sendCheckAddress(address); !st)
                return st.error().wrap(fmt::format("smtp RCPT TO {} failed", rcpt));
            if (auto r = s.cmd("RCPT TO:<" + address + ">", 250, 259); !r)
                return r.error().wrap(fmt::format("smtp RCPT TO {} failed", rcpt));
        }
    }

    if (auto r = s.cmd("DATA", 354, 354); !r) return r.error().wrap("smtp DATA failed");
    if (Status st = wire.writeAll(sendDotStuffed(*built), opts_.commandTimeout); !st)
        return st.error().wrap("smtp write failed");
    if (auto r = s.expect(250, 259, opts_.dataTimeout); !r) return r.error().wrap("smtp write failed");
    return std::move(*built);
}

}  // namespace qv::mail::smtp
