// Figures of the suite applications in local mode, measured on the real executable under Xvfb
// (the end-to-end harness): the mail window from its start to the inbox painted with the core
// already running (warm) and with the core started by the window (cold), and LaunchApp from the
// mail window to the notes window shown.
//
// Needs the Dovecot and SMTP test servers and a session bus:
//   dbus-run-session -- build/test/bench/desktop/suite_figures [warm|cold|launch]...
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <regex>

#include "e2e/desktop/harness.hpp"

namespace {

using namespace qv::desktop_e2e;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One home in local mode, signed in once; later windows reuse the suite session.
class Suite {
public:
    Suite() : home_("bench-suite") {
        fs::create_directories(dir());
        std::ofstream(dir() + "/suite.json") << R"({"connection":{"mode":"local","instance_url":""}})";
        user_ = qv::testing::freshMailUser("suitebench");
        append(user_, 20, "", "Bench");
        launch_.socket = "{slug}.sock";
        Desktop d("bench-suite", Home::Existing);
        d.start(launch_);
        d.connectAndSignIn(user_);
        waitInbox(d);
        d.stop();
    }
    ~Suite() { stopCore(); }

    std::string dir() const { return home_.home() + "/.config/QuorvaneSuite"; }
    const Desktop::Launch& launch() const { return launch_; }

    static void waitInbox(Desktop& d) {
        d.waitFor("location.pathname.indexOf('/mailbox/') === 0 && "
                  "document.querySelectorAll('#message-list [data-message-id]').length === 20",
                  60s, "the inbox");
    }

    // From the spawn to the inbox page's first contentful paint as the page recorded it.
    double startToInbox() {
        Desktop d("bench-suite", Home::Existing);
        const double t0 = wallMs();
        d.start(launch_);
        waitInbox(d);
        json painted = d.eval(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "const nav = performance.getEntriesByType('navigation')[0];"
            "return performance.timeOrigin + (p ? p.startTime : nav.loadEventEnd);");
        d.stop();
        return painted.get<double>() - t0;
    }

    void stopCore() {
        auto j = json::parse(readAll(dir() + "/core.json"), nullptr, false);
        if (!j.is_object()) return;
        const pid_t pid = static_cast<pid_t>(j.value("pid", 0));
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }

    Desktop home_;
    qv::testing::MailUser user_;
    Desktop::Launch launch_;
};

void warm(Suite& s) {
    (void)s.startToInbox();  // the core is up from here on
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(s.startToInbox());
    std::printf("suite window -> inbox painted, warm core: median %.0f ms, max %.0f ms (5 starts)\n",
                percentile(runs, 0.5), percentile(runs, 1.0));
}

void cold(Suite& s) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        s.stopCore();
        runs.push_back(s.startToInbox());
    }
    std::printf("suite window -> inbox painted, cold (core start included): median %.0f ms, max %.0f ms (5 starts)\n",
                percentile(runs, 0.5), percentile(runs, 1.0));
}

void launchSibling(Suite& s) {
    Desktop mail("bench-suite", Home::Existing);
    mail.start(s.launch());
    Suite::waitInbox(mail);
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const std::string before = readAll(mail.dataDir() + "/mail.log");
        const auto t0 = Clock::now();
        if (mail.eval("return window.__qvRuntime.call('main.SuiteService.LaunchApp', 'Notes')") != "ok")
            throw std::runtime_error("LaunchApp did not answer ok");
        std::smatch m;
        std::string log;
        const std::regex launched(R"(\[suite\] launched Jotterby \(pid (\d+)\))");
        while (true) {
            log = readAll(mail.dataDir() + "/mail.log").substr(before.size());
            if (std::regex_search(log, m, launched)) break;
            std::this_thread::sleep_for(5ms);
        }
        Desktop notes("bench-suite", Home::Existing);
        notes.attach(static_cast<pid_t>(std::stoi(m[1].str())), "notes.sock");  // the window exists and is shown
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ::kill(notes.pid(), SIGTERM);
        for (int k = 0; k < 400 && ::kill(notes.pid(), 0) == 0; ++k) std::this_thread::sleep_for(50ms);
    }
    mail.stop();
    std::printf("LaunchApp -> sibling window shown: median %.0f ms, max %.0f ms (5 launches)\n", percentile(runs, 0.5),
                percentile(runs, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.empty()) what = {"warm", "cold", "launch"};
    stage = new Stage;
    try {
        stage->SetUp();
        Suite s;
        for (const auto& w : what) {
            if (w == "warm") warm(s);
            else if (w == "cold") cold(s);
            else if (w == "launch") launchSibling(s);
        }
    } catch (const std::exception& e) {
        std::cerr << "suite_figures: " << e.what() << "\n";
        stage->TearDown();
        return 1;
    }
    stage->TearDown();
    return 0;
}
