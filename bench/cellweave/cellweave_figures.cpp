// The spreadsheet engine's figures in both browsers, against the real executable: ready after a
// warm reload, opening and saving a 10,000 x 10 workbook, and applying 50 remote commands (see
// measure.js, which runs in the engine's smoke page either way).
//   chromium: `quorvane --core` in test mode, driven by headless Chromium (cellweave_figures.cjs)
//   webkit:   the desktop window's WebKitGTK under Xvfb (the end-to-end harness)
// Needs the Dovecot and SMTP test servers and a session bus:
//   dbus-run-session -- build/bench/bench/cellweave/cellweave_figures [chromium|webkit]... [--runs N]
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "e2e/desktop/harness.hpp"
#include "../percentile.hpp"

namespace {

using namespace qv::desktop_e2e;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

using qv::bench::percentile;

void report(const std::string& browser, const json& figures, int runs) {
    for (const char* name : {"ready", "open", "save", "apply50"}) {
        std::vector<double> v = figures.at(name).get<std::vector<double>>();
        std::printf("%-9s %-8s median %8.1f ms   p95 %8.1f ms   (%d runs)\n", browser.c_str(), name,
                    percentile(v, 0.5), percentile(v, 0.95), runs);
    }
    std::fflush(stdout);
}

std::string measureScript() {
    std::string js = readAll(QV_BENCH_DIR "/measure.js");
    if (js.empty()) throw std::runtime_error("cannot read measure.js");
    return js;
}

// A core of its own in test mode, its IMAP server the Dovecot fixture; the figures from the
// node script's "figures {...}" line.
json chromium(int runs) {
    const std::string home = artifacts() + "/bench-cellweave-core";
    fs::remove_all(home);
    fs::create_directories(home + "/suite");
    const auto imap = qv::testing::imapServer();
    const pid_t core = spawn({QV_EXE, "--core"},
                             {{"HOME", home},
                              {"XDG_CONFIG_HOME", home + "/.config"},
                              {"QV_SUITE_DIR", home + "/suite"},
                              {"SETUP_PATH", home + "/no-setup.json"},
                              {"DBCONFIG_PATH", home + "/no-dbconfig.json"},
                              {"QV_TEST_MODE", "1"},
                              {"IMAP_HOST", imap.host},
                              {"IMAP_PORT", std::to_string(imap.tlsPort)},
                              {"IMAP_TLS", "true"},
                              {"SSL_CERT_FILE", imap.caFile}},
                             home + "/core.log");
    json info;
    for (int i = 0; i < 600 && !info.is_object(); ++i) {
        info = json::parse(readAll(home + "/suite/core.json"), nullptr, false);
        if (!info.is_object()) std::this_thread::sleep_for(50ms);
    }
    if (!info.is_object()) {
        ::kill(core, SIGTERM);
        waitExit(core, 20s);
        throw std::runtime_error("the core never wrote core.json: " + readAll(home + "/core.log"));
    }
    const auto user = qv::testing::freshMailUser("sheetbench");
    const std::string out = home + "/figures.txt";
    std::string cmd = "QV_WEB_DIR=" + quote(QV_WEB_DIR) +
                      " QV_E2E_SUPPORT=" + quote(QV_E2E_SUPPORT) +
                      " QV_OUT=" + quote(artifacts()) +
                      " QV_PROFILE=" + quote(home + "/chromium-profile") +
                      " QV_PORT=" + std::to_string(info["port"].get<int>()) +
                      " QV_TOKEN=" + quote(info["token"].get<std::string>()) +
                      " QV_EMAIL=" + quote(user.address) +
                      " QV_PASSWORD=" + quote(user.password) + " QV_RUNS=" + std::to_string(runs) +
                      " node " + quote(QV_BENCH_DIR "/cellweave_figures.cjs") + " > " +
                      quote(out) + " 2>&1";
    const int rc = std::system(cmd.c_str());
    ::kill(core, SIGTERM);
    waitExit(core, 20s);
    const std::string text = readAll(out);
    const size_t at = text.find("figures {");
    if (rc != 0 || at == std::string::npos) throw std::runtime_error("the Chromium script failed:\n" + text);
    return json::parse(text.substr(at + 8, text.find('\n', at) - at - 8));
}

json webkit(int runs) {
    auto user = qv::testing::freshMailUser("sheetbenchwk");
    Desktop d("bench-cellweave-webkit");
    d.start();
    d.connectAndSignIn(user);
    d.eval("location.href = '/cellweave-test'; return true;");
    d.waitFor("/^cellweave:ready/.test(document.getElementById('cw-status').textContent)", 30s, "the engine's ready");
    const std::string measure = measureScript();
    // The driver answers within 5 s: the figures are gathered in the page and collected after.
    auto gather = [&](int n) {
        d.eval("window.__cwFigures = null; (" + measure + ")(" + std::to_string(n) +
               ").then(r => { window.__cwFigures = r; }, e => { window.__cwFigures = { error: String(e) }; }); return true;");
        d.waitFor("window.__cwFigures", 600s, "the engine's figures");
        json r = d.eval("return window.__cwFigures");
        if (r.contains("error")) throw std::runtime_error("measuring in WebKitGTK: " + r["error"].dump());
        return r;
    };
    (void)gather(1);  // warm-up, as in Chromium
    json figures = gather(runs);
    d.stop();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> what;
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else what.push_back(a);
    }
    if (what.empty()) what = {"chromium", "webkit"};
    stage = new Stage;
    int rc = 0;
    try {
        stage->SetUp();
        for (const auto& w : what) {
            if (w == "chromium") report("Chromium", chromium(runs), runs);
            else if (w == "webkit") report("WebKitGTK", webkit(runs), runs);
            else throw std::runtime_error("unknown browser " + w + " (chromium, webkit)");
        }
    } catch (const std::exception& e) {
        std::cerr << "cellweave_figures: " << e.what() << "\n";
        rc = 1;
    }
    stage->TearDown();
    return rc;
}
