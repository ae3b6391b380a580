/*
 * Builds the complete text of an outgoing message. buildMessage pulls data: images out of the
 * HTML, lists them ahead of the message's own attachments, creates the identifier and the date,
 * and then writes either a single body or a multipart structure. The clock is read anew for each
 * image, the Message-ID, the date and twice for the boundary, in that order, so a scripted clock
 * in BuildEnv must supply its values in the same sequence. The compiled pattern and the local zone
 * are the state kept between calls, and neither changes once set.
 */
#include "mail/outbox/message.hpp"
#include "mail/outbox/recipient.hpp"

#include <re2/re2.h>

#include <date/tz.h>
#include <fmt/format.h>
#include <chrono>

#include "mail/outbox/format_detail.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace qv::mail::outbox {

namespace {

// Compiled once when the module starts.
const RE2& dataURIPattern() {
    // Groups: image type, optional file name, base64 text. White space is allowed in the last, so
    // a URI wrapped over several lines matches as a whole; the match ends at the first character
    // outside the set, such as the attribute's closing quote.
    static const RE2 re(R"(data:(image/[a-zA-Z+]+)(?:;filename=([^;]+))?;base64,([A-Za-z0-9+/=\s]+))");
    return re;
}
[[maybe_unused]] const RE2& msgPatternAtStart = dataURIPattern();

const date::time_zone* msgLocalZone() {
    // Looked up once, so a later change of the system's zone does not reach a running process.
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (...) {
            return nullptr;  // no zone information: UTC
        }
    }();
    return zone;
}

// Readers may match a boundary line by its beginning, so neither boundary may be a prefix of the
// other. For an outer one ending in "-123", "-1" is a prefix and "-2" is taken; for one ending in
// "-7", "-1" will do.
std::string msgInnerBoundary(const std::string& outer) {
    const std::string stem = outer.substr(0, outer.rfind('-'));
    for (int n = 1;; ++n) {
        std::string inner = stem + "-" + std::to_string(n);
        const bool prefix = outer.compare(0, inner.size(), inner) == 0 || inner.compare(0, outer.size(), outer) == 0;
        if (!prefix) return inner;
    }
}

// Leaves the header open: the caller adds Content-Type and the blank line. Bcc is not written, as
// that would show those recipients to the others.
void msgHeaderBlock(std::string& out, const OutgoingMessage& msg, const std::string& date, const std::string& id) {
    // Each recipient in its display form; one that does not parse goes out as it was given.
    auto joined = [](const std::vector<std::string>& list) {
        std::string s;
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) s += ", ";
            // Cleaning comes before parsing because parseRecipient refuses line breaks, and the
            // fallback text must not break the header either.
            const std::string safe = StripHeaderUnsafe(list[i]);
            auto r = parseRecipient(safe);
            s += r ? recipientHeaderText(*r) : safe;
        }
        return s;
    };
    out += "From: " + detail::formatFromAddress(msg.From) + "\r\n";
    out += "To: " + joined(msg.To) + "\r\n";
    if (!msg.Cc.empty()) out += "Cc: " + joined(msg.Cc) + "\r\n";
    // Stripping has to precede encoding: the encoder folds long text with CRLF, which a later
    // strip would remove.
    out += "Subject: " + detail::encodeHeaderWords(StripHeaderUnsafe(msg.Subject)) + "\r\n";
    out += "Date: " + date + "\r\n";
    out += "Message-ID: " + StripHeaderUnsafe(id) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
}

// The empty line at the end closes the header, so the body must follow directly.
constexpr std::string_view kTextPartHeaders =
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
constexpr std::string_view kHTMLPartHeaders =
    "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";

// A lone CR passes the first step unchanged and becomes CRLF in the second.
std::string msgEncodeBody(std::string_view body) { return detail::quotedPrintableEncode(detail::normalizeCRLF(body)); }

Result<std::string> buildMultipartMessage(const OutgoingMessage& msg, const std::string& html,
                                          const std::vector<const Attachment*>& parts, const std::string& date,
                                          const std::string& id, const BuildEnv& env) {
    const int64_t first = detail::nowNanos(env);
    const int64_t second = detail::nowNanos(env);
    const std::string boundary = fmt::format("quorvane-{}-{}", first, second % 1000);

    // A failed read returns before the text leaves here, so no partial text is ever produced.
    std::string out;
    out.reserve(4096 + (msg.BodyText.size() + html.size()) * 3);
    msgHeaderBlock(out, msg, date, id);
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";

    const bool hasText = !msg.BodyText.empty();
    const bool hasHTML = !html.empty();
    if (hasText || hasHTML) {
        out += "--" + boundary + "\r\n";
        if (hasText && hasHTML) {
            // Readers show the last alternative they can display, hence the plain text before the
            // HTML.
            const std::string inner = msgInnerBoundary(boundary);
            out += "Content-Type: multipart/alternative; boundary=\"" + inner + "\"\r\n\r\n";
            out += "--" + inner + "\r\n";
            out += kTextPartHeaders;
            // This CRLF belongs to the boundary line that follows, not to the body.
            out += msgEncodeBody(msg.BodyText) + "\r\n";
            out += "--" + inner + "\r\n";
            out += kHTMLPartHeaders;
            out += msgEncodeBody(html) + "\r\n";
            out += "--" + inner + "--\r\n";
        } else if (hasHTML) {
            out += kHTMLPartHeaders;
            out += msgEncodeBody(html) + "\r\n";
        } else {
            out += kTextPartHeaders;
            out += msgEncodeBody(msg.BodyText) + "\r\n";
        }
    }

    for (size_t i = 0; i < parts.size(); ++i) {
        const Attachment& a = *parts[i];
        out += "--" + boundary + "\r\n";
        out += "Content-Type: ";
        out += a.ContentType.empty() ? std::string("application/octet-stream") : StripHeaderUnsafe(a.ContentType);
        out += "\r\n";
        const std::string name = detail::quoteFilenameParam(StripHeaderUnsafe(a.Filename));
        // A content id makes the part inline; it must equal the id after "cid:" in the HTML for
        // the picture to appear there.
        if (!a.ContentID.empty()) {
            out += "Content-Disposition: inline; filename=\"" + name + "\"\r\n";
            out += "Content-ID: <" + StripHeaderUnsafe(a.ContentID) + ">\r\n";
        } else {
            out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
        }
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        if (a.Content) {
            // The line writer appends to out, so nothing else may be added until finish has run
            // after the last piece.
            base64::MimeLines lines(out);
            if (Status st = a.Content([&lines](std::string_view piece) { lines.feed(piece); }); !st) return st.error();
            lines.finish();
        }
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace

ContentReader bytesContent(std::string bytes) {
    // The bytes go out as a single piece, even when there are none, and stay in place, so the
    // reader can run again.
    return [b = std::make_shared<const std::string>(std::move(bytes))](const ByteSink& sink) {
        sink(*b);
        return Status::Ok();
    };
}

Result<std::string> readContent(const ContentReader& reader) {
    std::string out;
    if (!reader) return out;
    if (Status st = reader([&out](std::string_view piece) { out.append(piece); }); !st) return st.error();
    return out;
}

namespace detail {

int64_t nowNanos(const BuildEnv& env) {
    if (env.nowNanos) return env.nowNanos();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string generateMessageID(std::string_view from, const BuildEnv& env) {
    std::string domain = "localhost";
    // Exactly one "@" is required; with none or several the domain stays localhost.
    if (size_t at = from.find('@'); at != std::string_view::npos && from.find('@', at + 1) == std::string_view::npos)
        domain = std::string(from.substr(at + 1));
    std::string rnd(16, '\0');
    if (env.random) {
        env.random(reinterpret_cast<unsigned char*>(rnd.data()), rnd.size());
    } else {
        rnd = crypto::randomBytes(16);
    }
    return fmt::format("<{:x}.{}@{}>", nowNanos(env), text::hexEncode(rnd), domain);
}

std::string formatMessageDate(int64_t unixNanos, const BuildEnv& env) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    // floor, unlike a cast, rounds down before 1970 too: -1 ns becomes second -1, which is
    // 23:59:59 of the day before.
    const sys_seconds utc = floor<seconds>(sys_time<nanoseconds>(nanoseconds(unixNanos)));
    const date::time_zone* zone = env.zone ? env.zone : msgLocalZone();
    seconds offset{0};
    // The offset is the one in force at that instant, so summer time follows the message's date.
    // Without a zone it stays 0 and prints as +0000.
    if (zone) offset = zone->get_info(utc).offset;
    const auto local = utc + offset;
    const auto day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> hms{local - day};
    const date::weekday wd{day};
    const int64_t off = offset.count();
    // The sign is printed apart from the digits: -12600 s gives "-", 12600 / 3600 = 3 and 1800 /
    // 60 = 30, so "-0330".
    const int64_t absOff = off < 0 ? -off : off;
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[wd.c_encoding()],
                       unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), off < 0 ? '-' : '+', absOff / 3600,
                       absOff % 3600 / 60);
}

ExtractedHTML extractDataURIs(std::string_view html, const BuildEnv& env) {
    ExtractedHTML out;
    const RE2& re = dataURIPattern();
    re2::StringPiece input(html.data(), html.size());
    re2::StringPiece m[4];
    size_t pos = 0;
    int counter = 0;
    while (pos <= html.size() && re.Match(input, pos, html.size(), RE2::UNANCHORED, m, 4)) {
        const size_t start = static_cast<size_t>(m[0].data() - html.data());
        const size_t end = start + m[0].size();
        out.html.append(html.substr(pos, start - pos));
        // Counts matches, not images kept: if the first fails to decode, the second still gets
        // number 2.
        ++counter;
        const std::string cid = fmt::format("quorvane-inline-{}-{}", counter, nowNanos(env));
        std::string data;
        data.reserve(m[3].size());
        for (char c : m[3])
            if (c != ' ' && c != '\r' && c != '\n') data.push_back(c);
        auto bytes = base64::decode(data, base64::kLenient);
        // The lenient decode skips CR and LF itself; any other white space left makes it fail.
        if (!bytes) {
            out.html.append(html.substr(start, end - start));
        } else {
            Attachment a;
            // A group that took no part in the match has null data; the image is then named after
            // its content id.
            a.Filename = m[2].data() ? std::string(m[2].data(), m[2].size()) : cid;
            a.ContentType = std::string(m[1].data(), m[1].size());
            a.Content = bytesContent(std::move(*bytes));
            a.ContentID = cid;
            out.images.push_back(std::move(a));
            out.html += "cid:" + cid;
        }
        pos = end;
        if (m[0].empty()) ++pos;
    }
    if (pos < html.size()) out.html.append(html.substr(pos));
    return out;
}

}  // namespace detail

Result<std::string> buildMessage(const OutgoingMessage& msg, const BuildEnv& env) {
    std::string html = msg.BodyHTML;
    std::vector<Attachment> images;
    if (!html.empty()) {
        auto ex = detail::extractDataURIs(html, env);
        html = std::move(ex.html);
        images = std::move(ex.images);
    }
    std::vector<const Attachment*> parts;
    parts.reserve(images.size() + msg.Attachments.size());
    // parts holds pointers into images and msg.Attachments, so neither vector may change until the
    // text is built.
    for (const auto& a : images) parts.push_back(&a);
    for (const auto& a : msg.Attachments) parts.push_back(&a);

    const std::string id = detail::generateMessageID(msg.From, env);
    const std::string date = detail::formatMessageDate(detail::nowNanos(env), env);

    // One body and no parts need no multipart wrapper. Images taken from the HTML count as parts,
    // so they lead to the multipart form below, as do two bodies.
    if (parts.empty() && !html.empty() && msg.BodyText.empty()) {
        std::string out;
        msgHeaderBlock(out, msg, date, id);
        out += kHTMLPartHeaders;
        out += msgEncodeBody(html);
        return out;
    }
    if (parts.empty() && html.empty() && !msg.BodyText.empty()) {
        std::string out;
        msgHeaderBlock(out, msg, date, id);
        out += kTextPartHeaders;
        out += msgEncodeBody(msg.BodyText);
        return out;
    }
    return buildMultipartMessage(msg, html, parts, date, id, env);
}

}  // namespace qv::mail::outbox
