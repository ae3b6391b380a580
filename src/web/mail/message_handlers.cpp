/*
 * Shows one message as a full page, a page fragment or JSON, and returns its raw headers. The page
 * and the fragment go through openMessage, which loads the message by its path, marks it read,
 * fetches a missing body and resolves inline images. JSON and headers take the id from the query
 * through msgFromQuery and leave the read state alone. maybeFetchBody is shared by the three views
 * and returns nothing: when a fetch fails, the view goes on with the message as stored. Hooks in
 * deps_.fetch, where set, take the place of the real IMAP calls.
 */
#include "web/mail/message_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "html/html.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/sync/body_fetch.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/search_messages.hpp"
#include "util/allocator.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/invite_handlers.hpp"
#include "web/mail/mail_records_json.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

using namespace mailview;

namespace {

// Gives templates a null to test for, where a zero time would look like a real date.
tmpl::Value timeOrNull(Time t) { return isZero(t) ? tmpl::Value() : tmpl::Value(t); }

// The card's view of the message's invitation; null when there is none. A cancellation from the
// organizer marks the meeting's event in the calendar cancelled and names it, for "Remove from
// calendar".
tmpl::Value inviteValue(const InviteHandler* invites, const std::string& email, const store::Message& m) {
    if (!invites) return tmpl::Value();
    auto inv = invites->loadInvite(email, m.ID, true);
    if (!inv) return tmpl::Value();
    // Viewing a message can thus change the calendar, and this runs each time a message with an
    // invitation is shown. It comes before the record because the id it returns is one of the
    // fields.
    const int64_t cancelledEvent = invites->applyCancel(email, *inv, m.FromAddress);
    return tmpl::Value::record({
        {"MessageID", inv->MessageID},
        {"Method", inv->Method},
        {"Summary", inv->Summary},
        {"Location", inv->Location},
        {"OrganizerName", inv->OrganizerName},
        {"OrganizerEmail", inv->OrganizerEmail},
        {"StartAt", timeOrNull(inv->StartAt)},
        {"EndAt", timeOrNull(inv->EndAt)},
        {"AllDay", inv->AllDay},
        {"RRule", inv->RRule},
        {"RSVPStatus", inv->RSVPStatus},
        {"RepliedAt", timeOrNull(inv->RepliedAt)},
        {"CancelledEventID", cancelledEvent},
    });
}

using nlohmann::ordered_json;

tmpl::Value msgValue(const store::Message& m) {
    tmpl::Value base = listItemValue(m);
    // Starts from the fields of a list row and appends what only the open message needs, so a
    // field added to listItemValue turns up here as well.
    std::vector<tmpl::Entry> fields = base.entries();
    fields.emplace_back("BodyText", m.BodyText);
    fields.emplace_back("BodyHTML", m.BodyHTML);
    fields.emplace_back("BodyFetched", m.BodyFetched);
    fields.emplace_back("BodyCut", m.BodyCut);
    fields.emplace_back("ReplyTo", m.ReplyTo);
    fields.emplace_back("InReplyTo", m.InReplyTo);
    fields.emplace_back("SpamReasons", m.SpamReasons);
    return tmpl::Value::record(std::move(fields));
}

tmpl::Value msgAttachmentsValue(const std::vector<store::Attachment>& list) {
    std::vector<tmpl::Value> out;
    out.reserve(list.size());
    for (const auto& a : list)
        out.push_back(tmpl::Value::record({{"ID", a.ID},
                                           {"MessageID", a.MessageID},
                                           {"Filename", a.Filename},
                                           {"ContentType", a.ContentType},
                                           {"ContentID", a.ContentID},
                                           {"Size", a.Size}}));
    // No attachments give an empty list, not null.
    return tmpl::Value(std::move(out));
}

// Reads the message the "id" query parameter names into `out`, through `store` (its pool left
// in `pool`); the refusal when there is none.
std::optional<Reply> msgFromQuery(const http::Request& r, std::string_view email, const store::Handle& store,
                                  std::shared_ptr<sql::Pool>& pool, store::Message& out) {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid message ID");
    pool = store.pool();
    // The size limit keeps a huge body from being loaded whole.
    auto got = store::GetMessage(*pool, email, *id, kShownBodyBytes);
    // A failed read and a missing message get the same 404 here.
    if (!got || !*got) return Reply::jsonError(404, "Message not found");
    // The first dereference opens the Result, the second the optional in it; both were checked
    // just before.
    out = std::move(**got);
    return std::nullopt;
}

// Whether the message sits in the spam label; a failed read counts as yes, which only holds
// back images.
bool msgCarriesSpamLabel(sql::Pool& db, std::string_view email, int64_t id) {
    auto labels = store::GetMessageLabels(db, email, id);
    if (!labels) return true;
    for (const auto& l : *labels)
        if (l.Slug == "spam") return true;
    return false;
}

}  // namespace

std::vector<html::InlineImageRef> inlineImageRefs(sql::Pool& db, std::string_view email, int64_t messageID,
                                                  std::string_view html) {
    std::vector<html::InlineImageRef> refs;
    // Most of the work is a query, so a body that mentions no cid: at all returns early.
    if (html.find("cid:") == std::string_view::npos) return refs;
    auto inl = store::GetInlineAttachments(db, email, messageID);
    // A failed lookup leaves the references unresolved but does not keep the message from being
    // shown.
    if (!inl) return refs;
    refs.reserve(inl->size());
    // Pairs the Content-ID that the HTML refers to with the id of the stored attachment.
    for (const auto& a : *inl) refs.push_back({a.ContentID, a.ID});
    return refs;
}

// What openMessage hands to the page and the fragment. It is complete only when openMessage
// returns no refusal; before that it may be partly filled. `label` is the view the message was
// opened from, and a non-empty `q` means it was opened from search results.
struct MailboxHandler::DetailResult {
    std::string email;
    std::string label;
    std::string q;
    store::Message message;
};

namespace {
// A fetched body from this size on leaves enough freed memory behind (its source, parsed and
// stored copies) to hand back at once rather than leave with the heap that held it.
constexpr size_t kLargeFetchedBody = 1u << 20;
}  // namespace

// Fills in the body of `m` when shouldFetchBody asks for it. Every failure returns early with `m`
// unchanged, so callers need no error path. `logAs` only chooses what is logged: Page logs each
// failure, Fragment only that of the fetch itself, and Silent none.
void MailboxHandler::maybeFetchBody(const std::string& email, store::Message& m, FetchLog logAs) const {
    auto pool = deps_.store->pool();
    auto gate = [this](int64_t id) {
        return deps_.fetch.shouldRefetchEmpty ? deps_.fetch.shouldRefetchEmpty(id)
                                              : mail::sync::ShouldRefetchEmptyBody(id);
    };
    // Passed as a function, so the count is queried only if the decision needs it. A failed count
    // is taken as 0.
    auto count = [&](int64_t id) { return store::GetAttachmentCount(*pool, email, id).value_or(0); };
    if (!shouldFetchBody(m, gate, count)) return;

    auto user = store::GetUser(*pool, email);
    if (!user || !*user) {
        if (logAs == FetchLog::Page)
            log::printf("[mailbox] {}: GetUser error fetching body for msg {}: {}", email, m.ID,
                        user ? std::string("user not found") : user.error().message);
        return;
    }
    auto password = deps_.cfg->DecryptPassword((*user)->EncryptedPassword);
    if (!password) {
        if (logAs == FetchLog::Page)
            log::printf("[mailbox] {}: decrypt password error for msg {}: {}", email, m.ID, password.error().message);
        return;
    }
    // Starts as an error, so having neither a hook nor sessions ends in the same failure branch as
    // a failed fetch.
    Result<FetchedMail> got = Error("no fetcher");
    if (deps_.fetch.body) {
        got = deps_.fetch.body(email, *password, *deps_.cfg, m.ID);
    } else if (deps_.sessions) {
        auto real = mail::sync::FetchMessageBody(*pool, *deps_.sessions, email, *password, m.ID);
        if (real) got = FetchedMail{std::move(real->Text), std::move(real->HTML)};
        else got = real.error();
    }
    if (!got) {
        if (logAs == FetchLog::Page)
            log::printf("[mailbox] {}: FetchMessageBody error for msg {}: {}", email, m.ID, got.error().message);
        else if (logAs == FetchLog::Fragment)
            log::printf("[mailbox] {}: FetchMessageBody (fragment) error for msg {}: {}", email, m.ID,
                        got.error().message);
        return;
    }
    m.BodyText = std::move(got->Text);
    m.BodyHTML = std::move(got->HTML);
    m.BodyFetched = true;
    // Measured before the cuts below, because the memory used depends on what was fetched and not
    // on what is kept. Text of 200 KiB and HTML of 900 KiB make 1100 KiB, over the limit of 1024
    // KiB, even though neither part reaches it alone.
    const size_t fetched = m.BodyText.size() + m.BodyHTML.size();
    // Text and HTML are each cut to the limit on their own. The two calls stand apart from the ||
    // below, which would otherwise skip the HTML cut whenever the text had been cut.
    const bool textCut = store::CutShownBody(m.BodyText, kShownBodyBytes);
    const bool htmlCut = store::CutShownBody(m.BodyHTML, kShownBodyBytes);
    m.BodyCut = textCut || htmlCut;
    // Fetching a very large body went through several copies of it, all freed by now.
    if (fetched >= kLargeFetchedBody) ReleaseFreedMemory();
}

// Returns nullopt when the caller may go on, otherwise the reply to send. The order of its steps
// matters: the body has to be there before its cid: references can be rewritten.
std::optional<Reply> MailboxHandler::openMessage(http::Request& r, bool fragment, DetailResult& out) const {
    out.email = auth::GetEmail(r);
    const auto segs = mailPathSegments(r.path, "/mailbox/");
    // The second segment is the label and the third the message id. The first is not used, as the
    // account comes from the request's login context.
    if (segs.size() < 3) return Reply::plainError(400, "Bad request");
    auto id = text::parseInt64(segs[2]);
    if (!id) return Reply::plainError(400, "Invalid message ID");
    out.label = segs[1];
    out.q = std::string(r.query().get("q"));

    auto pool = deps_.store->pool();
    auto got = store::GetMessage(*pool, out.email, *id, kShownBodyBytes);
    if (!got) {
        // The fragment answers a failed read like a missing message, while the page passes the
        // error on to serverFailurePlain.
        if (fragment) return Reply::plainError(404, "Message not found");
        return serverFailurePlain("[mail] openMessage", got.error(), "Failed to load message");
    }
    if (!*got) return Reply::plainError(404, "Message not found");
    out.message = std::move(**got);
    // A reference, so the read flag, the fetched body and the rewritten HTML all reach the caller
    // through `out`.
    store::Message& m = out.message;
    // Opening marks the local copy read only: no IMAP job, no event.
    if (!m.IsRead) {
        (void)store::MarkMessageRead(*pool, out.email, m.ID, true);
        // Set whatever the store call returned, so the view shows the message as read even if that
        // write failed.
        m.IsRead = true;
    }
    // Comes before the rewriting below, since a body fetched just now can contain cid: references
    // too.
    maybeFetchBody(out.email, m, fragment ? FetchLog::Fragment : FetchLog::Page);
    // The template's sanitiser cannot know the account, so cid: references are resolved here;
    // spam and suspicious mail keep them, and the policy then drops those images.
    if (!html::holdsBackRemoteImages(out.label, m.SpamScore) && !m.BodyHTML.empty())
        m.BodyHTML = html::rewriteCIDRefs(m.BodyHTML, inlineImageRefs(*pool, out.email, m.ID, m.BodyHTML));
    return std::nullopt;
}

Result<Reply> MailboxHandler::MessageDetail(http::Request& r) const {
    DetailResult d;
    if (auto refused = openMessage(r, false, d)) return *refused;
    auto pool = deps_.store->pool();
    const store::Message& m = d.message;
    auto attachments = store::GetAttachments(*pool, d.email, m.ID);
    // Read after openMessage has marked the message read, so the counts are taken with that change
    // in place.
    SidebarReads side = readSidebar(*pool, d.email);
    auto own = store::GetMessageLabels(*pool, d.email, m.ID);
    // Previous and next follow the list the reader came from: the search results when there is a
    // query, otherwise the label.
    auto nb = d.q.empty() ? store::GetMessageNeighbors(*pool, d.email, d.label, m.ID)
                          : store::GetMessageNeighborsSearch(*pool, d.email, d.q, m.ID);
    // If the lookup fails, default neighbours stand in and the page is still shown.
    const store::MessageNeighbors n = nb ? *nb : store::MessageNeighbors{};

    // Attachments or labels that could not be read become empty lists, so a failed side query does
    // not cost the reader the message. Any sort value other than "asc" counts as "desc". PrevID is
    // the older neighbour and NextID the newer one.
    std::vector<tmpl::Entry> fields{
        {"Email", d.email},
        {"LabelSlug", d.label},
        {"SearchQuery", d.q},
        {"SortOrder", r.query().get("sort") == "asc" ? "asc" : "desc"},
        {"Message", msgValue(m)},
        {"Attachments", attachments ? msgAttachmentsValue(*attachments) : tmpl::Value(std::vector<tmpl::Value>{})},
        {"Invite", inviteValue(deps_.invites.get(), d.email, m)},
        {"Labels", side.labels},
        {"MessageLabels", own ? labelsValue(*own) : tmpl::Value(std::vector<tmpl::Value>{})},
        {"TotalUnread", side.totalUnread},
        {"TotalRead", side.totalRead},
        {"PrevID", n.Older},
        {"NextID", n.Newer},
        {"CurrentLabelSlug", d.label},
    };
    return pageReply(*deps_.shell, deps_.shellDeps, r, "message", std::move(fields));
}

// Builds the same message record as MessageDetail without the sidebar's labels and totals, and
// renders only the message_content template. A field that this template starts to use has to be
// added in both handlers.
Result<Reply> MailboxHandler::MessageDetailFragment(http::Request& r) const {
    DetailResult d;
    if (auto refused = openMessage(r, true, d)) return *refused;
    auto pool = deps_.store->pool();
    const store::Message& m = d.message;
    auto attachments = store::GetAttachments(*pool, d.email, m.ID);
    auto own = store::GetMessageLabels(*pool, d.email, m.ID);
    auto nb = d.q.empty() ? store::GetMessageNeighbors(*pool, d.email, d.label, m.ID)
                          : store::GetMessageNeighborsSearch(*pool, d.email, d.q, m.ID);
    const store::MessageNeighbors n = nb ? *nb : store::MessageNeighbors{};
    tmpl::Value record = tmpl::Value::record({
        {"Message", msgValue(m)},
        {"Attachments", attachments ? msgAttachmentsValue(*attachments) : tmpl::Value(std::vector<tmpl::Value>{})},
        {"Invite", inviteValue(deps_.invites.get(), d.email, m)},
        {"Email", d.email},
        {"LabelSlug", d.label},
        {"SearchQuery", d.q},
        {"SortOrder", r.query().get("sort") == "asc" ? "asc" : "desc"},
        {"MessageLabels", own ? labelsValue(*own) : tmpl::Value(std::vector<tmpl::Value>{})},
        {"PrevID", n.Older},
        {"NextID", n.Newer},
    });
    // Captures `record` by reference, so it must run before this function returns.
    auto content = [&](std::string& out) { return deps_.views->set().execute(out, "message_content", record); };
    return renderedHTML(content, "[mailbox] MessageDetailFragment");
}

Result<Reply> MailboxHandler::MessageJSON(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    std::shared_ptr<sql::Pool> pool;
    store::Message m;
    if (auto refused = msgFromQuery(r, email, *deps_.store, pool, m)) return *refused;
    // Silent: a failed fetch leaves no log line, and the answer carries the body as stored.
    maybeFetchBody(email, m, FetchLog::Silent);
    // JSON does not pass through the page template, so the HTML is sanitised here before it goes
    // out.
    if (!m.BodyHTML.empty()) {
        // Quoting spam in a reply or forward must not load what the message view holds back.
        if (html::holdsBackRemoteImages(msgCarriesSpamLabel(*pool, email, m.ID) ? "spam" : "", m.SpamScore)) {
            // This request names no label, so the stored labels are asked and "spam" is passed on
            // when the message carries it. A high enough SpamScore can hold images back without
            // the label. The cid: references are not resolved on this branch.
            m.BodyHTML = html::safeHTMLNoImages(m.BodyHTML);
        } else {
            const auto refs = inlineImageRefs(*pool, email, m.ID, m.BodyHTML);
            // The rewriting comes first, so the sanitiser sees the final image addresses and its
            // result is what is sent.
            m.BodyHTML = html::sanitizeMail(html::rewriteCIDRefs(m.BodyHTML, refs));
        }
    }
    return Reply::json(200, web::toJSON(m));
}

// Answers from the stored headers when there are any; otherwise fetches them over IMAP, stores
// them and returns them. Only that second path needs the account's password.
Result<Reply> MailboxHandler::MessageHeaders(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    std::shared_ptr<sql::Pool> pool;
    store::Message got;
    if (auto refused = msgFromQuery(r, email, *deps_.store, pool, got)) return *refused;
    const int64_t id = got.ID;
    // Stays empty both when nothing is stored and when the read fails; either way the headers are
    // then fetched.
    std::string stored;
    if (auto h = store::GetRawHeaders(*pool, email, id)) stored = std::move(*h);
    else log::printf("[mailbox] {}: GetRawHeaders error for msg {}: {}", email, id, h.error().message);
    if (!stored.empty()) return Reply::json(200, ordered_json{{"headers", stored}});
    auto user = store::GetUser(*pool, email);
    if (!user || !*user) return Reply::json(500, ordered_json{{"error", "User not found"}});
    auto password = deps_.cfg->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return Reply::json(500, ordered_json{{"error", "Password decrypt failed"}});
    // The hook comes first, then the real sessions; with neither, an error value takes the same
    // path as a failed fetch.
    auto block = deps_.fetch.headers ? deps_.fetch.headers(email, *password, *deps_.cfg, id)
                 : deps_.sessions    ? mail::sync::FetchMessageHeaders(*pool, *deps_.sessions, email, *password, id)
                                     : Result<std::string>(Error("no IMAP sessions"));
    if (!block) {
        log::printf("[mailbox] {}: headers of msg {}: {}", email, id, block.error().message);
        // The status is 200 here, so a client has to look for the "error" key instead of relying
        // on the status. The cause goes to the log only.
        return Reply::json(200, ordered_json{{"error", "The message headers could not be fetched"}});
    }
    // Storing only spares the next request a fetch. If it fails, the headers just fetched are
    // still returned, and the next request fetches them again.
    if (Status st = store::SetRawHeaders(*pool, email, id, *block); !st)
        log::printf("[mailbox] {}: SetRawHeaders cache error for msg {}: {}", email, id, st.error().message);
    return Reply::json(200, ordered_json{{"headers", *block}});
}

}  // namespace qv::web
