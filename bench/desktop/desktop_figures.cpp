// Figures of the whole desktop, measured on the real executable under Xvfb with the notification
// daemon mock (the end-to-end harness): start to a painted sign-in page, delivery to Notify for
// 20 messages, a burst of 1,000 page events with a service call beside it, and the process's
// RSS with an open 10,000-message inbox (the web process apart).
//
// Needs the Dovecot and SMTP test servers and a session bus:
//   dbus-run-session -- build/test/bench/desktop/desktop_figures [start|notify|burst|rss]...
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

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

// A second IMAP client idling on the same inbox: when it hears of a delivery is the server's
// own part of the delivery figure (the server may wait before it tells idling clients).
class IdleWatch {
public:
    explicit IdleWatch(const qv::testing::MailUser& u) {
        const auto imap = qv::testing::imapServer();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(imap.port));
        ::inet_pton(AF_INET, imap.host.c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("idle watch: connect");
        line();
        command("w1 LOGIN \"" + u.address + "\" \"" + u.password + "\"", "w1 ");
        command("w2 SELECT INBOX", "w2 ");
        send("w3 IDLE");
        if (line().rfind("+", 0) != 0) throw std::runtime_error("idle watch: no IDLE");
        reader_ = std::thread([this] {
            for (;;) {
                std::string l = line();
                if (l.empty()) return;
                if (l.find(" EXISTS") != std::string::npos) {
                    std::lock_guard lk(mu_);
                    heard_.push_back(Clock::now());
                }
            }
        });
    }
    ~IdleWatch() {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    // The first EXISTS heard after `since`, waiting up to `limit`.
    std::optional<Clock::time_point> heardAfter(Clock::time_point since, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            {
                std::lock_guard lk(mu_);
                for (auto t : heard_)
                    if (t >= since) return t;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

private:
    void send(const std::string& l) {
        const std::string out = l + "\r\n";
        if (::write(fd_, out.data(), out.size()) < 0) throw std::runtime_error("idle watch: write");
    }
    void command(const std::string& l, const std::string& tag) {
        send(l);
        for (std::string r = line(); r.rfind(tag, 0) != 0; r = line())
            if (r.empty()) throw std::runtime_error("idle watch: closed");
    }
    std::string line() {  // empty when the connection ends
        std::string out;
        char c;
        while (::read(fd_, &c, 1) == 1) {
            out += c;
            if (c == '\n') return out;
        }
        return {};
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;  // guards heard_
    std::vector<Clock::time_point> heard_;
};

// Delivery to Notify, next to when an idling client of the same server hears of the message:
// the difference is the desktop's own part (wake, check, store, bridge, notification call).
void deliveryToNotify() {
    auto user = qv::testing::freshMailUser("benchnote");
    Desktop d("bench-notify");
    signedIn(d, user);
    std::this_thread::sleep_for(1s);
    IdleWatch watch(user);
    std::vector<double> runs, server, own;
    for (int i = 0; i < 20; ++i) {
        clearCalls(*stage->bus);
        append(user, 1, "", "Bench " + std::to_string(i), "Bench Sender");
        const auto appended = Clock::now();
        auto calls = waitNotifies(1, 10s);
        if (calls.empty()) throw std::runtime_error("no Notify for message " + std::to_string(i));
        const auto notified = Clock::now();
        runs.push_back(ms(notified - appended));
        if (auto heard = watch.heardAfter(appended, 10s)) {
            server.push_back(ms(*heard - appended));
            own.push_back(ms(notified - *heard));
        }
    }
    std::printf("delivery -> Notify (20 messages, from the APPEND's answer): median %.0f ms, p99 %.0f ms\n",
                percentile(runs, 0.5), percentile(runs, 0.99));
    if (!server.empty())
        std::printf("  of which the IMAP server until an idling client hears of it: median %.0f ms, p99 %.0f ms; "
                    "the desktop after that: median %.0f ms, p99 %.0f ms\n",
                    percentile(server, 0.5), percentile(server, 0.99), percentile(own, 0.5), percentile(own, 0.99));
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

// The named lines of /proc/<pid>/status in kB (Threads as a count); -1 when missing.
std::map<std::string, long> procStatus(pid_t pid, const std::vector<std::string>& names) {
    std::map<std::string, long> out;
    for (const auto& n : names) out[n] = -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (auto it = out.find(line.substr(0, colon)); it != out.end()) it->second = std::atol(line.c_str() + colon + 1);
    }
    return out;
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
    auto st = procStatus(d.pid(), {"VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"});
    auto mb = [&](const char* n) { return static_cast<double>(st[n]) / 1024.0; };
    std::printf("RSS with an open 10,000-message inbox: %.1f MB (quorvane process; web process apart): "
                "%.1f MB anonymous, %.1f MB file-backed, %.1f MB shared memory; %ld threads\n",
                mb("VmRSS"), mb("RssAnon"), mb("RssFile"), mb("RssShmem"), st["Threads"]);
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
