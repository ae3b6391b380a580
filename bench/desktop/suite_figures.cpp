// Figures of the suite applications in local mode, measured on the real executable under Xvfb
// (the end-to-end harness): the mail window from its start to the inbox painted with the core
// already running (warm) and with the core started by the window (cold), and LaunchApp from the
// mail window to the notes window shown. `ratios` sets the two window starts against WebKitGTK's
// own floors, alternated in one run: the bare window loading "<p>hi</p>" (the floor) and the bare
// window loading the inbox page this run's server sends, saved without its scripts (the inbox
// floor: what WebKitGTK itself takes to paint that page). It prints the suite mail window with
// the core running and the signed-in single-process desktop, each to its inbox painted, as
// medians of 7 and their ratios to both floors' medians, each run's own ratios, and in how many
// runs that first paint came before the page scripts ran. With QV_BASE_EXE set to another build
// of the executable, `ratios` measures that build's two starts in the same alternation, as a
// yardstick for a change. `shell` only saves the inbox page where webkit_floor looks for it;
// `look` takes screenshots of the inbox, of this build and of the base build.
//
// `chooser` times a fresh home's first-run chooser from "Continue" to the local mail window (with
// QV_BASE_EXE, the base build alternated): the time with no window on the screen, read from the
// X server.
// Needs the Dovecot and SMTP test servers and a session bus:
//   dbus-run-session -- build/test/bench/desktop/suite_figures [warm|cold|launch|ratios|shell|look|chooser]...
// Each figure is followed by its breakdown: the processes' start marks (QV_START_TRACE) and the
// inbox page's own navigation timings, as medians in ms from the spawn (or from LaunchApp).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "../percentile.hpp"
#include "e2e/desktop/harness.hpp"

#include <X11/Xlib.h>

namespace {

using namespace qv::desktop_e2e;

using qv::bench::percentile;

double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Medians of named moments over several runs, printed in the order of their medians.
class Breakdown {
public:
    void add(const std::string& what, double ms) { at_[what].push_back(ms); }
    // The "[start] <epoch ms> <what>" marks of a log text, the first of each name, from t0.
    void addMarks(const std::string& log, double t0) {
        static const std::regex mark(R"(\[start\] (\d+) ([^\n]+))");
        std::map<std::string, double> first;
        for (std::sregex_iterator it(log.begin(), log.end(), mark), end; it != end; ++it) {
            std::string what = (*it)[2].str();
            // One name per path, whatever the account in it.
            what = std::regex_replace(what, std::regex("/mailbox/[^/ ]+/"), "/mailbox/<a>/");
            first.emplace(what, std::stod((*it)[1].str()) - t0);
        }
        for (const auto& [what, ms] : first) add(what, ms);
    }
    void print() const {
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [what, v] : at_) rows.emplace_back(percentile(v, 0.5), what);
        std::sort(rows.begin(), rows.end());
        for (const auto& [ms, what] : rows)
            std::printf("    %7.0f ms  %s%s\n", ms, what.c_str(),
                        at_.at(what).size() < runs_ ? " (not every run)" : "");
    }
    void runs(size_t n) { runs_ = n; }
    // In how many runs `a` came before `b` (runs that have both).
    size_t before(const std::string& a, const std::string& b) const {
        if (!at_.count(a) || !at_.count(b)) return 0;
        const auto &x = at_.at(a), &y = at_.at(b);
        size_t n = 0;
        for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) n += x[i] < y[i];
        return n;
    }

private:
    std::map<std::string, std::vector<double>> at_;
    size_t runs_ = 0;
};

// When each child process of `parent` started, in ms after `parent` itself started, by name: the
// web view's processes, at the 10 ms grain of /proc. Both come from the same tick counter, so
// the whole-second boot time of /proc/stat does not shift them.
std::map<std::string, double> childStarts(pid_t parent) {
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Parent pid and start time (ticks since boot) of a process, from /proc/<pid>/stat.
    auto stat = [](const std::string& dir, std::string& comm, int& ppid, double& start) {
        const std::string text = readAll(dir + "/stat");
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return false;
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; rest >> x && f.size() < 20;) f.push_back(x);
        // After the name: state, ppid, ..., starttime is the 20th.
        if (f.size() < 20) return false;
        comm = text.substr(open + 1, close - open - 1);
        ppid = std::stoi(f[1]);
        start = std::stod(f[19]);
        return true;
    };
    std::map<std::string, double> out;
    std::string comm;
    int ppid = 0;
    double parentStart = 0;
    if (!stat("/proc/" + std::to_string(parent), comm, ppid, parentStart)) return out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        double start = 0;
        if (!stat(e.path().string(), comm, ppid, start) || ppid != parent) continue;
        while (out.count(comm)) comm += "'";  // a second process of that name
        out.emplace(comm, (start - parentStart) * tick);
    }
    return out;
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
        launch_.env["QV_START_TRACE"] = "1";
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
        d.waitFor(
            "location.pathname.indexOf('/mailbox/') === 0 && "
            "document.querySelectorAll('#message-list [data-message-id]').length === 20",
            60s, "the inbox");
    }

    // From the spawn to the inbox page's first contentful paint as the page recorded it; the
    // run's marks and page timings go to `parts`.
    double startToInbox(Breakdown& parts) {
        Desktop d("bench-suite", Home::Existing);
        return inboxPainted(d, launch_, parts);
    }

    // Starts the process of `d`, waits for its inbox and answers the ms from the spawn to the
    // page's first contentful paint; the marks and page timings of the run go to `parts`.
    static double inboxPainted(Desktop& d, const Desktop::Launch& launch, Breakdown& parts) {
        const size_t logFrom = readAll(d.dataDir() + "/mail.log").size();
        const double t0 = wallMs();
        d.start(launch);
        waitInbox(d);
        // The rows can be there before the paint entry is: a figure read then would be the
        // navigation's start.
        d.waitFor("performance.getEntriesByName('first-contentful-paint').length > 0", 30s, "the first paint");
        // The window process starts within a millisecond of t0: its children are placed from it.
        for (const auto& [name, at] : childStarts(d.pid())) parts.add("process started: " + name, at);
        json page = d.eval(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "const nav = performance.getEntriesByType('navigation')[0];"
            "const o = performance.timeOrigin;"
            "return {painted: o + p.startTime, origin: o,"
            " response: o + nav.responseStart, received: o + nav.responseEnd,"
            " interactive: o + nav.domInteractive, 'scripts run': o + nav.domContentLoadedEventStart,"
            " loaded: o + nav.loadEventEnd,"
            " marks: performance.getEntriesByType('mark').map(m => [m.name, o + m.startTime])};");
        d.stop();
        parts.addMarks(readAll(d.dataDir() + "/mail.log").substr(logFrom), t0);
        for (const char* k : {"origin", "response", "received", "interactive", "scripts run", "loaded"})
            parts.add(std::string("page: inbox ") + k, page[k].get<double>() - t0);
        // Marks a page under study sets (performance.mark) join the breakdown by their names.
        for (const auto& m : page["marks"]) parts.add("page mark: " + m[0].get<std::string>(), m[1].get<double>() - t0);
        const double painted = page["painted"].get<double>() - t0;
        parts.add("page: inbox painted", painted);
        return painted;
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
    Breakdown parts, ignored;
    (void)s.startToInbox(ignored);  // the core is up from here on
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(s.startToInbox(parts));
    parts.runs(runs.size());
    std::printf("suite window -> inbox painted, warm core: median %.0f ms, max %.0f ms (5 starts)\n",
                percentile(runs, 0.5), percentile(runs, 1.0));
    parts.print();
}

void cold(Suite& s) {
    Breakdown parts;
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        s.stopCore();
        runs.push_back(s.startToInbox(parts));
    }
    parts.runs(runs.size());
    std::printf("suite window -> inbox painted, cold (core start included): median %.0f ms, max %.0f ms (5 starts)\n",
                percentile(runs, 0.5), percentile(runs, 1.0));
    parts.print();
}

// The signed-in single-process desktop of its own home, 20 messages in its inbox.
class SingleProcess {
public:
    SingleProcess() {
        Desktop d("bench-single");
        user_ = qv::testing::freshMailUser("singlebench");
        append(user_, 20, "", "Bench");
        launch_.env["QV_START_TRACE"] = "1";
        d.start(launch_);
        d.connectAndSignIn(user_);
        Suite::waitInbox(d);
        d.stop();
    }
    double startToInbox(Breakdown& parts) {
        Desktop d("bench-single", Home::Existing);
        return Suite::inboxPainted(d, launch_, parts);
    }

private:
    qv::testing::MailUser user_;
    Desktop::Launch launch_;
};

// The inbox page as the server sends it, with its scripts taken out (the style sheet is inline
// already) and the interface font the window names to it (--qv-ui-font) set in its head: what
// the window paints first, as webkit_floor's saved inbox page.
std::string saveInboxShell(Suite& s) {
    Desktop d("bench-suite", Home::Existing);
    d.start(s.launch());
    Suite::waitInbox(d);
    std::string page = d.eval("return fetch(location.href).then(r => r.text())").get<std::string>();
    const std::string font =
        d.eval("return getComputedStyle(document.documentElement).getPropertyValue('--qv-ui-font')").get<std::string>();
    d.stop();
    const size_t head = page.find("<head>");
    if (!font.empty() && head != std::string::npos)
        page.insert(head + 6, "<style>:root{--qv-ui-font:" + font + "}</style>");
    for (size_t at; (at = page.find("<script")) != std::string::npos;) {
        const size_t end = page.find("</script>", at);
        if (end == std::string::npos) throw std::runtime_error("the inbox page has an unclosed script");
        page.erase(at, end + 9 - at);
    }
    if (page.find("id=\"message-list\"") == std::string::npos) throw std::runtime_error("no message list in the inbox page");
    const std::string path = artifacts() + "/inbox-shell.html";
    std::ofstream(path, std::ios::binary) << page;
    return path;
}

struct FloorStart {
    double loaded = 0, painted = 0;  // ms from the spawn
};

// webkit_floor's own start: spawn to its page loaded and first painted in a bare window, in ms;
// the page is "<p>hi</p>", or the saved page at `page`. Its stages go to `parts`.
FloorStart floorStart(Breakdown& parts, const std::string& page = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv{const_cast<char*>(QV_WEBKIT_FLOOR), const_cast<char*>("--start-child")};
    if (!page.empty()) argv.push_back(const_cast<char*>(page.c_str()));
    argv.push_back(nullptr);
    std::map<std::string, std::string> env{{"DISPLAY", stage->display}, {"NO_AT_BRIDGE", "1"}};
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (!env.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    const double spawned = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    const int rc = posix_spawn(&pid, QV_WEBKIT_FLOOR, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char buf[256] = {};
    const ssize_t n = rc == 0 ? ::read(fds[0], buf, sizeof buf - 1) : -1;
    ::close(fds[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    if (n <= 0) throw std::runtime_error("webkit_floor did not report its start");
    char* rest = nullptr;
    FloorStart out;
    out.loaded = std::strtod(buf, &rest) - spawned;
    for (const char* what :
         {"floor: main entered", "floor: gtk initialised", "floor: web view made", "floor: window shown"})
        parts.add(what, std::strtod(rest, &rest) - spawned);
    const double painted = std::strtod(rest, &rest);
    if (painted <= 0) throw std::runtime_error("webkit_floor did not report its first paint");
    out.painted = painted - spawned;
    parts.add("floor: loaded", out.loaded);
    parts.add("floor: first painted", out.painted);
    parts.add("floor: page origin", std::strtod(rest, &rest) - spawned);
    parts.add("floor: page interactive", std::strtod(rest, &rest) - spawned);
    return out;
}

// QV_BASE_EXE names another build of the executable (the base of a change, say): its two window
// starts are then measured too, alternated with this build's, through the harness's wrapper hook
// and a two-line script that runs it in place of this build's executable.
struct BaseBuild {
    std::string wrapper;  // empty: no other build
    BaseBuild() {
        const char* exe = std::getenv("QV_BASE_EXE");
        if (!exe || !*exe) return;
        wrapper = std::string(QV_E2E_ARTIFACTS) + "/exec-base.sh";
        fs::create_directories(QV_E2E_ARTIFACTS);
        std::ofstream(wrapper) << "#!/bin/sh\nshift\nexec '" << exe << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
    }
    // Runs fn with the other build in place of this one.
    template <class F>
    double run(F fn) {
        ::setenv("QV_E2E_WRAP", wrapper.c_str(), 1);
        const double ms = fn();
        ::unsetenv("QV_E2E_WRAP");
        return ms;
    }
};

void ratios(Suite& s) {
    SingleProcess single;
    BaseBuild base;
    const std::string shell = saveInboxShell(s);
    Breakdown ignored, floorParts, shellParts, suiteParts, singleParts, baseSuiteParts, baseSingleParts;
    (void)s.startToInbox(ignored);  // the core is up from here on
    (void)floorStart(ignored);      // the session's accessibility bus comes up once
    std::vector<double> floor, floorPainted, shellPainted, shellLoaded, suite, desktop, baseSuite, baseDesktop;
    for (int i = 0; i < 7; ++i) {  // alternated, so that the machine's load falls on all of them
        const FloorStart bare = floorStart(floorParts);
        floor.push_back(bare.loaded);
        floorPainted.push_back(bare.painted);
        const FloorStart inbox = floorStart(shellParts, shell);
        shellPainted.push_back(inbox.painted);
        shellLoaded.push_back(inbox.loaded);
        suite.push_back(s.startToInbox(suiteParts));
        desktop.push_back(single.startToInbox(singleParts));
        if (base.wrapper.empty()) continue;
        baseSuite.push_back(base.run([&] { return s.startToInbox(baseSuiteParts); }));
        baseDesktop.push_back(base.run([&] { return single.startToInbox(baseSingleParts); }));
    }
    for (Breakdown* b : {&floorParts, &shellParts, &suiteParts, &singleParts, &baseSuiteParts, &baseSingleParts})
        b->runs(7);
    const double f = percentile(floor, 0.5), g = percentile(shellPainted, 0.5);
    auto row = [f, g](const char* what, const std::vector<double>& v) {
        if (v.empty()) return;
        const double m = percentile(v, 0.5);
        std::printf("| %s | %.0f ms | %.2f | %.2f |\n", what, m, m / f, m / g);
    };
    std::printf(
        "| start, medians of 7 in one run | median | ratio to the floor | ratio to the inbox floor |\n"
        "|---|---|---|---|\n");
    row("webkit_floor: bare window to \"<p>hi</p>\" loaded (the floor)", floor);
    row("webkit_floor: bare window to \"<p>hi</p>\" first painted", floorPainted);
    row("webkit_floor: bare window to the saved inbox page first painted (the inbox floor)", shellPainted);
    row("webkit_floor: bare window to the saved inbox page loaded", shellLoaded);
    row("suite mail window, core running: to the inbox painted", suite);
    row("single-process desktop, signed in: to the inbox painted", desktop);
    row("base build: suite mail window, core running", baseSuite);
    row("base build: single-process desktop, signed in", baseDesktop);
    // Each run's own ratios, in run order: how often a run stays under a bound.
    auto perRun = [](const char* what, const std::vector<double>& v, const std::vector<double>& by) {
        if (v.empty()) return;
        std::printf("%s:", what);
        for (size_t i = 0; i < v.size(); ++i) std::printf(" %.2f", v[i] / by[i]);
        std::printf("\n");
    };
    perRun("suite to the floor, per run", suite, floor);
    perRun("single-process to the floor, per run", desktop, floor);
    perRun("base suite to the floor, per run", baseSuite, floor);
    perRun("base single-process to the floor, per run", baseDesktop, floor);
    perRun("suite to the inbox floor, per run", suite, shellPainted);
    perRun("single-process to the inbox floor, per run", desktop, shellPainted);
    perRun("base suite to the inbox floor, per run", baseSuite, shellPainted);
    perRun("base single-process to the inbox floor, per run", baseDesktop, shellPainted);
    // The page's parse ends ("interactive") before any page script runs: a paint before it
    // showed the shell and the list the server sent, nothing the scripts made.
    std::printf(
        "first paint (shell and list) before the page scripts ran: suite %zu of %zu, single-process %zu of %zu\n",
        suiteParts.before("page: inbox painted", "page: inbox interactive"), suite.size(),
        singleParts.before("page: inbox painted", "page: inbox interactive"), desktop.size());
    std::printf("webkit_floor, \"<p>hi</p>\", breakdown (medians, ms from the spawn):\n");
    floorParts.print();
    std::printf("webkit_floor, the saved inbox page (%s), breakdown (medians, ms from the spawn):\n", shell.c_str());
    shellParts.print();
    std::printf("suite mail window, breakdown (medians, ms from the spawn):\n");
    suiteParts.print();
    std::printf("single-process desktop, breakdown (medians, ms from the spawn):\n");
    singleParts.print();
    if (base.wrapper.empty()) return;
    std::printf("base build: suite mail window, breakdown (medians, ms from the spawn):\n");
    baseSuiteParts.print();
    std::printf("base build: single-process desktop, breakdown (medians, ms from the spawn):\n");
    baseSingleParts.print();
}

// Screenshots of the suite mail window's inbox, of this build and (with QV_BASE_EXE) of the base
// build, for a change that must not alter how the page looks; with the font the page's text
// styles resolve to.
void look(Suite& s) {
    BaseBuild base;
    auto shot = [&s](const std::string& name) {
        Desktop d("bench-suite", Home::Existing);
        d.start(s.launch());
        Suite::waitInbox(d);
        d.waitFor("document.fonts.status === 'loaded'", 10s, "the fonts");
        std::this_thread::sleep_for(500ms);  // the list's relative times and the sync dot settle
        const std::string font =
            d.eval("return getComputedStyle(document.documentElement).getPropertyValue('--qv-ui-font') || '(unset)'")
                .get<std::string>();
        std::printf("%s: %s (--qv-ui-font %s)\n", name.c_str(), d.screenshot(name).c_str(), font.c_str());
        d.stop();
        return 0.0;
    };
    shot("inbox-this-build.png");
    if (!base.wrapper.empty()) base.run([&] { return shot("inbox-base-build.png"); });
}

void launchSibling(Suite& s) {
    Desktop mail("bench-suite", Home::Existing);
    mail.start(s.launch());
    Suite::waitInbox(mail);
    std::vector<double> runs;
    Breakdown parts;
    for (int i = 0; i < 5; ++i) {
        const std::string before = readAll(mail.dataDir() + "/mail.log");
        const size_t notesFrom = readAll(mail.dataDir() + "/notes.log").size();
        const double wall0 = wallMs();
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
        parts.add("bench: window shown", runs.back());
        ::kill(notes.pid(), SIGTERM);
        for (int k = 0; k < 400 && ::kill(notes.pid(), 0) == 0; ++k) std::this_thread::sleep_for(50ms);
        parts.addMarks(readAll(mail.dataDir() + "/notes.log").substr(notesFrom), wall0);
    }
    mail.stop();
    parts.runs(runs.size());
    std::printf("LaunchApp -> sibling window shown: median %.0f ms, max %.0f ms (5 launches)\n", percentile(runs, 0.5),
                percentile(runs, 1.0));
    parts.print();
}

// The viewable top-level windows on the display: the chooser's (560 wide) and a main window
// (wider).
struct OnScreen {
    int windows = 0;
    bool chooser = false, main = false;
};
OnScreen onScreen(Display* x) {
    OnScreen out;
    Window root = DefaultRootWindow(x), r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x, root, &r, &p, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, kids[i], &a) || a.map_state != IsViewable || a.width < 100) continue;
        ++out.windows;
        if (a.width == 560) out.chooser = true;
        else if (a.width > 600) out.main = true;
    }
    if (kids) XFree(kids);
    return out;
}

struct ChooserRun {
    double gap = 0;     // the longest time with no window on the screen, from "Continue"
    double shown = 0;   // from "Continue" to the new window on the screen with the chooser's gone
    double loaded = 0;  // from "Continue" to the new window's first page loaded
};

// A fresh home: the chooser, "This computer only", "Continue"; the screen looked at every 5 ms
// until the mail window is up and the chooser's window gone.
ChooserRun chooserRun(const std::string& name) {
    Desktop d(name, Home::FirstRun);
    Desktop::Launch l;
    l.env["QV_START_TRACE"] = "1";
    d.start(l, "mail", "firstrun");
    d.target = "firstrun";
    d.waitFor("document.getElementById('continue')", 15s, "the chooser");
    d.click("#choice-local");
    Display* x = XOpenDisplay(stage->display.c_str());
    if (!x) throw std::runtime_error("no display");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window may go while looked at
    const std::string out = d.home() + "/quorvane.out";
    const size_t outFrom = readAll(out).size();
    const double t0 = wallMs();
    d.click("#continue");
    ChooserRun run;
    double emptySince = -1;
    while (wallMs() - t0 < 60000) {
        const OnScreen now = onScreen(x);
        const double at = wallMs();
        if (now.windows == 0 && emptySince < 0) emptySince = at;
        if (now.windows > 0 && emptySince >= 0) {
            run.gap = std::max(run.gap, at - emptySince);
            emptySince = -1;
        }
        if (now.main && !now.chooser) {
            run.shown = at - t0;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    XCloseDisplay(x);
    if (run.shown == 0) throw std::runtime_error("the chosen mode's window never came: " + readAll(out));
    // The new process's first page: the first load finished after its entry.
    static const std::regex entered(R"(\[start\] (\d+) launcher: entered)"), loaded(R"(\[start\] (\d+) shell: load finished)");
    std::string said;
    std::smatch m;
    for (int i = 0; i < 600 && run.loaded == 0; ++i) {
        said = readAll(out).substr(outFrom);
        if (std::regex_search(said, m, entered)) {
            const std::string after = m.suffix();
            std::smatch f;
            if (std::regex_search(after, f, loaded)) run.loaded = std::stod(f[1].str()) - t0;
        }
        if (run.loaded == 0) std::this_thread::sleep_for(50ms);
    }
    // The mail window's process: this one after a restart in place, else the one it started.
    pid_t window = d.pid();
    static const std::regex started(R"(opening the chosen mode \(pid (\d+)\))");
    if (std::regex_search(said, m, started)) window = static_cast<pid_t>(std::stoi(m[1].str()));
    ::kill(window, SIGTERM);
    for (int i = 0; i < 400 && ::kill(window, 0) == 0 && waitExit(window, 50ms) < 0; ++i) {
    }
    if (d.pid() != window) waitExit(d.pid(), 10s);
    auto core = json::parse(readAll(d.home() + "/.config/QuorvaneSuite/core.json"), nullptr, false);
    if (core.is_object() && core.value("pid", 0) > 0) ::kill(static_cast<pid_t>(core.value("pid", 0)), SIGTERM);
    return run;
}

// "Continue" in the first-run chooser to the chosen mode's window, this build and (with
// QV_BASE_EXE) the base build alternated: medians of 5 of the time with no window on the
// screen, of the new window up with the chooser's gone, and of its first page loaded.
void chooser() {
    BaseBuild base;
    std::map<std::string, std::vector<ChooserRun>> runs;
    for (int i = 0; i < 5; ++i) {
        if (!base.wrapper.empty()) {
            ::setenv("QV_E2E_WRAP", base.wrapper.c_str(), 1);
            runs["base"].push_back(chooserRun("bench-chooser-base"));
            ::unsetenv("QV_E2E_WRAP");
        }
        runs["this build"].push_back(chooserRun("bench-chooser"));
    }
    std::printf("first-run chooser, \"Continue\" to the local mail window (medians of 5, ms):\n");
    for (const auto& [build, list] : runs) {
        std::vector<double> gap, shown, loaded;
        for (const auto& r : list) {
            gap.push_back(r.gap);
            shown.push_back(r.shown);
            loaded.push_back(r.loaded);
        }
        std::printf("  %-10s  no window %6.0f   new window up, chooser gone %6.0f   its first page loaded %6.0f\n",
                    build.c_str(), percentile(gap, 0.5), percentile(shown, 0.5), percentile(loaded, 0.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.empty()) what = {"warm", "cold", "launch"};
    stage = new Stage;
    try {
        stage->SetUp();
        if (what == std::vector<std::string>{"chooser"}) {  // needs no signed-in home
            chooser();
            stage->TearDown();
            return 0;
        }
        Suite s;
        for (const auto& w : what) {
            if (w == "chooser") chooser();
            else if (w == "warm") warm(s);
            else if (w == "cold") cold(s);
            else if (w == "launch") launchSibling(s);
            else if (w == "ratios") ratios(s);
            else if (w == "look") look(s);
            else if (w == "shell") std::printf("saved the inbox page for webkit_floor: %s\n", saveInboxShell(s).c_str());
        }
    } catch (const std::exception& e) {
        std::cerr << "suite_figures: " << e.what() << "\n";
        stage->TearDown();
        return 1;
    }
    stage->TearDown();
    return 0;
}
