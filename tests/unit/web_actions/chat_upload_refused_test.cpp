// A chat upload whose row the store refuses (closed to writes while a live switch copies it)
// leaves no file in the attachments folder; the same upload once the store is open again is
// stored with its file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "support/test_env.hpp"
#include "unit/store/engine_store.hpp"
#include "web/chat/chat_handler.hpp"

namespace qv::web::chat_upload_refused_test {
namespace {

// Calls ChatHandler::Upload directly, with no routing, against the engine store and a temporary
// attachment folder. The fixture builds the multipart request by hand and counts the files on
// disk, so the reply can be compared with what the folder holds. The test closes writes on the
// pool, uploads, opens them again and repeats the same upload.
constexpr const char* kUploader = "uma@example.test";
constexpr const char* kBoundary = "qvRefusedUploadBoundary";

class ChatUploadRefused : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kUploader, "", "x", false).ok());
        ChatDeps deps;
        deps.store = handle();
        deps.attachmentDir = dir_.path().string();
        deps.bots = std::make_shared<ChatBotDeps>();
        chat_ = std::make_unique<ChatHandler>(std::move(deps));
    }

    Result<Reply> upload(const std::string& name, const std::string& content) {
        http::Request r = http::Request::make("POST", "/api/chat/upload");
        r.headers.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
        // Each delimiter is two dashes plus the boundary, and the last one ends in two more. The
        // name goes into the quoted header unescaped, so it must hold no quote or line break, and
        // the content must not contain the delimiter.
        r.body = http::Body::fromString(
            std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n");
        auth::setCaller(r, kUploader, kUploader, false);
        return chat_->Upload(r);
    }

    size_t storedFiles() const {
        size_t n = 0;
        // Adds 1 for a regular file and 0 for a directory, so subfolders left behind do not count.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) n += e.is_regular_file();
        return n;
    }

    qv::testing::TempDir dir_;
    std::unique_ptr<ChatHandler> chat_;
};

TEST_F(ChatUploadRefused, ARefusedRowLeavesNoFileAndTheSameUploadLaterIsStoredWhole) {
    ASSERT_TRUE(db().closeWrites(std::chrono::seconds(5)).ok());
    auto refused = upload("notes.txt", "written while the store was switched");
    // Opened before the assertions, because a failed ASSERT returns from the test at once and
    // would leave the pool closed.
    db().openWrites();
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_GE(refused->status, 500) << "answered as stored";
    EXPECT_EQ(storedFiles(), 0u) << "a refused upload left its file";

    auto stored = upload("notes.txt", "written while the store was switched");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(stored->status, 200) << stored->body;
    EXPECT_EQ(storedFiles(), 1u);
}

}  // namespace
}  // namespace qv::web::chat_upload_refused_test
