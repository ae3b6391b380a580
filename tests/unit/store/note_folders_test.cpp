// The note folder tree on the engine of this run: names unique in the whole tree without regard
// to case and bounded in bytes, moves that cannot make a loop, both deletions leaving notes and
// files unfiled, and the nested form of the tree.
#include <gtest/gtest.h>

#include <functional>

#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/notes/note_folders.hpp"
#include "store/notes/notes.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::note_folders_test {
namespace {

constexpr const char* kA = "alma@example.test";
constexpr const char* kB = "bert@example.test";

// Two accounts without folders. The helpers write and read for kA unless told otherwise, and use 0
// for no folder throughout.
class NoteFoldersStoreTest : public EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kA, "", "x", false).ok());
        ASSERT_TRUE(store::CreateUser(db(), kB, "", "x", false).ok());
    }
    // A parent of 0 puts the folder at the top level. If creation fails, the test is marked as
    // failed and goes on with id 0.
    int64_t folder(const char* name, int64_t parent = 0, const char* account = kA) {
        auto id = store::CreateNoteFolder(db(), account, name, parent);
        EXPECT_TRUE(id.ok()) << name << ": " << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // Writes the file row directly, since these tests need only its folder link and no content.
    int64_t fileIn(int64_t folderID) {
        auto res = db().exec("INSERT INTO user_files (email, name, folder_id) VALUES (?, 'f', ?)", kA, folderID);
        EXPECT_TRUE(res.ok());
        return res.ok() ? res->lastInsertId : 0;
    }
    // An unfiled note has NULL in folder_id, which is read as 0 here so that it can be compared
    // with plain ids.
    int64_t noteFolder(int64_t noteID) {
        return db().queryRow("SELECT COALESCE(folder_id, 0) FROM notes WHERE id = ?", noteID).value().int64(0).value();
    }
    int64_t fileFolder(int64_t fileID) {
        return db()
            .queryRow("SELECT COALESCE(folder_id, 0) FROM user_files WHERE id = ?", fileID)
            .value()
            .int64(0)
            .value();
    }
    // Turns a result into text, with "ok" for success, so that a table of cases can hold the
    // expected outcome in a single string.
    std::string error(const Status& st) { return st.ok() ? "ok" : st.error().message; }
    template <class T>
    std::string error(const Result<T>& r) {
        return r.ok() ? "ok" : r.error().message;
    }
};

TEST_F(NoteFoldersStoreTest, NamesAreTrimmedBoundedInBytesAndUniqueInTheWholeTree) {
    const int64_t work = folder("work");
    const int64_t sub = folder("Projects", work);
    // The euro sign takes three bytes in UTF-8. The 42 here make 126, so two letters more reach
    // the limit of 128 exactly, and one more sign makes 129 and is refused, although that is only
    // 43 characters.
    std::string euros;
    for (int i = 0; i < 42; ++i) euros += "€";  // 126 bytes
    // The taken names differ from the existing ones in case, outer blanks or parent, and each is
    // still refused. A name of blanks alone is empty after trimming and counts as missing.
    struct Case {
        std::string name;
        int64_t parent;
        std::string want;
    } cases[] = {
        {"Work", 0, "folder name already exists"},
        {"  WORK ", sub, "folder name already exists"},
        {"projects", 0, "folder name already exists"},
        {" \t ", 0, "folder name required"},
        {euros + "€", 0, "folder name too long (max 128)"},  // 43 characters, 129 bytes
        {euros + "ab", 0, "ok"},                             // 128 bytes
        {"Elsewhere", 999999, "parent folder not found"},
    };
    for (const auto& c : cases) {
        auto id = store::CreateNoteFolder(db(), kA, c.name, c.parent);
        EXPECT_EQ(error(id), c.want) << c.name;
        // Callers can tell a taken name from other errors by IsFolderNameExists and need not
        // compare the message.
        if (!id.ok() && c.want == "folder name already exists") {
            EXPECT_TRUE(store::IsFolderNameExists(id.error()));
        }
    }
    // Another account's folder is no parent, and its names are its own.
    const int64_t theirs = folder("work", 0, kB);
    EXPECT_EQ(error(store::CreateNoteFolder(db(), kA, "Mine", theirs)), "parent folder not found");

    // Renames: a change of case alone, the same name, a taken name, another account's folder.
    EXPECT_EQ(error(store::RenameNoteFolder(db(), kA, work, "Work")), "ok");
    // The blanks are trimmed first, which leaves the name the folder already has. A folder must
    // not collide with itself.
    EXPECT_EQ(error(store::RenameNoteFolder(db(), kA, work, " Work ")), "ok");
    EXPECT_EQ(error(store::RenameNoteFolder(db(), kA, sub, "WORK")), "folder name already exists");
    EXPECT_EQ(error(store::RenameNoteFolder(db(), kA, theirs, "Renamed")), "folder not found");
    EXPECT_EQ(error(store::RenameNoteFolder(db(), kA, work, euros + "€")), "folder name too long (max 128)");
    // Three remain: work, sub and the one with the 128-byte name. The refused calls have added
    // nothing, and the folder of kB is not listed.
    auto folders = store::GetNoteFolders(db(), kA).value();
    ASSERT_EQ(folders.size(), 3u);
    for (const auto& f : folders) {
        if (f.ID == work) {
            EXPECT_EQ(f.Name, "Work");
        }
        // The refused rename of sub must also leave it under its parent.
        if (f.ID == sub) {
            EXPECT_EQ(f.ParentID, work);
        }
    }
}

TEST_F(NoteFoldersStoreTest, MovesNeverMakeALoop) {
    const int64_t top = folder("Top");
    const int64_t child = folder("Child", top);
    const int64_t grandchild = folder("Grandchild", child);
    const int64_t other = folder("Other");
    const int64_t theirs = folder("Theirs", 0, kB);
    // The rows run in order on one tree, so the refused moves come first while Top > Child >
    // Grandchild still stands. The accepted moves then take it apart.
    struct Case {
        int64_t id, parent;
        std::string want;
    } cases[] = {
        {top, top, "cannot move a folder into itself"},
        {top, child, "cannot move a folder into its own subfolder"},
        {top, grandchild, "cannot move a folder into its own subfolder"},
        {top, theirs, "parent folder not found"},
        {theirs, 0, "folder not found"},
        {child, top, "ok"},  // under the parent it has
        {grandchild, other, "ok"},
        {child, 0, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(store::MoveNoteFolder(db(), kA, c.id, c.parent)), c.want) << c.id << " -> " << c.parent;
    // The set of descendants includes the folder itself. Other has gained Grandchild, and Top is
    // alone because Child moved to the top level.
    EXPECT_EQ(store::folderDescendants(db(), kA, other).value(), (std::set<int64_t>{other, grandchild}));
    EXPECT_EQ(store::folderDescendants(db(), kA, top).value(), (std::set<int64_t>{top}));
}

TEST_F(NoteFoldersStoreTest, EitherDeleteLeavesTheNotesAndFilesUnfiled) {
    // Both ways of deleting must give the same result here: the subfolder goes too, and what was
    // in either folder becomes unfiled instead of being deleted.
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "delete-tree" : "delete");
        // Names are unique within an account and the keep folder of the first round survives, so
        // without a prefix the second round could not create its own.
        const std::string prefix = tree ? "t-" : "d-";
        const int64_t top = folder((prefix + "top").c_str());
        const int64_t sub = folder((prefix + "sub").c_str(), top);
        const int64_t keep = folder((prefix + "keep").c_str());
        const int64_t n1 = store::CreateNoteKind(db(), kA, "n1", "", "note", top, {}).value();
        const int64_t n2 = store::CreateNoteKind(db(), kA, "n2", "", "note", sub, {}).value();
        const int64_t n3 = store::CreateNoteKind(db(), kA, "n3", "", "note", keep, {}).value();
        const int64_t f1 = fileIn(top), f2 = fileIn(sub), f3 = fileIn(keep);
        // Sets a time in the past, so that a delete which touched updated_at while unfiling the
        // note would show up in the comparison below.
        ASSERT_TRUE(
            db().exec("UPDATE notes SET updated_at = ? WHERE id = ?", *parseRFC3339("2021-05-06T07:08:09Z"), n1).ok());

        auto del = [&](const char* account, int64_t id) {
            return tree ? store::DeleteNoteFolderTree(db(), account, id) : store::DeleteNoteFolder(db(), account, id);
        };
        // The wrong account gets the same answer as for a folder that does not exist, and the next
        // line checks that the note was not unfiled before the refusal.
        EXPECT_EQ(error(del(kB, top)), "folder not found");
        EXPECT_EQ(noteFolder(n1), top) << "a refused delete changes nothing";
        ASSERT_EQ(error(del(kA, top)), "ok");
        EXPECT_EQ(noteFolder(n1), 0);
        EXPECT_EQ(noteFolder(n2), 0);
        // The note in a sibling folder stays where it is, so unfiling is limited to the deleted
        // folder and what lies under it.
        EXPECT_EQ(noteFolder(n3), keep);
        EXPECT_EQ(fileFolder(f1), 0);
        EXPECT_EQ(fileFolder(f2), 0);
        EXPECT_EQ(fileFolder(f3), keep);
        EXPECT_EQ(store::GetNote(db(), kA, n1).value().UpdatedAt, *parseRFC3339("2021-05-06T07:08:09Z"))
            << "unfiling is no change of the note";
        auto left = store::GetNoteFolders(db(), kA).value();
        bool subLeft = false;
        // Becomes true if either the deleted folder or its subfolder is still listed.
        for (const auto& f : left) subLeft = subLeft || f.ID == sub || f.ID == top;
        EXPECT_FALSE(subLeft);
        // A second delete finds nothing and says so, rather than passing as done.
        EXPECT_EQ(error(del(kA, top)), "folder not found");
    }
}

TEST_F(NoteFoldersStoreTest, NotesAreFiledByTheirOwnerIntoTheOwnersFolders) {
    const int64_t mine = folder("Mine");
    const int64_t theirs = folder("Theirs", 0, kB);
    const int64_t note = store::CreateNote(db(), kA, "n", "").value();
    const int64_t theirNote = store::CreateNote(db(), kB, "n", "").value();
    // The rows build on each other. The field after is the folder of kA's own note once the row
    // has run, also for rows that name another note, so a refused call is shown to leave it in
    // place. Folder 0 takes the note out of its folder.
    struct Case {
        int64_t note, folder;
        std::string want;
        int64_t after;
    } cases[] = {
        {note, mine, "ok", mine},
        {note, mine, "ok", mine},  // the folder it is in already
        {note, theirs, "folder not found", mine},
        {theirNote, mine, "not authorized", mine},
        {999999, 0, "note not found", mine},
        {note, 0, "ok", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(store::SetNoteFolder(db(), kA, c.note, c.folder)), c.want) << c.note << " -> " << c.folder;
        EXPECT_EQ(noteFolder(note), c.after);
    }
    // The last case has unfiled the note, so it is filed again for the counts below.
    ASSERT_TRUE(store::SetNoteFolder(db(), kA, note, mine).ok());
    auto folders = store::GetNoteFolders(db(), kA).value();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].NoteCount, 1);
    fileIn(mine);
    // Notes and files are counted separately, and the list is read anew because the file was added
    // after the first read.
    EXPECT_EQ(store::GetNoteFolders(db(), kA).value()[0].FileCount, 1);
    EXPECT_EQ(store::GetNotesInFolder(db(), kA, mine, "", "").value().size(), 1u);
}

// Beta comes before its parent Zeta by name, so in a list sorted by name the child is met first.
// The builder must not rely on seeing parents before children.
TEST_F(NoteFoldersStoreTest, TheTreeNestsEveryFolderOnceWhateverTheNameOrder) {
    const int64_t alpha = folder("Alpha");
    const int64_t zeta = folder("Zeta", alpha);
    const int64_t beta = folder("Beta", zeta);
    const int64_t gamma = folder("Gamma");
    auto tree = store::BuildNoteFolderTree(store::GetNoteFolders(db(), kA).value());
    // Only Alpha and Gamma are at the top; Zeta and Beta must appear inside Alpha and not a second
    // time as roots.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].Folder.ID, alpha);
    EXPECT_EQ(tree[1].Folder.ID, gamma);
    EXPECT_TRUE(tree[1].Children.empty());
    ASSERT_EQ(tree[0].Children.size(), 1u);
    EXPECT_EQ(tree[0].Children[0].Folder.ID, zeta);
    ASSERT_EQ(tree[0].Children[0].Children.size(), 1u);
    EXPECT_EQ(tree[0].Children[0].Children[0].Folder.ID, beta);

    // A parent outside the list, and a loop no store change can make, still place every folder once.
    std::vector<store::NoteFolder> odd(3);
    // Gives the folders the ids 1 to 3 and the names a to c, without going through the store.
    for (int64_t i = 0; i < 3; ++i) {
        odd[i].ID = i + 1;
        odd[i].Name = std::string(1, static_cast<char>('a' + i));
    }
    // Folders 1 and 2 name each other as parent, and folder 3 names 77, which is not in the list.
    // A builder that started only from folders without a parent would lose all three.
    odd[0].ParentID = 2;
    odd[1].ParentID = 1;
    odd[2].ParentID = 77;
    auto oddTree = store::BuildNoteFolderTree(odd);
    size_t count = 0;
    // The walk calls itself, so it needs a declared type; a lambda held by auto could not name
    // itself here.
    std::function<void(const std::vector<store::FolderTreeEntry>&)> walk = [&](const auto& nodes) {
        for (const auto& n : nodes) {
            ++count;
            walk(n.Children);
        }
    };
    walk(oddTree);
    // A smaller count would mean that a folder was lost, a larger one that it was placed twice.
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(store::BuildNoteFolderTree({}).empty());
}

}  // namespace
}  // namespace qv::storetest::note_folders_test
