// The commands that change the server: copy, move, flag stores, UID EXPUNGE, UNSELECT, APPEND,
// DELETE and the searches the write-back verifies with.
#include <libetpan/uidplus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mail/imap/convert.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/session_impl.hpp"

namespace qv::mail::imap {

// Sends the IMAP commands that change messages and mailboxes, and two searches. Most methods check
// ready(), turn names and flags into wire form, then hand wrEachChunk() a lambda that it runs once
// per chunk of UIDs; uidSetChunks() forms the chunks so that one command's set stays near maxText.
// Each chunk is a command of its own, so after an error the earlier ones stay carried out.
// Failures pass through wrFailure() or commandError(), which record the kind in Impl::failure and
// may close the connection. libetpan objects are freed here unless another object has taken them
// over.
std::vector<std::vector<Range>> uidSetChunks(std::vector<uint32_t> uids, size_t maxText) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    // In a set 0 stands for "*", the highest UID there is, so a stray one would reach a message
    // nobody asked for.
    uids.erase(std::remove(uids.begin(), uids.end(), 0u), uids.end());
    std::vector<std::vector<Range>> chunks;
    std::vector<Range> cur;
    size_t curLen = 0;
    for (size_t i = 0; i < uids.size();) {
        // Consecutive UIDs collapse into one range: 3 4 5 9 becomes 3:5 and 9. The +1 test finds
        // whole runs only because the UIDs are sorted and free of duplicates by now.
        size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        const Range r{uids[i], uids[j]};
        // The extra 1 is the comma before a range that is not the first, so curLen matches the
        // text uidSetText() will give: 3:5 and then 9 count 3 + 2 = 5 characters.
        const size_t len = uidSetText({r}).size() + (cur.empty() ? 0 : 1);
        // Only a non-empty chunk is closed. A single range longer than maxText still gets a chunk
        // to itself, and that keeps the loop moving forward.
        if (!cur.empty() && curLen + len > maxText) {
            chunks.push_back(std::move(cur));
            cur.clear();
            curLen = 0;
            continue;  // the same range again, now first in its chunk
        }
        cur.push_back(r);
        curLen += len;
        i = j + 1;
    }
    if (!cur.empty()) chunks.push_back(std::move(cur));
    return chunks;
}

// Writes the ranges as an IMAP sequence set: 3 to 5 and a lone 9 give "3:5,9", and a last of 0
// after a first of 7 gives "7:*". An empty chunk gives an empty string.
std::string uidSetText(const std::vector<Range>& chunk) {
    std::string out;
    for (const Range& r : chunk) {
        if (!out.empty()) out += ',';
        out += std::to_string(r.first);
        if (r.last != r.first) out += ':' + (r.last == 0 ? std::string("*") : std::to_string(r.last));
    }
    return out;
}

namespace {

using WrClock = std::chrono::steady_clock;

// uidSetChunks() drops zeros silently, and the caller would believe the command covered them, so
// callers of this test refuse them first.
bool wrHasZero(const std::vector<uint32_t>& uids) { return std::find(uids.begin(), uids.end(), 0u) != uids.end(); }

// The caller owns the returned set and must release it with mailimap_set_free().
mailimap_set* wrSet(const std::vector<Range>& chunk) {
    mailimap_set* set = mailimap_set_new_empty();
    for (const Range& r : chunk) mailimap_set_add_interval(set, r.first, r.last);
    return set;
}

// An atom flag keyword: no specials, no blanks, nothing that could end or extend the command.
bool wrAtom(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
        // The backslash is among these, so a system flag that wrFlagList() does not know by name,
        // such as \Recent, is refused and not sent as a keyword.
        if (std::strchr("(){%*\"\\]", c)) return false;
    }
    return true;
}

// The flag list for a STORE or APPEND; system flags by name, keywords as atoms.
Result<mailimap_flag_list*> wrFlagList(const std::vector<std::string>& flags) {
    // Owns the list while it is being built, so an early return frees it together with the flags
    // added so far. The release() at the end passes ownership to the caller.
    std::unique_ptr<mailimap_flag_list, void (*)(mailimap_flag_list*)> list(mailimap_flag_list_new_empty(),
                                                                            mailimap_flag_list_free);
    for (const std::string& f : flags) {
        mailimap_flag* flag = nullptr;
        if (text::equalFoldASCII(f, "\\Seen")) {
            flag = mailimap_flag_new_seen();
        } else if (text::equalFoldASCII(f, "\\Flagged")) {
            flag = mailimap_flag_new_flagged();
        } else if (text::equalFoldASCII(f, "\\Deleted")) {
            flag = mailimap_flag_new_deleted();
        } else if (text::equalFoldASCII(f, "\\Answered")) {
            flag = mailimap_flag_new_answered();
        } else if (text::equalFoldASCII(f, "\\Draft")) {
            flag = mailimap_flag_new_draft();
        } else if (wrAtom(f)) {
            // The flag takes over the string and frees it later, so it needs a malloc'ed copy of
            // its own.
            flag = mailimap_flag_new_flag_keyword(strdup(f.c_str()));
        } else {
            return Error("invalid flag " + f);
        }
        // A flag belongs to the list only once the add has succeeded; after a failed add it must
        // be freed here.
        if (!flag || mailimap_flag_list_add(list.get(), flag) != MAILIMAP_NO_ERROR) {
            if (flag) mailimap_flag_free(flag);
            return Error("out of memory");
        }
    }
    return list.release();
}

// The returned object takes over the list, so freeing it frees both. The silent forms ask the
// server not to send the new flags back, which suits callers that do not read them.
mailimap_store_att_flags* wrStoreAtt(Session::FlagMode mode, mailimap_flag_list* list) {
    switch (mode) {
        case Session::FlagMode::Add:
            return mailimap_store_att_flags_new_add_flags_silent(list);
        case Session::FlagMode::Remove:
            return mailimap_store_att_flags_new_remove_flags_silent(list);
        case Session::FlagMode::Replace:
            break;
    }
    return mailimap_store_att_flags_new_set_flags_silent(list);
}

// The same item without .SILENT, so the server answers with each message's flags.
mailimap_store_att_flags* wrReportingStoreAtt(Session::FlagMode mode, mailimap_flag_list* list) {
    switch (mode) {
        case Session::FlagMode::Add:
            return mailimap_store_att_flags_new_add_flags(list);
        case Session::FlagMode::Remove:
            return mailimap_store_att_flags_new_remove_flags(list);
        case Session::FlagMode::Replace:
            break;
    }
    return mailimap_store_att_flags_new_set_flags(list);
}

// libetpan reports a refused extension or custom command with its own codes, outside the range
// commandError reads the server's reply for.
template <class M>
Error wrFailure(M& m, int r, WrClock::time_point started) {
    // With these codes the server has answered and refused, so the connection stays open and its
    // reply becomes the error text. Everything else, a dead stream included, is left to
    // commandError().
    if ((r == MAILIMAP_ERROR_EXTENSION || r == MAILIMAP_ERROR_CUSTOM_COMMAND) && m.s) {
        m.failure = Failure::Command;
        if (m.s->imap_response && *m.s->imap_response) return Error(m.s->imap_response);
        return Error("refused by the server");
    }
    return m.commandError(r, started);
}

// Runs send(set) for one chunk of UIDs.
template <class M, class F>
Status wrOneChunk(M& m, const std::vector<Range>& chunk, F&& send) {
    // send() uses m.s without a check of its own and relies on this test, as close() sets the
    // pointer to null.
    if (Status st = m.ready(); !st) return st;
    mailimap_set* set = wrSet(chunk);
    // Started anew for each command, because commandError() compares the elapsed time with
    // commandTimeout to tell a timeout from a lost connection. One start for all chunks would make
    // a long run look timed out.
    const auto started = WrClock::now();
    const int r = send(set);
    // Freed whatever the outcome, so send() may only borrow the set.
    mailimap_set_free(set);
    if (r != MAILIMAP_NO_ERROR) return wrFailure(m, r, started);
    return Status::Ok();
}

// Runs send(set) once per chunk of the UIDs; stops at the first failure.
template <class M, class F>
Status wrEachChunk(M& m, const std::vector<uint32_t>& uids, F&& send) {
    if (wrHasZero(uids)) return Error("uid 0 cannot stand in a set");
    // Empty uids give no chunks, so nothing is sent and the result is Ok.
    for (const auto& chunk : uidSetChunks(uids))
        if (Status st = wrOneChunk(m, chunk, send); !st) return st;
    return Status::Ok();
}

// Copies the numbers out, so the caller can free the libetpan list right afterwards. A null list,
// as after a failed search, gives an empty vector.
std::vector<uint32_t> wrSearchList(clist* result) {
    std::vector<uint32_t> out;
    for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
        if (auto* uid = static_cast<uint32_t*>(clist_content(it))) out.push_back(*uid);
    return out;
}

// The UIDs a COPYUID answer names, in its order ("4:6,9" -> 4 5 6 9); empty for a missing or
// unbounded set. A range is expanded only up to the number of UIDs moved, so a hostile answer
// cannot make it allocate without limit.
std::vector<uint32_t> wrCopyUIDs(const mailimap_set* set, size_t limit) {
    std::vector<uint32_t> out;
    for (clistiter* it = set ? clist_begin(set->set_list) : nullptr; it; it = clist_next(it)) {
        const auto* item = static_cast<const mailimap_set_item*>(clist_content(it));
        // Here too 0 stands for "*", and such a range has no known end to expand to. The whole
        // answer is given up, since a partial list would pair the wrong UIDs.
        if (!item || item->set_first == 0 || item->set_last == 0) return {};
        // IMAP lets a range be written backwards, 6:4 meaning the same as 4:6, so the ends are put
        // in order first.
        const uint32_t lo = std::min(item->set_first, item->set_last), hi = std::max(item->set_first, item->set_last);
        // The counter has 64 bits because hi may be 4294967295: a 32-bit one would wrap to 0 and
        // the loop would not end.
        for (uint64_t u = lo; u <= hi; ++u) {
            // With a limit of 3, the set 1:1000 is given up when its fourth UID comes up.
            if (out.size() >= limit) return {};
            out.push_back(static_cast<uint32_t>(u));
        }
    }
    return out;
}

// Pairs the source and destination UIDs of one COPYUID answer into `into` (when given); nothing
// when they do not pair up. Frees both sets.
void wrAddCopyUIDs(std::vector<MovedUID>* into, mailimap_set* src, mailimap_set* dst, size_t limit) {
    if (into) {
        const std::vector<uint32_t> from = wrCopyUIDs(src, limit), to = wrCopyUIDs(dst, limit);
        // Pairs go by position: 4:6 and 101:103 give 4 with 101, 5 with 102 and 6 with 103. If one
        // side was given up and the other was not, the sizes differ and no pair is guessed.
        if (from.size() == to.size())
            for (size_t i = 0; i < from.size(); ++i) into->push_back({from[i], to[i]});
    }
    if (src) mailimap_set_free(src);
    if (dst) mailimap_set_free(dst);
}

}  // namespace

Status Session::uidCopy(const std::vector<uint32_t>& uids, std::string_view dest) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    auto wire = imapWireName(dest);
    if (!wire) return wire.error();
    return wrEachChunk(m, uids, [&](mailimap_set* set) { return mailimap_uid_copy(m.s, set, wire->c_str()); });
}

// Uses UID MOVE where the server has it, and otherwise copies, marks and expunges, which needs
// UIDPLUS. New pairs are appended to moved, which is not cleared first. It can end up shorter than
// uids, as a server without UIDPLUS or with an unusable COPYUID answer adds nothing, so callers
// must not count on one pair per UID.
Status Session::uidMove(const std::vector<uint32_t>& uids, std::string_view dest, std::vector<MovedUID>* moved) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    auto wire = imapWireName(dest);
    if (!wire) return wire.error();
    const bool uidplus = m.has("UIDPLUS");
    const size_t limit = uids.size();
    if (m.has("MOVE")) {
        if (!moved || !uidplus)
            return wrEachChunk(m, uids, [&](mailimap_set* set) { return mailimap_uid_move(m.s, set, wire->c_str()); });
        return wrEachChunk(m, uids, [&](mailimap_set* set) {
            uint32_t validity = 0;
            // Null from the start, so wrAddCopyUIDs() can run before r is looked at: a command
            // that sets neither leaves nothing to pair or free.
            mailimap_set *src = nullptr, *dst = nullptr;
            const int r = mailimap_uidplus_uid_move(m.s, set, wire->c_str(), &validity, &src, &dst);
            wrAddCopyUIDs(moved, src, dst, limit);
            return r;
        });
    }
    // Without UID EXPUNGE only a plain EXPUNGE could finish the move, and that also removes
    // messages marked \Deleted by others. The refusal comes before anything is copied.
    if (!uidplus) return Error("server offers neither MOVE nor UIDPLUS");
    // The loop below calls wrOneChunk() directly and so does not pass the same check in
    // wrEachChunk().
    if (wrHasZero(uids)) return Error("uid 0 cannot stand in a set");
    auto flags = wrFlagList({"\\Deleted"});
    if (!flags) return flags.error();
    // Owns the flag list from here on. The stores only read it, so one object serves all chunks.
    std::unique_ptr<mailimap_store_att_flags, void (*)(mailimap_store_att_flags*)> att(
        mailimap_store_att_flags_new_add_flags_silent(*flags), mailimap_store_att_flags_free);
    for (const auto& chunk : uidSetChunks(uids)) {
        const auto one = [&](auto&& send) { return wrOneChunk(m, chunk, send); };
        // The order protects the messages: a chunk is marked and expunged only after its copy has
        // succeeded, so a failure in between leaves them in both mailboxes and not in neither.
        // Finishing one chunk before starting the next limits that overlap to a single chunk.
        if (Status st = one([&](mailimap_set* s) {
                uint32_t validity = 0;
                mailimap_set *src = nullptr, *dst = nullptr;
                const int r = mailimap_uidplus_uid_copy(m.s, s, wire->c_str(), &validity, &src, &dst);
                wrAddCopyUIDs(moved, src, dst, limit);
                return r;
            });
            !st)
            return st;
        if (Status st = one([&](mailimap_set* s) { return mailimap_uid_store(m.s, s, att.get()); }); !st) return st;
        if (Status st = one([&](mailimap_set* s) { return mailimap_uid_expunge(m.s, s); }); !st) return st;
    }
    return Status::Ok();
}

Status Session::uidStore(const std::vector<uint32_t>& uids, FlagMode mode, const std::vector<std::string>& flags) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    auto list = wrFlagList(flags);
    if (!list) return list.error();
    std::unique_ptr<mailimap_store_att_flags, void (*)(mailimap_store_att_flags*)> att(wrStoreAtt(mode, *list),
                                                                                       mailimap_store_att_flags_free);
    return wrEachChunk(m, uids, [&](mailimap_set* set) { return mailimap_uid_store(m.s, set, att.get()); });
}

// Returns the messages the server reported flags for, which can be fewer than asked: a UID that is
// gone from the mailbox gets no answer and is no error.
Result<std::vector<FetchedMessage>> Session::uidStoreReporting(const std::vector<uint32_t>& uids, FlagMode mode,
                                                               const std::vector<std::string>& flags) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st.error();
    auto list = wrFlagList(flags);
    if (!list) return list.error();
    std::unique_ptr<mailimap_store_att_flags, void (*)(mailimap_store_att_flags*)> att(wrReportingStoreAtt(mode, *list),
                                                                                       mailimap_store_att_flags_free);
    // A sorted copy for the binary search below, which would miss entries in an unsorted list.
    std::vector<uint32_t> asked(uids);
    std::sort(asked.begin(), asked.end());
    std::vector<FetchedMessage> touched;
    Status st = wrEachChunk(m, uids, [&](mailimap_set* set) {
        const int r = mailimap_uid_store(m.s, set, att.get());
        // The answers of this command only: libetpan keeps those of the last reply it read.
        if (const mailimap_response_info* info = m.s->imap_response_info) {
            for (clistiter* it = info->rsp_fetch_list ? clist_begin(info->rsp_fetch_list) : nullptr; it;
                 it = clist_next(it)) {
                const auto* a = static_cast<const mailimap_msg_att*>(clist_content(it));
                if (!a) continue;
                FetchedMessage msg = convertMessage(*a);
                // Another client's change reported alongside, or one without its UID, says
                // nothing about this command.
                if (msg.uid == 0 || !std::binary_search(asked.begin(), asked.end(), msg.uid)) continue;
                touched.push_back(std::move(msg));
            }
        }
        return r;
    });
    // An error discards what was gathered, so the caller learns nothing here about the chunks
    // stored before it; those stores stay in effect.
    if (!st) return st.error();
    return touched;
}

Status Session::uidExpunge(const std::vector<uint32_t>& uids) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    // There is no fallback to expunge(), which would also remove marked messages outside uids.
    if (!m.has("UIDPLUS")) return Error("server does not offer UIDPLUS");
    return wrEachChunk(m, uids, [&](mailimap_set* set) { return mailimap_uid_expunge(m.s, set); });
}

// Removes every message marked \Deleted in the selected mailbox, whoever marked it; uidExpunge()
// is the one limited to given UIDs.
Status Session::expunge() {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    const auto started = WrClock::now();
    const int r = mailimap_expunge(m.s);
    if (r != MAILIMAP_NO_ERROR) return wrFailure(m, r, started);
    return Status::Ok();
}

Status Session::unselect() {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    // Without the capability nothing is sent and the mailbox stays selected, so Ok alone does not
    // prove that it was left.
    if (!m.has("UNSELECT")) return Status::Ok();
    const auto started = WrClock::now();
    // Cleared before the command goes out, so even a failed UNSELECT leaves no selection on record
    // that may no longer hold.
    m.selected.reset();
    const int r = mailimap_custom_command(m.s, "UNSELECT");
    if (r != MAILIMAP_NO_ERROR) return wrFailure(m, r, started);
    return Status::Ok();
}

Status Session::append(std::string_view mailbox, const std::vector<std::string>& flags, Time internalDate,
                       std::string_view message) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    auto wire = imapWireName(mailbox);
    if (!wire) return wire.error();
    auto list = wrFlagList(flags);
    if (!list) return list.error();
    // The append only borrows the list and the date, so both are owned here and freed on every
    // return.
    std::unique_ptr<mailimap_flag_list, void (*)(mailimap_flag_list*)> ownedList(*list, mailimap_flag_list_free);
    std::unique_ptr<mailimap_date_time, void (*)(mailimap_date_time*)> date(nullptr, mailimap_date_time_free);
    // A zero internalDate leaves date null; the command then carries no date and the server sets
    // its own.
    if (!isZero(internalDate)) {
        // Rounding down, not toward zero, keeps the time of day from going negative before 1970:
        // one second before the epoch gives 23:59:59 of the previous day.
        const auto secs = std::chrono::floor<std::chrono::seconds>(internalDate);
        const auto day = std::chrono::floor<std::chrono::days>(secs);
        const std::chrono::year_month_day ymd(day);
        const std::chrono::hh_mm_ss hms(secs - day);
        // The parts are computed in UTC, hence the zone offset of 0 as the last argument.
        date.reset(mailimap_date_time_new(
            static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()), 0));
    }
    const auto started = WrClock::now();
    const int r = mailimap_append(m.s, wire->c_str(), ownedList.get(), date.get(), message.data(), message.size());
    if (r != MAILIMAP_NO_ERROR) return wrFailure(m, r, started);
    return Status::Ok();
}

Status Session::deleteMailbox(std::string_view mailbox) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st;
    auto wire = imapWireName(mailbox);
    if (!wire) return wire.error();
    const auto started = WrClock::now();
    // The server's reason for refusing, such as a mailbox that does not exist, reaches the caller
    // through wrFailure().
    const int r = mailimap_delete(m.s, wire->c_str());
    if (r != MAILIMAP_NO_ERROR) return wrFailure(m, r, started);
    return Status::Ok();
}

Result<std::vector<uint32_t>> Session::uidSearchSet(const std::vector<uint32_t>& uids) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st.error();
    std::vector<uint32_t> present;
    Status st = wrEachChunk(m, uids, [&](mailimap_set* set) {
        // The key takes the set; hand it a copy so the chunk loop can free its own.
        mailimap_set* copy = mailimap_set_new_empty();
        for (clistiter* it = clist_begin(set->set_list); it; it = clist_next(it)) {
            auto* item = static_cast<mailimap_set_item*>(clist_content(it));
            mailimap_set_add_interval(copy, item->set_first, item->set_last);
        }
        mailimap_search_key* key = mailimap_search_key_new_uid(copy);
        clist* result = nullptr;
        const int r = mailimap_uid_search(m.s, nullptr, key, &result);
        // Frees the copied set along with the key; the original is left for wrOneChunk().
        mailimap_search_key_free(key);
        for (uint32_t u : wrSearchList(result)) present.push_back(u);
        if (result) mailimap_search_result_free(result);
        return r;
    });
    if (!st) return st.error();
    std::sort(present.begin(), present.end());
    std::vector<uint32_t> out;
    // Walks uids and not the server's answer, so the caller's order and duplicates are kept and
    // UIDs nobody asked about fall away: 9 3 9 with only 9 present gives 9 9.
    for (uint32_t u : uids)
        if (std::binary_search(present.begin(), present.end(), u)) out.push_back(u);
    return out;
}

Result<std::vector<uint32_t>> Session::uidSearchHeaders(
    const std::vector<std::pair<std::string, std::string>>& criteria) {
    Impl& m = *impl_;
    if (Status st = m.ready(); !st) return st.error();
    // A message must match all criteria, as IMAP joins search keys with AND. With none there would
    // be nothing to narrow the search by.
    if (criteria.empty()) return Error("no search criteria");
    mailimap_search_key* key = mailimap_search_key_new_multiple_empty();
    for (const auto& [name, value] : criteria) {
        // Both strings end up in the command, so the name must be an atom and the value free of
        // CR, LF and NUL. The key is a raw pointer, so this early return has to free it along with
        // the criteria already added.
        if (!wrAtom(name) || imapHasControlBytes(value)) {
            mailimap_search_key_free(key);
            return Error("invalid search criterion");
        }
        // The key takes over both strings and frees them with itself, hence the copies.
        mailimap_search_key_multiple_add(key,
                                         mailimap_search_key_new_header(strdup(name.c_str()), strdup(value.c_str())));
    }
    clist* result = nullptr;
    const auto started = WrClock::now();
    const int r = mailimap_uid_search(m.s, nullptr, key, &result);
    // Key and result are released before r is looked at, so the error return has nothing left to
    // free.
    mailimap_search_key_free(key);
    std::vector<uint32_t> out = wrSearchList(result);
    if (result) mailimap_search_result_free(result);
    if (r != MAILIMAP_NO_ERROR) return m.commandError(r, started);
    // Servers need not list hits in order; callers get them ascending.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qv::mail::imap
