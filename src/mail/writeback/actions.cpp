#include "mail/writeback/actions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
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

// The groups of the messages' known current places, and how many messages the store knows on
// the server (some mapping) without a current place with a known UID.
Result<std::pair<Groups, size_t>> wbLocated(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    auto mappings = store::GetCurrentOutboxMappings(db, email, ids);
    if (!mappings) return mappings.error().wrap("read mailbox mappings");
    Groups groups;
    std::unordered_set<int64_t> placed;
    for (const store::OutboxMapping& m : *mappings) {
        const uint32_t uid = wbUID(m.UID);
        if (uid == 0) continue;
        groups[m.Mailbox].push_back(uid);
        placed.insert(m.MessageID);
    }
    if (placed.size() == std::unordered_set<int64_t>(ids.begin(), ids.end()).size())
        return std::make_pair(std::move(groups), size_t{0});
    auto mapped = store::GetMappedMessageIDs(db, email, ids);
    if (!mapped) return mapped.error().wrap("read mailbox mappings");
    size_t unplaced = 0;
    for (int64_t id : *mapped)
        if (!placed.count(id)) ++unplaced;
    return std::make_pair(std::move(groups), unplaced);
}

bool wbHasZero(const std::vector<uint32_t>& uids) { return std::find(uids.begin(), uids.end(), 0u) != uids.end(); }

// "[1 2 3]", cut after 50 numbers so a failed bulk move leaves a readable error.
std::string wbUIDList(const std::vector<uint32_t>& uids) {
    constexpr size_t kShown = 50;
    std::string out = "[";
    for (size_t i = 0; i < uids.size() && i < kShown; ++i) {
        if (i) out += ' ';
        out += std::to_string(uids[i]);
    }
    if (uids.size() > kShown) out += " … and " + std::to_string(uids.size() - kShown) + " more";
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

Status wbMove(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
              std::span<const int64_t> ids, MoveTarget target) {
    if (ids.empty()) return Status::Ok();
    auto groups = wbGroups(db, email, ids, true);
    if (!groups) return groups.error();
    // Nothing on the server to move: no login, and no archive or junk mailbox created for it.
    if (groups->empty()) return Status::Ok();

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
    std::string lastSource;
    for (const auto& [source, uids] : *groups) {
        const bool skip = (target == MoveTarget::Archive || target == MoveTarget::Junk)
                              ? source == dest
                              : target == MoveTarget::Inbox && text::equalFoldASCII(source, "INBOX");
        if (skip) continue;
        ++visited;
        Status st = imapMoveUIDs(db, c, email, source, dest, uids);
        if (st) continue;
        if (target == MoveTarget::Archive) return Error("move " + source + " -> " + dest + ": " + st.error().message);
        log::printf("[sync] {}: IMAP move from {} to {} failed: {}", email, source, wbTargetName(target),
                    st.error().message);
        ++failed;
        last = st.error();
        lastSource = source;
        // A dropped connection fails every group after it the same way.
        if (!c.connected()) break;
    }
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

Status imapMoveUIDs(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view source,
                    std::string_view dest, const std::vector<uint32_t>& uids) {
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

    auto left = survivingUIDs(c, source, uids);
    if (!left) return left.error().wrap("verify move " + std::string(source) + " -> " + std::string(dest));
    if (!left->empty())
        return Error("move " + std::string(source) + " -> " + std::string(dest) + ": " + std::to_string(left->size()) +
                     " UID(s) still present in source after move (stale UIDs?): " + wbUIDList(*left));
    const auto arrivals = wbArrivals(db, email, source, landed);
    wbDemote(db, email, source, uids);
    wbRecordArrivals(db, email, dest, arrivals);
    return Status::Ok();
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

Status imapStoreFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                     std::span<const int64_t> messageIDs, bool add, std::string_view flag) {
    if (messageIDs.empty()) return Status::Ok();
    auto located = wbLocated(db, email, messageIDs);
    if (!located) return located.error();
    const Groups& groups = located->first;
    const size_t unplaced = located->second;
    if (groups.empty() && unplaced == 0) return Status::Ok();
    // Messages on the server whose place there is not known yet (moved, the new UID not yet
    // learnt): the job fails and is retried after the next synchronisation, never done for nothing.
    const auto unplacedError = [unplaced] {
        return Error(std::to_string(unplaced) + " message(s) not located on the server yet (moved, new UID unknown)");
    };
    if (groups.empty()) return unplacedError();

    auto conn = session.get(email, password);
    if (!conn) return conn.error();
    imap::Session& c = **conn;

    const auto mode = add ? imap::Session::FlagMode::Add : imap::Session::FlagMode::Remove;
    size_t failed = 0;
    std::string last;
    for (const auto& [mailbox, uids] : groups) {
        if (auto sel = c.select(mailbox); !sel) {
            log::printf("[sync] {}: select {} for flag store failed: {}", email, mailbox, sel.error().message);
            ++failed;
            last = "select " + mailbox + ": " + sel.error().message;
            continue;
        }
        UnselectGuard leave(c);
        if (Status st = c.uidStore(uids, mode, {std::string(flag)}); !st) {
            log::printf("[sync] {}: uidstore {} on {} failed: {}", email, flag, mailbox, st.error().message);
            ++failed;
            last = "uidstore " + std::string(flag) + " on " + mailbox + ": " + st.error().message;
        }
        // A dropped connection would fail the remaining mailboxes unseen: retry the job.
        if (!c.connected()) return Error(last.empty() ? std::string("connection lost") : last);
    }
    if (failed == groups.size()) return Error(last);
    if (unplaced > 0) return unplacedError();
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
