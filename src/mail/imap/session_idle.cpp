// IDLE (RFC 2177) on libetpan. libetpan sends IDLE and DONE but has no way to read the
// untagged answers in between, so the lines are read here with its line reader and only the
// mailbox updates among them are kept; libetpan's parser takes over again at DONE.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "mail/imap/session.hpp"
#include "mail/imap/session_impl.hpp"

namespace qv::mail::imap {

// Waits on the selected mailbox until a stop signal fires, the server announces a change, or an
// error ends the wait. idle() builds an IdleRun over the session's Impl; run() loops over IDLE,
// waitInIdle() and done(), or polls with NOOP when the server lacks IDLE. Changes go into an
// UpdateQueue, which locks its own mutex on each call, while the return value tells only why the
// wait ended. IdleSignal wraps a pollable descriptor, so one poll() can watch socket and stop
// together. IDLE must be ended by DONE before another command goes out; the error paths of
// waitInIdle() close the connection instead.
struct IdleAccess {
    using Impl = Session::Impl;
    static Impl& of(Session& s) { return *s.impl_; }
};

// If eventfd() fails, fd_ stays negative and the signal behaves as one that does not fire.
IdleSignal::IdleSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

namespace {
// Arms the timer to expire `after` from now (at least a nanosecond: zero would disarm it).
void armTimer(int fd, std::chrono::nanoseconds after) {
    itimerspec t{};
    const int64_t ns = std::max<int64_t>(after.count(), 1);
    // tv_nsec must stay below one second, hence the split: 1500 ms gives tv_sec 1 and tv_nsec
    // 500000000.
    t.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    ::timerfd_settime(fd, 0, &t, nullptr);
}
}  // namespace

// An expired timer stays readable until it is read, and nothing reads it: once fired, fired.
IdleSignal::IdleSignal(std::chrono::milliseconds after)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), timer_(true) {
    if (fd_ >= 0) armTimer(fd_, after);
}

IdleSignal::~IdleSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void IdleSignal::fire() {
    if (fd_ < 0) return;
    // A timerfd cannot be written to, so firing it early means moving its expiry to practically
    // now.
    if (timer_) return armTimer(fd_, std::chrono::nanoseconds(1));
    const uint64_t one = 1;
    // The counter only grows, so the fd stays readable once fired.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

bool IdleSignal::fired() const { return waitFor(std::chrono::milliseconds(0)); }

// Polls the descriptor without reading it, so a fired signal stays fired for later calls and other
// waiters. False covers time running out, a missing descriptor and a poll() error alike.
bool IdleSignal::waitFor(std::chrono::milliseconds d) const {
    if (fd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        // Recomputed on each pass, so a retry after EINTR waits only for the rest: 300 ms into a
        // 1000 ms wait, the next poll() gets about 700.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // poll() takes a negative timeout as forever, so a deadline already passed must become 0.
        int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// A full queue keeps what it has and turns the newcomer away; a growing dropped() tells the reader
// that the queued updates are incomplete.
void UpdateQueue::push(const MailboxUpdate& u) {
    std::lock_guard lk(mu_);
    if (items_.size() >= kCapacity) {
        ++dropped_;
        return;
    }
    items_.push_back(u);
}

std::vector<MailboxUpdate> UpdateQueue::take() {
    std::lock_guard lk(mu_);
    std::vector<MailboxUpdate> out;
    out.swap(items_);
    return out;
}

bool UpdateQueue::empty() const {
    std::lock_guard lk(mu_);
    return items_.empty();
}

// Leaves dropped_ alone, which counts over the queue's whole life.
void UpdateQueue::clear() {
    std::lock_guard lk(mu_);
    items_.clear();
}

uint64_t UpdateQueue::dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

namespace {

enum class IdleLine { Update, Status, Bye, Continuation, Tagged, Unknown };

// Classifies one untagged line read while idling; a mailbox update is stored in `out`.
IdleLine idleClassify(std::string_view line, MailboxUpdate& out) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (text::startsWith(line, "+")) return IdleLine::Continuation;
    if (!text::startsWith(line, "* ")) return IdleLine::Tagged;
    std::string_view rest = line.substr(2);
    const std::string head = text::toUpperASCII(rest.substr(0, std::min<size_t>(rest.size(), 8)));
    if (text::startsWith(head, "BYE")) return IdleLine::Bye;
    if (text::startsWith(head, "VANISHED")) {
        // VANISHED carries a set of UIDs instead of one message number, so the number is stored as
        // 0 and names no message.
        out = {MailboxUpdate::Kind::Vanished, 0};
        return IdleLine::Update;
    }
    // "* <n> EXISTS|EXPUNGE|FETCH ..."
    size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    // In "* 23 EXISTS" i stops at 2, on the space, and the word starts at 3. "* OK" leaves i at 0
    // and is no update.
    if (i == 0 || i >= rest.size() || rest[i] != ' ') return IdleLine::Status;  // OK, NO, FLAGS, CAPABILITY…
    const uint32_t n = static_cast<uint32_t>(std::strtoul(std::string(rest.substr(0, i)).c_str(), nullptr, 10));
    const std::string word = text::toUpperASCII(rest.substr(i + 1, 7));
    if (text::startsWith(word, "EXISTS")) out = {MailboxUpdate::Kind::Exists, n};
    else if (text::startsWith(word, "EXPUNGE")) out = {MailboxUpdate::Kind::Expunge, n};
    else if (text::startsWith(word, "FETCH")) out = {MailboxUpdate::Kind::Fetch, n};
    else return IdleLine::Status;  // RECENT alone is no change of the mailbox
    return IdleLine::Update;
}

// A literal announced at the end of a line ("{12}"): its length, or -1.
long idleLiteralLength(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.back() != '}') return -1;
    const size_t open = line.rfind('{');
    if (open == std::string_view::npos) return -1;
    // For "{12}" open is 0 and the size 4, so two characters are cut out. The plus in "{12+}"
    // marks a non-synchronizing literal and goes before the digits are checked.
    std::string digits(line.substr(open + 1, line.size() - open - 2));
    if (!digits.empty() && digits.back() == '+') digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::strtol(digits.c_str(), nullptr, 10);
}

class IdleRun {
public:
    IdleRun(IdleAccess::Impl& m, const IdleSignal& stop, UpdateQueue& updates, const IdleOptions& opts)
        : m_(m), stop_(stop), updates_(updates), opts_(opts) {}

    Result<IdleEnd> run() {
        if (Status st = m_.ready(); !st) return st.error();
        if (!m_.s->imap_selection_info) return m_.fail(Failure::Protocol, "no mailbox selected").error();
        if (!m_.has("IDLE")) return poll();
        for (;;) {
            // Checked before each IDLE, renewals included, so a stop that has already fired sends
            // no further command.
            if (stop_.fired()) return IdleEnd::Stopped;
            const auto started = std::chrono::steady_clock::now();
            int r = mailimap_idle(m_.s);
            if (r != MAILIMAP_NO_ERROR) return m_.commandError(r, started);
            auto waited = waitInIdle(started + opts_.renew);
            // The connection is already closed on this path and m_.s is null, so done() must not
            // run.
            if (!waited) return waited.error();
            Status ended = done();
            // A stop is a stop even when the connection, cancelled with it, drops DONE's answer.
            if (*waited == Waited::Stop) return IdleEnd::Stopped;
            if (!ended) return ended.error();
            if (*waited == Waited::Update) return IdleEnd::Update;
            // Renewal: issue IDLE again.
        }
    }

private:
    enum class Waited { Stop, Update, Renew };

    // Bytes the stream has already taken from the socket no longer make poll() report it; without
    // this test, lines waiting in the buffer would sit there until more arrived.
    bool buffered() const { return hasBufferedInput(m_.s->imap_stream); }

    Result<Waited> waitInIdle(std::chrono::steady_clock::time_point renewAt) {
        const int fd = mailimap_idle_get_fd(m_.s);
        bool sawUpdate = false;
        for (;;) {
            // Lines that came in together are read to the end first, so a burst of EXPUNGE and
            // EXISTS wakes the caller once.
            if (sawUpdate && !buffered()) return Waited::Update;
            const auto now = std::chrono::steady_clock::now();
            if (!buffered()) {
                if (now >= renewAt) return Waited::Renew;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - now).count();
                pollfd p[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
                // left is cut to whole milliseconds, so the last fraction would give 0 and spin;
                // the lower bound of 1 sleeps past renewAt instead.
                int r = ::poll(p, 2, static_cast<int>(std::clamp<int64_t>(left, 1, 1 << 30)));
                if (r < 0) {
                    if (errno == EINTR) continue;
                    m_.close();
                    return m_.fail(Failure::Protocol, "idle: poll failed").error();
                }
                if (r == 0) continue;
                // Looked at before the socket, so the stop wins when both are ready.
                if (p[1].revents & POLLIN) return Waited::Stop;
                // A hang-up or socket error goes on to the read too, whose failure commandError()
                // turns into the right cause.
                if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            }
            const auto started = std::chrono::steady_clock::now();
            char* raw = mailimap_read_line(m_.s);
            if (!raw) return m_.commandError(MAILIMAP_ERROR_STREAM, started);
            std::string line(raw);
            // A literal may hold line breaks, so its bytes are skipped by count. Read as lines,
            // message text inside it could pass for a server answer.
            if (long lit = idleLiteralLength(line); lit >= 0) {
                // Skip the literal and the rest of its line: no update we act on needs it.
                std::string skip(static_cast<size_t>(lit), '\0');
                size_t got = 0;
                while (got < skip.size()) {
                    ssize_t n = mailstream_read(m_.s->imap_stream, skip.data() + got, skip.size() - got);
                    if (n <= 0) return m_.commandError(MAILIMAP_ERROR_STREAM, started);
                    got += static_cast<size_t>(n);
                }
                if (!mailimap_read_line(m_.s)) return m_.commandError(MAILIMAP_ERROR_STREAM, started);
            }
            MailboxUpdate u;
            switch (idleClassify(line, u)) {
                case IdleLine::Update:
                    updates_.push(u);
                    sawUpdate = true;
                    break;
                case IdleLine::Bye:
                    m_.close();
                    return m_.fail(Failure::Protocol, "connection closed by the server (BYE)").error();
                case IdleLine::Tagged: {
                    // IDLE ended by the server itself.
                    m_.close();
                    return m_.fail(Failure::Protocol, "idle ended by the server").error();
                }
                default:
                    break;
            }
        }
    }

    Status done() {
        const auto started = std::chrono::steady_clock::now();
        // Taken before DONE, because parsing the reply may overwrite sel_exists and
        // collectFromResponse() needs the old value.
        const uint32_t before = m_.s->imap_selection_info ? m_.s->imap_selection_info->sel_exists : 0;
        int r = mailimap_idle_done(m_.s);
        if (r != MAILIMAP_NO_ERROR) return m_.commandError(r, started);
        collectFromResponse(before);
        return Status::Ok();
    }

    // Updates libetpan parsed in the reply to the last command (DONE or NOOP).
    void collectFromResponse(uint32_t existsBefore) {
        // libetpan keeps the resulting count, not the EXISTS line, so a change shows as a
        // difference: 40 before and 42 after queues Exists with 42.
        if (m_.s->imap_selection_info && m_.s->imap_selection_info->sel_exists != existsBefore)
            updates_.push({MailboxUpdate::Kind::Exists, m_.s->imap_selection_info->sel_exists});
        if (const mailimap_response_info* info = m_.s->imap_response_info) {
            for (clistiter* it = info->rsp_expunged ? clist_begin(info->rsp_expunged) : nullptr; it;
                 it = clist_next(it))
                if (auto* n = static_cast<uint32_t*>(clist_content(it)))
                    updates_.push({MailboxUpdate::Kind::Expunge, *n});
            for (clistiter* it = info->rsp_fetch_list ? clist_begin(info->rsp_fetch_list) : nullptr; it;
                 it = clist_next(it))
                if (auto* att = static_cast<mailimap_msg_att*>(clist_content(it)))
                    updates_.push({MailboxUpdate::Kind::Fetch, att->att_number});
        }
    }

    // Servers without IDLE: NOOP every pollInterval; any update it brings ends the wait.
    Result<IdleEnd> poll() {
        for (;;) {
            // Serves as both the pause and the stop check: a stop cuts the pause short, and the
            // first NOOP goes out one pollInterval after the start.
            if (stop_.waitFor(opts_.pollInterval)) return IdleEnd::Stopped;
            const bool hadUpdates = !updates_.empty();
            const uint32_t before = m_.s->imap_selection_info ? m_.s->imap_selection_info->sel_exists : 0;
            const auto started = std::chrono::steady_clock::now();
            int r = mailimap_noop(m_.s);
            if (r != MAILIMAP_NO_ERROR) return m_.commandError(r, started);
            collectFromResponse(before);
            if (!hadUpdates && !updates_.empty()) return IdleEnd::Update;
        }
    }

    // The members are references, so an IdleRun must not outlive the arguments of idle(), which
    // uses it as a temporary for one run.
    IdleAccess::Impl& m_;
    const IdleSignal& stop_;
    UpdateQueue& updates_;
    const IdleOptions& opts_;
};

}  // namespace

Result<IdleEnd> idle(Session& s, const IdleSignal& stop, UpdateQueue& updates, const IdleOptions& opts) {
    return IdleRun(IdleAccess::of(s), stop, updates, opts).run();
}

}  // namespace qv::mail::imap
