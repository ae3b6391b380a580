// LabelHandler: the label list as JSON, the sidebar's label tree fragment, the inbox read and
// unread totals, and creating, changing and deleting user labels (edit right, then the store,
// then `labels_changed`). CountsHandler: the badge counts of the application switcher (unread
// mail, unread chat, calendar events still to come today).
//
// Stateless; reads fail soft (empty lists and zeros) except List, which reports a store failure.
// Colours must be "#" and 3 to 8 hexadecimal digits; a parent must be another label of the
// account outside the label's own subtree (400 otherwise).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "util/time.hpp"
#include "web/mail/message_action_handlers.hpp"
#include "web/shell.hpp"

namespace date {
class time_zone;
}

namespace qv::store {
class Handle;
}

namespace qv::web {

struct LabelDeps {
    ActionDeps actions;
    // Renders "sidebar_tree_fragment" (the shell's root set).
    std::shared_ptr<const ShellTemplates> shell;
};

class LabelHandler {
public:
    explicit LabelHandler(LabelDeps deps) : deps_(std::move(deps)) {}

    Result<Reply> List(http::Request& r) const;         // /api/labels
    Result<Reply> SidebarTree(http::Request& r) const;  // /api/sidebar/tree?current=
    Result<Reply> Counts(http::Request& r) const;       // /api/labels/counts
    Result<Reply> Create(http::Request& r) const;       // POST /api/labels/create
    Result<Reply> Update(http::Request& r) const;       // POST /api/labels/update
    Result<Reply> Delete(http::Request& r) const;       // POST /api/labels/delete?id=

private:
    LabelDeps deps_;
};

struct CountsDeps {
    std::shared_ptr<store::Handle> store;  // never null
    // Unread chat messages of the signed-in user; empty: counted in the store.
    std::function<int64_t(std::string_view sessionEmail)> chatUnread;
    // The account's events overlapping the rest of today in the display zone; empty: counted in
    // the store at clock's now.
    std::function<int64_t(std::string_view email)> calendarToday;
    std::shared_ptr<const Clock> clock;  // never null
};

class CountsHandler {
public:
    // Throws std::invalid_argument without a clock.
    explicit CountsHandler(CountsDeps deps);
    // /api/counts: {"mail_unread","chat_unread","cal_today"}, never cached.
    Result<Reply> Get(http::Request& r) const;

private:
    CountsDeps deps_;
};

// 23:59:59 of now's calendar date in zone (UTC when null), as an instant.
Time endOfLocalDay(Time now, const date::time_zone* zone);

// "#" followed by 3 to 8 hexadecimal digits.
bool validLabelColor(std::string_view color);

}  // namespace qv::web
