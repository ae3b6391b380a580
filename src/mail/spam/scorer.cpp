/*
 * Adds up weighted signs of spam and compares the sum with a threshold. ScoreSpam runs three
 * independent scorers over the same header map, each returning a PartialScore of points and
 * reasons, then adds the folder and flag signs and applies the exemption for ownDomain last. A
 * missing header reads as empty text, so the scorers need no separate lookup check. No state is
 * kept between calls; the current time is an argument, and the overload without it takes the
 * system clock.
 */
#include "mail/spam/scorer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "mail/spam/mail_date.hpp"
#include "util/text.hpp"

namespace qv::mail::spam {

namespace {

constexpr std::array<std::string_view, 3> kSuspiciousMailers = {"The Bat!", "Internet Mail Service", "Microsoft CDO"};
// Kept in lower case, because the subject is lower-cased before the search.
constexpr std::array<std::string_view, 8> kSubjectKeywords = {
    "viagra", "cialis", "pharmacy", "lottery", "prince", "419", "bitcoin investment", "crypto signal"};

// 720 hours are 30 days, applied to dates in the past and in the future alike.
constexpr auto kFarDate = std::chrono::hours(720);

// The result is a view into the map and holds only as long as that entry stays unchanged. name is
// given in lower case, the form ParseHeadersFromRaw stores.
std::string_view spamHeader(const HeaderMap& h, std::string_view name) {
    auto it = h.find(name);
    // "" rather than a default view: text::toLower hands the data pointer to GLib, which
    // refuses a null one.
    return it == h.end() ? std::string_view("") : std::string_view(it->second);
}

bool spamIsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at the start of `s` after leading white space (sign, digits, fraction,
// exponent); what follows it is ignored.
std::optional<double> spamLeadingNumber(std::string_view s) {
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t mantissa = i;
    size_t digits = 0;
    while (i < s.size() && spamIsDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && spamIsDigit(s[i])) ++i, ++digits;
    }
    // Requiring a digit also turns away "inf" and "nan", which from_chars by itself would read as
    // numbers.
    if (digits == 0) return std::nullopt;
    bool negExp = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) negExp = s[j++] == '-';
        // An exponent counts only when a digit follows it: "12e" reads as 12 and the "e" is left
        // as trailing text.
        if (j < s.size() && spamIsDigit(s[j])) {
            while (j < s.size() && spamIsDigit(s[j])) ++j;
            i = j;
        }
    }
    double v = 0;
    const auto r = std::from_chars(s.data() + mantissa, s.data() + i, v);
    // from_chars reports too large and too small with the same error and leaves v alone, so the
    // sign of the exponent decides: "1e999" becomes infinity, "1e-999" becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
        v = negExp ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

void spamAdd(PartialScore& p, int weight, std::string reason) {
    p.score += weight;
    p.reasons.push_back(std::move(reason));
}

}  // namespace

std::string extractDomain(std::string_view address) {
    if (address.empty()) return {};
    if (const size_t lt = address.rfind('<'); lt != std::string_view::npos) {
        if (const size_t gt = address.find('>', lt); gt != std::string_view::npos) {
            address = address.substr(lt + 1, gt - lt - 1);
        }
    }
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    return text::toLower(text::trimSpace(address.substr(at + 1)));
}

// Returns the last two labels, not just the last one: "mail.example.com" gives "example.com",
// while "example.com" and "localhost" come back whole.
std::string tld(std::string_view domain) {
    const size_t last = domain.rfind('.');
    // With the only dot in first place, last - 1 would wrap round and the second search would
    // start from the end again, so that case returns early.
    if (last == std::string_view::npos || last == 0) return std::string(domain);
    const size_t prev = domain.rfind('.', last - 1);
    return std::string(prev == std::string_view::npos ? domain : domain.substr(prev + 1));
}

// Looks for key, "=" and value, with spaces allowed around the sign. Only textIn is lower-cased,
// so key and value must be passed in lower case. The value is compared as a prefix: "spf=fail
// (reason)" matches "fail".
bool containsWord(std::string_view textIn, std::string_view key, std::string_view value) {
    // An empty key would be found at every position and so match any "=".
    if (key.empty()) return false;
    const std::string s = text::toLower(textIn);
    // An occurrence without the wanted value does not end the search, so a later result in the
    // same header can still match.
    for (size_t pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + 1)) {
        size_t j = pos + key.size();
        while (j < s.size() && s[j] == ' ') ++j;
        if (j >= s.size() || s[j] != '=') continue;
        ++j;
        while (j < s.size() && s[j] == ' ') ++j;
        if (std::string_view(s).substr(j).starts_with(value)) return true;
    }
    return false;
}

// The three headers count independently and add up: a flag of YES, a status of "yes, score=12" and
// a score of 12 give 100 + 100 + 30 = 230.
PartialScore scoreUpstreamHeaders(const HeaderMap& h) {
    PartialScore p;
    if (text::equalFoldASCII(spamHeader(h, "x-spam-flag"), "yes")) spamAdd(p, 100, "X-Spam-Flag: YES");

    const std::string_view status = spamHeader(h, "x-spam-status");
    const std::string statusLower = text::toLower(status);
    if (statusLower.starts_with("yes")) {
        // 80 stands when no score can be read or it is 10 or less. A score of 12 makes it 100, and
        // 25 passes both steps for 130.
        int weight = 80;
        if (const size_t at = statusLower.find("score="); at != std::string::npos) {
            if (auto n = spamLeadingNumber(std::string_view(statusLower).substr(at + 6))) {
                if (*n > 10) weight = 100;
                if (*n > 20) weight += 30;
            }
        }
        spamAdd(p, weight, "X-Spam-Status: " + std::string(status.substr(0, 60)));
    }

    if (auto n = spamLeadingNumber(spamHeader(h, "x-spam-score")); n && *n > 5) {
        // The steps accumulate: a score of 6 gives 30, 16 gives 60 and 31 gives 100.
        int weight = 30;
        if (*n > 15) weight += 30;
        if (*n > 30) weight += 40;
        spamAdd(p, weight, fmt::format("X-Spam-Score: {:.1f}", *n));
    }
    return p;
}

PartialScore scoreAuthenticationResults(const HeaderMap& h) {
    PartialScore p;
    const std::string auth = text::toLower(spamHeader(h, "authentication-results"));
    if (auth.empty()) return p;
    // The value has to start right after the "=", so "spf=softfail" does not match "fail" and
    // needs its own, lighter test. The else keeps a header that holds both results from scoring
    // twice for one method.
    if (containsWord(auth, "spf", "fail")) spamAdd(p, 25, "SPF: fail");
    else if (containsWord(auth, "spf", "softfail")) spamAdd(p, 5, "SPF: softfail");
    if (containsWord(auth, "dkim", "fail")) spamAdd(p, 30, "DKIM: fail");
    else if (containsWord(auth, "dkim", "neutral")) spamAdd(p, 10, "DKIM: neutral");
    if (containsWord(auth, "dmarc", "fail")) spamAdd(p, 20, "DMARC: fail");
    return p;
}

PartialScore scoreHeaderHeuristics(const HeaderMap& h, std::string_view sender, std::string_view subject, Time now) {
    PartialScore p;
    // Scored apart from Authentication-Results, so an SPF failure reported in both headers adds 25
    // twice.
    const std::string receivedSPF = text::toLower(spamHeader(h, "received-spf"));
    if (receivedSPF.starts_with("fail")) spamAdd(p, 25, "Received-SPF: fail");
    else if (receivedSPF.starts_with("softfail")) spamAdd(p, 5, "Received-SPF: softfail");

    if (spamHeader(h, "message-id").empty()) spamAdd(p, 30, "Missing Message-ID");
    const std::string_view date = spamHeader(h, "date");
    if (date.empty()) spamAdd(p, 15, "Missing Date");

    const std::string fromDomain = extractDomain(sender);
    const std::string replyDomain = extractDomain(spamHeader(h, "reply-to"));
    // Differing hosts under the same last two labels do not score: news.shop.com and shop.com both
    // reduce to shop.com, while shop.com against other.net adds 20. If either domain is empty
    // nothing is compared.
    if (!fromDomain.empty() && !replyDomain.empty() && fromDomain != replyDomain &&
        tld(fromDomain) != tld(replyDomain)) {
        spamAdd(p, 20, "From/Reply-To domain mismatch: " + fromDomain + " vs " + replyDomain);
    }

    if (!spamHeader(h, "x-php-originating-script").empty()) spamAdd(p, 15, "X-PHP-Originating-Script header present");

    const std::string_view mailer = spamHeader(h, "x-mailer");
    for (std::string_view m : kSuspiciousMailers) {
        if (mailer.find(m) != std::string_view::npos) {
            spamAdd(p, 10, "Suspicious X-Mailer: " + std::string(mailer));
            break;
        }
    }

    if (!subject.empty()) {
        // Only ASCII letters are counted; other bytes affect neither the total nor the share of
        // capitals. With 11 letters, 6 capitals compare 60 with 66 and do not score, 7 compare 70
        // with 66 and do.
        int letters = 0, capitals = 0;
        int bangs = 0, questions = 0, stars = 0;
        for (char c : subject) {
            if (c >= 'A' && c <= 'Z') ++letters, ++capitals;
            else if (c >= 'a' && c <= 'z') ++letters;
            else if (c == '!') ++bangs;
            else if (c == '?') ++questions;
            else if (c == '*') ++stars;
        }
        // More than 60 % capitals, in integers so that exactly 60 % never fires.
        if (letters > 10 && capitals * 10 > letters * 6) spamAdd(p, 10, "Subject mostly ALL CAPS");
        // The marks need not be adjacent, and several kinds over the limit still add 10 once.
        if (bangs >= 3 || questions >= 3 || stars >= 3) spamAdd(p, 10, "Excessive punctuation in subject");
        const std::string lower = text::toLower(subject);
        for (std::string_view k : kSubjectKeywords) {
            if (lower.find(k) != std::string::npos) {
                spamAdd(p, 15, "Spam keyword in subject: " + text::quote(k));
                // One keyword is enough; further ones in the same subject add nothing.
                break;
            }
        }
    }

    if (text::trimSpace(spamHeader(h, "to")).empty()) spamAdd(p, 5, "Empty To header");

    // An empty or unreadable date gives nullopt, so a missing header costs only the 15 points
    // added above.
    if (auto t = parseMailDate(date)) {
        // Subtracting the earlier time from the later one keeps the difference positive for dates
        // on either side of now.
        const auto diff = now > *t ? now - *t : *t - now;
        if (diff > kFarDate) {
            const double hoursOff = std::chrono::duration<double, std::ratio<3600>>(diff).count();
            spamAdd(p, 10, fmt::format("Date header far from current: {:.0f}h", hoursOff));
        }
    }

    const std::string_view contentType = spamHeader(h, "content-type");
    if (contentType.find("multipart/") != std::string_view::npos &&
        contentType.find("boundary=") == std::string_view::npos) {
        spamAdd(p, 5, "Malformed Content-Type (multipart without boundary)");
    }
    return p;
}

SpamResult ScoreSpam(const HeaderMap& headers, std::string_view sender, std::string_view subject, bool inJunkFolder,
                     const std::vector<std::string>& imapFlags, std::string_view ownDomain, Time now) {
    SpamResult r;
    // part is a copy because the elements of an initializer list are const; its reasons could not
    // be moved out otherwise.
    for (PartialScore part : {scoreUpstreamHeaders(headers), scoreAuthenticationResults(headers),
                              scoreHeaderHeuristics(headers, sender, subject, now)}) {
        r.score += part.score;
        for (auto& reason : part.reasons) r.reasons.push_back(std::move(reason));
    }
    if (inJunkFolder) {
        r.score += 80;
        r.reasons.emplace_back("In Junk/Spam IMAP folder");
    }
    // The IMAP layer hands keywords over lower-cased, so "$Junk" arrives as "$junk".
    for (const auto& flag : imapFlags) {
        if (text::equalFoldASCII(flag, "$Junk")) {
            r.score += 25;
            r.reasons.emplace_back("$Junk IMAP flag set");
            // The flag counts once, even if the list holds it again.
            break;
        }
    }
    // Replaces the whole result, including points from the junk folder and the flag, and leaves
    // the exemption as the only reason. An empty ownDomain or sender switches it off.
    if (!ownDomain.empty() && !sender.empty() && extractDomain(sender) == text::toLower(ownDomain)) {
        return SpamResult{0, false, {"Own domain \u2014 exempt from spam scoring"}};
    }
    // A score equal to the threshold already counts as spam.
    r.isSpam = r.score >= kSpamThreshold;
    return r;
}

SpamResult ScoreSpam(const HeaderMap& headers, std::string_view sender, std::string_view subject, bool inJunkFolder,
                     const std::vector<std::string>& imapFlags, std::string_view ownDomain) {
    return ScoreSpam(headers, sender, subject, inJunkFolder, imapFlags, ownDomain, SystemClock::instance().now());
}

}  // namespace qv::mail::spam
