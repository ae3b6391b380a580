/*
 * Keeps chat bots, their identity rows in chat_users and their subscriptions to conversations. A
 * bot is known throughout by the address CreateChatBot settles on, which links its rows in the
 * different tables, so renaming changes the name but not the address. Reads pass their query
 * result straight to a shared reader that turns it into structs or an error. Work that spans
 * tables runs as separate statements in a fixed order and stops at the first error that matters.
 * Deletes of participant rows go through chatCountedExec because unread counts depend on them.
 */
#include "store/chat/bots.hpp"

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/chat/counted_writes.hpp"
#include "store/exec_status.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// Order must match the scan in readBots. There is no space at either end, so callers supply the
// ones around it.
constexpr const char* kBotColumns = "id, chat_user_email, name, webhook_url, secret, created_by, created_at";

// Takes the query's result unopened, so callers can nest the query in the call and its error
// passes through. A row that fails to scan fails the whole read; no partial list is returned.
Result<std::vector<ChatBot>> readBots(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<ChatBot> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatBot b;
        if (Status s = r.scan(b.ID, b.ChatUserEmail, b.Name, b.WebhookURL, b.Secret, b.CreatedBy, b.CreatedAt); !s)
            return s;
        out.push_back(std::move(b));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// No rows gives an empty optional, not an error, so callers can tell an unknown bot from a failed
// query.
Result<std::optional<ChatBot>> firstBot(Result<sql::Rows> rows) {
    auto bots = readBots(std::move(rows));
    if (!bots) return bots.error();
    if (bots->empty()) return std::optional<ChatBot>();
    return std::optional<ChatBot>(std::move(bots->front()));
}

// Its callers must select id, bot_email, conversation_id and mention_only in that order, as the
// scan is by position.
Result<std::vector<ChatBotSubscription>> readSubscriptions(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<ChatBotSubscription> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatBotSubscription s;
        if (Status e = r.scan(s.ID, s.BotEmail, s.ConversationID, s.MentionOnly); !e) return e;
        out.push_back(std::move(s));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Meant for SELECT COUNT(*), which yields a row even when nothing matches; a missing row is
// therefore treated as an error and not as zero.
Result<int64_t> countOf(Result<sql::Row> row) {
    if (!row) return row.error();
    int64_t n = 0;
    if (Status s = row->scan(n); !s) return s.error();
    return n;
}

}  // namespace

// Only the first word of the name is used, in lower case, and a suffix of 1 adds nothing. "Deploy
// Helper" gives the local part "deploy" with suffix 1 and "deploy2" with suffix 2.
std::string chatBotAddress(std::string_view name, int suffix) {
    auto words = text::fields(name);
    std::string local = words.empty() ? std::string() : text::toLower(words.front());
    if (suffix > 1) local += std::to_string(suffix);
    return local + "@" + std::string(kBotDomain);
}

// Tries addresses in turn and lets the insert itself decide whether one is free, so two requests
// at once cannot both take it. With "deploy" and "deploy2" taken, a bot named "Deploy" ends up as
// "deploy3".
Result<CreatedChatBot> CreateChatBot(sql::Pool& db, std::string_view name, std::string_view webhookURL,
                                     std::string_view secret, std::string_view createdBy) {
    std::optional<Error> clash;
    for (int suffix = 1; suffix <= kMaxBotAddressSuffix; ++suffix) {
        const std::string email = chatBotAddress(name, suffix);
        auto ins = db.exec(
            "INSERT INTO chat_bots (chat_user_email, name, webhook_url, secret, created_by) VALUES (?, ?, ?, ?, ?)",
            email, name, webhookURL, secret, createdBy);
        if (!ins) {
            // Only a duplicate is worth another suffix; other errors would most likely repeat, so
            // they end the search at once.
            if (!ins.error().is(sql::kDuplicate)) return ins.error();
            clash = ins.error();
            continue;
        }
        // A stale identity row of an earlier bot with this address is kept; a failure here
        // leaves the bot without a display name, which lookups fall back from.
        (void)db.exec("INSERT IGNORE INTO chat_users (kind, email, display_name, created_by) VALUES ('bot', ?, ?, ?)",
                      email, name, createdBy);
        // The id is that of the chat_bots row, not of the identity row inserted after it.
        return CreatedChatBot{email, ins->lastInsertId};
    }
    // Reached only when every suffix clashed, so clash holds the last duplicate error. This relies
    // on kMaxBotAddressSuffix being at least 1; otherwise the loop would not run and clash would
    // be empty.
    return *clash;
}

Result<std::optional<ChatBot>> GetChatBotByEmail(sql::Pool& db, std::string_view email) {
    return firstBot(
        db.query(std::string("SELECT ") + kBotColumns + " FROM chat_bots WHERE chat_user_email = ?", email));
}

Result<std::optional<ChatBot>> GetChatBotByName(sql::Pool& db, std::string_view name) {
    return firstBot(db.query(std::string("SELECT ") + kBotColumns + " FROM chat_bots WHERE name = ?", name));
}

Result<std::vector<ChatBot>> ListChatBots(sql::Pool& db) {
    return readBots(db.query(std::string("SELECT ") + kBotColumns + " FROM chat_bots ORDER BY id"));
}

// The bot's row is renamed first and the identity row only if that worked. If the second update
// fails, the display name is still the old one, and the same call can be repeated to finish.
Status RenameChatBot(sql::Pool& db, std::string_view email, std::string_view name) {
    if (Status s = detail::execStatus(db.exec("UPDATE chat_bots SET name = ? WHERE chat_user_email = ?", name, email));
        !s)
        return s;
    return detail::execStatus(
        db.exec("UPDATE chat_users SET display_name = ? WHERE email = ? AND kind = 'bot'", name, email));
}

// Only the URL changes; the bot's secret stays as it is.
Status SetChatBotWebhookURL(sql::Pool& db, std::string_view email, std::string_view url) {
    return detail::execStatus(db.exec("UPDATE chat_bots SET webhook_url = ? WHERE chat_user_email = ?", url, email));
}

// Dependent rows go first and the bot's own row near the end. After a failure part-way, the same
// call can be repeated, since deletes that already ran simply match nothing.
Status DeleteChatBot(sql::Pool& db, std::string_view email) {
    if (Status s = detail::execStatus(db.exec("DELETE FROM chat_bot_subscriptions WHERE bot_email = ?", email)); !s)
        return s;
    // Only the participant rows carry unread counts, whose rows are locked first.
    if (Status s = detail::execStatus(detail::chatCountedExec(db, detail::chatAccountCounts(email),
                                                              "DELETE FROM chat_participants WHERE email = ?", email));
        !s)
        return s;
    // The kind test confines the last delete to a bot's identity, so a row of another kind under
    // the same address stays.
    for (const char* sql :
         {"DELETE FROM chat_bots WHERE chat_user_email = ?", "DELETE FROM chat_users WHERE email = ? AND kind = 'bot'"})
        if (Status s = detail::execStatus(db.exec(sql, email)); !s) return s;
    return Status::Ok();
}

// The rows come in no set order, as the query does not sort them.
Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForBot(sql::Pool& db, std::string_view email) {
    return readSubscriptions(db.query(
        "SELECT id, bot_email, conversation_id, mention_only FROM chat_bot_subscriptions WHERE bot_email = ?", email));
}

Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForConversation(sql::Pool& db,
                                                                                 int64_t conversationID) {
    return readSubscriptions(
        db.query("SELECT id, bot_email, conversation_id, mention_only FROM chat_bot_subscriptions "
                 "WHERE conversation_id = ?",
                 conversationID));
}

// One row per bot and conversation: a second call for the pair changes only mention_only.
// Subscribing with true and then false leaves a single row holding false. No participant row is
// written here, although RemoveChatBotSubscription deletes one.
Status SetChatBotSubscription(sql::Pool& db, std::string_view email, int64_t conversationID, bool mentionOnly) {
    return detail::execStatus(
        db.exec("INSERT INTO chat_bot_subscriptions (bot_email, conversation_id, mention_only) VALUES (?, ?, ?) "
                "ON DUPLICATE KEY UPDATE mention_only = VALUES(mention_only)",
                email, conversationID, mentionOnly));
}

// Ends the subscription first, then takes the bot out of the conversation. The counts named are
// those of this one member, where DeleteChatBot names the whole account's. The participant_kind
// test keeps the delete away from a participant that is not a bot.
Status RemoveChatBotSubscription(sql::Pool& db, std::string_view email, int64_t conversationID) {
    if (Status s = detail::execStatus(db.exec(
            "DELETE FROM chat_bot_subscriptions WHERE bot_email = ? AND conversation_id = ?", email, conversationID));
        !s)
        return s;
    return detail::execStatus(detail::chatCountedExec(
        db, detail::chatMemberCounts(conversationID, email),
        "DELETE FROM chat_participants WHERE conversation_id = ? AND email = ? AND participant_kind = 'bot'",
        conversationID, email));
}

// False has two meanings: the bot is subscribed without the mention limit, or it is not subscribed
// at all. IsChatBotSubscribed tells them apart.
Result<bool> GetChatBotSubscriptionMentionOnly(sql::Pool& db, std::string_view email, int64_t conversationID) {
    auto subs =
        readSubscriptions(db.query("SELECT id, bot_email, conversation_id, mention_only FROM chat_bot_subscriptions "
                                   "WHERE bot_email = ? AND conversation_id = ?",
                                   email, conversationID));
    if (!subs) return subs.error();
    return !subs->empty() && subs->front().MentionOnly;
}

Result<bool> IsChatBotSubscribed(sql::Pool& db, std::string_view email, int64_t conversationID) {
    auto n =
        countOf(db.queryRow("SELECT COUNT(*) FROM chat_bot_subscriptions WHERE bot_email = ? AND conversation_id = ?",
                            email, conversationID));
    if (!n) return n.error();
    return *n > 0;
}

// is_private is returned but not filtered on, so private channels are in the list and the caller
// decides who may see it. NULL names, slugs and topics read as empty, and channels without a name
// sort first, by id among themselves.
Result<std::vector<ChatConversation>> ListAllChatChannels(sql::Pool& db) {
    auto rows = db.query(
        "SELECT id, kind, COALESCE(name, ''), COALESCE(slug, ''), COALESCE(topic, ''), is_private, created_by, "
        "created_at FROM chat_conversations WHERE kind = 'channel' ORDER BY COALESCE(name, ''), id");
    if (!rows) return rows.error();
    std::vector<ChatConversation> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatConversation c;
        if (Status s = r.scan(c.ID, c.Kind, c.Name, c.Slug, c.Topic, c.IsPrivate, c.CreatedBy, c.CreatedAt); !s)
            return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Searches the thread's root message and its replies, which is why rootID is bound twice: once for
// the root's own id and once for the thread_root_id of the replies. A bot named "ops" gives the
// pattern "%@ops%", which finds "@ops" at any place in a body.
Result<bool> ChatThreadHasBotMention(sql::Pool& db, int64_t rootID, std::string_view botName) {
    const std::string pattern = "%@" + std::string(botName) + "%";
    auto n = countOf(
        db.queryRow("SELECT COUNT(*) FROM chat_messages WHERE (id = ? OR thread_root_id = ?) AND body_md LIKE ?",
                    rootID, rootID, pattern));
    if (!n) return n.error();
    return *n > 0;
}

}  // namespace qv::store
