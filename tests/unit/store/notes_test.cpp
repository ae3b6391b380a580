// The notes store on the engine of this run: versions by editing session, the unchanged save,
// restores, labels by owner and editor, the visibility and edit rules of shares (lower-cased
// targets), deletion, images and the column widths both engines keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/accounts.hpp"
#include "store/notes/note_images.hpp"
#include "store/notes/note_labels.hpp"
#include "store/notes/note_shares.hpp"
#include "store/notes/notes.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::notes_test {
namespace {

// The addresses are written in lower case, so a share target or owner read back from the store can
// be compared with them directly. Tests that need another letter case spell it out. In
// alphabetical order they run emil, nora, rita, sven, which the list of sharable users relies on.
constexpr const char* kOwner = "nora@example.test";
constexpr const char* kReader = "rita@example.test";
constexpr const char* kEditor = "emil@example.test";
constexpr const char* kStranger = "sven@example.test";

// A past time in whole seconds, so it reads back equal from a time column whatever fraction of a
// second that column keeps. Any save that moves the time lands after it.
const Time kLongAgo = *parseRFC3339("2020-01-02T03:04:05Z");

// The helpers wrap store calls with the arguments most tests share. Those that return a value
// report failure with EXPECT, because ASSERT needs a void function; the void ones use ASSERT,
// which ends only the helper and not the calling test.
class NotesStoreTest : public EngineStoreTest {
protected:
    // The accounts must exist before notes, labels and shares name them. A fatal failure here
    // makes the framework skip the test body.
    void SetUp() override {
        for (const char* u : {kOwner, kReader, kEditor, kStranger})
            ASSERT_TRUE(store::CreateUser(db(), u, "", "x", false).ok());
    }
    // Creates through the store, so the note starts with one version row whose session is empty.
    // On failure the result is 0 after a recorded failure, and the test goes on with that id.
    int64_t note(const char* owner = kOwner, const char* title = "Plan", const char* body = "body",
                 std::vector<int64_t> labels = {}) {
        auto id = store::CreateNoteKind(db(), owner, title, body, "note", 0, labels);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // The name also serves as the slug, so two labels of one owner made here need different names.
    int64_t label(const char* owner, const char* name) {
        auto id = store::CreateNoteLabel(db(), owner, name, name, "#112233");
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // Acts as kOwner whatever the note, so notes of another owner must call SetNoteShares
    // themselves.
    void share(int64_t id, std::vector<store::NoteShare> shares) {
        Status st = store::SetNoteShares(db(), kOwner, id, shares);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    // The rows come newest first: front() is the last save and back() the row written at creation.
    // A refused read is recorded as a failure here, so tests that expect one call the store
    // directly.
    std::vector<store::NoteVersion> versions(int64_t id, const char* viewer = kOwner) {
        auto v = store::GetNoteVersions(db(), viewer, id);
        EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
        return v.value_or(std::vector<store::NoteVersion>{});
    }
    // Returns the status unchecked, because several tests expect a refusal. An absent label list
    // leaves the links alone, while an empty one asks for their removal; the two must stay
    // distinct.
    Status update(int64_t id, const char* viewer, const std::string& title, const std::string& body,
                  const std::string& session, std::optional<std::vector<int64_t>> labels = std::nullopt) {
        return store::UpdateNote(db(), viewer, id, title, body, session, labels);
    }
    // Writes the column directly, since a store save would set the current time. A later move is
    // then visible without waiting for the clock.
    void backdate(int64_t id) {
        ASSERT_TRUE(db().exec("UPDATE notes SET updated_at = ? WHERE id = ?", kLongAgo, id).ok());
    }
    // Reads as kOwner, so it suits only notes that account can see.
    Time updatedAt(int64_t id) { return store::GetNote(db(), kOwner, id).value().UpdatedAt; }
    std::vector<int64_t> labelIDs(int64_t id) {
        std::vector<int64_t> out;
        // The note needs a name: before C++23, a range-for over a member of the temporary result
        // would not keep that temporary alive.
        const store::Note n = store::GetNote(db(), kOwner, id).value();
        for (const auto& l : n.Labels) out.push_back(l.ID);
        // Sorted so that comparisons do not depend on the order in which the store returns labels.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Every save in a case changes the text, so the number of rows depends on the sessions alone.
TEST_F(NotesStoreTest, SavesKeepOneVersionPerEditingSession) {
    struct Case {
        const char* name;
        std::vector<const char*> sessions;  // one save each, the text changing every time
        // The last entry is the empty session of the row written at creation. A save is merged
        // only into the newest row: s1, s2, s1 gives three rows above it, because the second s1
        // finds s2 on top. Empty sessions do not merge even with each other, so three such saves
        // give 3 + 1 = 4 rows.
        std::vector<std::string> newestFirst;
    } cases[] = {
        {"one session keeps one row", {"s1", "s1", "s1"}, {"s1", ""}},
        {"another session adds one", {"s1", "s1", "s2"}, {"s2", "s1", ""}},
        {"an empty session adds one each save", {"", "", ""}, {"", "", "", ""}},
        {"a session that returns after another is new again", {"s1", "s2", "s1"}, {"s1", "s2", "s1", ""}},
    };
    for (const auto& c : cases) {
        const int64_t id = note();
        int n = 0;
        for (const char* s : c.sessions) {
            // The counter makes each body new. A repeated text would count as an unchanged save
            // and write no row, whatever its session.
            Status st = update(id, kOwner, "Plan", "text " + std::to_string(++n), s);
            ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        }
        auto v = versions(id);
        std::vector<std::string> sessions;
        for (const auto& x : v) sessions.push_back(x.Session);
        EXPECT_EQ(sessions, c.newestFirst) << c.name;
        // Calling front() on an empty vector is undefined, so the test stops here first.
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.front().Body, "text " + std::to_string(n)) << c.name << ": the newest row holds the last save";
        // The count on the note must agree with the rows listed, also after saves that were merged
        // into an existing row.
        EXPECT_EQ(store::GetNote(db(), kOwner, id).value().VersionCount, static_cast<int64_t>(v.size())) << c.name;
    }
}

TEST_F(NotesStoreTest, AnUnchangedSaveWritesNoVersionAndKeepsTheTimeButStillReplacesLabels) {
    const int64_t work = label(kOwner, "work");
    const int64_t id = note(kOwner, "Plan", "body", {work});
    backdate(id);
    // Title and body match the stored ones, but the session differs from the creation row's and
    // the label list is empty. The session alone must not cause a version, and the unchanged text
    // must not stop the labels from being removed.
    ASSERT_TRUE(update(id, kOwner, "Plan", "body", "s1", std::vector<int64_t>{}).ok());
    EXPECT_EQ(versions(id).size(), 1u);
    EXPECT_EQ(updatedAt(id), kLongAgo);
    EXPECT_TRUE(labelIDs(id).empty());
    // A change moves the time.
    ASSERT_TRUE(update(id, kOwner, "Plan", "changed", "s1").ok());
    EXPECT_GT(updatedAt(id), kLongAgo);
}

TEST_F(NotesStoreTest, ARestoreAddsARestoreRowAndMovesTheTimeEvenWhenTheTextIsTheSame) {
    const int64_t id = note(kOwner, "Plan", "first");
    // The oldest row, holding "first". Its id stays valid through the test because later saves and
    // restores add rows above it.
    const int64_t firstVersion = versions(id).back().ID;
    ASSERT_TRUE(update(id, kOwner, "Plan", "second", "").ok());

    // The cases differ only in the state they meet. The first finds the body "second"; the second
    // finds "first", left there by the case before it, so their order matters.
    struct Case {
        const char* name;
    } cases[] = {{"to older text"}, {"to the text it already has"}};
    for (const auto& c : cases) {
        // Repeated for each case, because the previous restore has just moved the time to now.
        backdate(id);
        Status st = store::RestoreNoteVersion(db(), kOwner, id, firstVersion);
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        auto n = store::GetNote(db(), kOwner, id).value();
        EXPECT_EQ(n.Body, "first") << c.name;
        EXPECT_GT(n.UpdatedAt, kLongAgo) << c.name;
        auto v = versions(id);
        EXPECT_EQ(v.front().Session, "restore") << c.name;
        EXPECT_EQ(v.front().Body, "first") << c.name;
    }
    // One row from creation, one from the save and two from the restores make 4. The second
    // restore does not merge into the first, although both rows carry the session "restore".
    EXPECT_EQ(versions(id).size(), 4u);

    // A version of another note, a missing note, and a reader's restore.
    const int64_t other = note();
    // The version exists but belongs to the first note. The lookup must match note and version
    // together, or one note's text could be restored into another.
    EXPECT_TRUE(store::RestoreNoteVersion(db(), kOwner, other, firstVersion).error().is(sql::kNoRows));
    EXPECT_TRUE(store::RestoreNoteVersion(db(), kOwner, 999999, firstVersion).error().is(sql::kNoRows));
    // The read share lets the reader see the note, so the answer is a refusal and not the
    // missing-row error of the two calls above.
    share(id, {{.SharedWith = kReader}});
    EXPECT_EQ(store::RestoreNoteVersion(db(), kReader, id, firstVersion).error().message, "not authorized");
}

TEST_F(NotesStoreTest, LabelIDsChangeLinksForTheOwnerOnlyAndNeverLinkAnotherAccountsLabel) {
    const int64_t work = label(kOwner, "work");
    const int64_t home = label(kOwner, "home");
    const int64_t foreign = label(kStranger, "theirs");
    // A repeated id and another account's id are both dropped without failing the creation: {work,
    // foreign, work} leaves one link to work.
    const int64_t id = note(kOwner, "Plan", "body", {work, foreign, work});
    EXPECT_EQ(labelIDs(id), (std::vector<int64_t>{work}));
    share(id, {{.SharedWith = kEditor, .CanEdit = true}});

    // The cases run in order on one note. The first three must leave work in place, and the fourth
    // replaces it with home, which gives the fifth something to remove.
    struct Case {
        const char* name;
        const char* viewer;
        std::optional<std::vector<int64_t>> given;
        std::vector<int64_t> after;
    } cases[] = {
        {"the editor's empty list changes nothing", kEditor, std::vector<int64_t>{}, {work}},
        {"the editor's list changes nothing", kEditor, std::vector<int64_t>{home}, {work}},
        {"an absent list keeps the labels", kOwner, std::nullopt, {work}},
        {"the owner's list replaces, skipping a foreign label", kOwner, std::vector<int64_t>{home, foreign}, {home}},
        {"the owner's empty list removes all", kOwner, std::vector<int64_t>{}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new body each time makes every save a real change, so the editor's rows show that the
        // text is saved while the label list is ignored.
        Status st = update(id, c.viewer, "Plan", "body " + std::to_string(++n), "", c.given);
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        auto want = c.after;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(labelIDs(id), want) << c.name;
    }
}

TEST_F(NotesStoreTest, SharesDecideWhoSeesAndWhoEdits) {
    const int64_t readAll = note(kOwner, "read by all");
    const int64_t editByOne = note(kOwner, "edited by one");
    const int64_t privateNote = note(kOwner, "private");
    // The target "*" stands for every account.
    share(readAll, {{.SharedWith = "*"}});
    // Targets are trimmed and lower-cased; a repeat keeps the first occurrence's right.
    share(editByOne,
          {{.SharedWith = "  EMIL@Example.TEST ", .CanEdit = true}, {.SharedWith = kEditor}, {.SharedWith = ""}});
    // Three targets come down to one row. The first becomes kEditor with the edit right, the
    // second repeats it without that right and is dropped, and the empty one is skipped.
    auto shares = store::GetNoteShares(db(), kOwner, editByOne).value();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].SharedWith, kEditor);
    EXPECT_TRUE(shares[0].CanEdit);

    struct Case {
        const char* viewer;
        int64_t note;
        // When sees is false the loop stops at the missing-row check, so the other two values are
        // not read.
        bool sees, canEdit, owner;
    } cases[] = {
        {kOwner, privateNote, true, true, true},
        {"NORA@example.test", readAll, true, true, true},  // the owner in other letter case, through the "*" share
        {kReader, readAll, true, false, false},
        {kReader, editByOne, false, false, false},
        {kReader, privateNote, false, false, false},
        {kEditor, editByOne, true, true, false},
        {"Emil@Example.Test", editByOne, true, true, false},  // a viewer address in other letter case
    };
    for (const auto& c : cases) {
        auto n = store::GetNote(db(), c.viewer, c.note);
        // Fatal on a mismatch, because the lines below read the note through the result.
        ASSERT_EQ(n.ok(), c.sees) << c.viewer << " " << c.note;
        if (!c.sees) {
            EXPECT_TRUE(n.error().is(sql::kNoRows));
            continue;
        }
        EXPECT_EQ(n->CanEdit, c.canEdit) << c.viewer << " " << c.note;
        EXPECT_EQ(n->IsOwner, c.owner) << c.viewer << " " << c.note;
        // The single read names the owner only to other viewers; the owner gets an empty string.
        EXPECT_EQ(n->OwnerEmail, c.owner ? "" : kOwner) << c.viewer;
        // The list reads the same right.
        auto list = store::GetNotes(db(), c.viewer, "", "").value();
        auto it = std::find_if(list.begin(), list.end(), [&](const store::Note& x) { return x.ID == c.note; });
        ASSERT_NE(it, list.end()) << c.viewer << " " << c.note;
        EXPECT_EQ(it->CanEdit, c.canEdit) << c.viewer << " " << c.note;
        // Unlike the single read, the list leaves this empty for other people's notes too.
        EXPECT_TRUE(it->OwnerEmail.empty());
    }
    // Saves answer differently from reads. Any existing note the viewer may not edit gives "not
    // authorized", even a private one that GetNote reports as a missing row, and an unknown id
    // gives "note not found".
    EXPECT_EQ(update(readAll, kReader, "x", "y", "").error().message, "not authorized");
    EXPECT_EQ(update(privateNote, kStranger, "x", "y", "").error().message, "not authorized");
    EXPECT_EQ(update(999999, kOwner, "x", "y", "").error().message, "note not found");
    EXPECT_TRUE(update(editByOne, "EMIL@example.test", "x", "y", "").ok());
    // A read share covers the version history as well as the current text.
    EXPECT_EQ(versions(readAll, kReader).size(), 1u);
    EXPECT_EQ(store::GetNoteVersions(db(), kReader, privateNote).error().message, "not authorized");
    // The edit right covers the text but not the shares: this editor may neither read nor change
    // the list they are on.
    EXPECT_EQ(store::GetNoteShares(db(), kEditor, editByOne).error().message, "not authorized");
    EXPECT_EQ(store::SetNoteShares(db(), kEditor, editByOne, {}).error().message, "not authorized");
    // The asking account is left out and the rest come in address order.
    EXPECT_EQ(store::GetSharableNoteUsers(db(), kOwner).value(),
              (std::vector<std::string>{kEditor, kReader, kStranger}));
}

TEST_F(NotesStoreTest, ListsArePinnedFirstThenNewestAndFilterByLabelAndText) {
    const int64_t older = note(kOwner, "older", "alpha text");
    const int64_t newer = note(kOwner, "newer", "beta text");
    const int64_t pinned = note(kOwner, "pinned", "gamma");
    // The older and the pinned note get the same old time, while the newer one keeps its creation
    // time. The pinned note can then lead the list only because it is pinned.
    ASSERT_TRUE(db().exec("UPDATE notes SET updated_at = ? WHERE id IN (?, ?)", kLongAgo, older, pinned).ok());
    ASSERT_TRUE(db().exec("UPDATE notes SET pinned = 1 WHERE id = ?", pinned).ok());
    const int64_t tag = label(kOwner, "tag");
    // The text repeats what is stored, so this adds the label without moving the time. A changed
    // body would lift this note above "newer" and break the expected order.
    ASSERT_TRUE(update(older, kOwner, "older", "alpha text", "", std::vector<int64_t>{tag}).ok());
    const int64_t othersShared = note(kStranger, "shared in", "delta text");
    ASSERT_TRUE(store::SetNoteShares(db(), kStranger, othersShared, {{.SharedWith = kOwner}}).ok());
    // One hour before kLongAgo puts the shared note below "older", which fixes the last place.
    ASSERT_TRUE(
        db().exec("UPDATE notes SET updated_at = ? WHERE id = ?", kLongAgo - std::chrono::hours(1), othersShared).ok());
    // Its body contains "text", so it would turn up in the search rows if private notes of others
    // leaked into the list.
    note(kStranger, "not shared", "text");

    struct Case {
        const char* label;
        const char* search;
        // "TEXT" finds the three bodies containing "text" in any letter case, and "gamma" drops
        // out. In "ph_" the wildcard takes the last letter of "pha" in "alpha". With "tag" and
        // "beta" each filter alone has a match, but no note meets both, so the list is empty.
        std::vector<int64_t> ids;
    } cases[] = {
        {"", "", {pinned, newer, older, othersShared}},
        {"tag", "", {older}},
        {"", "TEXT", {newer, older, othersShared}},
        {"", "ph_", {older}},  // "_" is a wildcard
        {"tag", "beta", {}},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> ids;
        const auto notes = store::GetNotes(db(), kOwner, c.label, c.search).value();
        for (const auto& n : notes) ids.push_back(n.ID);
        EXPECT_EQ(ids, c.ids) << c.label << " / " << c.search;
    }
    auto list = store::GetNotes(db(), kOwner, "", "").value();
    // Index 2 is "older", by the order checked in the first case above; index 0 is the pinned
    // note, which has no shares.
    EXPECT_EQ(list[2].Labels.size(), 1u);
    EXPECT_EQ(list[2].Labels[0].Name, "tag");
    EXPECT_FALSE(list[0].Shared);
}

TEST_F(NotesStoreTest, AListMarksEachNotesOwnerWhateverTheViewersLetterCaseAndBreaksTiesByNewestID) {
    // Notes of two owners at one time, interleaved, shared with everyone.
    std::vector<int64_t> ids;
    // Owners alternate so that an ordering or grouping by owner would give a different sequence
    // from one by id.
    for (const char* owner : {kOwner, kStranger, kOwner, kStranger, kOwner}) {
        ids.push_back(note(owner, "same time"));
        ASSERT_TRUE(store::SetNoteShares(db(), owner, ids.back(), {{.SharedWith = "*"}}).ok());
    }
    // Without a WHERE clause every note gets the same time, leaving only the pin and the id to
    // order them.
    ASSERT_TRUE(db().exec("UPDATE notes SET updated_at = ?", kLongAgo).ok());
    ASSERT_TRUE(db().exec("UPDATE notes SET pinned = 1 WHERE id = ?", ids[1]).ok());
    // The pinned second note comes first, then the rest by falling id: fifth, fourth, third,
    // first.
    const std::vector<int64_t> order = {ids[1], ids[4], ids[3], ids[2], ids[0]};

    struct Case {
        const char* viewer;
        // An empty string equals no note's address, so the reader is expected to own none.
        const char* owns;  // the owner whose notes are the viewer's own
    } cases[] = {
        {kOwner, kOwner},
        {"Nora@EXAMPLE.test", kOwner},
        {"SVEN@example.test", kStranger},
        {kReader, ""},
    };
    for (const auto& c : cases) {
        const auto list = store::GetNotes(db(), c.viewer, "", "").value();
        std::vector<int64_t> got;
        for (const auto& n : list) {
            got.push_back(n.ID);
            // The stored owner address is compared with the lower-case constant, while the
            // viewer's address may be in another letter case. Ownership must not depend on how the
            // viewer wrote it.
            EXPECT_EQ(n.IsOwner, n.Email == c.owns) << c.viewer << " " << n.ID;
            // The shares for everyone carry no edit right, so only ownership can give it here.
            EXPECT_EQ(n.CanEdit, n.IsOwner) << c.viewer << " " << n.ID;
            EXPECT_TRUE(n.Shared) << n.ID;
        }
        EXPECT_EQ(got, order) << c.viewer;
    }
}

TEST_F(NotesStoreTest, ListCountsEqualARecountForEveryViewer) {
    // Notes with none, some and many versions, share rows and edit shares, placed before and
    // after enough other notes that a list is read in more than one chunk of ids.
    struct Case {
        const char* name;
        const char* owner;
        int saves;  // versions after the first; -1: a note without any version row
        std::vector<store::NoteShare> shares;
    } cases[] = {
        {"one version, unshared", kOwner, 0, {}},
        {"no version row", kOwner, -1, {}},
        {"many versions", kOwner, 40, {}},
        {"read share to one", kOwner, 2, {{.SharedWith = kReader}}},
        {"shared with many, one editor",
         kOwner,
         1,
         {{.SharedWith = kReader},
          {.SharedWith = kEditor, .CanEdit = true},
          {.SharedWith = kStranger},
          {.SharedWith = "*"}}},
        {"everyone edits", kOwner, 0, {{.SharedWith = "*", .CanEdit = true}}},
        {"another's, read share to the owner", kStranger, 3, {{.SharedWith = kOwner}}},
        {"another's, everyone edits", kStranger, 0, {{.SharedWith = "*", .CanEdit = true}}},
        {"another's, an edit share and a read share for everyone",
         kStranger,
         5,
         {{.SharedWith = kEditor, .CanEdit = true}, {.SharedWith = "*"}}},
        {"another's, private", kStranger, 1, {}},
    };
    // Direct inserts in one transaction keep more than a thousand notes cheap. Each gets its
    // version row by hand, because a plain insert into notes writes none.
    auto fillers = [&](int n) {
        auto tx = db().begin();
        ASSERT_TRUE(tx.ok());
        for (int i = 0; i < n; ++i) {
            auto id = tx->exec("INSERT INTO notes (email, title, body) VALUES (?, 'Filler', 'text')", kOwner);
            ASSERT_TRUE(id.ok());
            ASSERT_TRUE(tx->exec("INSERT INTO note_versions (note_id, title, body) VALUES (?, 'Filler', 'text')",
                                 id->lastInsertId)
                            .ok());
        }
        ASSERT_TRUE(tx->commit().ok());
    };
    std::map<int64_t, const Case*> caseOf;
    size_t made = 0;
    for (const auto& c : cases) {
        // There are ten cases, so the fillers go in just before the sixth. Five case notes then
        // have ids below the fillers and five above, and counts that were right in only one chunk
        // of ids would show.
        if (made++ == std::size(cases) / 2) fillers(1050);
        int64_t id = 0;
        // Creation through the store would write a first version, so a note without any has to be
        // inserted directly.
        if (c.saves < 0) {
            auto res = db().exec("INSERT INTO notes (email, title, body) VALUES (?, ?, 'text')", c.owner, c.name);
            ASSERT_TRUE(res.ok());
            id = res->lastInsertId;
        } else {
            id = note(c.owner, c.name, "text 0");
        }
        // Counting from 1 keeps each body different from "text 0" and from the one before. With
        // the empty session every save adds a row, so 40 saves give 41 versions.
        for (int i = 1; i <= c.saves; ++i)
            ASSERT_TRUE(update(id, c.owner, c.name, "text " + std::to_string(i), "").ok());
        if (!c.shares.empty()) {
            ASSERT_TRUE(store::SetNoteShares(db(), c.owner, id, c.shares).ok()) << c.name;
        }
        // The map points into the cases array, which outlives it in this test.
        caseOf[id] = &c;
    }
    // The address is bound only when given, since the number of arguments must match the
    // placeholders in the statement.
    auto recount = [&](const std::string& sql, int64_t id, std::optional<std::string> viewer = std::nullopt) {
        auto row = viewer ? db().queryRow(sql, id, *viewer) : db().queryRow(sql, id);
        return row.value().int64(0).value();
    };

    for (const char* viewer : {kOwner, "NORA@Example.test", kReader, kEditor, kStranger}) {
        std::string target = viewer;
        // Share targets are stored in lower case, so the recount needs the viewer in that form.
        // The unsigned char parameter matters because tolower is undefined for negative values.
        std::transform(target.begin(), target.end(), target.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // "an" occurs in some case names, which are the note titles, but in neither the title nor
        // the body of a filler. The second pass therefore covers a short, filtered list.
        for (const char* search : {"", "an"}) {
            const auto list = store::GetNotes(db(), viewer, "", search).value();
            std::set<int64_t> seen;
            for (const auto& n : list) {
                // A viewer can reach one note through two shares, as the editor does through a
                // personal share and the one for everyone. The note must still be listed once.
                ASSERT_TRUE(seen.insert(n.ID).second) << viewer << " lists " << n.ID << " twice";
                auto it = caseOf.find(n.ID);
                if (it == caseOf.end()) {
                    // A filler: the viewer's own, one version, no shares.
                    EXPECT_TRUE(n.VersionCount == 1 && !n.Shared && n.CanEdit && n.IsOwner) << viewer << " " << n.ID;
                    continue;
                }
                const Case& c = *it->second;
                const std::string what = std::string(viewer) + " / \"" + search + "\" / " + c.name;
                // The recount goes straight to the tables, so it does not depend on the store's
                // own counting.
                const int64_t versions = recount("SELECT COUNT(*) FROM note_versions WHERE note_id = ?", n.ID);
                const int64_t shares = recount("SELECT COUNT(*) FROM note_shares WHERE note_id = ?", n.ID);
                // A personal share and the one for everyone count alike. For the note with an edit
                // share for the editor and a read share for everyone, the editor gets 1 and the
                // reader 0.
                const int64_t editShares = recount(
                    "SELECT COUNT(*) FROM note_shares WHERE note_id = ? AND (shared_with = ? OR shared_with = '*') "
                    "AND can_edit <> 0",
                    n.ID, target);
                // Checks the setup before the store's answer is judged by it. The -1 of the note
                // without versions gives 0 here.
                EXPECT_EQ(versions, c.saves + 1) << what;
                EXPECT_EQ(shares, static_cast<int64_t>(c.shares.size())) << what;
                EXPECT_EQ(n.VersionCount, versions) << what;
                EXPECT_EQ(n.Shared, shares > 0) << what;
                EXPECT_EQ(n.CanEdit, n.IsOwner || editShares > 0) << what;
                // The single read counts the same.
                const store::Note one = store::GetNote(db(), viewer, n.ID).value();
                EXPECT_EQ(one.VersionCount, n.VersionCount) << what;
                EXPECT_EQ(one.Shared, n.Shared) << what;
                EXPECT_EQ(one.CanEdit, n.CanEdit) << what;
            }
        }
    }
    // The owner's list passes a chunk of ids.
    EXPECT_GT(store::GetNotes(db(), kOwner, "", "").value().size(), 1050u);
}

TEST_F(NotesStoreTest, OnlyTheOwnerDeletesAndAMissingNoteIsNoError) {
    const int64_t id = note();
    // Everyone may edit this note, so the refusal below shows that the edit right does not include
    // deletion.
    share(id, {{.SharedWith = "*", .CanEdit = true}});
    EXPECT_EQ(store::DeleteNote(db(), kEditor, id).error().message, "not authorized");
    EXPECT_TRUE(store::DeleteNote(db(), kOwner, 999999).ok());
    ASSERT_TRUE(store::DeleteNote(db(), kOwner, id).ok());
    EXPECT_TRUE(store::GetNote(db(), kOwner, id).error().is(sql::kNoRows));
    // Versions and shares went with it.
    auto left = db().queryRow(
        "SELECT (SELECT COUNT(*) FROM note_versions WHERE note_id = ?) + "
        "(SELECT COUNT(*) FROM note_shares WHERE note_id = ?)",
        id, id);
    // Neither count can be negative, so a sum of 0 means both tables are empty for this note.
    EXPECT_EQ(left.value().int64(0).value(), 0);
}

TEST_F(NotesStoreTest, LongValuesAreCutToTheColumnWidthsOnACharacterBoundary) {
    std::string title;
    // Each of these letters takes two bytes in UTF-8, so the title is 600 characters but 1200
    // bytes. Cutting to 512 characters leaves 1024 bytes; a cut counted in bytes would give
    // another size.
    for (int i = 0; i < 600; ++i) title += "é";
    const int64_t id = note(kOwner, title.c_str());
    EXPECT_EQ(store::GetNote(db(), kOwner, id).value().Title.size(), 512u * 2);
    std::string session(100, 's');
    // The added letter lies beyond the cut, so the stored title stays the same and the new body is
    // what makes this a change.
    ASSERT_TRUE(update(id, kOwner, title + "x", "changed", session).ok());
    ASSERT_TRUE(update(id, kOwner, title + "y", "changed again", session).ok());
    auto v = versions(id);
    // The session of 100 letters is stored as 64. The second save must be cut before it is
    // compared, or it would differ from the stored one and add a third row. Creation and one
    // merged session give 2.
    ASSERT_EQ(v.size(), 2u) << "the cut session still matches the newest version";
    EXPECT_EQ(v.front().Session, std::string(64, 's'));

    std::string name;
    for (int i = 0; i < 200; ++i) name += "ü";
    auto labelID = store::CreateNoteLabel(db(), kOwner, name, std::string(200, 'a'), "#000000");
    ASSERT_TRUE(labelID.ok()) << labelID.error().message;
    auto labels = store::GetNoteLabels(db(), kOwner).value();
    ASSERT_EQ(labels.size(), 1u);
    // The width is 128 characters, so 256 bytes of two-byte letters for the name and 128 bytes for
    // the plain slug.
    EXPECT_EQ(labels[0].Name.size(), 128u * 2);
    EXPECT_EQ(labels[0].Slug, std::string(128, 'a'));
}

TEST_F(NotesStoreTest, LabelsCountTheirNotesAndASlugIsUniquePerOwner) {
    const int64_t work = label(kOwner, "work");
    note(kOwner, "a", "", {work});
    note(kOwner, "b", "", {work});
    EXPECT_TRUE(store::CreateNoteLabel(db(), kStranger, "work", "work", "#000000").ok());
    // The name differs in letter case and only the slug repeats, so the refusal comes from the
    // slug.
    auto dup = store::CreateNoteLabel(db(), kOwner, "Work", "work", "#000000");
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().is(sql::kDuplicate)) << dup.error().message;
    auto labels = store::GetNoteLabels(db(), kOwner).value();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].NoteCount, 2);
    // Deleting another account's label reports success but removes nothing, so the status alone
    // does not tell whether a label was deleted.
    EXPECT_TRUE(store::DeleteNoteLabel(db(), kStranger, work).ok());
    EXPECT_EQ(store::GetNoteLabels(db(), kOwner).value().size(), 1u) << "another account's delete changes nothing";
    // The label is still linked to two notes, and those links do not block its removal.
    ASSERT_TRUE(store::DeleteNoteLabel(db(), kOwner, work).ok());
    EXPECT_TRUE(store::GetNoteLabels(db(), kOwner).value().empty());
}

TEST_F(NotesStoreTest, ImagesAreKeptOncePerOwnerAndServedToTheirOwnerAlone) {
    // The length is given because the bytes contain a zero. Without it the string would end after
    // 8 of the 11, and the check on the content would not cover binary data.
    const std::string png("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
    auto first = store::CreateNoteImage(db(), kOwner, "a.png", "image/png", png);
    // The same bytes from the same owner return the existing image. Its first file name and type
    // are kept, as the checks below show, and "b.png" and its type are dropped.
    auto again = store::CreateNoteImage(db(), kOwner, "b.png", "image/jpeg", png);
    auto theirs = store::CreateNoteImage(db(), kStranger, "a.png", "image/png", png);
    ASSERT_TRUE(first.ok() && again.ok() && theirs.ok());
    EXPECT_EQ(first->ID, again->ID);
    EXPECT_NE(first->ID, theirs->ID);
    EXPECT_EQ(first->Hash, store::noteImageHash(png));
    EXPECT_EQ(first->Hash.size(), 64u);
    auto img = store::GetNoteImage(db(), kOwner, first->ID);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->Content, png);
    EXPECT_EQ(img->Filename, "a.png");
    EXPECT_EQ(img->ContentType, "image/png");
    EXPECT_TRUE(store::GetNoteImage(db(), kReader, first->ID).error().is(sql::kNoRows));
}

// Who may load a pasted image: its owner, and the readers of a note that its owner pasted it
// into while the note still refers to it. Text links nothing: a reference written to someone
// else's image, or the owner saving the note around it, leaves it to its owner.
TEST_F(NotesStoreTest, ImagesAreServedToTheReadersOfTheNotesTheirOwnersPastedThemIn) {
    auto image = [&](const char* owner, const std::string& bytes) {
        auto img = store::CreateNoteImage(db(), owner, "p.png", "image/png", bytes);
        EXPECT_TRUE(img.ok());
        return img.ok() ? img->ID : 0;
    };
    auto ref = [](int64_t id) { return "<p><img src=\"/api/notes/image/" + std::to_string(id) + "\"></p>"; };
    // The contents must differ, because equal bytes from one owner would share a single id.
    const int64_t chart = image(kOwner, "the owner's chart");
    const int64_t photo = image(kOwner, "the owner's private photo");
    const int64_t sketch = image(kEditor, "the editor's sketch");
    const int64_t plan = note(kOwner, "Plan", ref(chart).c_str());
    ASSERT_TRUE(store::LinkPastedNoteImage(db(), kOwner, plan, chart).ok());
    share(plan, {{.SharedWith = kReader}, {.SharedWith = kEditor, .CanEdit = true}});
    // The editor pastes a sketch of their own and writes a reference to the owner's photo; the
    // owner then saves the note with both still in it.
    ASSERT_TRUE(store::LinkPastedNoteImage(db(), kEditor, plan, sketch).ok());
    ASSERT_TRUE(update(plan, kEditor, "Plan", ref(chart) + ref(sketch) + ref(photo), "").ok());
    ASSERT_TRUE(update(plan, kOwner, "Plan v2", ref(chart) + ref(sketch) + ref(photo) + "<p>ok</p>", "").ok());
    // A stranger's note for everyone, referring to the owner's images.
    const int64_t planted = note(kStranger, "Look", (ref(chart) + ref(photo)).c_str());
    ASSERT_TRUE(store::SetNoteShares(db(), kStranger, planted, {{.SharedWith = "*"}}).ok());

    // Each image is tried with each viewer. The photo is named in both notes but was pasted into
    // neither, so it stays with its owner. The stranger can read the planted note, yet gets
    // nothing through it.
    struct Case {
        const char* viewer;
        int64_t image;
        bool served;
    } cases[] = {
        {kOwner, chart, true},  {kReader, chart, true},  {kEditor, chart, true},  {kStranger, chart, false},
        {kOwner, sketch, true}, {kReader, sketch, true}, {kEditor, sketch, true}, {kStranger, sketch, false},
        {kOwner, photo, true},  {kReader, photo, false}, {kEditor, photo, false}, {kStranger, photo, false},
    };
    for (const auto& c : cases) {
        auto img = store::GetReadableNoteImage(db(), c.viewer, c.image);
        EXPECT_EQ(img.ok(), c.served) << c.viewer << " image " << c.image;
        if (!img.ok()) {
            EXPECT_TRUE(img.error().is(sql::kNoRows)) << img.error().message;
        }
    }
    EXPECT_EQ(store::GetReadableNoteImage(db(), kReader, sketch).value().Content, "the editor's sketch");

    // Out of the note, out of its readers' view; the owner keeps it.
    ASSERT_TRUE(update(plan, kOwner, "Plan v3", ref(sketch), "").ok());
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kReader, chart).error().is(sql::kNoRows));
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kOwner, chart).ok());
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kReader, sketch).ok());
    // Restoring the version that had it brings the pasted chart back, and only it; deleting the
    // note takes it away.
    const auto history = versions(plan);
    // These saves all used the empty session, so the title is what picks out the version whose
    // text names all three images.
    auto withChart = std::find_if(history.begin(), history.end(), [](const auto& v) { return v.Title == "Plan v2"; });
    ASSERT_NE(withChart, history.end());
    // No new paste takes place here. The chart returns because it was once pasted into this note,
    // while the photo, in the same restored text, was not.
    ASSERT_TRUE(store::RestoreNoteVersion(db(), kOwner, plan, withChart->ID).ok());
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kReader, chart).ok());
    EXPECT_FALSE(store::GetReadableNoteImage(db(), kReader, photo).ok());
    ASSERT_TRUE(store::DeleteNote(db(), kOwner, plan).ok());
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kReader, chart).error().is(sql::kNoRows));
}

// A paste is recorded only by someone who may edit the note, and only for their own image.
TEST_F(NotesStoreTest, APasteLinksOnlyTheUploadersOwnImageIntoANoteTheyEdit) {
    const int64_t mine = store::CreateNoteImage(db(), kEditor, "e.png", "image/png", "editor's").value().ID;
    const int64_t theirs = store::CreateNoteImage(db(), kOwner, "o.png", "image/png", "owner's").value().ID;
    const std::string body = "/api/notes/image/" + std::to_string(mine) + " /api/notes/image/" + std::to_string(theirs);
    // The owner creates the note with both addresses already in its text, and neither image is
    // linked by that.
    const int64_t plan = note(kOwner, "Plan", body.c_str());
    share(plan, {{.SharedWith = kReader}, {.SharedWith = kEditor, .CanEdit = true}});
    // Text is no paste: the editor saving a body that newly names their own image links nothing.
    ASSERT_TRUE(update(plan, kEditor, "Plan", "<p>intro</p>", "").ok());
    ASSERT_TRUE(update(plan, kEditor, "Plan", body, "").ok());
    EXPECT_FALSE(store::GetReadableNoteImage(db(), kReader, mine).ok());
    Status byReader = store::LinkPastedNoteImage(db(), kReader, plan, mine);
    ASSERT_FALSE(byReader.ok());
    EXPECT_TRUE(byReader.error().is(ErrorKind::Forbidden)) << byReader.error().message;
    // An unknown note id is an error, unlike the image of another owner below, which is passed
    // over with success.
    EXPECT_FALSE(store::LinkPastedNoteImage(db(), kEditor, 987654, mine).ok());
    EXPECT_FALSE(store::GetReadableNoteImage(db(), kReader, mine).ok());
    ASSERT_TRUE(store::LinkPastedNoteImage(db(), kEditor, plan, theirs).ok());  // not the editor's: nothing
    EXPECT_FALSE(store::GetReadableNoteImage(db(), kReader, theirs).ok());
    ASSERT_TRUE(store::LinkPastedNoteImage(db(), kEditor, plan, mine).ok());
    ASSERT_TRUE(store::LinkPastedNoteImage(db(), kEditor, plan, mine).ok());  // again: still one link
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kReader, mine).ok());
}

// The edges an audit found: an image becomes readable through a note only by its owner's paste
// into that note, never because someone else's text names it — not when the owner restores a
// version the text is in, nor when the owner saves a stale copy still holding it.
TEST_F(NotesStoreTest, APlantedImageReferenceNeverPublishesTheImage) {
    auto ref = [](int64_t id) { return "<p><img src=\"/api/notes/image/" + std::to_string(id) + "\"></p>"; };
    struct Case {
        // Names the case in the trace, so failures inside a scene are reported with it.
        const char* what;
        // Plays the scene on a note the owner shares with the editor for editing and the reader
        // for reading; `photo` is the owner's private image.
        std::function<void(int64_t note, int64_t photo)> scene;
        const char* viewer;
        bool served;
    };
    const Case cases[] = {
        {"the editor plants then removes it, the owner restores",
         [&](int64_t n, int64_t photo) {
             // The two saves use different sessions so that each keeps its own row. With one
             // session the second save would overwrite the planted text, and there would be
             // nothing to restore.
             ASSERT_TRUE(update(n, kEditor, "Plan", "<p>intro</p>" + ref(photo), "planted").ok());
             ASSERT_TRUE(update(n, kEditor, "Plan", "<p>intro</p>", "removed").ok());
             const auto history = versions(n);
             auto planted =
                 std::find_if(history.begin(), history.end(), [](const auto& v) { return v.Session == "planted"; });
             ASSERT_NE(planted, history.end());
             ASSERT_TRUE(store::RestoreNoteVersion(db(), kOwner, n, planted->ID).ok());
         },
         kEditor, false},
        {"the owner saves a stale copy still holding it",
         [&](int64_t n, int64_t photo) {
             ASSERT_TRUE(update(n, kEditor, "Plan", "<p>intro</p>" + ref(photo), "").ok());
             ASSERT_TRUE(update(n, kEditor, "Plan", "<p>intro</p>", "").ok());
             // The body differs from the stored one, so this is a real save by the image's owner
             // and not an unchanged one.
             ASSERT_TRUE(update(n, kOwner, "Plan", "<p>intro, edited</p>" + ref(photo), "").ok());
         },
         kReader, false},
        {"a stranger names it in a note of their own for everyone",
         [&](int64_t, int64_t photo) {
             // The stranger can read this note as its owner, so the refusal must come from the
             // missing paste and not from the note's visibility.
             const int64_t theirs = note(kStranger, "Look", ref(photo).c_str());
             ASSERT_TRUE(store::SetNoteShares(db(), kStranger, theirs, {{.SharedWith = "*"}}).ok());
         },
         kStranger, false},
        {"the owner pasted it into the note",
         [&](int64_t n, int64_t photo) {
             // The one case that must succeed. It shows that the setup can serve an image, so the
             // refusals above are not due to something else.
             ASSERT_TRUE(store::LinkPastedNoteImage(db(), kOwner, n, photo).ok());
             ASSERT_TRUE(update(n, kOwner, "Plan", "<p>intro</p>" + ref(photo), "").ok());
         },
         kReader, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The number makes the bytes new in each case. Equal bytes would return the image of an
        // earlier case together with whatever that case had linked.
        const int64_t photo =
            store::CreateNoteImage(db(), kOwner, "p.png", "image/png", "private " + std::to_string(++i)).value().ID;
        const int64_t n = note(kOwner, "Plan", "<p>intro</p>");
        share(n, {{.SharedWith = kReader}, {.SharedWith = kEditor, .CanEdit = true}});
        c.scene(n, photo);
        auto img = store::GetReadableNoteImage(db(), c.viewer, photo);
        EXPECT_EQ(img.ok(), c.served);
        // Checked after every scene: whatever happens to notes that name it, the image stays
        // readable to its owner.
        EXPECT_TRUE(store::GetReadableNoteImage(db(), kOwner, photo).ok());
    }
}

// Notes stored before images were linked: the one-time pass links each note's references to
// its owner's images, and to no one else's.
TEST_F(NotesStoreTest, ThePassOverOlderNotesLinksOnlyTheirOwnersImages) {
    auto chart = store::CreateNoteImage(db(), kOwner, "c.png", "image/png", "chart");
    auto theirs = store::CreateNoteImage(db(), kStranger, "s.png", "image/png", "stranger's");
    ASSERT_TRUE(chart.ok() && theirs.ok());
    const std::string body = "<img src=\"/api/notes/image/" + std::to_string(chart->ID) +
                             "\"><img src=\"/api/notes/image/" + std::to_string(theirs->ID) + "\">";
    // Inserted directly to stand for a note saved without any link being recorded.
    auto old = db().exec("INSERT INTO notes (email, title, body) VALUES (?, ?, ?)", kOwner, "Old", body);
    ASSERT_TRUE(old.ok());
    share(old->lastInsertId, {{.SharedWith = kReader}});
    // The shared note names the chart, but without a link the reader is refused. This makes the
    // success after the pass its own doing.
    EXPECT_FALSE(store::GetReadableNoteImage(db(), kReader, chart->ID).ok());

    ASSERT_TRUE(store::LinkPastedNoteImages(db()).ok());
    ASSERT_TRUE(store::LinkPastedNoteImages(db()).ok());  // a second run changes nothing
    EXPECT_TRUE(store::GetReadableNoteImage(db(), kReader, chart->ID).ok());
    EXPECT_FALSE(store::GetReadableNoteImage(db(), kReader, theirs->ID).ok());
}

// Works on text alone, so it needs neither the fixture nor a database.
TEST(NoteImageRefs, FindsEachImageAddressOnce) {
    struct Case {
        std::string body;
        // The ids come back in ascending order without repeats: 3, 3, 1 gives {1, 3}. An address
        // may follow a host name, and its number ends at the first character that is not a digit,
        // such as ")" or "?". Without a digit straight after the slash there is no id. The long
        // number has 20 digits, while the largest 64-bit signed value has 19.
        std::vector<int64_t> ids;
    } cases[] = {
        {"", {}},
        {"<img src=\"/api/notes/image/12\">", {12}},
        {"/api/notes/image/3 /api/notes/image/3 https://mail.example/api/notes/image/1)", {1, 3}},
        {"/api/notes/image/ /api/notes/image/x7", {}},
        {"/api/notes/image/99999999999999999999", {}},  // too long to be an id
        {"/api/notes/image/40?x=1", {40}},
    };
    for (const auto& c : cases) EXPECT_EQ(store::noteImageRefs(c.body), c.ids) << c.body;
}

}  // namespace
}  // namespace qv::storetest::notes_test
