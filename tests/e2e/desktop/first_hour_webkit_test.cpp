// A new user's first hour in the desktop's own engine (WebKitGTK): the sign-in page declares the
// icon the signed-in pages use and everything it loads answers; the first event of a new account
// follows its first calendar without a second "Add Event"; contacts at a phone's width keep every
// action inside the window; a meeting the organizer cancels after it was accepted shows as
// cancelled in the card and the calendar until "Remove from calendar" takes it out. Screenshots
// in both themes (webkit-first-hour-*.png). The same checks in Chromium are in tests/e2e/invites
// and tests/e2e/calendar.
#include <gtest/gtest.h>

#include "e2e/support/meeting_mail.hpp"
#include "harness.hpp"

namespace qv::desktop_e2e::first_hour {
namespace {

std::string quoted(const std::string& s) { return json(s).dump(); }

// Screenshots of the window as it stands, light and dark.
void bothThemes(Desktop& d, const std::string& name) {
    d.eval("document.documentElement.classList.remove('dark'); return true;");
    d.screenshot("webkit-first-hour-" + name + "-light.png");
    d.eval("document.documentElement.classList.add('dark'); return true;");
    d.screenshot("webkit-first-hour-" + name + "-dark.png");
    d.eval("document.documentElement.classList.remove('dark'); return true;");
}

void go(Desktop& d, const std::string& path, const std::string& ready) {
    d.eval("location.href = " + quoted(path) + "; return true;");
    d.waitFor("location.pathname === " + quoted(path) + " && document.readyState === 'complete' && " + ready, 30s,
              path);
}

// How far the element lies outside the window, in CSS px (-1 when it is missing or not shown).
int outside(Desktop& d, const std::string& selector) {
    return d
        .eval("const el = document.querySelector(" + quoted(selector) +
              "); if (!el) return -1; const r = el.getBoundingClientRect(); if (!r.width) return -1;"
              " return Math.max(0, -r.left, r.right - window.innerWidth);")
        .get<int>();
}

// The inbox row's address of the message with that subject, once it is listed.
std::string messageHref(Desktop& d, const std::string& subject) {
    const std::string find =
        "[...document.querySelectorAll('#message-list [data-message-id]')].find(r => "
        "r.textContent.includes(" +
        quoted(subject) + "))";
    d.waitFor(find, 60s, subject + " in the inbox");
    return d.eval("return " + find + ".dataset.href;").get<std::string>();
}

TEST(DesktopFirstHour, SignInFirstEventContactsOnAPhoneAndACancelledMeeting) {
    auto user = qv::testing::freshMailUser("firsthour");
    auto organizer = qv::testing::freshMailUser("olgadesk");
    qv::testing::deliverMessage(user.address, qv::e2etest::meetingMail(organizer.address, user.address, false));
    Desktop d("first-hour");
    d.start();
    d.waitFor("!document.getElementById('setup-panel').classList.contains('hidden')", 15s, "the first page");

    // The sign-in page: its icon, and every resource it loaded answers.
    EXPECT_EQ(
        d.eval("const l = document.querySelector('link[rel~=\"icon\"]'); return l ? l.getAttribute('href') : '';"),
        "/static/favicon.svg");
    EXPECT_EQ(d.eval("return fetch('/static/favicon.svg').then(r => r.status + ' ' + r.headers.get('content-type'));")
                  .get<std::string>()
                  .rfind("200 image/svg", 0),
              0u);
    const json failed = d.eval(
        "return Promise.all(performance.getEntriesByType('resource').map(e => fetch(e.name).then("
        "r => r.status >= 400 ? r.status + ' ' + e.name : '', () => 'unreachable ' + e.name)))"
        ".then(all => all.filter(Boolean));");
    EXPECT_TRUE(failed.empty()) << failed.dump();
    bothThemes(d, "signin");

    d.connectAndSignIn(user);
    const std::string request = messageHref(d, "Invitation: Budget sync");

    // The first event of a new account.
    go(d, "/calendar", "!!document.querySelector('#cal-grid .cal-day')");
    d.eval("document.querySelector('[onclick*=\"calOpenEventModal\"]').click(); return true;");
    d.waitFor("!document.getElementById('cal-calendar-modal').classList.contains('hidden')", 10s,
              "the new-calendar dialog");
    d.type("#cal-calendar-name", "Home");
    d.eval("document.querySelector('#cal-calendar-form button[type=submit]').click(); return true;");
    d.waitFor("!document.getElementById('cal-event-modal').classList.contains('hidden')", 10s,
              "the event dialog after Create");
    EXPECT_EQ(d.eval("return document.querySelector('#cal-event-calendar option:checked').textContent.trim();"),
              "Home");
    d.type("#cal-event-title", "Dinner with Ann");
    bothThemes(d, "first-event");
    d.click("#cal-event-save");
    d.waitFor("[...document.querySelectorAll('.cal-event')].some(e => e.textContent.includes('Dinner with Ann'))", 10s,
              "the first event in the month");

    // Contacts at a phone's width.
    EXPECT_EQ(d.eval("return fetch('/api/contacts/create', {method: 'POST', headers: {'Content-Type': "
                     "'application/json'}, body: JSON.stringify({contact_name: 'Ada Lovelace', contact_email: "
                     "'ada.lovelace.of.the.analytical.engine@example.org', company: 'Analytical Engines'})})"
                     ".then(r => r.status);"),
              200);
    ASSERT_EQ(d.cmd({{"op", "resize"}, {"width", 390}, {"height", 844}})["ok"], true);
    d.waitFor("window.innerWidth === 390", 10s, "the window at 390 px");
    go(d, "/contacts", "!!document.querySelector('tr.qv-contact-row')");
    EXPECT_EQ(d.eval("return document.getElementById('contacts-total').textContent.trim();"), "1 contact");
    for (const char* sel : {"tr.qv-contact-row button[title=\"Labels\"]", "tr.qv-contact-row .qv-contact-edit",
                            "tr.qv-contact-row .qv-contact-delete"})
        EXPECT_EQ(outside(d, sel), 0) << sel;
    EXPECT_LE(d.eval("return document.documentElement.scrollWidth - window.innerWidth;").get<int>(), 0);
    bothThemes(d, "contacts-390");
    ASSERT_EQ(d.cmd({{"op", "resize"}, {"width", 1280}, {"height", 800}})["ok"], true);
    d.waitFor("window.innerWidth === 1280", 10s, "the window at 1280 px");

    // A meeting accepted, then cancelled by its organizer.
    go(d, request, "!!document.getElementById('invite-card')");
    d.eval(
        "[...document.querySelectorAll('#invite-actions button')].find(b => b.textContent.includes('Accept'))"
        ".click(); return true;");
    d.waitFor("document.querySelector('#invite-card[data-rsvp=\"accepted\"]')", 15s, "the accepted card");
    qv::testing::deliverMessage(user.address, qv::e2etest::meetingMail(organizer.address, user.address, true));
    go(d, "/mailbox/" + user.address + "/inbox", "!!document.getElementById('message-list')");
    const std::string cancel = messageHref(d, "Canceled: Budget sync");
    go(d, cancel, "!!document.getElementById('invite-card')");
    EXPECT_EQ(d.eval("return document.getElementById('invite-title').textContent.trim();"), "Canceled: Budget sync");
    EXPECT_EQ(outside(d, "#invite-remove"), 0) << "Remove from calendar is offered";
    bothThemes(d, "cancelled-card");
    go(d, "/calendar", "!!document.querySelector('#cal-grid .cal-day')");
    d.waitFor("document.querySelector('.cal-event[data-cancelled=\"true\"]')", 10s, "the cancelled meeting");
    EXPECT_NE(d.eval("return document.querySelector('.cal-event[data-cancelled=\"true\"]').textContent;")
                  .get<std::string>()
                  .find("Canceled: Budget sync"),
              std::string::npos);
    bothThemes(d, "cancelled-calendar");
    go(d, cancel, "!!document.getElementById('invite-remove')");
    d.click("#invite-remove");
    d.waitFor("!document.getElementById('invite-remove')", 15s, "the card after the removal");
    go(d, "/calendar", "!!document.querySelector('#cal-grid .cal-day')");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.eval("return document.querySelectorAll('.cal-event[data-cancelled]').length;"), 0);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qv::desktop_e2e::first_hour
