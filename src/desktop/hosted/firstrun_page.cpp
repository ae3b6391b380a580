// The desktop's own pages: the chooser's, one document with nothing from outside, so it shows
// before anything else of the suite exists on this computer; and the suite window's page for an
// instance it cannot show.
#include "desktop/hosted/firstrun.hpp"

#include <nlohmann/json.hpp>

#include "util/html_escape.hpp"
#include "util/json.hpp"

namespace qv::desktop::hosted {

namespace {

// The look of the desktop's own pages (the chooser, the page for an instance that cannot be
// shown): one style sheet.
constexpr std::string_view kStyle = R"QVCSS(  :root {
    color-scheme: dark;
    --bg: #0b1020;
    --card: #111827;
    --line: rgba(148, 163, 184, 0.16);
    --text: #f1f5f9;
    --muted: #94a3b8;
    --accent: #3b82f6;
    --accent-strong: #2563eb;
    --danger: #f87171;
    --ok: #34d399;
  }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    font: 14px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", "Inter", "Cantarell", "Ubuntu", "Noto Sans", sans-serif;
    color: var(--text);
    background:
      radial-gradient(900px 500px at 15% -10%, rgba(37, 99, 235, 0.28), transparent 60%),
      radial-gradient(700px 500px at 110% 110%, rgba(8, 145, 178, 0.20), transparent 60%),
      var(--bg);
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 20px;
    -webkit-font-smoothing: antialiased;
    user-select: none;
  }
  .card {
    width: 100%;
    max-width: 480px;
    background: linear-gradient(180deg, rgba(30, 41, 59, 0.55), rgba(17, 24, 39, 0.92));
    border: 1px solid var(--line);
    border-radius: 18px;
    padding: 28px 28px 22px;
    box-shadow: 0 24px 60px rgba(0, 0, 0, 0.45), inset 0 1px 0 rgba(255, 255, 255, 0.04);
  }
  .brand { display: flex; align-items: center; gap: 14px; margin-bottom: 22px; }
  .logo {
    width: 48px; height: 48px; border-radius: 13px; flex: none;
    background: linear-gradient(145deg, #3b82f6, #1d4ed8);
    display: grid; place-items: center;
    box-shadow: 0 8px 20px rgba(37, 99, 235, 0.35);
  }
  h1 { font-size: 20px; line-height: 1.25; margin: 0 0 2px; font-weight: 650; letter-spacing: -0.01em; }
  .lead { margin: 0; color: var(--muted); }
  .choices { display: flex; flex-direction: column; gap: 10px; }
  .choice {
    position: relative;
    border: 1px solid var(--line);
    border-radius: 12px;
    padding: 14px 14px 14px 44px;
    background: rgba(15, 23, 42, 0.6);
    cursor: pointer;
    transition: border-color .15s, background-color .15s, box-shadow .15s;
    outline: none;
  }
  .choice:hover { border-color: rgba(148, 163, 184, 0.35); }
  .choice:focus-visible { box-shadow: 0 0 0 3px rgba(59, 130, 246, 0.35); }
  .choice.selected {
    border-color: var(--accent);
    background: rgba(37, 99, 235, 0.12);
  }
  .choice::before {
    content: "";
    position: absolute; left: 15px; top: 17px;
    width: 16px; height: 16px; border-radius: 50%;
    border: 2px solid rgba(148, 163, 184, 0.55);
    transition: border-color .15s;
  }
  .choice::after {
    content: "";
    position: absolute; left: 19px; top: 21px;
    width: 8px; height: 8px; border-radius: 50%;
    background: var(--accent);
    transform: scale(0);
    transition: transform .15s;
  }
  .choice.selected::before { border-color: var(--accent); }
  .choice.selected::after { transform: scale(1); }
  .choice-title { font-weight: 600; font-size: 14.5px; }
  .choice-text { color: var(--muted); font-size: 13px; margin-top: 2px; }
  .fields { margin-top: 12px; user-select: text; }
  .fields[hidden] { display: none; }
  input[type=url] {
    width: 100%;
    font: inherit;
    color: var(--text);
    background: rgba(2, 6, 23, 0.7);
    border: 1px solid rgba(148, 163, 184, 0.28);
    border-radius: 9px;
    padding: 9px 12px;
    outline: none;
    transition: border-color .15s, box-shadow .15s;
  }
  input[type=url]::placeholder { color: #64748b; }
  input[type=url]:focus { border-color: var(--accent); box-shadow: 0 0 0 3px rgba(59, 130, 246, 0.25); }
  .hint { color: #64748b; font-size: 12px; margin-top: 6px; }
  .actions { margin-top: 20px; }
  button {
    width: 100%;
    font: inherit; font-weight: 600; font-size: 14.5px;
    color: #fff;
    background: linear-gradient(180deg, var(--accent), var(--accent-strong));
    border: 0;
    border-radius: 10px;
    padding: 11px 16px;
    cursor: pointer;
    box-shadow: 0 6px 16px rgba(37, 99, 235, 0.35);
    transition: filter .15s, opacity .15s;
  }
  button:hover { filter: brightness(1.08); }
  button:focus-visible { outline: none; box-shadow: 0 0 0 3px rgba(59, 130, 246, 0.45); }
  button:disabled { opacity: .55; cursor: default; filter: none; }
  .status { min-height: 22px; margin-top: 12px; display: flex; align-items: center; justify-content: center; gap: 8px; color: var(--muted); font-size: 13px; }
  .status[hidden] { display: none; }
  .status.ok { color: var(--ok); }
  .spinner {
    width: 14px; height: 14px; border-radius: 50%;
    border: 2px solid rgba(148, 163, 184, 0.3); border-top-color: var(--accent);
    animation: spin .8s linear infinite;
  }
  @keyframes spin { to { transform: rotate(360deg); } }
  .progress { height: 4px; margin: 10px auto 0; width: 70%; border-radius: 2px; overflow: hidden; background: rgba(148, 163, 184, 0.2); }
  .progress[hidden] { display: none; }
  .progress span { display: block; height: 100%; width: 40%; border-radius: 2px; background: var(--accent); animation: slide 1.1s ease-in-out infinite; }
  @keyframes slide { from { transform: translateX(-100%); } to { transform: translateX(250%); } }
  .error { min-height: 20px; margin-top: 8px; color: var(--danger); font-size: 13px; text-align: center; user-select: text; overflow-wrap: anywhere; }
  .address {
    margin: 2px 0 14px;
    padding: 10px 12px;
    border-radius: 9px;
    background: rgba(2, 6, 23, 0.7);
    border: 1px solid rgba(148, 163, 184, 0.28);
    font: 13px/1.45 ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace;
    overflow-wrap: anywhere;
    user-select: text;
  }
  .cause { margin: 0 0 6px; font-size: 14px; user-select: text; overflow-wrap: anywhere; }
  .note { margin: 0; color: var(--muted); font-size: 13px; }
  .buttons { display: flex; gap: 10px; }
  .buttons button { flex: 1; }
  button.secondary {
    color: var(--text);
    background: rgba(148, 163, 184, 0.12);
    border: 1px solid rgba(148, 163, 184, 0.28);
    box-shadow: none;
  }
  .logo.warn { background: linear-gradient(145deg, #f59e0b, #d97706); box-shadow: 0 8px 20px rgba(217, 119, 6, 0.35); }
)QVCSS";

// The script's starting state is the markup's: mode "hosted", the hosted choice marked selected,
// its field visible. select() is not called on load, so a changed default must be changed in both.
// Afterwards select() keeps mode, the marks, aria-checked and the field in step. In submit() the
// disabled button means a request is running: fail() enables it again, success leaves it disabled.
// The text is sent as the body and, percent-encoded, as the mirror choiceBody() falls back on.
// Failure is read from the reply's "error" member, not from the status code.
constexpr std::string_view kChooserBody = R"QVPAGE(<body>
<main class="card">
  <div class="brand">
    <div class="logo" aria-hidden="true">
      <svg width="26" height="26" viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="5" width="18" height="14" rx="2.5"/><path d="M4 7.5l8 5.5 8-5.5"/></svg>
    </div>
    <div>
      <h1 id="title">Welcome to the Quorvane Suite</h1>
      <p class="lead" id="lead">How do you want to use this app?</p>
    </div>
  </div>

  <div class="choices" role="radiogroup" aria-label="How do you want to use this app?">
    <div class="choice selected" id="choice-hosted" data-mode="hosted" role="radio" aria-checked="true" tabindex="0">
      <div class="choice-title">Connect to a hosted Quorvane instance</div>
      <div class="choice-text">Your organisation's server for mail, chat, calendar push and shared notes. One sign-in serves all suite apps.</div>
      <div class="fields" id="hosted-fields">
        <input type="url" id="instance-url" spellcheck="false" autocomplete="url" autocapitalize="off"
               placeholder="https://mail.yourcompany.com" aria-label="Instance address">
        <div class="hint">The same web address you use in the browser.</div>
      </div>
    </div>
    <div class="choice" id="choice-local" data-mode="local" role="radio" aria-checked="false" tabindex="0">
      <div class="choice-title">This computer only (direct IMAP)</div>
      <div class="choice-text">Keeps your mail on this computer. Chat and shared features need a hosted instance.</div>
    </div>
  </div>

  <div class="actions">
    <button type="button" id="continue">Continue</button>
    <div class="status" id="status" role="status" hidden></div>
    <div class="progress" id="progress" aria-hidden="true" hidden><span></span></div>
    <div class="error" id="error" role="alert"></div>
  </div>
</main>
<script>
(function () {
  "use strict";
  var mode = "hosted";
  var choices = Array.prototype.slice.call(document.querySelectorAll(".choice"));
  var fields = document.getElementById("hosted-fields");
  var input = document.getElementById("instance-url");
  var button = document.getElementById("continue");
  var statusLine = document.getElementById("status");
  var errorLine = document.getElementById("error");
  var progress = document.getElementById("progress");
  // Set by the window when it opens the page with an address, a reason, or as the address form
  // of a window that already shows an instance.
  var pre = window.__qvChooser || {};
  if (pre.changeAddress) {
    document.getElementById("choice-local").hidden = true;
    document.getElementById("title").textContent = "Change the instance address";
    document.getElementById("lead").textContent = "The suite apps open this address from now on.";
  }
  if (pre.address) input.value = pre.address;
  if (pre.error) errorLine.textContent = pre.error;

  function select(m) {
    if (m !== mode && !button.disabled) errorLine.textContent = "";
    mode = m;
    choices.forEach(function (c) {
      var on = c.getAttribute("data-mode") === m;
      c.classList.toggle("selected", on);
      c.setAttribute("aria-checked", on ? "true" : "false");
    });
    fields.hidden = m !== "hosted";
  }
  choices.forEach(function (c) {
    c.addEventListener("click", function () { select(c.getAttribute("data-mode")); });
    c.addEventListener("keydown", function (e) {
      if (e.target !== c) return;
      if (e.key === " " || e.key === "Enter") { e.preventDefault(); select(c.getAttribute("data-mode")); }
    });
  });

  function showStatus(text, ok) {
    statusLine.textContent = "";
    if (ok) {
      var check = document.createElementNS("http://www.w3.org/2000/svg", "svg");
      check.setAttribute("width", "16"); check.setAttribute("height", "16"); check.setAttribute("viewBox", "0 0 24 24");
      check.setAttribute("fill", "none"); check.setAttribute("stroke", "currentColor"); check.setAttribute("stroke-width", "3");
      check.setAttribute("stroke-linecap", "round"); check.setAttribute("stroke-linejoin", "round");
      var p = document.createElementNS("http://www.w3.org/2000/svg", "path");
      p.setAttribute("d", "M5 12.5l4.5 4.5L19 7.5");
      check.appendChild(p);
      statusLine.appendChild(check);
    } else {
      var s = document.createElement("span");
      s.className = "spinner";
      statusLine.appendChild(s);
    }
    var t = document.createElement("span");
    t.textContent = text;
    statusLine.appendChild(t);
    statusLine.classList.toggle("ok", !!ok);
    statusLine.hidden = false;
  }
  function fail(text) {
    statusLine.hidden = true;
    progress.hidden = true;
    errorLine.textContent = text;
    button.disabled = false;
  }

  function submit() {
    if (button.disabled) return;
    button.disabled = true;
    errorLine.textContent = "";
    var chosen = mode;
    showStatus(chosen === "hosted" ? "Checking the instance…" : "Setting things up…", false);
    var body = { mode: chosen };
    if (chosen === "hosted") body.instance_url = input.value.trim();
    var text = JSON.stringify(body);
    fetch("/api/suite/choose", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-QV-Body-Mirror": encodeURIComponent(text) },
      body: text
    }).then(function (r) {
      return r.text();
    }).then(function (t) {
      var reply;
      try { reply = JSON.parse(t); } catch (e) { fail("Bad response"); return; }
      if (reply && reply.error) { fail(String(reply.error)); return; }
      showStatus(chosen === "hosted" ? "Connected — the app is reopening…" : "All set — the app is being set up…", true);
      // The next window takes a few seconds to come up: the bar moves until this one closes.
      progress.hidden = false;
      // The chooser's window closes once the chosen mode's window is up; a window that already
      // shows an instance opens the new address.
      if (pre.changeAddress) setTimeout(function () { location.replace(pre.next || "/"); }, 900);
    }).catch(function (e) {
      fail(e && e.message ? e.message : String(e));
    });
  }
  button.addEventListener("click", submit);
  input.addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); submit(); } });
})();
</script>
</body>
</html>
)QVPAGE";

// A template: unavailablePage() fills each @NAME@ marker, and a marker added here needs a
// replacement there or it shows on the page. The address and the cause stand as element text, so
// HTML escaping is what they need. @CHANGE@ becomes a second button or nothing, which is why the
// script tests "change" before using it. "Try again" disables the buttons and never enables them,
// since the reload replaces the document; the change button's path comes from its data-href.
constexpr std::string_view kUnavailableBody = R"QVPAGE(<body>
<main class="card">
  <div class="brand">
    <div class="logo warn" aria-hidden="true">
      <svg width="26" height="26" viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 3.5l9.5 16.5h-19z"/><path d="M12 10v4.5"/><path d="M12 17.5h.01"/></svg>
    </div>
    <div>
      <h1 id="title">@TITLE@</h1>
      <p class="lead">@LEAD@</p>
    </div>
  </div>
  <div class="address" id="address">@ADDRESS@</div>
  <p class="cause" id="cause">@CAUSE@</p>
  <p class="note">@NOTE@</p>
  <div class="actions buttons">
    <button type="button" id="try-again">Try again</button>
@CHANGE@  </div>
  <div class="status" id="status" role="status" hidden></div>
</main>
<script>
(function () {
  "use strict";
  var again = document.getElementById("try-again");
  var change = document.getElementById("change-address");
  var statusLine = document.getElementById("status");
  again.addEventListener("click", function () {
    again.disabled = true;
    if (change) change.disabled = true;
    statusLine.textContent = "";
    var s = document.createElement("span");
    s.className = "spinner";
    statusLine.appendChild(s);
    var t = document.createElement("span");
    t.textContent = "Trying again…";
    statusLine.appendChild(t);
    statusLine.hidden = false;
    location.reload();
  });
  if (change) change.addEventListener("click", function () { location.href = change.getAttribute("data-href"); });
})();
</script>
</body>
</html>
)QVPAGE";

// Starts a document and stops after the style sheet with the head still open, so a caller can add
// a script before closing it, as the prefilled chooser does. Each caller has to write "</head>"
// itself.
std::string documentHead(std::string_view title) {
    std::string out(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)");
    // The title is put in unescaped. The callers pass fixed texts; one taken from outside would
    // have to be escaped first.
    out += title;
    out += "</title>\n<style>\n";
    // Both pages depend on rules such as .status[hidden]: .status sets display: flex, which would
    // otherwise override the hidden attribute and leave an empty line in view.
    out += kStyle;
    out += "</style>\n";
    return out;
}

// Replaces each occurrence of from in place. from must not be empty: an empty text is found at any
// position, so the loop would not end. from and to must not point into s, whose storage may move
// as it grows.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the marker is
    // not expanded again and cannot keep the loop running. With "a@T@b@T@" and "xy" for "@T@", the
    // first match at 1 gives "axyb@T@"; the search resumes at 3, finds the marker at 4 and ends
    // with "axybxy".
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

// The view stays valid after the return because it points into a static string. Building the page
// in a local variable instead would leave the caller, and the static body page() sets from it,
// with a dangling view.
std::string_view firstRunPage() {
    // Built on the first call and then reused. The language makes the initialisation of a
    // function's static safe when several threads arrive at once, and the string is const from
    // then on, so no lock is needed.
    static const std::string page =
        documentHead("Quorvane Suite — Get Started") + "</head>\n" + std::string(kChooserBody);
    return page;
}

// Differs from the plain page by one script in the head. Inline scripts run in document order, so
// window.__qvChooser is set before the script at the end of the body reads it; on the plain page
// it is undefined and that script uses an empty object. The page is built anew on each call, since
// its texts differ.
std::string firstRunPage(const ChooserPrefill& prefill) {
    // The ordered type writes the members in the order they are added here; the page reads them by
    // name and does not depend on it.
    nlohmann::ordered_json j;
    // The member names are a contract with the page's script, which reads pre.address, pre.error,
    // pre.changeAddress and pre.next. A name changed on one side only would be ignored silently.
    // Empty texts can be passed as they are: the script tests them as false and leaves the field
    // and the error line alone.
    j["address"] = prefill.address;
    j["error"] = prefill.error;
    j["changeAddress"] = prefill.changeAddress;
    // Followed 900 ms after a successful change of address; the script goes to "/" when this is
    // empty. Without changeAddress it is passed but not used.
    j["next"] = prefill.next;
    // For an address "a" and otherwise default values the script assigns an object with address
    // "a", error "", changeAddress false and next "/". Leaving out the trailing newline keeps the
    // closing ";" on the same line as the object.
    return documentHead("Quorvane Suite — Get Started") +
           "<script>window.__qvChooser = " + json::encode(j, {.trailingNewline = false}) + ";</script>\n</head>\n" +
           std::string(kChooserBody);
}

// Fills the template in two rounds: first the texts fixed here and the button, then the cause and
// the address. serverError picks the title, the lead and the note together, so the page speaks
// either of a server in trouble or of one that could not be reached, never a mix of both. An empty
// changePath gives a page with "Try again" alone.
std::string unavailablePage(std::string_view address, std::string_view cause, bool serverError,
                            std::string_view changePath) {
    // Used twice, as the heading in the body and as the document's title. Both choices are
    // literals, so the view stays valid and needs no escaping in either place.
    const std::string_view title =
        serverError ? "Your Quorvane instance is having trouble" : "Can\u2019t reach your Quorvane instance";
    // A copy, because the template is a constant shared by all calls; the replacements change this
    // string alone.
    std::string body(kUnavailableBody);
    replaceAll(body, "@TITLE@", title);
    // Both leads end in a colon because the address box follows directly below; a new wording has
    // to read on into the address too.
    replaceAll(body, "@LEAD@",
               serverError ? "The server at this address could not show the page:" : "The app could not connect to:");
    // The advice follows the cause: when the server answered with an error the user's own network
    // is not in doubt, so the note says to wait; otherwise it points to the connection and the
    // address.
    replaceAll(body, "@NOTE@",
               serverError ? "This is usually over in a moment. If it lasts, tell the server\u2019s administrator."
                           : "Check your network connection and the address, then try again.");
    // The marker has to be replaced even when there is no path, or "@CHANGE@" itself would show
    // between the buttons. The inserted line brings its own indentation and line break, so the
    // closing tag after the marker stays on its own line. The id and data-href are what the page's
    // script looks up. The path is escaped because it stands inside a quoted attribute; the
    // browser undoes the escaping before the script reads it.
    replaceAll(body, "@CHANGE@",
               changePath.empty()
                   ? std::string()
                   : "    <button type=\"button\" id=\"change-address\" class=\"secondary\" data-href=\"" +
                         text::htmlEscaped(changePath) + "\">Change address</button>\n");
    // Last: the address and the cause are outside text and may hold the markers' characters.
    replaceAll(body, "@CAUSE@", text::htmlEscaped(cause));
    // Escaping keeps the address plain text: an "&" in its query is written as "&amp;" and shown
    // as "&" again, and a "<" cannot start a tag.
    replaceAll(body, "@ADDRESS@", text::htmlEscaped(address));
    // The head is closed straight away, as this page needs no data for its script: what varies is
    // already in the markup.
    return documentHead(title) + "</head>\n" + body;
}

}  // namespace qv::desktop::hosted
