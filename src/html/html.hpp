// HTML cleaning: one allow-list sanitiser shared by every feature that shows HTML written by
// someone else, and the mail display helpers built on it.
//
// The sanitiser parses with an HTML5 parser (the same tree a browser builds), keeps only the
// elements and attributes a Policy allows, and serialises the result again with every text
// and attribute value escaped. Its output never holds script, event handlers, foreign (SVG,
// MathML) content or a URL with a scheme the policy does not list. It never fails: malformed
// input is cleaned like any other, and nesting deeper than a fixed limit is flattened.
//
// Thread use: a Policy is built once and then only read; any number of threads may sanitise
// with the same Policy at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::html {

class Policy;

// Cleans `html` with `policy`. The input is taken as the content of a <div>.
std::string Sanitize(const Policy& policy, std::string_view html);

// ---- Link targets -------------------------------------------------------------------------

// What every link shown apart from the page it sits on carries: a new browsing context, with
// neither opener nor referrer. The sanitiser writes it on the links of a policy that forces
// targets; addLinkTarget writes it into HTML that is not cleaned.
inline constexpr std::string_view kLinkTargetAttrs = " target=\"_blank\" rel=\"noopener noreferrer\"";

// Adds kLinkTargetAttrs before the closing ">" or "/>" of every opening <a ...> tag (white
// space after "a") that has no target attribute and whose href does not start with "#"
// (quoted or not). Texts without "<a " (any case) come back unchanged. For HTML this system
// wrote itself or a sanitiser already cleaned: it does not clean anything.
std::string addLinkTarget(std::string_view html);

// ---- Mail display -------------------------------------------------------------------------

// The mail policy (built once at start-up; the result may be shared). Links keep http, https,
// mailto and relative addresses and always open in a new window without opener or referrer;
// images keep http, https and the inline-image downloads (/api/attachments/<id>) as sources;
// style values lose url(), expression() and fixed/absolute positioning.
std::shared_ptr<const Policy> buildMailPolicy();
// The same policy with remote images held back: no absolute or scheme-relative image source
// survives, whatever its letter case or quoting.
std::shared_ptr<const Policy> buildMailPolicyNoImages();

// The process-wide mail policies (built on first use, then shared read-only).
const Policy& mailPolicy();
const Policy& mailPolicyNoImages();

// An inline image of a message: the content id recorded on its link and its attachment id.
// The caller reads these from wherever the message's parts are kept; this module reads no store.
struct InlineImageRef {
    std::string contentID;
    int64_t attachmentID = 0;
};

// Turns `cid:<content id>` references into `/api/attachments/<id>`; longest content id first,
// `<`/`>` around content ids stripped, a later duplicate content id winning. No refs, or an
// html without "cid:", returns the html unchanged.
std::string rewriteCIDRefs(std::string_view html, const std::vector<InlineImageRef>& refs);

// Whether a message is shown with its remote images held back (safeHTMLNoImages, and its cid:
// references left alone): in the spam view, and for mail scored suspicious (40 or more)
// wherever it is shown. The one statement of the rule: handlers and templates ask it.
bool holdsBackRemoteImages(std::string_view labelSlug, std::optional<int64_t> spamScore);

// The message body as shown: cid: references rewritten, cleaned with the mail policy, links
// opening in a new window.
std::string safeHTMLWithCID(std::string_view html, const std::vector<InlineImageRef>& refs);
// The body of spam and suspicious mail: cleaned with the no-images mail policy (inline cid:
// images disappear too), links opening in a new window.
std::string safeHTMLNoImages(std::string_view html);

// The mail policy alone (the JSON message route: no images held back). Links still get the
// new-window target, which the policy itself enforces.
std::string sanitizeMail(std::string_view html);

}  // namespace qv::html
