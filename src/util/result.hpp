// Result<T>: a value or an Error. Functions that can fail return one of these; exceptions
// are caught at library boundaries and turned into Errors there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv {

// What went wrong, for callers that answer differently per cause ("is this a duplicate key?").
// One list for every module, so a kind is compared as a value, never by its text; each module
// names the kinds it produces in its own header (`sql::kNoRows`, `http::kBodyTooLargeKind`).
enum class ErrorKind {
    None,                // no particular kind: the message says it all
    NoRows,              // store: a single-row query found none
    Duplicate,           // store: a primary or unique key would be broken
    Busy,                // store: the database stayed locked beyond its busy time-out
    Closed,              // store: the pool was closed (replaced by a live switch) before the call
    PoolTimeout,         // store: no connection came free before the acquire deadline
    BodyTooLarge,        // http: a request body over its limit
    MessageTooLarge,     // http: a multipart message over its limits
    NotFound,            // a file or resource that does not exist
    Permission,          // a file the process may not read
    Exists,              // a file that must be new already exists
    InvalidParent,       // labels: a parent that does not exist or would make a cycle
    LabelNotFound,       // labels: no such label
    LoginRefused,        // imap: the server answered LOGIN and refused the credentials
    CertificateRefused,  // a server certificate that failed verification
    AddressRefused,      // outbound: a destination its address guard refused
    Forbidden,           // the caller may see the object but lacks the right to do this
    UnknownDatabase,     // store: the server has no database of the configured name
    TooManyParts,        // http: a multipart message over its part count (a MessageTooLarge)
    EntryTooLarge,       // importers: an archive entry over its inflated size budget
    TooManyCells,        // importers: a sheet over its row, column or cell limits
    RowsOutOfOrder,      // importers: a sheet whose rows go back to an index already passed
    Stopped,             // a reader ended early because its caller had read enough
    NameNotFound,        // a host name that does not resolve (no such name, no address for it)
    LoginDisabled,       // imap: the server takes no LOGIN on this connection (LOGINDISABLED)
    Unreachable,         // a server that could not be reached: no connection, no greeting, no TLS
};

// The kind's short lower-case name, for logs and tests ("no_rows"); "" for None.
constexpr std::string_view kindText(ErrorKind k) {
    switch (k) {
        case ErrorKind::None:
            return "";
        case ErrorKind::NoRows:
            return "no_rows";
        case ErrorKind::Duplicate:
            return "duplicate";
        case ErrorKind::Busy:
            return "busy";
        case ErrorKind::Closed:
            return "closed";
        case ErrorKind::PoolTimeout:
            return "pool_timeout";
        case ErrorKind::BodyTooLarge:
            return "too_large";
        case ErrorKind::MessageTooLarge:
            return "message_too_large";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::Forbidden:
            return "forbidden";
        case ErrorKind::Permission:
            return "permission";
        case ErrorKind::Exists:
            return "exists";
        case ErrorKind::InvalidParent:
            return "invalid_parent";
        case ErrorKind::LabelNotFound:
            return "label_not_found";
        case ErrorKind::LoginRefused:
            return "login_refused";
        case ErrorKind::CertificateRefused:
            return "imap_certificate";
        case ErrorKind::AddressRefused:
            return "address_refused";
        case ErrorKind::UnknownDatabase:
            return "unknown_database";
        case ErrorKind::TooManyParts:
            return "too_many_parts";
        case ErrorKind::EntryTooLarge:
            return "entry_too_large";
        case ErrorKind::TooManyCells:
            return "too_many_cells";
        case ErrorKind::RowsOutOfOrder:
            return "rows_out_of_order";
        case ErrorKind::Stopped:
            return "stopped";
        case ErrorKind::NameNotFound:
            return "name_not_found";
        case ErrorKind::LoginDisabled:
            return "login_disabled";
        case ErrorKind::Unreachable:
            return "unreachable";
    }
    return "";
}

// The broader kind a narrower one is also asked as ("too many parts" is a message too large),
// None for most.
constexpr ErrorKind broaderKind(ErrorKind k) {
    return k == ErrorKind::TooManyParts ? ErrorKind::MessageTooLarge : ErrorKind::None;
}

// An error message with an optional kind that survives wrapping, so callers can ask
// "is this a duplicate key?" after several layers added their context.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::None;

    Error() = default;
    explicit Error(std::string msg, ErrorKind k = ErrorKind::None) : message(std::move(msg)), kind(k) {}

    // "context: message", keeping the kind.
    Error wrap(std::string_view context) const { return Error(std::string(context) + ": " + message, kind); }
    // Of kind k, or of a narrower kind that belongs to k.
    bool is(ErrorKind k) const { return k != ErrorKind::None && (kind == k || broaderKind(kind) == k); }
    const std::string& what() const { return message; }
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error err) : err_(std::move(err)), failed_(true) {}
    static Status Ok() { return Status(); }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool failed_ = false;
};

}  // namespace qv
