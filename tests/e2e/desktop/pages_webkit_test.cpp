// Every page a person reaches, in the desktop's own engine (WebKitGTK): the window set to a
// phone's width and to a desktop's, in the light and the dark theme the account chose. The page
// is as dark as the account, nothing is wider than the window, the titles that shrink on a phone
// are not cut; a screenshot of each (webkit-<page>-<width>-<theme>.png). The same walk in
// Chromium is tests/e2e/pages; the two share the page table and the seed data
// (tests/e2e/support/pages.json).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace qv::desktop_e2e {
namespace {

struct PageCase {
    std::string name, path, ready;
    std::vector<std::string> uncut = {};
    std::vector<std::string> visible = {};
    std::string settled = "true";  // what else shows the page is ready
    bool themed = true;            // whether the page follows the account's theme
};

// The table, seed data, themes and window sizes shared with the Chromium walk.
const json& shared() {
    static const json table = json::parse(readAll(QV_E2E_DIR "/../support/pages.json"));
    return table;
}

// The spreadsheet engine has drawn its grid, where the page embeds it.
constexpr const char* kEngineReady =
    "(() => { const f = document.querySelector('iframe');"
    " return !f || (f.contentDocument && f.contentDocument.querySelector('.cw-root')); })()";

// `path` with each {name} replaced by vars[name]; a name without a value fails the test.
std::string fill(const std::string& path, const std::map<std::string, std::string>& vars) {
    std::string out;
    for (size_t at = 0; at < path.size();) {
        const size_t open = path.find('{', at), close = path.find('}', open);
        if (open == std::string::npos || close == std::string::npos) {
            out += path.substr(at);
            break;
        }
        const auto v = vars.find(path.substr(open + 1, close - open - 1));
        if (v == vars.end()) ADD_FAILURE() << "no value for " << path.substr(open, close - open + 1) << " in " << path;
        out += path.substr(at, open - at) + (v != vars.end() ? v->second : std::string());
        at = close + 1;
    }
    return out;
}

// How far the document reaches past the window ("over", CSS pixels) and what sticks out
// ("sticking"), measured as the Chromium walk measures it.
std::string pageFit() {
    static const std::string body = "return (" + readAll(QV_E2E_DIR "/../support/page_fit.js") + ");";
    return body;
}

std::string quoted(const std::string& s) { return json(s).dump(); }

class PagesWalk {
public:
    explicit PagesWalk(Desktop& d) : d_(d) {}

    void post(const std::string& url, const json& body) {
        const json status =
            d_.eval("return fetch(" + quoted(url) +
                    ", {method: 'POST', headers: {'Content-Type': 'application/json'}, body: " + quoted(body.dump()) +
                    "}).then(r => r.status);");
        ASSERT_EQ(status, 200) << url;
    }

    std::vector<PageCase> table(const std::string& mailbox) {
        const std::string message = d_.eval("return document.querySelector('[data-message-id]').dataset.href;");
        const json files = d_.eval("return fetch('/api/files/list').then(r => r.json());");
        std::string doc, sheet;
        for (const auto& f : files["files"]) {
            if (f["kind"] == "doc") doc = std::to_string(f["id"].get<int64_t>());
            if (f["kind"] == "sheet") sheet = std::to_string(f["id"].get<int64_t>());
        }
        EXPECT_FALSE(doc.empty() || sheet.empty()) << files.dump();
        const std::map<std::string, std::string> vars{
            {"mailbox", mailbox}, {"message", message}, {"doc", doc}, {"sheet", sheet}};
        std::vector<PageCase> pages;
        for (const json& p : shared()["pages"]) {
            if (p.contains("skip") && p["skip"].contains("webkit")) continue;
            using Names = std::vector<std::string>;
            pages.push_back({p["name"].get<std::string>(), fill(p["path"].get<std::string>(), vars),
                             p["ready"].get<std::string>(), p.value("uncut", Names{}), p.value("visible", Names{}),
                             p.value("engine", false) ? kEngineReady : "true", !p.contains("themeless")});
        }
        return pages;
    }

    void resize(int width, int height) {
        const json r = d_.cmd({{"op", "resize"}, {"width", width}, {"height", height}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        d_.waitFor("window.innerWidth === " + std::to_string(width), 10s, "the window at " + std::to_string(width));
    }

    // Opens the page and waits until it is ready and its width has stopped moving.
    void open(const PageCase& p) {
        d_.eval("location.href = " + quoted(p.path) + "; return true;");
        d_.waitFor("location.pathname + location.search === " + quoted(p.path) +
                       " && document.readyState === 'complete' && document.querySelector(" + quoted(p.ready) + ") && " +
                       p.settled,
                   30s, p.name);
        json last = d_.eval(pageFit())["over"];
        for (int same = 0; same < 3;) {
            std::this_thread::sleep_for(150ms);  // the interval the width is sampled at
            const json now = d_.eval(pageFit())["over"];
            same = now == last ? same + 1 : 0;
            last = now;
        }
    }

    // The faults of the page as it stands, prefixed with `where`.
    void look(const PageCase& p, const std::string& where, bool dark, std::vector<std::string>& faults) {
        if (p.themed && d_.eval("return document.documentElement.classList.contains('dark');").get<bool>() != dark)
            faults.push_back(where + ": not in the theme the account chose");
        const json fit = d_.eval(pageFit());
        if (const int over = fit["over"].get<int>(); over > 0)
            faults.push_back(where + ": " + std::to_string(over) + " px wider than the window (" +
                             fit["sticking"].get<std::string>() + ")");
        for (const auto& sel : p.uncut) {
            const bool whole = d_.eval("const el = document.querySelector(" + quoted(sel) +
                                       "); return !!el && el.scrollWidth <= el.clientWidth + 1;")
                                   .get<bool>();
            if (!whole) faults.push_back(where + ": " + sel + " cut");
        }
        for (const auto& sel : p.visible) {
            const bool inside = d_.eval("const el = document.querySelector(" + quoted(sel) +
                                        "); if (!el) return false; const r = el.getBoundingClientRect();"
                                        " return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth + 1;")
                                    .get<bool>();
            if (!inside) faults.push_back(where + ": " + sel + " off the window");
        }
    }

private:
    Desktop& d_;
};

TEST(DesktopPages, EveryPageFitsAPhoneAndADesktopInBothThemes) {
    auto user = qv::testing::freshMailUser("pagewalk");
    append(user, 3, "", "Planning round");
    Desktop d("pagewalk");
    d.start();
    d.connectAndSignIn(user);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length === 3", 30s, "the synced inbox");

    PagesWalk walk(d);
    for (const json& s : shared()["seed"]) walk.post(s["url"].get<std::string>(), s["body"]);
    const std::string mailbox = "/mailbox/" + user.address;
    const std::vector<PageCase> pages = walk.table(mailbox);

    // Every page is looked at before the test fails, so one run names every fault.
    std::vector<std::string> faults;
    for (const json& t : shared()["themes"]) {
        walk.post(t["choose"]["url"].get<std::string>(), t["choose"]["body"]);
        const auto theme = t["name"].get<std::string>();
        const bool dark = t["dark"].get<bool>();
        for (const json& v : shared()["viewports"]) {
            const int width = v["width"].get<int>();
            walk.resize(width, v["height"].get<int>());
            for (const PageCase& p : pages) {
                const std::string where = p.name + " at " + std::to_string(width) + " px, " + theme;
                walk.open(p);
                walk.look(p, where, dark, faults);
                d.screenshot("webkit-" + p.name + "-" + std::to_string(width) + "-" + theme + ".png");
            }
        }
    }
    std::string all;
    for (const auto& f : faults) all += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << faults.size() << " fault(s):" << all;
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qv::desktop_e2e
