// The first-run chooser's page and its one route: how the suite is used on this computer, a
// hosted instance (its address checked and probed) or this computer only. The choice is saved
// in the suite file and handed to the caller, who ends the chooser.
//
// Thread-safe: the handler and the free functions may run on several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/env.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::desktop::hosted {

// Told the saved mode ("hosted" or "local") and the address (empty for "local"); called once per
// successful choice, after the answer is written, on the request's thread.
// The choose route's path.
inline constexpr std::string_view kChoosePath = "/api/suite/choose";

using ChoiceCallback = std::function<void(const std::string& mode, const std::string& instanceURL)>;

// What the page shows when it opens: the address in its field, a line in its error place, and,
// for a window that already shows an instance, the address form alone ("Change the instance
// address"), which goes to `next` after a choice instead of reloading.
struct ChooserPrefill {
    std::string address, error;
    bool changeAddress = false;
    std::string next = "/";
};

struct FirstRunOptions {
    config::EnvLookup env = config::processEnv();  // where the suite folder is found
    std::chrono::milliseconds probeTimeout{8'000};
    ChooserPrefill prefill;  // changeAddress also refuses the mode "local" ("Unknown mode")
};

// "/api/suite/choose" (exact path; POST, any other method 405) and every other path the page.
http::Handler FirstRunHandler(ChoiceCallback onChoice, FirstRunOptions opts = {});

// The page: one self-contained document, its style and script inline.
std::string_view firstRunPage();
// The same page opening as `prefill` says (its texts put into the page as JSON).
std::string firstRunPage(const ChooserPrefill& prefill);

// The suite window's own page for an instance it cannot show: the address, the cause in plain
// words, "Try again" (loads the same address again) and, with a change path, "Change address"
// (goes there). `serverError`: the instance answered, with an error, rather than not at all.
std::string unavailablePage(std::string_view address, std::string_view cause, bool serverError,
                            std::string_view changePath);

// Nothing for an address with no scheme or with http or https (in any letter case); else
// "Only http:// and https:// addresses can be used, not ftp://".
Status checkWebScheme(std::string_view address);

// Plain http:// is accepted only for loopback hosts (localhost, 127.0.0.1, [::1], *.localhost)
// without user info; every other address passes unchanged. Error: the insecure-address text.
Status validateHostedScheme(std::string_view address);

// GETs <address>/api/version (8 s for the whole exchange, redirects followed over http and https
// only, the certificate verified against the system roots or SSL_CERT_FILE) and succeeds when it
// answers 200 with a JSON object whose "version" is a non-empty text. Errors: "cannot reach …",
// "… is not a Quorvane instance (no version endpoint)", "… answered status N — not a Quorvane
// instance?".
Status ProbeInstance(std::string_view address, std::chrono::milliseconds timeout = std::chrono::seconds(8));

// What went wrong on the way to an instance, in plain words, from the transport's own text
// (which belongs in the log): "The server did not answer in time.", "Nothing answered at this
// address: …", and so on. The window's page and the address form both say it this way.
std::string plainConnectionCause(std::string_view transportError);

// The text as a JSON string, without the enclosing quotation marks.
std::string jsonEscape(std::string_view text);

}  // namespace qv::desktop::hosted
