// The files store on the engine of this run: content-addressed uploads (one disk file for equal
// bytes and extension, owner-only, never a truncated file left behind), name splitting, documents,
// the access rule and shares (lower-cased targets, case-blind account lookup, the old list kept on
// refusal), the listing by folder, and the row operations' not-found rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "files/access.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/sheet_ops.hpp"
#include "store/files/user_files.hpp"
#include "store/notes/note_folders.hpp"
#include "support/test_env.hpp"
#include "unit/store/engine_store.hpp"
#include "util/crypto.hpp"

namespace qv::storetest::files_test {
namespace {

// Written in small letters on purpose: stored share targets are compared with these constants
// directly, while the tests of case-blind lookup pass the same addresses with capitals mixed in.
constexpr const char* kOwner = "olga@example.test";
constexpr const char* kReader = "rolf@example.test";
constexpr const char* kEditor = "edda@example.test";
constexpr const char* kStranger = "sam@example.test";

// Joins a fresh store with a temporary directory that serves as the data root for uploads. The
// helpers that return a value record a failure without stopping the test and then return a
// fallback, 0 for an id, so later expectations may fail as a consequence of the first.
class FilesStoreTest : public EngineStoreTest {
protected:
    // The accounts have to exist before a test shares anything, because SetFileShares refuses a
    // target that has no account.
    void SetUp() override {
        for (const char* u : {kOwner, kReader, kEditor, kStranger})
            ASSERT_TRUE(store::CreateUser(db(), u, "", "x", false).ok());
    }
    // Stores the bytes under the temporary directory and adds a row for them. Folder 0 means the
    // file is in no folder.
    int64_t upload(const std::string& name, const std::string& bytes, const char* owner = kOwner, int64_t folder = 0) {
        auto id = store::CreateUserFileUpload(db(), dir_.path().string(), owner, name, "application/octet-stream",
                                              folder, store::memorySource(bytes));
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // Creates a document, whose text lives in the row's Body, unlike an upload, whose bytes go to
    // a file on disk.
    int64_t doc(const std::string& name = "Plan", const char* owner = kOwner, int64_t folder = 0) {
        auto id = store::CreateUserFileDoc(db(), owner, name, "doc", "<p>x</p>", folder);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // SetFileShares takes the whole list at once, so this replaces whatever shares the file had.
    void shareWithReaderAndEditor(int64_t id) {
        Status st = store::SetFileShares(db(), id, kOwner, {{0, kReader, false, {}}, {0, kEditor, true, {}}});
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    std::string storageDir() const { return dir_.file("user_files"); }
    // Counts regular files directly inside the storage folder, temporary ones included.
    // symlink_status does not follow links, so the link to itself planted in one test is skipped
    // instead of raising an error. The iterator throws if the folder does not exist, so an upload
    // must have got far enough to create it.
    size_t storedFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(storageDir()))
            n += std::filesystem::is_regular_file(e.symlink_status()) ? 1 : 0;
        return n;
    }
    std::vector<int64_t> listed(const char* viewer, int64_t folder) {
        auto files = store::ListUserFilesWithShares(db(), viewer, folder);
        EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.error().message);
        std::vector<int64_t> ids;
        for (const auto& f : files.value_or(std::vector<store::UserFile>{})) ids.push_back(f.ID);
        // Sorted so that comparisons do not depend on the listing order; expected lists are
        // written with ascending ids, which is the order the files were created in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    qv::testing::TempDir dir_;
};

TEST(FilesNameSplit, ExtensionAndNameFollowTheLastDotOfTheLastSegment) {
    struct Case {
        std::string filename, name, ext;
    };
    // One character more than the longest extension that is split off; the case with 32 characters
    // still splits.
    const std::string longExt(33, 'x');
    // A leading dot gives an extension but leaves the name whole, as .profile would otherwise have
    // an empty name. In dir.v2/notes the dot comes before the last slash and does not count. The
    // last case cuts 600 characters to 512 after the extension is taken, so txt survives.
    const std::vector<Case> cases = {
        {"Report.PDF", "Report", "pdf"},
        {"archive.tar.gz", "archive.tar", "gz"},
        {"README", "README", ""},
        {".profile", ".profile", "profile"},
        {"dir.v2/notes", "dir.v2/notes", ""},
        {"a." + longExt, "a." + longExt, ""},  // wider than the column: no extension
        {"b." + std::string(32, 'y'), "b", std::string(32, 'y')},
        {std::string(600, 'n') + ".txt", std::string(512, 'n'), "txt"},
    };
    for (const Case& c : cases) {
        auto s = store::splitUploadName(c.filename);
        EXPECT_EQ(s.name, c.name) << c.filename;
        EXPECT_EQ(s.ext, c.ext) << c.filename;
    }
}

TEST_F(FilesStoreTest, TheFilesAreaTablesComeWithTheSchema) {
    // Before any files call: a database copied or switched to has them like every other table.
    auto tableCount = [&](const std::string& name) {
        // Each engine keeps its table list elsewhere. On MariaDB the query is limited to the
        // current database, since the server can hold others with tables of the same names.
        auto row = db().queryRow(onMariaDB() ? "SELECT COUNT(*) FROM information_schema.TABLES "
                                               "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?"
                                             : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 name);
        EXPECT_TRUE(row.ok());
        // A failed query gives -1, which cannot be mistaken for a count of zero or one tables.
        return row ? row->int64(0).value_or(-1) : -1;
    };
    for (const char* t : {"user_files", "file_shares", "sheet_snapshots", "sheet_ops", "doc_leases"})
        EXPECT_EQ(tableCount(t), 1) << t;
    // No file with id 7 exists in this test: the sequence is stored and read back without one.
    ASSERT_TRUE(store::SetSheetSnapshotSeq(db(), 7, 3).ok());
    auto seq = store::GetSheetSnapshotSeq(db(), 7);
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(*seq, 3);
}

TEST_F(FilesStoreTest, EqualBytesShareOneOwnerOnlyFileWhileAnotherExtensionGetsItsOwn) {
    const int64_t a = upload("a.txt", "same bytes");
    const int64_t b = upload("b.txt", "same bytes");
    ASSERT_NE(a, b);
    // Two rows but one file, because the path is built from the content and the extension and not
    // from the uploaded name.
    EXPECT_EQ(storedFiles(), 1u);
    auto fa = store::GetUserFile(db(), kOwner, a).value();
    auto fb = store::GetUserFile(db(), kOwner, b).value();
    EXPECT_EQ(fa.StoragePath, fb.StoragePath);
    EXPECT_EQ(fa.Kind, "file");
    EXPECT_EQ(fa.Size, 10);
    // Mode 0600 lets the owning account alone read and write the file, and 0700 keeps other
    // accounts out of the folder.
    EXPECT_EQ(qv::testing::fileMode(fa.StoragePath), 0600u);
    EXPECT_EQ(qv::testing::fileMode(storageDir()), 0700u);
    EXPECT_EQ(std::filesystem::path(fa.StoragePath).parent_path().string(), storageDir());
    EXPECT_EQ(std::filesystem::path(fa.StoragePath).extension(), ".txt");
    // A SHA-256 digest is 32 bytes, hence 64 hex characters.
    EXPECT_EQ(std::filesystem::path(fa.StoragePath).stem().string().size(), 64u);
    EXPECT_EQ(store::ReadUserFileContent(fa).value(), "same bytes");

    // The extension is part of the stored name, so equal bytes under md need a second file beside
    // the txt one.
    upload("a.md", "same bytes");
    EXPECT_EQ(storedFiles(), 2u);
    // Deleting one row leaves the file for the other.
    ASSERT_TRUE(store::DeleteUserFile(db(), kOwner, a).ok());
    // Row b still points at the shared file, so deleting row a must not remove it from disk.
    EXPECT_EQ(store::ReadUserFileContent(fb).value(), "same bytes");
}

TEST_F(FilesStoreTest, UploadsNoTemporaryFileAndTrustsNothingHalfWritten) {
    // A source that fails midway leaves no file and no row behind.
    store::UploadSource broken{100, [](uint64_t offset, char* out, size_t n) -> Result<size_t> {
                                   // The source announces 100 bytes, delivers 10 at offset 0 and
                                   // fails when asked for offset 10. The error thus arrives after
                                   // part of the content has been handed over.
                                   if (offset >= 10) return Error("disk gone");
                                   std::fill(out, out + std::min<size_t>(n, 10), 'x');
                                   return std::min<size_t>(n, 10);
                               }};
    auto id = store::CreateUserFileUpload(db(), dir_.path().string(), kOwner, "x.bin", "", 0, broken);
    ASSERT_FALSE(id.ok());
    // The count covers temporary files in the folder as well, so zero means the partial copy was
    // removed too.
    EXPECT_EQ(storedFiles(), 0u);
    EXPECT_TRUE(store::ListUserFilesWithShares(db(), kOwner, 0).value().empty());
    // The complete upload of the same name is then written whole.
    const int64_t good = upload("x.bin", std::string(100, 'x'));
    // All 100 bytes must be there; a leftover of the failed attempt taken for finished content
    // would give 10.
    EXPECT_EQ(store::ReadUserFileContent(store::GetUserFile(db(), kOwner, good).value()).value().size(), 100u);
    EXPECT_EQ(storedFiles(), 1u);
}

// A store closed to writes (a live switch copying it) refuses the row: the upload leaves no file,
// neither the stored one nor its temporary, and takes the same content again once open.
TEST_F(FilesStoreTest, AnUploadRefusedByAClosedStoreLeavesNoFile) {
    // From here until openWrites the pool refuses changes, while the upload still has bytes to put
    // on disk.
    ASSERT_TRUE(db().closeWrites(std::chrono::seconds(5)).ok());
    auto refused = store::CreateUserFileUpload(db(), dir_.path().string(), kOwner, "report.pdf", "application/pdf", 0,
                                               store::memorySource("refused bytes"));
    // Reopened before the first check, because a failing ASSERT leaves the test at once, and
    // because the second upload below needs writes.
    db().openWrites();
    ASSERT_FALSE(refused.ok()) << "stored as " << *refused;
    // The pool's own error kind has to come through the upload unchanged, so a caller can tell a
    // closed store from a disk failure.
    EXPECT_TRUE(refused.error().is(sql::kClosed)) << refused.error().message;
    size_t leftovers = 0;
    // Walks the whole temporary directory and not just the storage folder, so a file left
    // elsewhere below the root is found as well. It also works if the storage folder was never
    // created.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
        leftovers += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(leftovers, 0u) << "a refused upload left a file";
    EXPECT_TRUE(store::ListUserFilesWithShares(db(), kOwner, 0).value().empty());

    const int64_t again = upload("report.pdf", "refused bytes");
    EXPECT_EQ(store::ReadUserFileContent(store::GetUserFile(db(), kOwner, again).value()).value(), "refused bytes");
    EXPECT_EQ(storedFiles(), 1u);
}

TEST_F(FilesStoreTest, AStoredNameThatCannotBeLookedAtFailsTheUploadWithoutARow) {
    // Creates the storage folder, which the link below needs, and sets the baseline of one row and
    // one file.
    upload("seed.txt", "seed");
    // A link to itself: stat fails with ELOOP, not "no such file".
    const std::string target = storageDir() + "/" + crypto::sha256Hex("other") + ".txt";
    // The link sits at the exact path the upload will choose: the hash of its content plus the
    // extension. The upload therefore meets it when checking whether the file is already stored.
    std::filesystem::create_symlink(target, target);
    auto id =
        store::CreateUserFileUpload(db(), dir_.path().string(), kOwner, "y.txt", "", 0, store::memorySource("other"));
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().message.find("stat file"), std::string::npos) << id.error().message;
    // The one row is the seed's; the failed upload must not add a second.
    EXPECT_EQ(store::ListUserFilesWithShares(db(), kOwner, 0).value().size(), 1u);
    EXPECT_EQ(storedFiles(), 1u);  // no temporary file left behind
}

// A storage folder the process cannot make owner-only (here one of another account that every
// account may write to) takes no upload: the failure names the folder, and neither a file nor a
// row is left where other accounts could read it.
TEST_F(FilesStoreTest, AStorageFolderThatCannotBeMadeOwnerOnlyTakesNoUpload) {
    // Switching the effective user id to another account and back needs root, so other runs skip
    // the test.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    // Under /tmp: every folder above it must let the other account pass.
    const std::filesystem::path shared = "/tmp/qv-shared-files-" + std::to_string(::getpid());
    const std::string storage = (shared / "user_files").string();
    // The process id in the path keeps simultaneous runs apart; this clears what an earlier run
    // with the same id may have left.
    std::filesystem::remove_all(shared);
    // Created while still root, so root owns the folder. Mode 0777 then lets the other account
    // write into it, but changing its mode stays reserved to the owner and root.
    std::filesystem::create_directories(storage);
    ::chmod(shared.c_str(), 0755);
    ::chmod(storage.c_str(), 0777);
    // Declared outside the block so the result can be checked after the process is root again.
    std::optional<Result<int64_t>> id;
    {
        // Switches the effective id for the length of the block. The destructor restores root even
        // if the upload throws, which works because the real id stays 0.
        struct AsNobody {
            AsNobody() { EXPECT_EQ(::seteuid(65534), 0); }
            ~AsNobody() { EXPECT_EQ(::seteuid(0), 0); }
        } nobody;
        id = store::CreateUserFileUpload(db(), shared.string(), kOwner, "a.txt", "", 0, store::memorySource("x"));
    }
    ASSERT_FALSE(id->ok());
    // rfind with position 0 tests for a prefix: the folder's path is fixed, while the reason after
    // it is left open.
    EXPECT_EQ(id->error().message.rfind("create storage dir: " + storage + ": ", 0), 0u) << id->error().message;
    EXPECT_TRUE(std::filesystem::is_empty(storage));
    EXPECT_TRUE(store::ListUserFilesWithShares(db(), kOwner, 0).value().empty());
    std::filesystem::remove_all(shared);
}

TEST_F(FilesStoreTest, ReadingAMissingStoredFileIsNotFound) {
    const int64_t id = upload("gone.txt", "soon gone");
    // The row is read before the file goes, so it still carries a path that no longer leads
    // anywhere.
    auto f = store::GetUserFile(db(), kOwner, id).value();
    std::filesystem::remove(f.StoragePath);
    auto read = store::ReadUserFileContent(f);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is(ErrorKind::NotFound));
    // A default UserFile has no storage path, which is reported with its own message before any
    // file is looked for.
    EXPECT_EQ(store::ReadUserFileContent(store::UserFile{}).error().message, "no stored content");
}

TEST_F(FilesStoreTest, DocumentsTakeTheirExtensionTypeAndDefaultNames) {
    struct Case {
        std::string name, kind, storedName;
    };
    // Surrounding spaces are trimmed before the suffix is removed, and the suffix is matched
    // exactly, so QVDOC in capitals stays in the name. A name that is empty or blank after
    // trimming gets the default of its kind.
    for (const Case& c : std::vector<Case>{{"  Plan.qvdoc ", "doc", "Plan"},
                                           {"Plan.QVDOC", "doc", "Plan.QVDOC"},
                                           {"", "doc", "Untitled document"},
                                           {" ", "sheet", "Untitled sheet"},
                                           {"Budget.qvsheet", "sheet", "Budget"}}) {
        auto id = store::CreateUserFileDoc(db(), kOwner, c.name, c.kind, "body", 0);
        ASSERT_TRUE(id.ok()) << id.error().message;
        auto f = store::GetUserFile(db(), kOwner, *id).value();
        EXPECT_EQ(f.Name, c.storedName);
        EXPECT_EQ(f.Ext, c.kind == "doc" ? "qvdoc" : "qvsheet");
        EXPECT_EQ(f.ContentType, c.kind == "doc" ? "text/markdown" : "text/csv");
        EXPECT_EQ(f.Body, "body");
        // Size is the length of the text, 4 for "body".
        EXPECT_EQ(f.Size, 4);
    }
    // Kinds are compared exactly, so Doc with a capital is refused.
    EXPECT_EQ(store::CreateUserFileDoc(db(), kOwner, "x", "Doc", "", 0).error().message, "kind must be doc or sheet");
}

TEST_F(FilesStoreTest, AccessLevelsFollowOwnerAndShares) {
    const int64_t id = doc();
    shareWithReaderAndEditor(id);
    // The owner has no share row: the Edit level comes from owning the file, and the address
    // matches in any letter case.
    EXPECT_EQ(store::FileShareAccess(db(), "OLGA@Example.TEST", id), files::Access::Edit);
    EXPECT_EQ(store::FileShareAccess(db(), kEditor, id), files::Access::Edit);
    EXPECT_EQ(store::FileShareAccess(db(), "Rolf@Example.test", id), files::Access::Read);
    EXPECT_EQ(store::FileShareAccess(db(), kStranger, id), files::Access::None);
    // An id without a file gives None, the same answer a stranger gets for a file that exists.
    EXPECT_EQ(store::FileShareAccess(db(), kOwner, id + 1000), files::Access::None);
    EXPECT_TRUE(store::DocHasShares(db(), id).value());
    EXPECT_FALSE(store::DocHasShares(db(), doc("Other")).value());
}

TEST_F(FilesStoreTest, SharesAreNormalisedAndARefusalKeepsTheOldList) {
    const int64_t id = doc();
    // Four entries end as one. The first is trimmed and lower-cased, the second is then a
    // duplicate and does not raise the right to edit, the owner's own address is dropped, and the
    // empty one is skipped.
    Status st = store::SetFileShares(db(), id, kOwner,
                                     {{0, " Rolf@EXAMPLE.test ", false, {}},
                                      {0, "rolf@example.test", true, {}},
                                      {0, "OLGA@example.test", true, {}},
                                      {0, "", true, {}}});
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto shares = store::GetFileShares(db(), kOwner, id).value();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].SharedWith, kReader);
    EXPECT_FALSE(shares[0].CanEdit);

    // The acceptable entry comes first on purpose: if entries were applied one by one, the editor
    // would be left in the list after the refusal.
    EXPECT_EQ(store::SetFileShares(db(), id, kOwner, {{0, kEditor, true, {}}, {0, "*", false, {}}}).error().message,
              "wildcard sharing is not available for files");
    EXPECT_EQ(store::SetFileShares(db(), id, kOwner, {{0, "x@y.org", false, {}}}).error().message,
              "unknown user: x@y.org");
    // Being shared with does not allow changing or viewing the share list; that is the owner's
    // alone.
    EXPECT_EQ(store::SetFileShares(db(), id, kReader, {}).error().message, "not authorized");
    EXPECT_EQ(store::GetFileShares(db(), kReader, id).error().message, "not authorized");
    // Read again after the refused calls, one of which passed an empty list that would have
    // cleared the shares.
    shares = store::GetFileShares(db(), kOwner, id).value();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].SharedWith, kReader);
}

TEST_F(FilesStoreTest, AnAccountWhoseAddressHasCapitalsIsFoundAndShared) {
    ASSERT_TRUE(store::CreateUser(db(), "Mixed.Case@Example.test", "", "x", false).ok());
    const int64_t id = doc();
    // The target is in small letters while the account is stored with capitals; a lookup by exact
    // text would report an unknown user.
    ASSERT_TRUE(store::SetFileShares(db(), id, kOwner, {{0, "mixed.case@example.test", true, {}}}).ok());
    EXPECT_EQ(store::FileShareAccess(db(), "Mixed.Case@Example.test", id), files::Access::Edit);
    EXPECT_EQ(listed("Mixed.Case@Example.test", 0), std::vector<int64_t>{id});
}

TEST_F(FilesStoreTest, ListingFiltersByFolderAndAlwaysShowsSharedEntries) {
    auto top = store::CreateNoteFolder(db(), kOwner, "Top", 0);
    ASSERT_TRUE(top.ok()) << top.error().message;
    // Sub lies inside Top, so listing Top shows whether files of nested folders are included.
    auto sub = store::CreateNoteFolder(db(), kOwner, "Sub", *top);
    ASSERT_TRUE(sub.ok()) << sub.error().message;
    auto other = store::CreateNoteFolder(db(), kOwner, "Other", 0);
    ASSERT_TRUE(other.ok());
    const int64_t unfiled = doc("Unfiled");
    const int64_t inTop = doc("InTop", kOwner, *top);
    const int64_t inSub = doc("InSub", kOwner, *sub);
    const int64_t inOther = doc("InOther", kOwner, *other);
    const int64_t theirs = doc("Theirs", kStranger);
    // Gives the owner an editable file of someone else, which then has to appear in each of the
    // owner's listings below.
    ASSERT_TRUE(store::SetFileShares(db(), theirs, kStranger, {{0, kOwner, true, {}}}).ok());
    ASSERT_TRUE(store::SetFileShares(db(), inTop, kOwner, {{0, kReader, false, {}}}).ok());

    // Folder 0 lists the viewer's own files that are in no folder, plus what others share; a
    // negative folder is treated alike.
    EXPECT_EQ(listed(kOwner, 0), (std::vector<int64_t>{unfiled, theirs}));
    EXPECT_EQ(listed(kOwner, -3), (std::vector<int64_t>{unfiled, theirs}));
    EXPECT_EQ(listed(kOwner, *top), (std::vector<int64_t>{inTop, inSub, theirs}));
    EXPECT_EQ(listed(kOwner, *other), (std::vector<int64_t>{inOther, theirs}));
    // The file sits in the owner's Top folder, which means nothing to the reader, so it appears in
    // the reader's top-level listing.
    EXPECT_EQ(listed(kReader, 0), std::vector<int64_t>{inTop});

    const auto inTopView = store::ListUserFilesWithShares(db(), kOwner, *top).value();
    for (const auto& f : inTopView) {
        // Listings leave the text out, although each of these documents was created with some.
        EXPECT_TRUE(f.Body.empty());
        if (f.ID == theirs) {
            EXPECT_FALSE(f.IsOwner);
            EXPECT_TRUE(f.CanEdit);
            EXPECT_TRUE(f.Shared);
        } else {
            EXPECT_TRUE(f.IsOwner);
            EXPECT_TRUE(f.CanEdit);
            // For the viewer's own files, Shared tells whether others have access: true for InTop,
            // which the reader can see, and false for InSub.
            EXPECT_EQ(f.Shared, f.ID == inTop);
        }
    }
    auto reader = store::ListUserFilesWithShares(db(), kReader, 0).value();
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_FALSE(reader[0].CanEdit);
}

TEST_F(FilesStoreTest, RowOperationsFindTheirRowOrReportNotFound) {
    const int64_t id = doc("Plan");
    const int64_t up = upload("u.txt", "u");
    EXPECT_TRUE(store::UpdateUserFileDocAnyOwner(db(), id, "<p>new</p>").ok());
    EXPECT_TRUE(store::UpdateUserFileDocAnyOwner(db(), id, "<p>new</p>").ok());  // unchanged still found
    // "<p>new</p>" has 10 characters, so the size follows the new text; the original body had 8.
    EXPECT_EQ(store::GetUserFileAnyOwner(db(), id).value().Size, 10);
    // An upload has no editable text, so its id is not found as a document even though the row
    // exists.
    EXPECT_TRUE(store::UpdateUserFileDocAnyOwner(db(), up, "x").error().is(ErrorKind::NotFound));
    // The viewer lookup leaves out the text that was just saved.
    EXPECT_TRUE(store::GetUserFileViewer(db(), id).value().Body.empty());

    EXPECT_TRUE(store::RenameUserFile(db(), kOwner, id, " Plan ").ok());
    EXPECT_EQ(store::RenameUserFile(db(), kOwner, id, "  ").error().message, "name required");
    // Someone else's file gives the same NotFound as an id that does not exist.
    EXPECT_TRUE(store::RenameUserFile(db(), kStranger, id, "X").error().is(ErrorKind::NotFound));

    auto folder = store::CreateNoteFolder(db(), kOwner, "F", 0);
    auto foreign = store::CreateNoteFolder(db(), kStranger, "G", 0);
    ASSERT_TRUE(folder.ok() && foreign.ok());
    // The folder exists but belongs to another account, so a file cannot be moved into it.
    EXPECT_EQ(store::SetUserFileFolder(db(), kOwner, id, *foreign).error().message, "folder not found");
    EXPECT_TRUE(store::SetUserFileFolder(db(), kOwner, id, *folder).ok());
    // Moving to the folder it is already in changes nothing and still succeeds, like the repeated
    // text update above.
    EXPECT_TRUE(store::SetUserFileFolder(db(), kOwner, id, *folder).ok());
    EXPECT_EQ(store::GetUserFile(db(), kOwner, id).value().FolderID, *folder);
    // Folder 0 takes the file out of its folder, and it reads back as 0.
    EXPECT_TRUE(store::SetUserFileFolder(db(), kOwner, id, 0).ok());
    EXPECT_EQ(store::GetUserFile(db(), kOwner, id).value().FolderID, 0);

    shareWithReaderAndEditor(id);
    // The right to edit does not include deleting: the editor gets NotFound and the row stays for
    // the owner's call below.
    EXPECT_TRUE(store::DeleteUserFile(db(), kEditor, id).error().is(ErrorKind::NotFound));
    EXPECT_TRUE(store::DeleteUserFile(db(), kOwner, id).ok());
    EXPECT_TRUE(store::GetUserFileAnyOwner(db(), id).error().is(ErrorKind::NotFound));
    // The reader had access through a share until the deletion; none may remain for the old id.
    EXPECT_EQ(store::FileShareAccess(db(), kReader, id), files::Access::None);
}

}  // namespace
}  // namespace qv::storetest::files_test
