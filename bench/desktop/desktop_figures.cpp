// Figures of the whole desktop, measured on the real executable under Xvfb with the notification
// daemon mock (the end-to-end harness): start to a painted sign-in page, delivery to Notify for
// 20 messages, a burst of 1,000 page events with a service call beside it, and the process's
// RSS with an open 10,000-message inbox (the web process apart).
//
// Needs the Dovecot and SMTP test servers and a session bus:
//   dbus-run-session -- build/test/bench/desktop/desktop_figures [start|notify|burst|rss]...
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "e2e/desktop/harness.hpp"

namespace {

using namespace qv::desktop_e2e;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// From the spawn to the sign-in page's first contentful paint as the page itself recorded it
// (Paint Timing, else the end of its load event), both on the wall clock.
void startToSignIn() {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        Desktop d("bench-start-" + std::to_string(i));
        const double t0 = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
        d.start();
        d.waitFor("document.readyState === 'complete' && document.getElementById('login-form')", 30s, "the sign-in page");
        json painted = d.eval(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "const nav = performance.getEntriesByType('navigation')[0];"
            "return {at: performance.timeOrigin + (p ? p.startTime : nav.loadEventEnd), fcp: !!p};");
        runs.push_back(painted["at"].get<double>() - t0);
        if (i == 0 && painted["fcp"] != true) std::printf("(no paint timing entry: the end of the load event is used)\n");
        d.stop();
    }
    std::printf("start -> sign-in page painted: median %.0f ms, max %.0f ms (5 starts)\n", percentile(runs, 0.5),
                percentile(runs, 1.0));
}

void signedIn(Desktop& d, const qv::testing::MailUser& u) {
    d.start();
    d.connectAndSignIn(u);
    const std::string settled =
        "(window.__qvSyncState = window.__qvSyncState || 'pending', "
        "fetch('/api/sync/status', {cache: 'no-store'}).then(r => r.json()).then(s => "
        "{ window.__qvSyncState = (!s.syncing && s.idleRunning) ? 'done' : 'busy'; }).catch(() => {}), "
        "window.__qvSyncState === 'done')";
    d.waitFor(settled, 600s, "the end of the full synchronisation");
}

void deliveryToNotify() {
    auto user = qv::testing::freshMailUser("benchnote");
    Desktop d("bench-notify");
    signedIn(d, user);
    std::this_thread::sleep_for(1s);
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
        clearCalls(*stage->bus);
        const auto t0 = Clock::now();
        append(user, 1, "", "Bench " + std::to_string(i), "Bench Sender");
        const auto appended = Clock::now();
        auto calls = waitNotifies(1, 10s);
        if (calls.empty()) throw std::runtime_error("no Notify for message " + std::to_string(i));
        runs.push_back(ms(Clock::now() - appended));
        (void)t0;
    }
    std::printf("delivery -> Notify (20 messages, from the APPEND's answer): median %.0f ms, p99 %.0f ms\n",
                percentile(runs, 0.5), percentile(runs, 0.99));
    d.stop();
}

void burst() {
    auto user = qv::testing::freshMailUser("benchburst");
    Desktop d("bench-burst");
    signedIn(d, user);
    d.eval("window.__qvBurst = []; window.__qvRuntime.on('qv:bench', e => window.__qvBurst.push(e.data)); return true;");
    // The service call starts as the burst is queued; its answer time is read in the page.
    d.eval("window.__qvCall = null; setTimeout(() => { const t = performance.now();"
           "window.__qvRuntime.call('main.NotifyService.CheckAuthorization').then(() => {"
           "window.__qvCall = performance.now() - t; }); }, 0); window.__qvT0 = performance.now(); return true;");
    d.cmd({{"op", "burst"}, {"event", "qv:bench"}, {"count", 1000}});
    d.waitFor("window.__qvBurst.length === 1000 && window.__qvCall !== null", 30s, "the burst");
    json out = d.eval(
        "let inOrder = true; for (let i = 0; i < 1000; i++) if (window.__qvBurst[i] !== i) inOrder = false;"
        "return {inOrder, call: window.__qvCall, all: performance.now() - window.__qvT0};");
    std::printf("1,000 page events: in order %s, all delivered within %.0f ms; service call beside them %.1f ms\n",
                out["inOrder"] == true ? "yes" : "NO", out["all"].get<double>(), out["call"].get<double>());
    d.stop();
}

long rssKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void rss() {
    auto user = qv::testing::freshMailUser("benchrss");
    const auto t0 = Clock::now();
    append(user, 10000, "", "Inbox filler");
    std::printf("(appended 10,000 messages in %.0f s)\n", ms(Clock::now() - t0) / 1000);
    Desktop d("bench-rss");
    const auto s0 = Clock::now();
    signedIn(d, user);
    std::printf("(signed in and fully synchronised in %.0f s)\n", ms(Clock::now() - s0) / 1000);
    d.eval("location.reload(); return true;");
    std::this_thread::sleep_for(3s);
    d.waitFor("document.querySelectorAll('#message-list [data-message-id]').length > 0", 30s, "the inbox");
    std::this_thread::sleep_for(5s);
    std::printf("RSS with an open 10,000-message inbox: %.1f MB (quorvane process; web process apart)\n",
                static_cast<double>(rssKB(d.pid())) / 1024.0);
    d.stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.empty()) what = {"start", "notify", "burst", "rss"};
    stage = new Stage;
    try {
        stage->SetUp();
        for (const auto& w : what) {
            if (w == "start") startToSignIn();
            else if (w == "notify") deliveryToNotify();
            else if (w == "burst") burst();
            else if (w == "rss") rss();
        }
    } catch (const std::exception& e) {
        std::cerr << "desktop_figures: " << e.what() << "\n";
        stage->TearDown();
        return 1;
    }
    stage->TearDown();
    return 0;
}
