// The three ways a name becomes a slug, side by side. Each is a separate rule set because
// each kind of slug is already stored and looked up by its own rule; they differ on purpose
// (and must not drift), so one table test holds all three.
//
//                      FolderSlug            LabelSlug              FilterLabelSlug
//   who names it       IMAP mailbox (sync)   labels page (store)    filter rule action
//   trimmed first      no                    yes (Unicode space)    yes (Unicode space)
//   lower-case         Unicode               Unicode                Unicode
//   kept               a-z 0-9               a-z 0-9                a-z 0-9
//   space, "_"         "-" each              "-" each               run as one "-"
//   other code points  "-" each              dropped                run as one "-"
//   "--"               "-" (pairs, once)     kept                   (cannot occur)
//   "-" at the ends    trimmed               kept                   trimmed
//   nothing left       "folder"              "label"                "" (empty)
//
// Invalid UTF-8 is lower-cased byte-wise in ASCII; an invalid byte counts as one code point.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Slug of an IMAP mailbox name; mail/imap's mailboxSlug looks up the well-known names
// (INBOX, Junk, …) first.
// "Work/Projects" gives "work-projects", "a & b" gives "a--b", "a---b" gives "a--b".
std::string folderSlug(std::string_view name);

// Slug of a label made on the labels page. "Work_Items 2" gives "work-items-2", "Q3-Report"
// gives "q3report", "Café" gives "caf".
std::string labelSlug(std::string_view name);

// Slug of the label a filter rule applies. "Clients / ACME, Inc." gives "clients-acme-inc";
// may be empty.
std::string filterLabelSlug(std::string_view name);

}  // namespace qv::text
