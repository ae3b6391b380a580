/*
 * Writes the built-in Markdown guide into a database as a shared, pinned note. The marker row is
 * checked first and written last, so a run that stops before the note is created leaves no marker
 * and a later call tries again. Once the note exists, a failed share or pin is only logged and the
 * run still goes on to the marker. Nothing is returned to the caller; the log lines are the only
 * report.
 */
#include "notes/guide.hpp"

#include "store/app_meta.hpp"
#include "store/notes/guide_seed.hpp"
#include "store/notes/note_shares.hpp"
#include "store/notes/notes.hpp"
#include "util/log.hpp"

namespace qv::notes {

namespace {

// Seventy lines joined with line feeds; the marker comment is the last one.
constexpr std::string_view kGuideText =
    "Welcome! This shared note is a quick guide to the Markdown formatting you can use in every one of your notes.\n"
    "\n"
    "> Tip: this note is live. Click a line to see its Markdown source; click elsewhere to render it again.\n"
    "\n"
    "## Text styling\n"
    "\n"
    "**bold**, *italic*, ***bold italic***, ~~strikethrough~~ and `inline code`\n"
    "\n"
    "## Headings\n"
    "\n"
    "# Heading 1\n"
    "## Heading 2\n"
    "### Heading 3\n"
    "\n"
    "A line that starts with one to three # characters followed by a space becomes a heading of that level.\n"
    "\n"
    "## Lists\n"
    "\n"
    "- A bullet\n"
    "- Another bullet\n"
    "\t- A nested bullet (press Tab)\n"
    "\n"
    "1. First step\n"
    "2. Second step\n"
    "\n"
    "- [ ] An open task\n"
    "- [x] A finished task\n"
    "\n"
    "Pressing Enter at the end of an item continues the list; pressing Enter on an empty item leaves it.\n"
    "\n"
    "## Links\n"
    "\n"
    "[An example link](https://example.com)\n"
    "\n"
    "The text to show goes in square brackets, and the address it opens goes in parentheses right after it.\n"
    "\n"
    "## Quotes\n"
    "\n"
    "> A quote can run over several lines.\n"
    "> Every quoted line needs its own >.\n"
    "\n"
    "## Code blocks\n"
    "\n"
    "```\n"
    "Fenced code shows **Markdown** literally.\n"
    "```\n"
    "\n"
    "## Tables\n"
    "\n"
    "| Syntax | Result |\n"
    "| --- | --- |\n"
    "| `**bold**` | **bold** |\n"
    "| `*italic*` | *italic* |\n"
    "| `~~strike~~` | ~~strike~~ |\n"
    "| `` `code` `` | `code` |\n"
    "\n"
    "The line of dashes under the first row turns that row into the header; cells are separated by | characters.\n"
    "\n"
    "## Dividers\n"
    "\n"
    "---\n"
    "\n"
    "Three dashes on a line of their own, with empty lines around them, draw a divider across the note.\n"
    "\n"
    "## Images\n"
    "\n"
    "Paste a screenshot or any image from the clipboard: it is uploaded at once and embedded where the cursor is.\n"
    "\n"
    "Notes save automatically as you type, and the History button keeps every earlier version so you can roll back.\n"
    "<!-- quorvane-seed:markdown-guide -->";

}  // namespace

// Callers may keep the view: it points at a constant that lives as long as the program.
std::string_view markdownGuideText() { return kGuideText; }

void SeedMarkdownGuideNote(sql::Pool& db) {
    auto marker = store::AppMetaValue(db, kGuideMarkerKey);
    // An unreadable marker is not treated as a missing one, since going on could add a second
    // guide to a database that already has it.
    if (!marker) {
        log::printf("[db] seed marker check failed: {}", marker.error().message);
        return;
    }
    // Only the marker's presence counts; the value stored with it is not examined.
    if (*marker) return;

    auto found = store::GuideNoteOwner(db);
    if (!found) {
        log::printf("[db] guide owner lookup failed: {}", found.error().message);
        return;
    }
    // No account yet: the first opening after one exists seeds the guide.
    if (!*found) return;
    // Refers into `found`, which therefore has to stay alive and unchanged until the last use of
    // `owner` below.
    const std::string& owner = **found;

    // Stored as written: the guide is this system's own text, not a user's.
    auto id = store::CreateNoteKind(db, owner, kGuideTitle, kGuideText, "note", 0, {});
    // Sharing, pinning and the marker all need the new id, so nothing more can be done without it.
    if (!id) {
        log::printf("[db] guide note create failed: {}", id.error().message);
        return;
    }
    // A failure here does not return: the note already exists, and skipping the marker would make
    // the next call create another one. The pin below follows the same rule.
    if (Status st = store::SetNoteShares(db, owner, *id, {{.SharedWith = "*", .CanEdit = false}}); !st)
        log::printf("[db] guide note share failed: {}", st.error().message);
    if (Status st = store::PinNote(db, *id); !st) log::printf("[db] guide note pin failed: {}", st.error().message);

    // Records which note was seeded and for whom: id 12 and owner "sam" give "note:12 owner:sam".
    const std::string value = "note:" + std::to_string(*id) + " owner:" + owner;
    if (Status st = store::InsertAppMeta(db, kGuideMarkerKey, value); !st) {
        log::printf("[db] guide seed marker write failed: {}", st.error().message);
        return;
    }
    // Reached only once the marker is stored, but a share or pin failure may have been logged just
    // before it.
    log::printf("[db] Seeded shared Markdown Formatting Guide (note {}, owner {})", *id, owner);
}

}  // namespace qv::notes
