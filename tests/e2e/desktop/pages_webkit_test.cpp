// Every page a person reaches, in the desktop's own engine (WebKitGTK): the window set to a
// phone's width and to a desktop's, in the light and the dark theme the account chose. The page
// is as dark as the account, nothing is wider than the window, the titles that shrink on a phone
// are not cut; a screenshot of each (webkit-<page>-<width>-<theme>.png). The same walk in
// Chromium is tests/e2e/pages.
#include <gtest/gtest.h>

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
};

// The spreadsheet engine has drawn its grid, where the page embeds it.
constexpr const char* kEngineReady =
    "(() => { const f = document.querySelector('iframe');"
    " return !f || (f.contentDocument && f.contentDocument.querySelector('.cw-root')); })()";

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
        return {
            {"inbox", mailbox + "/inbox", "[data-message-id]"},
            {"message", message, "#main-content"},
            {"outbox", mailbox + "/outbox", "#main-content"},
            {"compose", "/compose", "#editor"},
            {"calendar", "/calendar", "#cal-grid", {"#cal-title"}},
            {"chat", "/chat", "#main-content"},
            {"contacts", "/contacts", "#main-content"},
            {"files", "/files", "#files-title", {"#files-title"}},
            {"file-doc", "/files/view?id=" + doc, "body"},
            {"file-sheet", "/files/view?id=" + sheet, "body", {}, {}, kEngineReady},
            {"notes", "/notes", "#main-content"},
            {"settings", "/settings", "#settings-page"},
            {"settings-delegates", "/settings/delegates", "#main-content"},
            {"settings-filters", "/settings/filters", "#main-content"},
            {"settings-chat", "/settings/chat", "#settings-page"},
            {"settings-calendar", "/settings/calendar", "#settings-page"},
            {"settings-notes", "/settings/notes", "#settings-page"},
            {"settings-contacts", "/settings/contacts", "#settings-page"},
            {"admin", "/settings/admin", "tr.admin-user-row", {}, {".admin-toggle", ".admin-row-resync"}},
        };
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
        if (d_.eval("return document.documentElement.classList.contains('dark');").get<bool>() != dark)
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
    walk.post("/api/files/create", {{"name", "Quarterly launch plan for the northern region"},
                                    {"kind", "doc"},
                                    {"body", "<h1>Launch plan</h1><p>Draft</p>"}});
    walk.post("/api/files/create",
              {{"name", "Budget"}, {"kind", "sheet"}, {"body", "item,cost\nvenue,1200\ncatering,800\n"}});
    walk.post("/api/notes/create", {{"title", "Agenda"}, {"body", "Points to raise"}});
    walk.post("/api/contacts/create", {{"contact_name", "Ada Lovelace"},
                                       {"contact_email", "ada@example.org"},
                                       {"company", "Analytical Engines"},
                                       {"phone", ""},
                                       {"notes", ""}});
    const std::string mailbox = "/mailbox/" + user.address;
    const std::vector<PageCase> pages = walk.table(mailbox);

    // Every page is looked at before the test fails, so one run names every fault.
    std::vector<std::string> faults;
    for (const bool dark : {false, true}) {
        walk.post("/api/settings", {{"dark_mode", dark}});
        const std::string theme = dark ? "dark" : "light";
        for (const int width : {390, 1280}) {
            walk.resize(width, width < 600 ? 844 : 800);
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
