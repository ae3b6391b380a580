/*
 * Turns HTML pages into pages for a desktop window by plain string edits, and unpacks gzip bodies.
 * RewriteHTML carries one copy of the page through its steps, each working on the result of the
 * one before: flags, link targets, switcher links, loader script, marked regions, mirror script.
 * injectStartRoute and gunzip are separate entry points that RewriteHTML does not call. Calls
 * share no changing state: the two patterns and the loader text are function-local statics, built
 * on first use and only read afterwards.
 */
#include "desktop/hosted/rewrite.hpp"

#include <re2/re2.h>
#include <zlib.h>

#include <array>

#include "util/json.hpp"
#include "util/text.hpp"

namespace qv::desktop::hosted {

namespace {

constexpr std::string_view kHeadTag = "<head>";
constexpr std::string_view kHeadWithAttrs = "<head ";
// A page that already contains this text is taken to have its mirror script, so RewriteHTML adds
// no second one.
constexpr std::string_view kMirrorMarker = "X-QV-Body-Mirror";
// Must stay equal to the click part of both patterns below, because rewriteSwitcherLaunchers skips
// the searches when this text is absent.
constexpr std::string_view kSwitcherClick = "onclick=\"toggleNavSwitcher()\"";

bool pageHas(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Replaces the first `from` by `to`; false (and nothing changed) when there is none.
bool replaceFirst(std::string& text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// Every occurrence of `what` removed, in one pass.
std::string removeAll(std::string_view text, std::string_view what) {
    // `what` must not be empty, or the loop would find it at the same place for ever. Text joined
    // by a removal is not searched again: taking "ab" out of "aabb" leaves "ab".
    size_t at = text.find(what);
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (at != std::string_view::npos) {
        out.append(text.substr(from, at - from));
        from = at + what.size();
        at = text.find(what, from);
    }
    out.append(text.substr(from));
    return out;
}

// Inserts "\n" + script right after the first "<head>"; false when the page has none.
bool insertAfterHead(std::string& page, std::string_view script) {
    const size_t at = page.find(kHeadTag);
    if (at == std::string::npos) return false;
    std::string piece;
    piece.reserve(script.size() + 1);
    piece += '\n';
    piece += script;
    page.insert(at + kHeadTag.size(), piece);
    return true;
}

// A matched link's other attributes, without the switcher click and blank targets.
void appendExtra(std::string& out, std::string_view group) {
    // Trimming takes away the space in front of a leading target attribute, which is why the third
    // removal looks for a trailing space instead: ` target="_blank" class="x"` is trimmed, missed
    // by the second removal, and ends as `class="x"`.
    std::string rest = removeAll(text::trimSpace(group), kSwitcherClick);
    rest = removeAll(rest, " target=\"_blank\"");
    rest = removeAll(rest, "target=\"_blank\" ");
    if (rest.empty()) return;
    out += ' ';
    out += rest;
}

// Group 1 is the application name, groups 2 and 3 the attributes before and after the click.
// `[^>]` keeps a match inside one tag, and href must come first and hold exactly the name, so
// "/notes/5" does not match.
const RE2& siblingPattern() {
    static const RE2 re(
        R"re(<a\s+href="/(contacts|calendar|notes|chat)"([^>]*?)onclick="toggleNavSwitcher\(\)"([^>]*)>)re");
    return re;
}

// Accepts any path under /mailbox/. Groups 1 and 2 are the attributes around the click; the path
// itself is not captured because the new link does not use it.
const RE2& mailPattern() {
    static const RE2 re(R"re(<a\s+href="/mailbox/[^"]*"([^>]*?)onclick="toggleNavSwitcher\(\)"([^>]*)>)re");
    return re;
}

// Replaces every match of `re` (leftmost first, no overlap) by what `build` writes for its
// groups (group 0 is the whole match).
template <size_t Groups, typename Build>
std::string replaceMatches(std::string_view text, const RE2& re, Build build) {
    // The groups are views into `text`, not copies, so `text` must outlive the loop and `build`
    // must copy what it needs into `out`.
    std::array<re2::StringPiece, Groups + 1> g;
    std::string out;
    size_t from = 0;
    while (from <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                                           RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) {
        if (out.empty()) out.reserve(text.size() + 256);
        // The match's offset comes from pointer distance, which works because group 0 points into
        // `text`. Everything between the previous match and this one is copied unchanged.
        const size_t start = static_cast<size_t>(g[0].data() - text.data());
        out.append(text.substr(from, start - from));
        build(out, g);
        from = start + g[0].size();
        if (g[0].empty()) break;  // cannot happen with these patterns; guards the loop
    }
    // `from` moves past zero with the first match, so zero here means nothing matched and `out`
    // was never filled.
    if (from == 0) return std::string(text);
    out.append(text.substr(from));
    return out;
}

std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

}  // namespace

std::string stripBlankTargets(std::string_view page) {
    std::string out = removeAll(page, " target=\"_blank\"");
    out = removeAll(out, " target='_blank'");
    return removeAll(out, " target=_blank");
}

std::string rewriteSwitcherLaunchers(std::string_view page) {
    // Neither pattern can match without the click text: most pages skip both searches.
    if (!pageHas(page, kSwitcherClick)) return std::string(page);
    // `<a href="/notes" class="x" onclick="toggleNavSwitcher()">` becomes `<a href="/notes"
    // onclick="toggleNavSwitcher();qvSuiteLaunch('notes');return false;" class="x">`. The name can
    // go into the script unescaped because the pattern admits four fixed words only.
    std::string siblings = replaceMatches<3>(page, siblingPattern(), [](std::string& out, const auto& g) {
        out += "<a href=\"/";
        out += view(g[1]);
        out += "\" onclick=\"toggleNavSwitcher();qvSuiteLaunch('";
        out += view(g[1]);
        out += "');return false;\"";
        appendExtra(out, view(g[2]));
        appendExtra(out, view(g[3]));
        out += '>';
    });
    // Runs on the output of the first pass. Links rewritten there cannot match again, since their
    // onclick value no longer ends right after "toggleNavSwitcher()".
    return replaceMatches<2>(siblings, mailPattern(), [](std::string& out, const auto& g) {
        out += "<a href=\"/mailbox\" onclick=\"toggleNavSwitcher();qvSuiteLaunch('mail');return false;\"";
        appendExtra(out, view(g[1]));
        appendExtra(out, view(g[2]));
        out += '>';
    });
}

std::string stripRegions(std::string_view page, std::string_view start, std::string_view end) {
    std::string out(page);
    while (true) {
        const size_t s = out.find(start);
        if (s == std::string::npos) break;
        // Searching from the start marker ignores an end marker that stands before it. When none
        // follows, later start markers have none either, so stopping here misses no region.
        const size_t e = out.find(end, s);
        if (e == std::string::npos) break;
        out.erase(s, e + end.size() - s);
    }
    return out;
}

std::string_view loaderScript() {
    // Being static, the string outlives the call, so the returned view stays valid for callers.
    // Only the runtime is loaded as a module.
    static const std::string script =
        "<script>(function(){function load(src,module,onload){var s=document.createElement('script');"
        "if(module)s.type='module';s.src=src;if(onload)s.onload=onload;document.head.appendChild(s);}"
        "load('" +
        std::string(kRuntimeScriptPath) +
        "',true);"
        "load('" +
        std::string(kBridgeScriptPath) +
        "?v=14');"
        "load('" +
        std::string(kBannerScriptPath) + "?v=1');})();</script>";
    return script;
}

std::string RewriteHTML(std::string_view page, std::string_view mirrorScript) {
    if (page.empty() || !pageHas(page, "<head")) return std::string(page);
    std::string out(page);
    // The compact spelling is tried only when the spaced one is absent, and just the first
    // occurrence is switched.
    if (!replaceFirst(out, "var QV_DESKTOP = false;", "var QV_DESKTOP = true;"))
        replaceFirst(out, "var QV_DESKTOP=false;", "var QV_DESKTOP=true;");
    if (!replaceFirst(out, "window.QV_COMPOSE_DESKTOP = false;", "window.QV_COMPOSE_DESKTOP = true;"))
        replaceFirst(out, "window.QV_COMPOSE_DESKTOP=false;", "window.QV_COMPOSE_DESKTOP=true;");
    out = stripBlankTargets(out);
    out = rewriteSwitcherLaunchers(out);
    // The loader itself contains the bridge's file name, so a page that has been through this step
    // is recognised and not given a second loader.
    if (!pageHas(out, kBridgeScriptName) && !insertAfterHead(out, loaderScript())) {
        // For a head tag with attributes the insertion point is behind the tag's closing ">", not
        // behind a fixed text.
        const size_t open = out.find(kHeadWithAttrs);
        const size_t close = open == std::string::npos ? std::string::npos : out.find('>', open);
        if (close != std::string::npos) out.insert(close + 1, "\n" + std::string(loaderScript()));
    }
    out = stripRegions(out, "<!-- qv-passkey-start -->", "<!-- qv-passkey-end -->");
    out = stripRegions(out, "// qv-passkey-js-start", "// qv-passkey-js-end");
    // Inserted after the loader but at the same spot, directly behind "<head>", so the mirror
    // script ends up in front of the loader and runs first.
    if (!mirrorScript.empty() && !pageHas(out, kMirrorMarker)) insertAfterHead(out, mirrorScript);
    return out;
}

std::string injectStartRoute(std::string_view page, std::string_view route) {
    std::string out(page);
    const size_t at = out.find(kHeadTag);
    if (at == std::string::npos) return out;
    out.insert(at + kHeadTag.size(),
               "<script>window.__qvSuiteStartRoute = " + json::quoteString(route) + ";</script>\n");
    return out;
}

Result<std::string> gunzip(std::string_view bytes, size_t cap) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip format only. From here on, each
    // return has to be preceded by inflateEnd, which frees the inflate state.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gunzip: init failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    // Guesses a fourfold expansion, limited by `cap`, so a large input does not reserve more than
    // the result may hold.
    out.reserve(std::min(cap, bytes.size() * 4));
    char buf[64 * 1024];
    int rc = Z_OK;
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const size_t got = sizeof buf - zs.avail_out;
        // Checked before the append, so `out` never grows past `cap`; a body of exactly `cap`
        // bytes is accepted.
        if (out.size() + got > cap) {
            inflateEnd(&zs);
            return Error("gunzip: decoded body exceeds 64 MiB");
        }
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            // Input left after a member's end must be another gzip member. The reset keeps the
            // input position and `out`, so members are decoded one after another into the same
            // string.
            if (zs.avail_in == 0) break;
            inflateReset(&zs);  // another member follows
            continue;
        }
        if (zs.avail_in == 0 && got == 0) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    // Z_BUF_ERROR means inflate could make no progress because the input ran out before the
    // stream's end, as with a truncated or empty body.
    const std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "invalid data");
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return Error("gunzip: " + why);
    return out;
}

}  // namespace qv::desktop::hosted
