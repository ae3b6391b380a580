// The notes list the page embeds, written straight into text, reads exactly as the encoder writes
// the same notes' values: member order, left-out members and the script-safe escaping.
#include "web/notes/notes_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::web::notes_json_test {
namespace {

// Builds the expected text the slow way, through a value for each note. The list is an
// ordered_json because the plain json type sorts member names, which would hide a difference in
// member order.
std::string encodedList(const std::vector<store::Note>& notes) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& n : notes) list.push_back(noteJSON(n));
    return json::encode(list, {.trailingNewline = false});
}

// The starting point each case changes. The parsed times are dereferenced unchecked, which is fine
// for valid literals only.
store::Note plainNote() {
    store::Note n;
    n.ID = 7;
    n.Email = "nora@example.test";
    n.Title = "Plan";
    n.Body = "body";
    n.Kind = "note";
    n.CreatedAt = *parseRFC3339("2024-05-06T07:08:09Z");
    n.UpdatedAt = *parseRFC3339("2024-06-07T08:09:10Z");
    return n;
}

TEST(NotesListJSON, WritesTheEncodersBytesForEveryShapeOfNote) {
    struct Case {
        const char* name;
        // A plain function pointer is enough as long as the lambdas below capture nothing.
        void (*shape)(store::Note&);
    } cases[] = {
        {"plain", [](store::Note&) {}},
        {"labels, versions, folder",
         [](store::Note& n) {
             n.FolderID = 3;
             n.VersionCount = 12;
             n.Labels = {{.ID = 1, .Email = n.Email, .Name = "Work", .Slug = "work", .Color = "#6366f1"},
                         {.ID = 2, .Email = n.Email, .Name = "<b>", .Slug = "b", .Color = "#112233", .NoteCount = 4}};
         }},
        {"shared with an owner address and edit right",
         [](store::Note& n) {
             n.Shared = true;
             n.OwnerEmail = "sven@example.test";
             n.CanEdit = true;
             n.IsOwner = false;
         }},
        {"script-unsafe and odd text",
         [](store::Note& n) {
             // A raw "</script>" would end the script element a page embeds the list in, so both
             // writers must escape it the same way.
             n.Title = "</script><script>alert(1)</script> & \"q\"";
             // Covers a control character, the line separators U+2028 and U+2029, a lone 0xFF that
             // is not valid UTF-8, and characters of two and four bytes.
             n.Body = "line\n\ttab \\ \x01 \xE2\x80\xA8 \xE2\x80\xA9 \xFF caf\xC3\xA9 \xF0\x9F\x98\x80";
             n.Kind = "sheet";
         }},
        {"empty texts and zero times",
         [](store::Note& n) {
             n.Title.clear();
             n.Body.clear();
             n.CreatedAt = Time{};
             n.UpdatedAt = Time{};
             n.IsOwner = true;
             n.CanEdit = true;
         }},
    };
    std::vector<store::Note> all;
    for (const auto& c : cases) {
        store::Note n = plainNote();
        c.shape(n);
        // Each note is first compared alone, so a failure names its shape; the combined list after
        // the loop adds the commas between notes.
        EXPECT_EQ(notesListJSON({n}), encodedList({n})) << c.name;
        all.push_back(n);
    }
    EXPECT_EQ(notesListJSON(all), encodedList(all));
}

TEST(NotesListJSON, AnEmptyListIsAnEmptyArray) { EXPECT_EQ(notesListJSON({}), "[]"); }

TEST(NotesListJSON, ALabelWritesAsItsValueEncodes) {
    const store::NoteLabel l{
        .ID = 9, .Email = "a@b.test", .Name = "R&D", .Slug = "rd", .Color = "#abcdef", .NoteCount = 2};
    // The writer appends to this string by reference, so the string must outlive it.
    std::string text;
    json::Writer out(text);
    writeNoteLabel(out, l);
    EXPECT_EQ(text, json::encode(noteLabelJSON(l), {.trailingNewline = false}));
}

}  // namespace
}  // namespace qv::web::notes_json_test
