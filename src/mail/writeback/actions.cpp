#include "mail/writeback/actions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "config/config.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "sql/pool.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::writeback {

namespace {

using Groups = std::map<std::string, std::vector<uint32_t>>;

constexpr std::string_view kFlagDeleted = "\\Deleted";
constexpr std::array<std::string_view, 4> kJunkCandidates = {"Junk", "Spam", "INBOX.Junk", "INBOX.Spam"};
constexpr std::array<std::string_view, 4> kTrashRoots = {"Trash", "Deleted", "Deleted Items", "Deleted Messages"};
// Demotions run in statements of this many UIDs.
constexpr size_t kDemoteChunk = 1000;

enum class MoveTarget { Trash, Archive, Junk, Inbox };

uint32_t wbUID(int64_t uid) {
    if (uid <= 0 || uid > std::numeric_limits<uint32_t>::max()) return 0;
    return static_cast<uint32_t>(uid);
}

// Mailbox name to UIDs from the messages' current mappings, in the order of the list.
// keepZero: a mapping whose UID is not known yet stays in its group (a move then fails that
// group); otherwise it is left out and a group left empty is dropped.
Result<Groups> wbGroups(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, bool keepZero) {
    auto mappings = store::GetCurrentOutboxMappings(db, email, ids);
    if (!mappings) return mappings.error().wrap("read mailbox mappings");
    Groups groups;
    for (const store::OutboxMapping& m : *mappings) {
        const uint32_t uid = wbUID(m.UID);
        if (uid == 0 && !keepZero) continue;
        groups[m.Mailbox].push_back(uid);
    }
    return groups;
}

bool wbHasZero(const std::vector<uint32_t>& uids) { return std::find(uids.begin(), uids.end(), 0u) != uids.end(); }

// Those of `uids` not in `among`, in their order; through a set, as a bulk job lists thousands.
std::vector<uint32_t> wbNotIn(const std::vector<uint32_t>& uids, const std::vector<uint32_t>& among) {
    const std::unordered_set<uint32_t> in(among.begin(), among.end());
    std::vector<uint32_t> out;
    for (uint32_t uid : uids)
        if (!in.count(uid)) out.push_back(uid);
    return out;
}

// "[1 2 3]", cut after 50 numbers so a failed bulk job leaves a readable error.
template <class Number>
std::string wbNumberList(const std::vector<Number>& numbers) {
    constexpr size_t kShown = 50;
    std::string out = "[";
    for (size_t i = 0; i < numbers.size() && i < kShown; ++i) {
        if (i) out += ' ';
        out += std::to_string(numbers[i]);
    }
    if (numbers.size() > kShown) out += " … and " + std::to_string(numbers.size() - kShown) + " more";
    return out + "]";
}

void wbDemote(sql::Pool& db, std::string_view email, std::string_view mailbox, const std::vector<uint32_t>& uids) {
    for (size_t pos = 0; pos < uids.size(); pos += kDemoteChunk) {
        const size_t n = std::min(kDemoteChunk, uids.size() - pos);
        std::vector<int64_t> chunk(uids.begin() + static_cast<std::ptrdiff_t>(pos),
                                   uids.begin() + static_cast<std::ptrdiff_t>(pos + n));
        if (Status st = store::DemoteMailboxMappings(db, email, mailbox, chunk); !st) {
            log::printf("[sync] {}: demote mappings {}: {}", email, mailbox, st.error().message);
            return;
        }
    }
}

// The messages the server reported moved, with their UIDs in the destination: read from the
// source's current mappings before they are demoted. A failed read only loses the shortcut;
// synchronisation still finds the messages there.
std::vector<store::MessageMailboxID> wbArrivals(sql::Pool& db, std::string_view email, std::string_view source,
                                                const std::vector<imap::MovedUID>& landed) {
    if (landed.empty()) return {};
    std::map<int64_t, int64_t> destOf;
    std::vector<int64_t> sources;
    for (const imap::MovedUID& m : landed) {
        destOf[m.source] = m.dest;
        sources.push_back(m.source);
    }
    auto mapped = store::GetCurrentMappingsByUID(db, email, source, sources);
    if (!mapped) {
        log::printf("[sync] {}: read moved mappings {}: {}", email, source, mapped.error().message);
        return {};
    }
    std::vector<store::MessageMailboxID> out;
    for (const store::MessageMailboxID& m : *mapped) out.push_back({m.MessageID, destOf[m.UID]});
    return out;
}

// The server named the moved messages' new UIDs: the store follows them at once, so a flag
// change queued after the move reaches the message, and nothing claims a place before the
// server holds the message there.
void wbRecordArrivals(sql::Pool& db, std::string_view email, std::string_view dest,
                      const std::vector<store::MessageMailboxID>& arrivals) {
    for (const store::MessageMailboxID& a : arrivals)
        if (Status st = store::InsertMessageMailbox(db, email, a.MessageID, dest, a.UID); !st)
            log::printf("[sync] {}: record moved message {} in {}: {}", email, a.MessageID, dest, st.error().message);
}

// Where a message is on the server when the UID the store holds for it is gone: the mailbox of
// `candidates` holding a message with its Message-ID, else (none stored) with its sender,
// subject and date. Leaves no mailbox selected. Nothing found: nullopt.
struct WbPlace {
    std::string mailbox;
    uint32_t uid = 0;
};

std::optional<WbPlace> wbFind(sql::Pool& db, imap::Session& c, std::string_view email, int64_t messageID,
                              const std::vector<std::string>& candidates) {
    auto who = store::GetOutboxMessageIdentity(db, email, messageID);
    if (!who || !*who) return std::nullopt;
    const store::OutboxMessageIdentity& id = **who;
    std::vector<std::pair<std::string, std::string>> criteria;
    if (!id.MessageID.empty()) criteria = {{"Message-ID", id.MessageID}};
    else if (!id.FromAddress.empty() && !id.Subject.empty() && id.Date)
        criteria = {{"From", id.FromAddress}, {"Subject", id.Subject}};
    else return std::nullopt;  // nothing that tells this message from another
    for (const std::string& mailbox : candidates) {
        if (!c.connected()) return std::nullopt;
        if (!c.examine(mailbox)) continue;
        auto found = c.uidSearchHeaders(criteria);
        std::optional<WbPlace> place;
        if (found && !found->empty()) {
            if (!id.MessageID.empty()) {
                place = WbPlace{mailbox, found->back()};
            } else {
                // A header search matches substrings: the envelope must agree exactly.
                (void)c.uidFetch(*found, imap::FetchEnvelope, [&](imap::FetchedMessage&& m) {
                    const imap::Envelope& e = m.envelope;
                    if (place || e.from.empty() || e.from.front().address() != id.FromAddress ||
                        e.subject != id.Subject)
                        return;
                    const Time when = isZero(e.date) ? m.internalDate : e.date;
                    if (std::chrono::floor<std::chrono::seconds>(when) ==
                        std::chrono::floor<std::chrono::seconds>(*id.Date))
                        place = WbPlace{mailbox, m.uid};
                });
            }
        }
        (void)c.unselect();
        if (place) return place;
    }
    return std::nullopt;
}

// Mailboxes where a message whose UID is gone may be now: those it was ever mapped to, newest
// first, then the standard places that exist; not those where it has another current place
// (a copy the job reaches there already), except `stale`, where its UID went.
std::vector<std::string> wbSearchPlaces(sql::Pool& db, imap::Session& c, std::string_view email, int64_t messageID,
                                        std::string_view stale) {
    std::vector<std::string> out, held;
    const int64_t one[] = {messageID};
    if (auto cur = store::GetCurrentOutboxMappings(db, email, one))
        for (const store::OutboxMapping& m : *cur)
            if (m.UID > 0 && m.Mailbox != stale) held.push_back(m.Mailbox);
    const auto add = [&](const std::string& mb) {
        if (std::find(out.begin(), out.end(), mb) == out.end() && std::find(held.begin(), held.end(), mb) == held.end())
            out.push_back(mb);
    };
    if (auto mapped = store::GetMessageMailboxesOrdered(db, email, messageID))
        for (auto it = mapped->rbegin(); it != mapped->rend(); ++it) add(it->Mailbox);
    for (std::string_view mb : {"INBOX", "Archive", "Archives", "Trash", "Junk", "Spam"})
        if (c.status(mb)) add(std::string(mb));
    return out;
}

// Records a message found again: current at its place, and its stale place demoted.
void wbRecordFound(sql::Pool& db, std::string_view email, int64_t messageID, const WbPlace& place,
                   std::string_view staleMailbox, uint32_t staleUID) {
    if (!staleMailbox.empty() && staleUID > 0 && !(staleMailbox == place.mailbox && staleUID == place.uid))
        wbDemote(db, email, staleMailbox, {staleUID});
    if (Status st = store::InsertMessageMailbox(db, email, messageID, place.mailbox, place.uid); !st)
        log::printf("[sync] {}: record message {} in {}: {}", email, messageID, place.mailbox, st.error().message);
    log::printf("[sync] {}: message {} found in {} (UID {}), mapping recorded", email, messageID, place.mailbox,
                place.uid);
}

// Those of the messages that are gone from the store as well (removed once the server had lost
// them): no attempt can reach them, so the job ends failed at once with this reason.
Status wbGoneEverywhere(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    auto gone = store::GetOutboxMessagesGone(db, email, ids);
    if (!gone) return gone.error().wrap("read messages");
    if (gone->empty()) return Status::Ok();
    return Error("message(s) " + wbNumberList(*gone) + " no longer exist: gone from the server and from this store",
                 ErrorKind::NotFound);
}

// Those of the messages the store knows on the server (some mapping) without any current place.
Result<std::vector<int64_t>> wbUnplaced(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    auto loose = store::GetMessageIDsWithoutCurrentMapping(db, email, ids);
    if (!loose) return loose.error().wrap("read mailbox mappings");
    if (loose->empty()) return loose;
    auto mapped = store::GetMappedMessageIDs(db, email, *loose);
    if (!mapped) return mapped.error().wrap("read mailbox mappings");
    return mapped;
}

}  // namespace

std::string resolveArchiveMailbox(imap::Session& c, std::string_view email) {
    for (std::string_view name : {std::string_view("Archive"), std::string_view("Archives")})
        if (c.status(name)) return std::string(name);
    if (Status st = c.createMailbox("Archive"); !st) {
        log::printf("[sync] {}: could not create Archive mailbox: {}", email, st.error().message);
        return "";
    }
    return "Archive";
}

namespace {

std::string wbResolveJunk(imap::Session& c, std::string_view email) {
    for (std::string_view name : kJunkCandidates)
        if (c.status(name)) return std::string(name);
    if (Status st = c.createMailbox("Junk"); !st) {
        log::printf("[sync] {}: could not create Junk mailbox: {}, skipping IMAP move", email, st.error().message);
        return "";
    }
    return "Junk";
}

std::string_view wbTargetName(MoveTarget t) {
    switch (t) {
        case MoveTarget::Trash:
            return "Trash";
        case MoveTarget::Archive:
            return "Archive";
        case MoveTarget::Junk:
            return "Junk";
        case MoveTarget::Inbox:
            break;
    }
    return "INBOX";
}

Status wbMoveAndVerify(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view source,
                       std::string_view dest, const std::vector<uint32_t>& uids, std::vector<uint32_t>* gone);

// One source's share of a move. UIDs the source no longer holds were moved already (a move whose
// store update was lost, or another client's): found in the destination, the store records the
// place; not found there, the group fails, so the job is tried again and then ends "failed"
// with the reason instead of "done" with no effect. Which UIDs moved the server's COPYUID says;
// only a server without UIDPLUS is asked beforehand which UIDs the source still holds.
Status wbMoveGroup(sql::Pool& db, imap::Session& c, std::string_view email, const std::string& source,
                   const std::string& dest, const std::vector<uint32_t>& uids, bool* notFound) {
    if (wbHasZero(uids)) return imapMoveUIDs(db, c, email, source, dest, uids);
    std::vector<uint32_t> goneUIDs;
    if (c.hasCapability("UIDPLUS")) {
        if (Status st = wbMoveAndVerify(db, c, email, source, dest, uids, &goneUIDs); !st) return st;
    } else {
        if (auto sel = c.select(source); !sel) return sel.error().wrap("select " + source);
        auto present = survivingUIDs(c, source, uids);
        (void)c.unselect();
        if (!present) return present.error();
        goneUIDs = wbNotIn(uids, *present);
        if (!present->empty())
            if (Status st = imapMoveUIDs(db, c, email, source, dest, *present); !st) return st;
    }
    const std::vector<int64_t> gone(goneUIDs.begin(), goneUIDs.end());
    if (gone.empty()) return Status::Ok();
    auto lost = store::GetCurrentMappingsByUID(db, email, source, gone);
    if (!lost) return lost.error().wrap("read mailbox mappings");
    std::vector<int64_t> missing;
    for (const store::MessageMailboxID& m : *lost) {
        auto place = wbFind(db, c, email, m.MessageID, {dest});
        if (!place) {
            missing.push_back(m.MessageID);
            continue;
        }
        wbRecordFound(db, email, m.MessageID, *place, source, static_cast<uint32_t>(m.UID));
    }
    if (missing.empty()) return Status::Ok();
    std::sort(missing.begin(), missing.end());
    *notFound = true;
    return Error("message(s) " + wbNumberList(missing) + " not found on the server: gone from " + source +
                 " and not in " + dest);
}

Status wbMove(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
              std::span<const int64_t> ids, MoveTarget target) {
    if (ids.empty()) return Status::Ok();
    auto mappings = store::GetCurrentOutboxMappings(db, email, ids);
    if (!mappings) return mappings.error().wrap("read mailbox mappings");
    Groups groups;
    std::unordered_set<int64_t> placed;
    for (const store::OutboxMapping& m : *mappings) {
        groups[m.Mailbox].push_back(wbUID(m.UID));
        placed.insert(m.MessageID);
    }
    // Every message has a current place: nothing to look for (the common case, no extra read).
    Result<std::vector<int64_t>> unplaced = std::vector<int64_t>{};
    if (placed.size() < std::unordered_set<int64_t>(ids.begin(), ids.end()).size()) {
        if (Status st = wbGoneEverywhere(db, email, ids); !st) return st;
        unplaced = wbUnplaced(db, email, ids);
        if (!unplaced) return unplaced.error();
    }
    // Nothing on the server to move: no login, and no archive or junk mailbox created for it.
    if (groups.empty() && unplaced->empty()) return Status::Ok();

    auto conn = session.get(email, password);
    if (!conn) return conn.error();
    imap::Session& c = **conn;

    std::string dest;
    switch (target) {
        case MoveTarget::Trash:
            dest = "Trash";
            break;
        case MoveTarget::Inbox:
            dest = "INBOX";
            break;
        case MoveTarget::Archive:
            dest = resolveArchiveMailbox(c, email);
            if (dest.empty()) {
                log::printf("[sync] {}: no Archive mailbox available, skipping IMAP archive", email);
                return Status::Ok();
            }
            break;
        case MoveTarget::Junk:
            dest = wbResolveJunk(c, email);
            if (dest.empty()) return Status::Ok();
            break;
    }

    size_t visited = 0, failed = 0;
    Error last;
    std::optional<Error> lostTrack;
    // Messages whose place the store lost (moved elsewhere, the new UID not learnt): moved from
    // where they are found; not found anywhere, the job fails with the reason.
    std::vector<int64_t> nowhere;
    for (int64_t id : *unplaced) {
        auto place = wbFind(db, c, email, id, wbSearchPlaces(db, c, email, id, ""));
        if (!place) {
            nowhere.push_back(id);
            continue;
        }
        wbRecordFound(db, email, id, *place, "", 0);
        groups[place->mailbox].push_back(place->uid);
    }
    if (!nowhere.empty())
        lostTrack =
            Error("message(s) " + wbNumberList(nowhere) + " not found on the server (moved, new place unknown)");
    std::string lastSource;
    for (const auto& [source, uids] : groups) {
        const bool skip = (target == MoveTarget::Archive || target == MoveTarget::Junk)
                              ? source == dest
                              : target == MoveTarget::Inbox && text::equalFoldASCII(source, "INBOX");
        if (skip) continue;
        ++visited;
        bool notFound = false;
        Status st = wbMoveGroup(db, c, email, source, dest, uids, &notFound);
        if (st) continue;
        if (notFound) lostTrack = st.error();
        if (target == MoveTarget::Archive) return Error("move " + source + " -> " + dest + ": " + st.error().message);
        log::printf("[sync] {}: IMAP move from {} to {} failed: {}", email, source, wbTargetName(target),
                    st.error().message);
        ++failed;
        last = st.error();
        lastSource = source;
        // A dropped connection fails every group after it the same way.
        if (!c.connected()) break;
    }
    // A message the job cannot find is never a quiet success.
    if (lostTrack) return Error("move -> " + dest + ": " + lostTrack->message);
    if (failed > 0 && failed == visited) return Error("move " + lastSource + " -> " + dest + ": " + last.message);
    if (failed > 0 && !c.connected()) return Error("move " + lastSource + " -> " + dest + ": " + last.message);
    return Status::Ok();
}

// Ends the selection on every way out of a block that selected a mailbox.
class UnselectGuard {
public:
    explicit UnselectGuard(imap::Session& c) : c_(c) {}
    ~UnselectGuard() {
        if (c_.connected()) (void)c_.unselect();
    }
    UnselectGuard(const UnselectGuard&) = delete;
    UnselectGuard& operator=(const UnselectGuard&) = delete;

private:
    imap::Session& c_;
};

}  // namespace

Result<std::vector<uint32_t>> survivingUIDs(imap::Session& c, std::string_view mailbox,
                                            const std::vector<uint32_t>& uids) {
    if (uids.empty()) return std::vector<uint32_t>{};
    if (wbHasZero(uids)) return Error("parse uid set: uid 0 cannot stand in a set");
    auto found = c.uidSearchSet(uids);
    if (!found) return found.error().wrap("uid search " + std::string(mailbox));
    return found;
}

namespace {

// Moves the UIDs out of the source and demotes the source mappings of those that left. The
// server's COPYUID names the UIDs that moved; only UIDs it does not name (all, from a server
// without UIDPLUS) are looked for in the source afterwards, and one still there fails the move.
// With `gone`, the UIDs neither named nor left behind are handed back there with their mappings
// untouched; without it they count as moved.
Status wbMoveAndVerify(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view source,
                       std::string_view dest, const std::vector<uint32_t>& uids, std::vector<uint32_t>* gone) {
    if (uids.empty()) return Status::Ok();
    if (auto sel = c.select(source); !sel) return sel.error().wrap("select " + std::string(source));
    UnselectGuard leave(c);
    if (wbHasZero(uids)) return Error("parse uid set: uid 0 cannot stand in a set");

    std::vector<imap::MovedUID> landed;
    if (Status moved = c.uidMove(uids, dest, &landed); !moved) {
        landed.clear();
        // The explicit fallback needs UID EXPUNGE to remove only these messages; without it, or
        // without a connection, copying would only leave duplicates behind.
        if (!c.connected() || !c.hasCapability("UIDPLUS")) return moved.error().wrap("move failed");
        if (Status cp = c.uidCopy(uids, dest); !cp)
            return Error("move failed: " + moved.error().message +
                         ", copy fallback also failed: " + cp.error().message);
        if (Status fl = c.uidStore(uids, imap::Session::FlagMode::Add, {std::string(kFlagDeleted)}); !fl)
            return fl.error().wrap("store deleted after copy");
        if (Status ex = c.uidExpunge(uids); !ex) return ex.error().wrap("expunge after copy");
    }

    std::vector<uint32_t> named;
    named.reserve(landed.size());
    for (const imap::MovedUID& m : landed) named.push_back(m.source);
    const std::vector<uint32_t> unnamed = wbNotIn(uids, named);
    std::vector<uint32_t> left;
    if (!unnamed.empty()) {
        auto still = survivingUIDs(c, source, unnamed);
        if (!still) return still.error().wrap("verify move " + std::string(source) + " -> " + std::string(dest));
        left = std::move(*still);
    }
    if (!left.empty())
        return Error("move " + std::string(source) + " -> " + std::string(dest) + ": " + std::to_string(left.size()) +
                     " UID(s) still present in source after move (stale UIDs?): " + wbNumberList(left));
    // Not named and not left behind: not there to move (or moved by a server that names none;
    // the caller's search of the destination tells which).
    if (gone) *gone = unnamed;
    const std::vector<uint32_t>& leftSource = gone ? named : uids;
    const auto arrivals = wbArrivals(db, email, source, landed);
    wbDemote(db, email, source, leftSource);
    wbRecordArrivals(db, email, dest, arrivals);
    return Status::Ok();
}

}  // namespace

Status imapMoveUIDs(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view source,
                    std::string_view dest, const std::vector<uint32_t>& uids) {
    return wbMoveAndVerify(db, c, email, source, dest, uids, nullptr);
}

Status IMAPMoveToTrash(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                       std::span<const int64_t> messageIDs) {
    return wbMove(db, email, password, session, messageIDs, MoveTarget::Trash);
}

Status IMAPMoveToTrash(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                       std::span<const int64_t> messageIDs) {
    ActionSession session(connect);
    return IMAPMoveToTrash(db, email, password, session, messageIDs);
}

Status IMAPMoveToArchive(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                         std::span<const int64_t> messageIDs) {
    return wbMove(db, email, password, session, messageIDs, MoveTarget::Archive);
}

Status IMAPMoveToArchive(sql::Pool& db, std::string_view email, std::string_view password,
                         const imap::Connector& connect, std::span<const int64_t> messageIDs) {
    ActionSession session(connect);
    return IMAPMoveToArchive(db, email, password, session, messageIDs);
}

Status IMAPMoveToJunk(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                      std::span<const int64_t> messageIDs) {
    return wbMove(db, email, password, session, messageIDs, MoveTarget::Junk);
}

Status IMAPMoveToJunk(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                      std::span<const int64_t> messageIDs) {
    ActionSession session(connect);
    return IMAPMoveToJunk(db, email, password, session, messageIDs);
}

Status IMAPMoveToInbox(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                       std::span<const int64_t> messageIDs) {
    return wbMove(db, email, password, session, messageIDs, MoveTarget::Inbox);
}

Status IMAPMoveToInbox(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                       std::span<const int64_t> messageIDs) {
    ActionSession session(connect);
    return IMAPMoveToInbox(db, email, password, session, messageIDs);
}

namespace {

// What one mailbox's flag store did: the UIDs it changed or confirmed with the flag's value
// there afterwards, and the UIDs the mailbox no longer holds.
struct WbStored {
    std::vector<std::pair<uint32_t, bool>> written;
    std::vector<uint32_t> gone;
};

// The flag on the listed UIDs of one mailbox. Which messages the store touched, and their flags
// after it, come from the server's FETCH answers to it; only UIDs it leaves unanswered are
// looked for, to tell a message gone from one the server did not report.
Result<WbStored> wbStoreIn(imap::Session& c, std::string_view email, const std::string& mailbox,
                           const std::vector<uint32_t>& uids, imap::Session::FlagMode mode, std::string_view flag) {
    if (auto sel = c.select(mailbox); !sel) {
        log::printf("[sync] {}: select {} for flag store failed: {}", email, mailbox, sel.error().message);
        return Error("select " + mailbox + ": " + sel.error().message);
    }
    UnselectGuard leave(c);
    auto touched = c.uidStoreReporting(uids, mode, {std::string(flag)});
    if (!touched) {
        log::printf("[sync] {}: uidstore {} on {} failed: {}", email, flag, mailbox, touched.error().message);
        return Error("uidstore " + std::string(flag) + " on " + mailbox + ": " + touched.error().message);
    }
    WbStored out;
    std::vector<uint32_t> answered;
    answered.reserve(touched->size());
    for (const imap::FetchedMessage& m : *touched) {
        answered.push_back(m.uid);
        out.written.push_back({m.uid, m.hasFlag(flag)});
    }
    const std::vector<uint32_t> unanswered = wbNotIn(uids, answered);
    if (unanswered.empty()) return out;
    auto present = survivingUIDs(c, mailbox, unanswered);
    if (!present) return present.error();
    out.gone = wbNotIn(unanswered, *present);
    for (uint32_t uid : *present) out.written.push_back({uid, mode == imap::Session::FlagMode::Add});
    return out;
}

// The server's value of the flag after the job is kept for each place it wrote: the flag
// follower must not take the job's own change for another client's.
void wbKeepWritten(sql::Pool& db, std::string_view email, const std::string& mailbox, std::string_view flag,
                   const std::vector<std::pair<uint32_t, bool>>& written) {
    std::optional<store::ServerFlag> which;
    if (flag == "\\Seen") which = store::ServerFlag::Seen;
    if (flag == "\\Flagged") which = store::ServerFlag::Flagged;
    if (!which) return;
    std::vector<int64_t> set, clear;
    for (const auto& [uid, value] : written) (value ? set : clear).push_back(uid);
    for (const auto& [value, uids] : {std::pair{true, &set}, std::pair{false, &clear}})
        if (!uids->empty())
            if (Status st = store::KeepServerFlag(db, email, mailbox, *which, value, *uids); !st)
                log::printf("[sync] {}: keep written flags {}: {}", email, mailbox, st.error().message);
}

}  // namespace

Status imapStoreFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                     std::span<const int64_t> messageIDs, bool add, std::string_view flag) {
    if (messageIDs.empty()) return Status::Ok();
    auto mappings = store::GetCurrentOutboxMappings(db, email, messageIDs);
    if (!mappings) return mappings.error().wrap("read mailbox mappings");
    Groups groups;
    std::map<std::pair<std::string, uint32_t>, int64_t> owner;  // (mailbox, UID) -> message id
    std::unordered_set<int64_t> placed;
    for (const store::OutboxMapping& m : *mappings) {
        const uint32_t uid = wbUID(m.UID);
        if (uid == 0) continue;
        groups[m.Mailbox].push_back(uid);
        owner[{m.Mailbox, uid}] = m.MessageID;
        placed.insert(m.MessageID);
    }
    // Messages known on the server without a place with a known UID (moved, the new UID not
    // learnt yet) are looked for like those whose UID turns out to be gone.
    std::vector<std::pair<int64_t, WbPlace>> lost;  // message id, its stale place (may be empty)
    if (placed.size() < std::unordered_set<int64_t>(messageIDs.begin(), messageIDs.end()).size()) {
        if (Status st = wbGoneEverywhere(db, email, messageIDs); !st) return st;
        auto mapped = store::GetMappedMessageIDs(db, email, messageIDs);
        if (!mapped) return mapped.error().wrap("read mailbox mappings");
        for (int64_t id : *mapped)
            if (!placed.count(id)) lost.push_back({id, WbPlace{}});
    }
    if (groups.empty() && lost.empty()) return Status::Ok();

    auto conn = session.get(email, password);
    if (!conn) return conn.error();
    imap::Session& c = **conn;

    const auto mode = add ? imap::Session::FlagMode::Add : imap::Session::FlagMode::Remove;
    size_t failed = 0;
    std::string last;
    for (const auto& [mailbox, uids] : groups) {
        auto stored = wbStoreIn(c, email, mailbox, uids, mode, flag);
        if (!stored) {
            ++failed;
            last = stored.error().message;
        } else {
            wbKeepWritten(db, email, mailbox, flag, stored->written);
            for (uint32_t uid : stored->gone) lost.push_back({owner[{mailbox, uid}], WbPlace{mailbox, uid}});
        }
        // A dropped connection would fail the remaining mailboxes unseen: retry the job.
        if (!c.connected()) return Error(last.empty() ? std::string("connection lost") : last);
    }
    if (!groups.empty() && failed == groups.size()) return Error(last);

    // Found again: the place is recorded and the flag written there; not found: the job fails,
    // is tried again and ends "failed" with this reason, never "done" with no effect.
    std::vector<int64_t> missing;
    for (const auto& [id, stale] : lost) {
        auto place = wbFind(db, c, email, id, wbSearchPlaces(db, c, email, id, stale.mailbox));
        if (!place) {
            missing.push_back(id);
            continue;
        }
        wbRecordFound(db, email, id, *place, stale.mailbox, stale.uid);
        auto stored = wbStoreIn(c, email, place->mailbox, {place->uid}, mode, flag);
        if (!stored) return stored.error();
        wbKeepWritten(db, email, place->mailbox, flag, stored->written);
        if (!stored->gone.empty()) missing.push_back(id);
    }
    if (!missing.empty()) {
        std::sort(missing.begin(), missing.end());
        return Error("message(s) " + wbNumberList(missing) + " not found on the server (moved, new place unknown)");
    }
    return Status::Ok();
}

Status IMAPSetSeenFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                       std::span<const int64_t> messageIDs, bool seen) {
    return imapStoreFlag(db, email, password, session, messageIDs, seen, "\\Seen");
}

Status IMAPSetSeenFlag(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                       std::span<const int64_t> messageIDs, bool seen) {
    ActionSession session(connect);
    return IMAPSetSeenFlag(db, email, password, session, messageIDs, seen);
}

Status IMAPSetFlaggedFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                          std::span<const int64_t> messageIDs, bool flagged) {
    return imapStoreFlag(db, email, password, session, messageIDs, flagged, "\\Flagged");
}

Status IMAPSetFlaggedFlag(sql::Pool& db, std::string_view email, std::string_view password,
                          const imap::Connector& connect, std::span<const int64_t> messageIDs, bool flagged) {
    ActionSession session(connect);
    return IMAPSetFlaggedFlag(db, email, password, session, messageIDs, flagged);
}

Status expungeMailboxContents(imap::Session& c, std::string_view mailbox) {
    const std::string name(mailbox);
    auto st = c.status(mailbox);
    if (!st) return st.error().wrap("status " + name);
    if (st->messages == 0) return Status::Ok();
    auto sel = c.select(mailbox);
    if (!sel) return sel.error().wrap("select " + name);
    UnselectGuard leave(c);
    if (sel->exists == 0) return Status::Ok();
    // By UID, so a message that arrives meanwhile is neither flagged nor expunged.
    auto uids = c.uidSearch({1, 0});
    if (!uids) return uids.error().wrap("store deleted flag");
    if (uids->empty()) return Status::Ok();
    if (Status fl = c.uidStore(*uids, imap::Session::FlagMode::Replace, {std::string(kFlagDeleted)}); !fl)
        return fl.error().wrap("store deleted flag");
    Status ex = c.hasCapability("UIDPLUS") ? c.uidExpunge(*uids) : c.expunge();
    if (!ex) return ex.error().wrap("expunge");
    return Status::Ok();
}

Status expungeAndDeleteMailbox(imap::Session& c, std::string_view mailbox) {
    if (Status st = expungeMailboxContents(c, mailbox); !st)
        log::printf("[sync] expunge {}: {} (continuing to delete)", mailbox, st.error().message);
    if (Status st = c.deleteMailbox(mailbox); !st) return st.error().wrap("delete mailbox");
    return Status::Ok();
}

Status IMAPEmptyTrash(std::string_view email, std::string_view password, const imap::Connector& connect) {
    ActionSession session(connect);
    return IMAPEmptyTrash(email, password, session);
}

Status IMAPEmptyTrash(std::string_view email, std::string_view password, ActionSession& session) {
    auto conn = session.get(email, password);
    if (!conn) return conn.error();
    imap::Session& c = **conn;

    std::string root;
    std::vector<std::string> subfolders;
    std::unordered_set<std::string> seen;
    Status listed = c.list([&](imap::MailboxInfo&& mb) {
        for (std::string_view r : kTrashRoots) {
            if (text::equalFoldASCII(mb.name, r)) {
                root = mb.name;
                return;
            }
        }
        for (std::string_view r : kTrashRoots) {
            if (text::startsWith(mb.name, std::string(r) + "/")) {
                if (seen.insert(mb.name).second) subfolders.push_back(mb.name);
                return;
            }
        }
    });
    if (!listed) return listed.error().wrap("list mailboxes");

    // Children before their parents.
    std::stable_sort(subfolders.begin(), subfolders.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& sub : subfolders)
        if (Status st = expungeAndDeleteMailbox(c, sub); !st)
            log::printf("[sync] {}: empty-trash subfolder {}: {}", email, text::quote(sub), st.error().message);

    if (root.empty()) return Status::Ok();
    if (Status st = expungeMailboxContents(c, root); !st) return st.error().wrap("expunge trash root");
    log::printf("[sync] {}: emptied IMAP trash ({}, {} subfolder(s) removed)", email, root, subfolders.size());
    return Status::Ok();
}

Status IMAPPurgeMessages(sql::Pool& db, std::string_view email, std::string_view password,
                         const imap::Connector& connect, std::span<const int64_t> messageIDs) {
    ActionSession session(connect);
    return IMAPPurgeMessages(db, email, password, session, messageIDs);
}

Status IMAPPurgeMessages(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                         std::span<const int64_t> messageIDs) {
    if (messageIDs.empty()) return Status::Ok();
    // Only messages that are test seeds now: a queued id never removes anything else.
    auto seeds = store::GetE2ESeedMessageIDs(db, email);
    if (!seeds) return seeds.error().wrap("read test messages");
    const std::unordered_set<int64_t> seedSet(seeds->begin(), seeds->end());
    std::vector<int64_t> ids;
    for (int64_t id : messageIDs)
        if (seedSet.count(id)) ids.push_back(id);
    if (ids.empty()) return Status::Ok();
    auto groups = wbGroups(db, email, ids, false);
    if (!groups) return groups.error();

    auto conn = session.get(email, password);
    if (!conn) return conn.error();
    imap::Session& c = **conn;

    size_t total = 0;
    for (const auto& [mailbox, uids] : *groups) {
        if (!c.select(mailbox)) continue;
        UnselectGuard leave(c);
        if (Status st = c.uidStore(uids, imap::Session::FlagMode::Add, {std::string(kFlagDeleted)}); !st) {
            log::printf("[sync] {}: purge uidstore {} failed: {}", email, mailbox, st.error().message);
            continue;
        }
        if (Status st = c.uidExpunge(uids); !st) {
            log::printf("[sync] {}: purge expunge {} failed: {}", email, mailbox, st.error().message);
            continue;
        }
        total += uids.size();
    }
    log::printf("[sync] {}: purged {} test messages from IMAP", email, total);
    (void)store::PurgeMessages(db, email, ids);
    return Status::Ok();
}

}  // namespace qv::mail::writeback
