// Opening a logged-in connection for the mail features (sync, new-mail loops, body fetch,
// write-back), from the configured server settings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "mail/imap/session.hpp"
#include "util/result.hpp"

namespace qv::mail::imap {

// Options for the configured server (IMAPHost, IMAPPort, IMAPTLS): implicit TLS from the
// first byte with the host as the verified name when tls is set, else plain TCP. STARTTLS is
// never attempted. The connect and command time-outs keep their defaults (Options), so a
// hung server cannot hold a sync forever.
Options serverOptions(std::string host, int port, bool tls);

// A stop for a connection being opened or used (Options::cancel); null: none.
using Cancel = std::shared_ptr<const IdleSignal>;

// Opens a logged-in session for an account (address as the user name, its password) on the
// mail server the connector was built for; the caller owns the session and ends it with
// logout(). Built once by the application (mail/sync/connector.hpp) and handed to every
// feature that dials; tests hand in their own. Errors as connectIMAP's. Thread-safe.
//
// A caller that must be able to stop the connection passes a Cancel: connectors that honour
// it put it in the session's Options, so the connect, the login and every later command end
// at once when it fires. A connector built from a function of (email, password) alone ignores
// it; its sessions end on their time-outs only.
class Connector {
public:
    using Fn = std::function<Result<std::unique_ptr<Session>>(std::string_view email, std::string_view password,
                                                              const Cancel& cancel)>;
    using PlainFn = std::function<Result<std::unique_ptr<Session>>(std::string_view email, std::string_view password)>;

    Connector() = default;
    Connector(std::nullptr_t) {}
    Connector(Fn fn) : fn_(std::move(fn)) {}
    Connector(PlainFn fn) {
        if (fn) fn_ = [fn = std::move(fn)](std::string_view e, std::string_view p, const Cancel&) { return fn(e, p); };
    }
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Connector> && !std::is_same_v<std::remove_cvref_t<F>, Fn> &&
             !std::is_same_v<std::remove_cvref_t<F>, PlainFn> &&
             std::is_invocable_v<F&, std::string_view, std::string_view, const Cancel&>) Connector(F f)
        : fn_(std::move(f)) {}
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Connector> && !std::is_same_v<std::remove_cvref_t<F>, Fn> &&
             !std::is_same_v<std::remove_cvref_t<F>, PlainFn> &&
             !std::is_invocable_v<F&, std::string_view, std::string_view, const Cancel&> &&
             std::is_invocable_v<F&, std::string_view, std::string_view>) Connector(F f)
        : Connector(PlainFn(std::move(f))) {}

    // Calling an empty connector is the caller's error (std::bad_function_call).
    Result<std::unique_ptr<Session>> operator()(std::string_view email, std::string_view password,
                                                const Cancel& cancel = nullptr) const {
        return fn_(email, password, cancel);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    Fn fn_;
};

// Connects and logs in with the account's address as the user name. The caller owns the
// session and ends it with logout(). On failure no connection stays open and the error is
// the dial's, the TLS check's or the server's LOGIN answer, unwrapped.
Result<std::unique_ptr<Session>> connectIMAP(std::string_view email, std::string_view password, Options opts);

}  // namespace qv::mail::imap
