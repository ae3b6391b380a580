/*
 * Drives one IMAP connection through libetpan: dialling, TLS, greeting and login, then mailbox
 * listing, selection, search and fetch, all on the state held in Impl. connect() creates the
 * libetpan handle the other commands work on, and login() follows it unless the server
 * pre-authenticated the connection. The mailbox commands share one shape: pass ready(), check the
 * arguments, call libetpan, then either return commandError() or copy the parsed reply into own
 * types and free it. The FETCH calls need a mailbox opened by select() or examine(); they are cut
 * into batches or pieces and meet in fetchTyped(), which filters, sorts and hands over the
 * messages.
 */
#include "mail/imap/session.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "mail/imap/convert.hpp"
#include "mail/imap/dial.hpp"
#include "mail/imap/login_refusal.hpp"
#include "mail/imap/poll_stream.hpp"
#include "mail/imap/session_impl.hpp"
#include "mail/imap/utf7.hpp"

namespace qv::mail::imap {

Session::Session(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    // An explicit serverName wins over host for the TLS name only; the dial in connect() still
    // goes to host.
    impl_->name = impl_->opts.serverName.empty() ? impl_->opts.host : impl_->opts.serverName;
}

Session::~Session() { impl_->close(); }

// Builds the connection in layers, and ownership moves with them: the descriptor is closed by hand
// until a stream owns it, the stream by mailstream_close() until mailimap_connect() takes it, and
// everything after that goes through m.close(). A new failure path must use the release that fits
// its layer, or it leaks the socket or closes it twice.
Status Session::connect() {
    Impl& m = *impl_;
    // An earlier connection is dropped and its failure forgotten, so connect() can be called again
    // on the same session and lastFailure() speaks of this attempt.
    m.close();
    m.failure = Failure::None;
    // Writing to a socket whose peer has gone raises SIGPIPE, whose default action ends the whole
    // process.
    imapIgnoreSigpipe();

    auto fd = dialTCP(m.opts.host, m.opts.port, m.opts.connectTimeout, m.cancelFd());
    // The error keeps its kind: a name that does not resolve is not a passing outage.
    if (!fd) return m.fail(m.stopped() ? Failure::Stopped : Failure::Connect, fd.error());

    const time_t cmdSecs = imapSeconds(m.opts.commandTimeout);
    mailstream* stream = nullptr;
    if (m.opts.security == Security::ImplicitTLS) {
        // The handshake gets connectTimeout anew, whatever the dial has used: with the default it
        // may wait up to 15 more seconds.
        auto opened = openTLSStream(*fd, m.name, m.opts.connectTimeout, cmdSecs, m.cancelFd());
        if (!opened) {
            ::close(*fd);
            // stopped() is asked because a fired cancel surfaces here as an ordinary TLS error;
            // without the test a deliberate stop would look like a TLS problem.
            return m.fail(m.stopped() ? Failure::Stopped : Failure::TLS, opened.error().message);
        }
        stream = *opened;
        // The check runs before mailimap_connect() reads the greeting, so no IMAP exchange starts
        // with a peer whose certificate did not pass.
        if (Status st = m.verify(stream); !st) {
            mailstream_close(stream);
            return st;
        }
        m.tls = true;
    } else {
        // The STARTTLS modes start here too; their switch to TLS comes after the greeting and the
        // capabilities.
        stream = openPlainStream(*fd, cmdSecs, m.cancelFd());
        if (!stream) {
            ::close(*fd);
            return m.fail(Failure::Connect, "dial tcp: cannot set up the stream");
        }
    }

    m.s = mailimap_new(0, nullptr);
    if (!m.s) {
        mailstream_close(stream);
        return m.fail(Failure::Connect, "imap: out of memory");
    }
    mailimap_set_timeout(m.s, cmdSecs);
    int r = mailimap_connect(m.s, stream);  // takes the stream, closing it on failure
    // Both codes are good greetings: OK leaves the connection unauthenticated, PREAUTH means the
    // server has already accepted the user.
    if (r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && r != MAILIMAP_NO_ERROR_AUTHENTICATED) {
        m.close();
        if (m.stopped()) return m.fail(Failure::Stopped, "greeting: stopped");
        return m.fail(Failure::Greeting, std::string("greeting: ") + imapDescribe(r));
    }
    // Kept now because r is reused for the STARTTLS result.
    const bool preauth = r == MAILIMAP_NO_ERROR_AUTHENTICATED;

    // A greeting may already carry the capabilities; they are asked for only when it did not,
    // since the STARTTLS decision below depends on them.
    if (!m.s->imap_connection_info || !m.s->imap_connection_info->imap_capability) {
        if (Status st = m.refreshCapabilities(); !st) {
            m.close();
            return st;
        }
    }

    // StartTLSIfOffered without an offer skips the block and goes on in plain text, while StartTLS
    // enters it regardless and fails there if the offer is missing.
    const bool wantTLS =
        m.opts.security == Security::StartTLS || (m.opts.security == Security::StartTLSIfOffered && m.has("STARTTLS"));
    if (wantTLS) {
        // STARTTLS is only valid before authentication, so a pre-authenticated connection can no
        // longer be upgraded. Going on would leave it in plain text although TLS was wanted.
        if (preauth) {
            m.close();
            return m.fail(Failure::TLS, "tls: server pre-authenticated the plain connection");
        }
        if (!m.has("STARTTLS")) {
            m.close();
            return m.fail(Failure::TLS, "tls: server does not offer STARTTLS");
        }
        r = mailimap_starttls(m.s);
        if (r != MAILIMAP_NO_ERROR) {
            m.close();
            return m.fail(Failure::TLS, std::string("tls: STARTTLS failed: ") + imapDescribe(r));
        }
        if (Status up = upgradeToTLS(m.s->imap_stream, m.name, m.opts.commandTimeout); !up) {
            m.close();
            return m.fail(Failure::TLS, up.error().message);
        }
        // upgradeToTLS() does not verify the certificate, so this has to come before the next
        // command is sent.
        if (Status st = m.verify(m.s->imap_stream); !st) {
            m.close();
            return st;
        }
        m.tls = true;
        // Capabilities seen before TLS may have been tampered with (RFC 3501 6.2.1).
        if (Status st = m.refreshCapabilities(); !st) {
            m.close();
            return st;
        }
    }
    // Set last, so only a connection that passed every step counts as authenticated without
    // login().
    m.authed = preauth;
    return Status::Ok();
}

// Sorts the outcome by what the caller can do about it. A tagged NO leaves the connection open, so
// another login() can follow; a stop or any other failed LOGIN reply closes it.
Status Session::login(std::string_view user, std::string_view password) {
    Impl& m = *impl_;
    if (!m.s) return m.fail(Failure::Protocol, "not connected");
    // Classified here, where the server's answer is read, so callers never match its words.
    auto failed = [&m](std::string reason, bool refused) -> Status {
        m.failure = Failure::Login;
        // `refused` separates rejected credentials from a failure that says nothing about them, so
        // a server outage is not shown as a wrong password.
        return loginFailure(std::move(reason), refused);
    };
    // libetpan quotes '"' and '\' but would send a line break as is: that would end the
    // command early and let the rest run as a command of its own.
    if (imapHasControlBytes(user) || imapHasControlBytes(password))
        return failed("credentials hold line breaks or NUL bytes", true);
    // Not a wrong password but a setting: this server takes no password on a connection
    // without TLS.
    if (m.has("LOGINDISABLED")) {
        m.failure = Failure::Login;
        return Error("server advertises LOGINDISABLED", ErrorKind::LoginDisabled);
    }

    // libetpan takes C strings, and a string_view need not end in NUL. The control byte check
    // above has ruled out embedded NULs, which would cut the values short.
    const std::string u(user), p(password);
    int r = mailimap_login(m.s, u.c_str(), p.c_str());
    if (r == MAILIMAP_NO_ERROR) {
        m.authed = true;
        return Status::Ok();
    }
    // Asked before r is read, since a fired cancel reaches libetpan as a plain stream error.
    if (m.stopped()) {
        m.close();
        return m.fail(Failure::Stopped, "stopped");
    }
    // libetpan answers MAILIMAP_ERROR_LOGIN for a tagged NO only: a BAD is a protocol error, a
    // BYE fatal, and anything it cannot parse a parse error.
    if (r == MAILIMAP_ERROR_LOGIN) {
        std::string text = m.s->imap_response ? imapScrub(m.s->imap_response, password) : "";
        const char* code = m.s->imap_response_info ? m.s->imap_response_info->rsp_atom : nullptr;
        // With code UNAVAILABLE and text "try later" the reason reads "[UNAVAILABLE] try later";
        // without a code it is the text alone.
        std::string reason = code ? "[" + std::string(code) + "] " + text : text;
        if (text.empty() && !code) reason = "LOGIN refused";
        // A NO without a code counts as refused. One coded UNAVAILABLE is a passing failure, so
        // `refused` becomes false and the password is not blamed.
        return failed(std::move(reason), !(code && isPassingFailureCode(code)));
    }
    std::string reason;
    if (r == MAILIMAP_ERROR_FATAL) {
        // The reply text belongs to the libetpan handle, so it is copied, with the password cut
        // out, before m.close() below.
        std::string text = m.s->imap_response ? imapScrub(m.s->imap_response, password) : "";
        reason = "server closed the connection (BYE)" + (text.empty() ? "" : ": " + text);
    } else if (r == MAILIMAP_ERROR_PROTOCOL) {
        reason = "server did not take the LOGIN command (BAD)";
    } else {
        reason = imapDescribe(r);
    }
    // The protocol state is unknown after anything but a NO.
    m.close();
    return failed("LOGIN: " + reason, false);
}

// Without a connection nothing is sent and the result is Ok. A failed LOGOUT is reported, but the
// connection is closed all the same.
Status Session::logout() {
    Impl& m = *impl_;
    Status st;
    if (m.s) {
        int r = mailimap_logout(m.s);
        if (r != MAILIMAP_NO_ERROR) st = Error(std::string("logout: ") + imapDescribe(r));
    }
    m.close();
    return st;
}

void Session::close() { impl_->close(); }

bool Session::connected() const { return impl_->s != nullptr; }
bool Session::authenticated() const { return impl_->s != nullptr && impl_->authed; }
bool Session::encrypted() const { return impl_->s != nullptr && impl_->tls; }
bool Session::hasCapability(std::string_view name) const { return impl_->has(name); }
Failure Session::lastFailure() const { return impl_->failure; }
const Options& Session::options() const { return impl_->opts; }
// The pointer aims into the session's own state: the next select(), examine() or closeMailbox()
// resets what it points to, so callers must not keep it across them.
const SelectedMailbox* Session::selection() const {
    return impl_->s != nullptr && impl_->selected ? &*impl_->selected : nullptr;
}

namespace {

// A last of 0 means no upper end: {5, 0} accepts 5 and everything above, {5, 9} rejects 4 and 10.
bool imapInRange(uint32_t n, Range r) { return n >= r.first && (r.last == 0 || n <= r.last); }

using ImapFetchList = std::unique_ptr<clist, void (*)(clist*)>;

// The FETCH items, in the order the header passes ask for them.
mailimap_fetch_type* imapFetchType(unsigned items) {
    // Each added attribute belongs to the list from then on, and fetchTyped() frees the whole with
    // mailimap_fetch_type_free().
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    if (items & FetchEnvelope) mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_envelope());
    if (items & FetchFlags) mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
    // Asked for whatever `items` says, because fetchTyped() drops every answer without a UID.
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    if (items & FetchSize) mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
    if (items & FetchInternalDate)
        mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
    // The PEEK form leaves \Seen unset, so fetching a message does not mark it read. A null
    // section asks for the whole message.
    if (items & FetchBody)
        mailimap_fetch_type_new_fetch_att_list_add(
            type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    if (items & FetchHeader)
        mailimap_fetch_type_new_fetch_att_list_add(
            type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
    return type;
}

// UID set of sorted UIDs, runs joined into intervals.
mailimap_set* imapUidSet(const uint32_t* uids, size_t n) {
    // The UIDs 4, 5, 6, 9 become 4:6 and 9. The input must ascend without duplicates: a repeated
    // UID would break a run and go out twice. The set passes to the caller, and fetchTyped() frees
    // it.
    mailimap_set* set = mailimap_set_new_empty();
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j + 1 < n && uids[j + 1] == uids[j] + 1) ++j;
        mailimap_set_add_interval(set, uids[i], uids[j]);
        i = j + 1;
    }
    return set;
}

}  // namespace

// Runs SELECT or EXAMINE and keeps a copy of the outcome for selection(). That copy is stored only
// at the end, so after any failed command selection() returns null.
Result<SelectedMailbox> Session::Impl::open(std::string_view mailbox, bool readOnly) {
    if (Status st = ready(); !st) return st.error();
    auto wire = imapWireName(mailbox);
    if (!wire) return wire.error();
    const auto started = std::chrono::steady_clock::now();
    // A failed SELECT or EXAMINE leaves no mailbox selected.
    selected.reset();
    int r = readOnly ? mailimap_examine(s, wire->c_str()) : mailimap_select(s, wire->c_str());
    if (r != MAILIMAP_NO_ERROR) return commandError(r, started);
    SelectedMailbox out;
    out.name = std::string(mailbox);
    if (const mailimap_selection_info* info = s->imap_selection_info) {
        out.exists = info->sel_exists;
        out.uidValidity = info->sel_uidvalidity;
        out.uidNext = info->sel_uidnext;
        // A server may grant only read access even to a SELECT, so this is taken from its reply.
        out.readOnly = info->sel_perm == MAILIMAP_MAILBOX_READONLY;
    }
    // EXAMINE is read-only by definition, whatever the reply said or left out.
    if (readOnly) out.readOnly = true;
    selected = out;
    return out;
}

// The default of 200 gives 20 with FetchBody. A fetchBatch of 5 would give 0 there, so the floor
// of 1 matters: with a step of 0 the batch loops would never advance.
size_t Session::Impl::batchSize(unsigned items) const {
    size_t n = opts.fetchBatch == 0 ? 200 : opts.fetchBatch;
    // Whole messages can be large: hold fewer of them at once.
    if (items & FetchBody) n = std::max<size_t>(1, n / 10);
    return n;
}

Status Session::Impl::fetchBatch(bool byUID, mailimap_set* set, unsigned items, Range keep,
                                 const Session::MessageHandler& each) {
    return fetchTyped(byUID, set, imapFetchType(items), keep, each);
}

// Takes over `set` and `type` and frees both whether or not the command succeeds, so callers must
// not touch them afterwards. Messages are delivered only after the whole reply has been read and
// converted; a failed command delivers none of its batch.
Status Session::Impl::fetchTyped(bool byUID, mailimap_set* set, mailimap_fetch_type* type, Range keep,
                                 const Session::MessageHandler& each) {
    clist* raw = nullptr;
    const auto started = std::chrono::steady_clock::now();
    int r = byUID ? mailimap_uid_fetch(s, set, type, &raw) : mailimap_fetch(s, set, type, &raw);
    mailimap_fetch_type_free(type);
    mailimap_set_free(set);
    // Owns the parsed reply from here on, so the error return below frees it as well.
    ImapFetchList result(raw, [](clist* l) {
        if (l) mailimap_fetch_list_free(l);
    });
    if (r != MAILIMAP_NO_ERROR) return commandError(r, started);

    std::vector<FetchedMessage> batch;
    for (clistiter* it = raw ? clist_begin(raw) : nullptr; it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        if (!att) continue;
        FetchedMessage m = convertMessage(*att);
        // Unsolicited FETCH answers (flag changes of other messages) carry no UID.
        if (m.uid == 0) continue;
        // The filter follows the numbering of the command: UIDs for UID FETCH, sequence numbers
        // for FETCH.
        if (byUID ? !imapInRange(m.uid, keep) : !imapInRange(m.seq, keep)) continue;
        batch.push_back(std::move(m));
    }
    // Released before the handler runs, so libetpan's parsed reply does not take up memory beside
    // the converted batch during the callbacks.
    result.reset();
    // Servers may answer in any order, while callers are promised ascending messages. Being
    // stable, the sort keeps answers with the same number in the order they came.
    std::stable_sort(batch.begin(), batch.end(), [byUID](const FetchedMessage& a, const FetchedMessage& b) {
        return byUID ? a.uid < b.uid : a.seq < b.seq;
    });
    for (auto& m : batch) each(std::move(m));
    return Status::Ok();
}

// Expects ascending UIDs without duplicates, since each batch's range is read off its first and
// last element. 450 UIDs in steps of 200 give commands for 200, 200 and 50. An empty list sends
// nothing and returns Ok.
Status Session::Impl::fetchUIDs(const std::vector<uint32_t>& sorted, unsigned items,
                                const Session::MessageHandler& each) {
    const size_t step = batchSize(items);
    // Cleared at the start, so a stopFetching() meant for an earlier fetch does not end this one.
    fetchStopped = false;
    for (size_t i = 0; i < sorted.size() && !fetchStopped; i += step) {
        if (Status st = ready(); !st) return st;
        const size_t n = std::min(step, sorted.size() - i);
        const Range span{sorted[i], sorted[i + n - 1]};
        if (Status st = fetchBatch(true, imapUidSet(sorted.data() + i, n), items, span, each); !st) return st;
    }
    return Status::Ok();
}

Status Session::list(const MailboxHandler& each, std::string_view pattern) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    // A line break would end the LIST command early and let the rest of the pattern run as a
    // command of its own.
    if (imapHasControlBytes(pattern)) return Error("list pattern holds line breaks or NUL bytes");
    auto wire = encodeMailboxName(pattern);
    if (!wire) return wire.error();
    clist* result = nullptr;
    const auto started = std::chrono::steady_clock::now();
    int r = mailimap_list(m.s, "", wire->c_str(), &result);
    if (r != MAILIMAP_NO_ERROR) {
        if (result) mailimap_list_result_free(result);
        return m.commandError(r, started);
    }
    std::vector<MailboxInfo> found;
    for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
        if (auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it))) found.push_back(convertMailbox(*mb));
    if (result) mailimap_list_result_free(result);
    // Called only after libetpan's list is freed, so a handler that throws cannot leak it.
    for (auto& info : found) each(std::move(info));
    return Status::Ok();
}

// list() calls its handler only after a successful reply, so an error never hides a half-filled
// result.
Result<std::vector<MailboxInfo>> Session::listAll(std::string_view pattern) {
    std::vector<MailboxInfo> out;
    Status st = list([&](MailboxInfo&& info) { out.push_back(std::move(info)); }, pattern);
    if (!st) return st.error();
    return out;
}

Result<MailboxStatus> Session::status(std::string_view mailbox) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st.error();
    auto wire = imapWireName(mailbox);
    if (!wire) return wire.error();
    mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_MESSAGES);
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UIDNEXT);
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UIDVALIDITY);
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UNSEEN);
    mailimap_mailbox_data_status* data = nullptr;
    const auto started = std::chrono::steady_clock::now();
    int r = mailimap_status(m.s, wire->c_str(), atts, &data);
    // Freed ahead of the error check, so both ways out are covered.
    mailimap_status_att_list_free(atts);
    if (r != MAILIMAP_NO_ERROR) {
        if (data) mailimap_mailbox_data_status_free(data);
        return m.commandError(r, started);
    }
    MailboxStatus out;
    for (clistiter* it = data && data->st_info_list ? clist_begin(data->st_info_list) : nullptr; it;
         it = clist_next(it)) {
        auto* info = static_cast<mailimap_status_info*>(clist_content(it));
        if (!info) continue;
        // Values are matched by attribute, not by position, as the server may order them freely.
        // One it leaves out keeps the default of MailboxStatus.
        switch (info->st_att) {
            case MAILIMAP_STATUS_ATT_MESSAGES:
                out.messages = info->st_value;
                break;
            case MAILIMAP_STATUS_ATT_UIDNEXT:
                out.uidNext = info->st_value;
                break;
            case MAILIMAP_STATUS_ATT_UIDVALIDITY:
                out.uidValidity = info->st_value;
                break;
            case MAILIMAP_STATUS_ATT_UNSEEN:
                out.unseen = info->st_value;
                break;
            default:
                break;
        }
    }
    if (data) mailimap_mailbox_data_status_free(data);
    return out;
}

Result<SelectedMailbox> Session::select(std::string_view mailbox) { return impl_->open(mailbox, false); }
Result<SelectedMailbox> Session::examine(std::string_view mailbox) { return impl_->open(mailbox, true); }

Status Session::closeMailbox() {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    const auto started = std::chrono::steady_clock::now();
    // Dropped before the command goes out, so selection() is null even when CLOSE fails.
    m.selected.reset();
    int r = mailimap_close(m.s);
    if (r != MAILIMAP_NO_ERROR) return m.commandError(r, started);
    return Status::Ok();
}

Status Session::createMailbox(std::string_view mailbox) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    auto wire = imapWireName(mailbox);
    if (!wire) return wire.error();
    const auto started = std::chrono::steady_clock::now();
    int r = mailimap_create(m.s, wire->c_str());
    if (r != MAILIMAP_NO_ERROR) return m.commandError(r, started);
    return Status::Ok();
}

Status Session::noop() {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    const auto started = std::chrono::steady_clock::now();
    // A new message count reported here lands in libetpan's selection info, which fetch() reads;
    // selection() keeps the numbers of the SELECT reply.
    int r = mailimap_noop(m.s);
    if (r != MAILIMAP_NO_ERROR) return m.commandError(r, started);
    return Status::Ok();
}

Status Session::uidFetch(Range uids, unsigned items, const MessageHandler& each) {
    if (uids.first == 0) return Error("invalid UID range: UIDs start at 1");
    // Searching first means the batches are cut from UIDs that exist. A mailbox holding only UIDs
    // 10, 5000 and 90000 costs one FETCH for 1:*, not hundreds of commands over empty stretches.
    auto found = uidSearch(uids);
    if (!found) return found.error();
    return impl_->fetchUIDs(*found, items, each);
}

Status Session::uidFetch(const std::vector<uint32_t>& uids, unsigned items, const MessageHandler& each) {
    if (Status st = impl_->ready(); !st) return st;
    std::vector<uint32_t> sorted(uids);
    // fetchUIDs() needs ascending, distinct UIDs, and 0 is no valid UID. {7, 0, 3, 7} becomes {3,
    // 7}; the zero is dropped without an error, unlike in the range form.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    sorted.erase(std::remove(sorted.begin(), sorted.end(), 0u), sorted.end());
    return impl_->fetchUIDs(sorted, items, each);
}

// Appends piece after piece until one comes back short. With 1 MiB pieces a message of 2.5 MiB
// takes offsets 0, 1 MiB and 2 MiB, the last yielding half a piece. One of exactly 2 MiB needs a
// third request, which comes back empty. An unknown UID yields no answer, so the first piece is
// empty and so is the result.
Result<std::string> Session::uidFetchSource(uint32_t uid, size_t piece) {
    Impl& m = *impl_;
    if (uid == 0) return Error("invalid UID: UIDs start at 1");
    // With a piece of 0 no answer could ever be shorter than asked, and the loop would not end.
    if (piece == 0) piece = kSourcePiece;
    std::string source;
    for (uint64_t offset = 0;;) {
        if (Status st = m.ready(); !st) return st.error();
        mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
        mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
        // The size comes with the first piece, so the source is allocated once.
        if (offset == 0) mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
        mailimap_fetch_type_new_fetch_att_list_add(
            type, mailimap_fetch_att_new_body_peek_section_partial(
                      mailimap_section_new(nullptr), static_cast<uint32_t>(offset), static_cast<uint32_t>(piece)));
        std::string got;
        uint64_t size = 0;
        Status st = m.fetchTyped(true, imapUidSet(&uid, 1), type, Range{uid, uid}, [&](FetchedMessage&& f) {
            if (f.uid != uid) return;
            if (f.size) size = f.size;
            // The server may also send an answer for this UID without a body, such as a flag
            // change; it must not wipe a piece already received.
            if (!f.body.empty()) got = std::move(f.body);
        });
        if (!st) return st.error();
        // Only the first round asks for the size. It serves as an allocation hint and does not
        // decide where the loop ends.
        if (offset == 0 && size > got.size()) source.reserve(size);
        source += got;
        // A short piece is the last one (a message never changes under its UID).
        if (got.size() < piece) return source;
        offset += got.size();
    }
}

Status Session::fetch(Range seqs, unsigned items, const MessageHandler& each) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    if (seqs.first == 0) return Error("invalid sequence range: numbers start at 1");
    // "*" is the mailbox's size as last reported (EXISTS), kept current by libetpan.
    const uint32_t exists = m.s->imap_selection_info ? m.s->imap_selection_info->sel_exists : 0;
    // Numbers above the mailbox's size name no message, so the range is cut to it. In an empty
    // mailbox last is 0, the loop does not run and the result is Ok.
    const uint32_t last = seqs.last == 0 ? exists : std::min(seqs.last, exists);
    const size_t step = m.batchSize(items);
    m.fetchStopped = false;
    // With 450 messages and a step of 200, 1:* goes out as 1:200, 201:400 and 401:450. `at` has 64
    // bits so that adding the step near the top of the 32-bit range cannot wrap round and start
    // over.
    for (uint64_t at = seqs.first; at <= last && !m.fetchStopped; at += step) {
        if (Status st = m.ready(); !st) return st;
        const auto to = static_cast<uint32_t>(std::min<uint64_t>(last, at + step - 1));
        const Range part{static_cast<uint32_t>(at), to};
        if (Status st = m.fetchBatch(false, imapRangeSet(part), items, part, each); !st) return st;
    }
    return Status::Ok();
}

// Only sets a flag that the batch loops test between commands; uidFetchSource() does not look at
// it.
void Session::stopFetching() { impl_->fetchStopped = true; }

Result<std::vector<uint32_t>> Session::uidSearch(Range uids) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st.error();
    if (uids.first == 0) return Error("invalid UID range: UIDs start at 1");
    mailimap_search_key* key = mailimap_search_key_new_uid(imapRangeSet(uids));
    clist* result = nullptr;
    const auto started = std::chrono::steady_clock::now();
    int r = mailimap_uid_search(m.s, nullptr, key, &result);
    // The key owns the range set built for it, so this frees both.
    mailimap_search_key_free(key);
    if (r != MAILIMAP_NO_ERROR) {
        if (result) mailimap_search_result_free(result);
        return m.commandError(r, started);
    }
    std::vector<uint32_t> out;
    for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it)) {
        auto* uid = static_cast<uint32_t*>(clist_content(it));
        // A search for 501:* in a mailbox whose highest UID is 500 may return 500, since "*"
        // stands for the last message and ranges work either way round. The filter drops it.
        if (uid && imapInRange(*uid, uids)) out.push_back(*uid);
    }
    if (result) mailimap_search_result_free(result);
    // SEARCH results come in no promised order, and uidFetch() passes this list straight to
    // fetchUIDs(), which needs it ascending.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qv::mail::imap
