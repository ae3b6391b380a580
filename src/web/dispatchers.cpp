/*
 * Chooses the handler for routes whose target depends on more than the path prefix. Each
 * dispatcher takes its targets once, when the routes are built, and returns one handler that owns
 * them. The mailbox one counts path segments and reads a header on each request; the others hand
 * http::methodDispatcher a table keyed by method. Both ways lead an empty target to a 404.
 */
#include "web/dispatchers.hpp"

#include "http/dispatch.hpp"
#include "http/reply.hpp"

namespace qv::web {

namespace {

void callOr404(const http::Handler& h, http::Request& r, http::ResponseWriter& w) {
    if (h) h(r, w);
    else http::notFound(w);
}

// Fills an empty target while the table is built, so methodDispatcher gets a callable for each
// listed method and that method answers 404.
http::Handler orNotFound(http::Handler h) {
    if (h) return h;
    return [](http::Request&, http::ResponseWriter& w) { http::notFound(w); };
}

size_t countSegments(std::string_view rest) {
    size_t n = 1;  // empty segments count, so "" is one segment and "a/" two
    for (char c : rest)
        if (c == '/') ++n;
    return n;
}

std::string_view secondSegment(std::string_view rest) {
    size_t first = rest.find('/');
    // One segment has no second, and the empty result equals no route name.
    if (first == std::string_view::npos) return {};
    rest.remove_prefix(first + 1);
    return rest.substr(0, rest.find('/'));
}

}  // namespace

http::Handler mailboxDispatcher(MailboxTargets t) {
    return [t = std::move(t)](http::Request& r, http::ResponseWriter& w) {
        constexpr std::string_view kPrefix = "/mailbox/";
        std::string_view rest = r.path;
        // A path without the prefix leaves rest empty, which counts as one segment and so gets the
        // list view.
        rest.remove_prefix(rest.substr(0, kPrefix.size()) == kPrefix ? kPrefix.size() : rest.size());
        const size_t segments = countSegments(rest);
        const bool fragment = r.headers.get("HX-Request") == "true";
        // This test must precede the one for three segments: "5/outbox/9" would otherwise open as
        // a message. "5/outbox" has two segments and gets the outbox, "5/inbox/9" has three and
        // gets the detail.
        if (segments >= 2 && secondSegment(rest) == "outbox") {
            if (segments == 2) callOr404(fragment ? t.OutboxFragment : t.OutboxPage, r, w);
            else w.writeHeader(200);  // nothing lives below the outbox
            return;
        }
        if (segments >= 3) callOr404(fragment ? t.MessageDetailFragment : t.MessageDetail, r, w);
        else callOr404(fragment ? t.MessageListFragment : t.MailboxView, r, w);
    };
}

http::Handler dbConfigDispatcher(http::Handler DBConfigInfo, http::Handler DBTest) {
    return http::methodDispatcher(
        {{"GET", orNotFound(std::move(DBConfigInfo))}, {"POST", orNotFound(std::move(DBTest))}});
}

http::Handler settingsDispatcher(http::Handler GetSettings, http::Handler UpdateSettings) {
    return http::methodDispatcher({{"GET", orNotFound(std::move(GetSettings))}}, orNotFound(std::move(UpdateSettings)));
}

http::Handler delegatesDispatcher(http::Handler ListDelegations, http::Handler CreateDelegation,
                                  http::Handler UpdateDelegation, http::Handler DeleteDelegation) {
    return http::methodDispatcher({{"GET", orNotFound(std::move(ListDelegations))},
                                   {"POST", orNotFound(std::move(CreateDelegation))},
                                   {"PUT", orNotFound(std::move(UpdateDelegation))},
                                   {"DELETE", orNotFound(std::move(DeleteDelegation))}});
}

}  // namespace qv::web
