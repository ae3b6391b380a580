// ContactsHandler: the address-book page (whole or the list fragment) and the JSON operations
// on contacts, contact labels and their links. Every operation acts on the acting account's own
// rows. Holds no state; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/routes.hpp"
#include "web/shell.hpp"

namespace qv::http {
struct Request;
}

namespace qv::web {

inline constexpr int64_t kContactsPageSize = 50;
inline constexpr size_t kAutocompleteLimit = 10;

struct ContactsDeps {
    std::shared_ptr<store::Handle> store;         // never null
    std::shared_ptr<const ShellTemplates> shell;  // never null
    ShellDeps shellDeps;
};

class ContactsHandler {
public:
    explicit ContactsHandler(ContactsDeps deps) : deps_(std::move(deps)) {}

    // /contacts?q=&page=&label=: the page, or the list fragment for HX-Request "true".
    Result<Reply> Page(http::Request& r) const;
    // /api/contacts/autocomplete?q=: compose's suggestions, up to 10 contacts whose address or
    // name holds q, by name; JSON null when none match, [] for an empty q or a store failure.
    Result<Reply> Autocomplete(http::Request& r) const;
    Result<Reply> Create(http::Request& r) const;       // /api/contacts/create
    Result<Reply> Update(http::Request& r) const;       // /api/contacts/update
    Result<Reply> Delete(http::Request& r) const;       // /api/contacts/delete?id= (POST)
    Result<Reply> CreateLabel(http::Request& r) const;  // /api/contacts/labels/create
    Result<Reply> DeleteLabel(http::Request& r) const;  // /api/contacts/labels/delete?id= (POST)
    Result<Reply> AddLabel(http::Request& r) const;     // /api/contacts/labels/add
    Result<Reply> RemoveLabel(http::Request& r) const;  // /api/contacts/labels/remove

private:
    ContactsDeps deps_;
};

// A label's slug: trimmed and lower-cased; a space or underscore becomes a hyphen, ASCII letters
// and digits stay, everything else goes; "label" when nothing is left.
std::string contactSlugify(std::string_view name);

// The contacts' rows: the page, compose's address completion and the operations, all acting
// for the signed-in user.
std::vector<Registration> contactsRoutes(std::shared_ptr<const ContactsHandler> h);

// The sidebar's contact labels of email, as the shell lists them (fails soft: empty).
tmpl::Value storeContactLabels(const std::shared_ptr<store::Handle>& store, std::string_view email);

}  // namespace qv::web
