/*
 * Serves the address book: an HTML page or list fragment, compose's suggestions, and JSON changes
 * to contacts and their labels. A change runs through the same steps: refuse a delegate without
 * the edit right, read the body or query, check the input, call the store with the account's
 * address, and map the outcome to a status. The store call comes last, so a refused request
 * changes nothing. The helpers in the unnamed namespace hold the shared replies and turn store
 * records into template values. contactsRoutes binds the methods to their URLs and adds the
 * delegation check around the changes.
 */
#include "web/contacts_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/column_text.hpp"
#include "store/contacts.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/records_json.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

// 64 * 1024 is 65536 bytes, applied to each JSON body read through body() below.
constexpr uint64_t kContactBodyLimit = 64 * 1024;

// A change the store refused: 404 for ids that are not the caller's, 409 for an address the
// owner has already (letter case aside), else 500.
Reply contactRefusal(const Error& e, std::string_view notFound) {
    if (e.is(ErrorKind::NotFound)) return Reply::jsonError(404, notFound);
    if (e.is(ErrorKind::Duplicate)) return Reply::jsonError(409, "Contact already exists");
    return serverFailure("[contacts] change", e);
}

Reply success() {
    Reply out;
    out.body = "{\"success\":true}\n";
    return out;
}

Reply created(int64_t id) {
    // A braced list of pairs that start with text becomes a JSON object, here
    // {"id":7,"success":true} for id 7, with id first because the type keeps insertion order.
    nlohmann::ordered_json j{{"id", id}, {"success", true}};
    return Reply::json(200, j);
}

// The body as one JSON object; none when it does not decode (the caller answers 400). Its
// members are read leniently: a member of the wrong type reads as absent (empty text, id 0),
// as the address book has always taken them.
std::optional<nlohmann::json> body(const http::Request& r) {
    ObjectBody b = readObjectBody(r, kContactBodyLimit);
    // Whatever made readObjectBody refuse, the callers see just an empty optional, so they answer
    // one and the same 400.
    if (!b.ok()) return std::nullopt;
    return std::move(b.value);
}

tmpl::Value labelValue(const store::ContactLabel& l) {
    // The keys are the names by which templates look the values up, so renaming one here means
    // changing the templates too.
    return tmpl::Value::record(
        {{"ID", l.ID}, {"Name", l.Name}, {"Slug", l.Slug}, {"Color", l.Color}, {"ContactCount", l.ContactCount}});
}

tmpl::Value labelsList(const std::vector<store::ContactLabel>& labels) {
    std::vector<tmpl::Value> out;
    for (const auto& l : labels) out.push_back(labelValue(l));
    return tmpl::Value(std::move(out));
}

tmpl::Value contactValue(const store::Contact& c) {
    // Labels is a nested list of the same records the sidebar gets, so a label has one shape
    // wherever it is shown.
    return tmpl::Value::record({{"ID", c.ID},
                                {"ContactEmail", c.ContactEmail},
                                {"ContactName", c.ContactName},
                                {"Company", c.Company},
                                {"Phone", c.Phone},
                                {"Notes", c.Notes},
                                {"Labels", labelsList(c.Labels)}});
}

}  // namespace

// " My_Team 2! " gives "my-team-2". Runs of separators are not merged, so "a _b" gives "a--b".
// Bytes of accented or non-Latin letters fall outside both ranges and vanish: "Café" gives "caf".
// Different names can therefore share a slug, as "A B" and "a_b" do.
std::string contactSlugify(std::string_view name) {
    const std::string lowered = text::toLower(text::trimSpace(name));
    std::string out;
    for (char c : lowered) {
        if (c == ' ' || c == '_') out += '-';
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out.empty() ? "label" : out;
}

tmpl::Value storeContactLabels(const std::shared_ptr<store::Handle>& store, std::string_view email) {
    auto labels = store::GetContactLabels(*store->pool(), email);
    if (!labels) return tmpl::Value(std::vector<tmpl::Value>{});
    return labelsList(*labels);
}

// Labels are loaded before contacts because the label in the query is a slug, while the contact
// query wants its id. The two label reads fail soft and leave an empty list; a failed contact read
// ends the request with a 500.
Result<Reply> ContactsHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const std::string q(r.query().get("q"));
    const int64_t page = queryPage(r);
    const std::string labelSlug(r.query().get("label"));
    auto pool = deps_.store->pool();

    std::vector<store::ContactLabel> contactLabels;
    if (auto l = store::GetContactLabels(*pool, email)) contactLabels = std::move(*l);
    // The sidebar's label links filter the list: the label's contacts, searched as usual.
    int64_t labelID = 0;
    // The test for an empty slug keeps a request without a label from matching anything. An
    // unknown slug leaves labelID at 0, and LabelSlug is then passed on empty, so the page does
    // not show a filter that was not found.
    for (const auto& l : contactLabels)
        if (!labelSlug.empty() && l.Slug == labelSlug) labelID = l.ID;
    auto got = store::GetContacts(*pool, email, q, page, kContactsPageSize, labelID);
    if (!got) {
        log::printf("[contacts] GetContacts failed for {}: {}", email, got.error().message);
        return Reply::plainError(500, "Failed to load contacts");
    }
    std::vector<tmpl::Value> contacts;
    for (const auto& c : got->Contacts) contacts.push_back(contactValue(c));
    std::vector<store::Label> labels;
    // These are the account's mail labels, a separate set from the contact labels above; the
    // template gets both under different names.
    if (auto l = store::GetLabels(*pool, email)) labels = std::move(*l);
    // One set of fields feeds both answers. It is moved away in whichever branch runs, and the
    // fragment branch returns on each of its paths, so the fields are still whole when the full
    // page needs them.
    std::vector<tmpl::Entry> fields{
        {"Email", email},
        {"Contacts", tmpl::Value(std::move(contacts))},
        {"Total", got->Total},
        {"Page", page},
        {"Search", q},
        {"LabelSlug", labelID ? labelSlug : std::string()},
        {"Labels", labelsValue(labels)},
        {"ContactLabels", labelsList(contactLabels)},
    };
    if (isFragmentRequest(r)) {
        // The list fragment shows nothing of the account's settings: no frame around it.
        const tmpl::Value record = tmpl::Value::record(std::move(fields));
        const auto& frag = deps_.shell->contactsFragment();
        std::string out;
        // The fragment pointer is tested before use. If rendering fails midway, the text already
        // in out is dropped with it and the plain error goes out instead.
        if (!frag || !frag->execute(out, "contacts_content", record))
            return Reply::plainError(500, "Failed to render contacts");
        // The sidebar's labels and counts follow the list (htmx swaps this beside the list).
        std::string sidebar;
        // Rendered into a string of its own, so a sidebar that fails halfway adds nothing and the
        // list still goes out.
        if (deps_.shell->shell().execute(sidebar, "contacts_sidebar_oob", labelsList(contactLabels))) out += sidebar;
        return Reply::html(std::move(out));
    }
    return pageReply(*deps_.shell, deps_.shellDeps, r, "contacts", std::move(fields));
}

Result<Reply> ContactsHandler::Autocomplete(http::Request& r) const {
    // An empty list for nothing asked or a failed read goes out without the JSON content type.
    Reply empty;
    empty.body = "[]\n";
    const std::string_view q = r.query().get("q");
    if (q.empty()) return empty;
    // The account comes from the request and not from the query, so the lookup stays within the
    // acting account's book.
    auto found = store::GetContactAutocomplete(*deps_.store->pool(), auth::GetEmail(r), q, kAutocompleteLimit);
    if (!found) return empty;
    if (found->empty()) return Reply::json(200, nlohmann::ordered_json(nullptr));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : *found) list.push_back(web::toJSON(c));
    return Reply::json(200, list);
}

// Checks run from cheapest to dearest: the edit right, the body, a non-empty address, its length,
// then the store. A contact_email that is a number, say, reads as empty and gets "Email required".
Result<Reply> ContactsHandler::Create(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto j = body(r);
    if (!j) return Reply::jsonError(400, "Invalid request");
    Members in(*j);
    const std::string address = in.textOr("contact_email");
    if (address.empty()) return Reply::jsonError(400, "Email required");
    if (auto over = store::contactAddressTooLong(address)) return Reply::jsonError(400, *over);
    auto id = store::CreateContact(*deps_.store->pool(), auth::GetEmail(r), address, in.textOr("contact_name"),
                                   in.textOr("company"), in.textOr("phone"), in.textOr("notes"));
    if (!id) {
        // Handled here and not through contactRefusal because a creation has no missing id to
        // report; anything but a duplicate is a server failure.
        if (id.error().is(ErrorKind::Duplicate)) return Reply::jsonError(409, "Contact already exists");
        return serverFailure("[contacts] Create", id.error());
    }
    return created(*id);
}

// A member left out of the body reaches the store as empty text, just like one sent empty, so
// clients should send the whole contact and not merely the changed fields.
Result<Reply> ContactsHandler::Update(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto j = body(r);
    if (!j) return Reply::jsonError(400, "Invalid request");
    Members in(*j);
    if (auto over = store::contactAddressTooLong(in.textOr("contact_email"))) return Reply::jsonError(400, *over);
    Status st =
        store::UpdateContact(*deps_.store->pool(), auth::GetEmail(r), in.id("id"), in.textOr("contact_email"),
                             in.textOr("contact_name"), in.textOr("company"), in.textOr("phone"), in.textOr("notes"));
    // An id that is not in the account's book answers 404, and moving to an address already in it
    // answers 409.
    if (!st) return contactRefusal(st.error(), "Contact not found");
    return success();
}

Result<Reply> ContactsHandler::Delete(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    // The id comes from the query string, so there is no body to read; a value that queryInt does
    // not accept ends here with a 400, before the store is asked.
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    if (Status st = store::DeleteContact(*deps_.store->pool(), auth::GetEmail(r), *id); !st)
        return contactRefusal(st.error(), "Contact not found");
    return success();
}

// The caller sends a name and perhaps a color; the slug is derived here, and it is what Page later
// matches against its label parameter.
Result<Reply> ContactsHandler::CreateLabel(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto j = body(r);
    if (!j) return Reply::jsonError(400, "Invalid request");
    Members in(*j);
    const std::string name = in.textOr("name");
    if (name.empty()) return Reply::jsonError(400, "Name required");
    std::string color = in.textOr("color");
    // The default is set before the length checks, so what is checked is what is stored. A color
    // of the wrong type reads as empty and gets the default as well.
    if (color.empty()) color = "#6366f1";
    // Each check yields a message when its text is too long. Name comes first, so when both are
    // too long the reply speaks of the name.
    for (auto over : {store::tooLongFor("Name", name, store::kContactLabelNameChars),
                      store::tooLongFor("Color", color, store::kContactLabelColorChars)})
        if (over) return Reply::jsonError(400, *over);
    auto id = store::CreateContactLabel(*deps_.store->pool(), auth::GetEmail(r), name, contactSlugify(name), color);
    if (!id) {
        // Own wording instead of contactRefusal, whose duplicate text speaks of a contact.
        if (id.error().is(ErrorKind::Duplicate)) return Reply::jsonError(409, "Label already exists");
        return serverFailure("[contacts] CreateLabel", id.error());
    }
    return created(*id);
}

Result<Reply> ContactsHandler::DeleteLabel(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    // The status is declared inside the if so that its error is still in scope for the refusal; a
    // label that is not the account's own gives the 404 text below.
    if (Status st = store::DeleteContactLabel(*deps_.store->pool(), auth::GetEmail(r), *id); !st)
        return contactRefusal(st.error(), "Label not found");
    return success();
}

// Both ids come from the body, and a missing one reads as 0 and is left for the store to refuse.
// The refusal sees just the kind of error, not which id failed, so the message names both.
Result<Reply> ContactsHandler::AddLabel(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto j = body(r);
    if (!j) return Reply::jsonError(400, "Invalid request");
    Members in(*j);
    if (Status st =
            store::AddLabelToContact(*deps_.store->pool(), auth::GetEmail(r), in.id("contact_id"), in.id("label_id"));
        !st)
        return contactRefusal(st.error(), "Contact or label not found");
    return success();
}

// Takes the same two ids as AddLabel and unlinks them; the contact and the label themselves are
// addressed by Delete and DeleteLabel.
Result<Reply> ContactsHandler::RemoveLabel(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto j = body(r);
    if (!j) return Reply::jsonError(400, "Invalid request");
    Members in(*j);
    if (Status st = store::RemoveLabelFromContact(*deps_.store->pool(), auth::GetEmail(r), in.id("contact_id"),
                                                  in.id("label_id"));
        !st)
        return contactRefusal(st.error(), "Contact or label not found");
    return success();
}

std::vector<Registration> contactsRoutes(std::shared_ptr<const ContactsHandler> h) {
    // The page and the lookup read a delegator's book with the read right; a change needs the
    // edit right, and never falls through to the caller's own book when another was named.
    // The deletes take their input from the query alone: POST only.
    auto change = [&](Result<Reply> (ContactsHandler::*m)(http::Request&) const) -> http::Handler {
        // Without a handler object the row gets an empty handler, so the table can still be built
        // to list its patterns; wrapping first would bind a method to a null pointer.
        if (!h) return {};
        // The right is checked around the handler, and the methods ask delegationRefusal again at
        // their start, so the rule also holds for a method reached some other way.
        return auth::requireDelegatedRight(bindMethod(h, m).handler(), auth::DelegatedUse::Edit);
    };
    constexpr Guard PostOnly = Guard::SessionPostOnly;
    // The rows below name their fields, which C++ requires in declaration order. A new change
    // needs .use = Edit, .writes = true and the change wrapper together; a row that leaves .writes
    // out takes the default.
    constexpr DelegatedUse Read = DelegatedUse::Read, Edit = DelegatedUse::Edit;
    // clang-format off
    return {
        {.pattern = "/contacts", .guard = Guard::Session, .use = Read, .handler = bindMethod(h, &ContactsHandler::Page)},
        {.pattern = "/api/contacts/autocomplete", .guard = Guard::Session, .use = Read, .handler = bindMethod(h, &ContactsHandler::Autocomplete)},
        {.pattern = "/api/contacts/create", .guard = Guard::Session, .use = Edit, .writes = true, .handler = change(&ContactsHandler::Create)},
        {.pattern = "/api/contacts/update", .guard = Guard::Session, .use = Edit, .writes = true, .handler = change(&ContactsHandler::Update)},
        {.pattern = "/api/contacts/delete", .guard = PostOnly, .use = Edit, .writes = true, .handler = change(&ContactsHandler::Delete)},
        {.pattern = "/api/contacts/labels/create", .guard = Guard::Session, .use = Edit, .writes = true, .handler = change(&ContactsHandler::CreateLabel)},
        {.pattern = "/api/contacts/labels/delete", .guard = PostOnly, .use = Edit, .writes = true, .handler = change(&ContactsHandler::DeleteLabel)},
        {.pattern = "/api/contacts/labels/add", .guard = Guard::Session, .use = Edit, .writes = true, .handler = change(&ContactsHandler::AddLabel)},
        {.pattern = "/api/contacts/labels/remove", .guard = Guard::Session, .use = Edit, .writes = true, .handler = change(&ContactsHandler::RemoveLabel)},
    };
    // clang-format on
}

}  // namespace qv::web
