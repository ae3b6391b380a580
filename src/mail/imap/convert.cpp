/*
 * Turns libetpan's parsed LIST and FETCH replies into the module's own values. convertMessage
 * walks the items of one reply and hands envelopes to convertEnvelope, which in turn uses the
 * header text, date and address helpers; convertMailbox does the same job for a mailbox entry.
 * Both kinds of date, the envelope's and the server's internal one, end in the same civil time
 * check. The input structures are only read and stay the caller's, and results hold copies.
 * Missing or unreadable parts leave a default, fall back to the raw text or are dropped, so no
 * conversion reports an error.
 */
#include "mail/imap/convert.hpp"

#include <libetpan/libetpan.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "mail/imap/utf7.hpp"
#include "util/text.hpp"

namespace qv::mail::imap {

namespace {

// The years a stored time can hold and read back; a date outside them is treated as absent.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

// Civil time with a zone given as +hhmm in an int (e.g. -500 for -0500); nullopt when invalid.
std::optional<Time> convertCivil(int year, int month, int day, int hour, int min, int sec, int zone) {
    using namespace std::chrono;
    // Checked before std::chrono::year, which holds only +-32767 and would wrap.
    if (year < kFirstYear || year > kLastYear) return std::nullopt;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects days the month lacks, such as 30 February. Second 60 is let through for leap
    // seconds and rolls into the next minute in the sum below.
    if (!ymd.ok() || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60) return std::nullopt;
    // The zone is split on its absolute value and the sign put back afterwards: -530 gives 5 hours
    // and 30 minutes, so an offset of -330 minutes. Subtracting that turns 12:00 local time into
    // 17:30 UTC.
    const int az = std::abs(zone);
    if (az % 100 > 59 || az / 100 > 99) return std::nullopt;
    const minutes offset{(zone < 0 ? -1 : 1) * (az / 100 * 60 + az % 100)};
    auto t = sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec) - offset;
    // The zone can carry a time at either end over into a year with another digit count.
    constexpr sys_days first{std::chrono::year(kFirstYear) / January / 1};
    constexpr sys_days pastLast{std::chrono::year(kLastYear + 1) / January / 1};
    // The upper bound is exclusive. 9999-12-31 23:30 at -0100 passes the year check above but
    // lands in year 10000 in UTC, so it is refused here.
    if (t < first || t >= pastLast) return std::nullopt;
    return time_point_cast<microseconds>(t);
}

// Appends to out and leaves it alone for a null list. Only the display name can carry encoded
// words; mailbox and host are just made valid UTF-8.
void convertAddresses(const clist* list, std::vector<Address>& out) {
    if (!list) return;
    for (clistiter* it = clist_begin(const_cast<clist*>(list)); it; it = clist_next(it)) {
        auto* a = static_cast<mailimap_address*>(clist_content(it));
        // Group start and end markers have no host or no mailbox name.
        if (!a || !a->ad_mailbox_name || !a->ad_host_name) continue;
        Address addr;
        if (a->ad_personal_name) addr.name = decodeHeaderText(a->ad_personal_name);
        addr.mailbox = text::toValidUTF8(a->ad_mailbox_name);
        addr.host = text::toValidUTF8(a->ad_host_name);
        out.push_back(std::move(addr));
    }
}

// An empty result means there is no flag to record, and convertMessage skips it. Keywords and
// extensions go through canonicalFlag, so they compare equal whatever case the server used.
std::string convertFlag(const mailimap_flag* f) {
    if (!f) return {};
    switch (f->fl_type) {
        case MAILIMAP_FLAG_ANSWERED:
            return "\\Answered";
        case MAILIMAP_FLAG_FLAGGED:
            return "\\Flagged";
        case MAILIMAP_FLAG_DELETED:
            return "\\Deleted";
        case MAILIMAP_FLAG_SEEN:
            return "\\Seen";
        case MAILIMAP_FLAG_DRAFT:
            return "\\Draft";
        case MAILIMAP_FLAG_KEYWORD:
            return f->fl_data.fl_keyword ? canonicalFlag(f->fl_data.fl_keyword) : "";
        case MAILIMAP_FLAG_EXTENSION:
            // The extension name is held without its backslash, which is put back first so that
            // canonicalFlag can match it against the system flags.
            return f->fl_data.fl_extension ? canonicalFlag(std::string("\\") + f->fl_data.fl_extension) : "";
        default:
            return {};
    }
}

// True for the full HEADER section only. A HEADER.FIELDS section has another type and does not
// count, so a partial header is never stored as the whole one. Each pointer is checked before the
// next is followed.
bool convertIsHeaderSection(const mailimap_section* sec) {
    return sec && sec->sec_spec && sec->sec_spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT &&
           sec->sec_spec->sec_data.sec_msgtext &&
           sec->sec_spec->sec_data.sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER;
}

}  // namespace

std::string decodeHeaderText(std::string_view raw) {
    // An encoded word starts with "=?", so text without it skips the parser and the copy it needs.
    if (raw.find("=?") == std::string_view::npos) return text::toValidUTF8(raw);
    const std::string in(raw);
    size_t index = 0;
    char* decoded = nullptr;
    int r = mailmime_encoded_phrase_parse("utf-8", in.c_str(), in.size(), &index, "utf-8", &decoded);
    if (r != MAILIMF_NO_ERROR || !decoded) return text::toValidUTF8(raw);
    // The decoder allocates its result with malloc, so it is copied out and then released with
    // free. The copy is checked again because decoded bytes need not be valid UTF-8.
    std::string out = text::toValidUTF8(decoded);
    free(decoded);
    return out;
}

Time parseHeaderDate(std::string_view raw) {
    if (raw.empty()) return zeroTime();
    const std::string in(raw);
    size_t index = 0;
    mailimf_date_time* dt = nullptr;
    if (mailimf_date_time_parse(in.c_str(), in.size(), &index, &dt) != MAILIMF_NO_ERROR || !dt) return zeroTime();
    // The fields are read before the parsed date is freed; convertCivil returns a plain value that
    // does not depend on it.
    auto t = convertCivil(dt->dt_year, dt->dt_month, dt->dt_day, dt->dt_hour, dt->dt_min, dt->dt_sec, dt->dt_zone);
    mailimf_date_time_free(dt);
    return t ? *t : zeroTime();
}

std::string canonicalFlag(std::string_view flag) {
    static constexpr std::array<std::string_view, 6> kSystem{"\\Seen",    "\\Answered", "\\Flagged",
                                                             "\\Deleted", "\\Draft",    "\\Recent"};
    // IMAP system flags ignore case: "\SEEN" comes back as "\Seen", while "$Forwarded" matches
    // nothing here and becomes "$forwarded". Callers can then compare flags as plain strings.
    for (std::string_view s : kSystem)
        if (text::equalFoldASCII(s, flag)) return std::string(s);
    return text::toLowerASCII(flag);
}

MailboxInfo convertMailbox(const mailimap_mailbox_list& mb) {
    MailboxInfo info;
    info.delimiter = mb.mb_delimiter;
    const std::string_view raw = mb.mb_name ? mb.mb_name : "";
    auto name = decodeMailboxName(raw);
    // A server that sends raw UTF-8 (or broken UTF-7) still gets a usable name.
    info.name = name ? *name : text::toValidUTF8(raw);
    // INBOX is case-insensitive in IMAP, but mailboxSlug's table is matched exactly, so "Inbox" is
    // rewritten to the one spelling the table knows.
    if (text::equalFoldASCII(info.name, "INBOX")) info.name = "INBOX";
    if (const mailimap_mbx_list_flags* fl = mb.mb_flag) {
        for (clistiter* it = fl->mbf_oflags ? clist_begin(fl->mbf_oflags) : nullptr; it; it = clist_next(it)) {
            auto* of = static_cast<mailimap_mbx_list_oflag*>(clist_content(it));
            if (!of) continue;
            if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) info.attributes.push_back("\\Noinferiors");
            else if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && of->of_flag_ext)
                info.attributes.push_back(std::string("\\") + of->of_flag_ext);
        }
        // libetpan keeps the selectability flag apart from the list above, as a single value, so
        // at most one of these three is added.
        if (fl->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
            switch (fl->mbf_sflag) {
                case MAILIMAP_MBX_LIST_SFLAG_NOSELECT:
                    info.attributes.push_back("\\Noselect");
                    break;
                case MAILIMAP_MBX_LIST_SFLAG_MARKED:
                    info.attributes.push_back("\\Marked");
                    break;
                case MAILIMAP_MBX_LIST_SFLAG_UNMARKED:
                    info.attributes.push_back("\\Unmarked");
                    break;
                default:
                    break;
            }
        }
    }
    return info;
}

// The server may send NIL for any field, which arrives as a null pointer; that field then keeps
// its default.
Envelope convertEnvelope(const mailimap_envelope& env) {
    Envelope e;
    if (env.env_date) e.date = parseHeaderDate(env.env_date);
    if (env.env_subject) e.subject = decodeHeaderText(env.env_subject);
    if (env.env_from) convertAddresses(env.env_from->frm_list, e.from);
    if (env.env_sender) convertAddresses(env.env_sender->snd_list, e.sender);
    if (env.env_reply_to) convertAddresses(env.env_reply_to->rt_list, e.replyTo);
    if (env.env_to) convertAddresses(env.env_to->to_list, e.to);
    if (env.env_cc) convertAddresses(env.env_cc->cc_list, e.cc);
    if (env.env_bcc) convertAddresses(env.env_bcc->bcc_list, e.bcc);
    if (env.env_in_reply_to) e.inReplyTo = text::toValidUTF8(env.env_in_reply_to);
    if (env.env_message_id) e.messageID = text::toValidUTF8(env.env_message_id);
    return e;
}

// Items may come in any order, and a reply holds just what the server sent, so fields without an
// item keep their defaults. hasEnvelope tells a missing envelope from one whose fields are empty.
FetchedMessage convertMessage(const mailimap_msg_att& att) {
    FetchedMessage m;
    m.seq = att.att_number;
    for (clistiter* it = att.att_list ? clist_begin(att.att_list) : nullptr; it; it = clist_next(it)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
        if (!item) continue;
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
            const mailimap_msg_att_dynamic* dyn = item->att_data.att_dyn;
            if (!dyn || !dyn->att_list) continue;
            for (clistiter* f = clist_begin(dyn->att_list); f; f = clist_next(f)) {
                auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
                if (!ff) continue;
                // \Recent has its own type at this level and carries no flag structure, so it is
                // named here instead of in convertFlag.
                std::string flag = ff->fl_type == MAILIMAP_FLAG_FETCH_RECENT ? "\\Recent" : convertFlag(ff->fl_flag);
                if (!flag.empty()) m.flags.push_back(std::move(flag));
            }
            continue;
        }
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
        const mailimap_msg_att_static& st = *item->att_data.att_static;
        switch (st.att_type) {
            case MAILIMAP_MSG_ATT_ENVELOPE:
                if (st.att_data.att_env) {
                    m.envelope = convertEnvelope(*st.att_data.att_env);
                    m.hasEnvelope = true;
                }
                break;
            case MAILIMAP_MSG_ATT_INTERNALDATE:
                if (const mailimap_date_time* d = st.att_data.att_internal_date) {
                    auto t =
                        convertCivil(d->dt_year, d->dt_month, d->dt_day, d->dt_hour, d->dt_min, d->dt_sec, d->dt_zone);
                    // An invalid date leaves the default in place; the rest of the message is
                    // still used.
                    if (t) m.internalDate = *t;
                }
                break;
            case MAILIMAP_MSG_ATT_RFC822_SIZE:
                m.size = st.att_data.att_rfc822_size;
                break;
            case MAILIMAP_MSG_ATT_UID:
                m.uid = st.att_data.att_uid;
                break;
            case MAILIMAP_MSG_ATT_BODY_SECTION:
                if (const mailimap_msg_att_body_section* b = st.att_data.att_body_section) {
                    // The length is passed explicitly because a body may contain NUL bytes. The
                    // bytes are kept as sent, without UTF-8 repair, for whoever parses the
                    // message.
                    std::string bytes = b->sec_body_part ? std::string(b->sec_body_part, b->sec_length) : "";
                    if (convertIsHeaderSection(b->sec_section)) m.header = std::move(bytes);
                    else if (!b->sec_section || !b->sec_section->sec_spec) m.body = std::move(bytes);
                }
                break;
            default:
                break;
        }
    }
    return m;
}

}  // namespace qv::mail::imap
