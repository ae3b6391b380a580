// An image pasted into a note and its link to that note are stored together, on the store of
// this run: a paste whose link cannot be stored answers 500 and keeps no image; the same paste
// later stores both.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/accounts.hpp"
#include "store/notes/notes.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/web_actions/table_rows.hpp"
#include "web/notes/notes_handlers.hpp"
#include "web/reply.hpp"

namespace qv::web::actiontest::note_image_together_test {
namespace {

// Pastes an image through NotesHandler::UploadImage into a note made in SetUp, first with the link
// table taken away and then with it back. paste() sends the same multipart body each time, so only
// the state of the store differs between the two answers. The rows of the image and link tables
// then show what was kept.
constexpr const char* kOwner = "nina@example.test";
constexpr const char* kBoundary = "qvPastedImageBoundary";

class NoteImageTogether : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kOwner, "", "x", false).ok());
        auto id = store::CreateNote(db(), kOwner, "Trip", "");
        ASSERT_TRUE(id.ok()) << id.error().message;
        note = *id;
        NotesDeps deps;
        deps.store = handle();
        notes = std::make_unique<NotesHandler>(std::move(deps));
    }

    http::ResponseWriter paste() {
        // The note's id travels in the query string, while the body carries only the file.
        http::Request r = http::Request::make("POST", "/api/notes/image?note_id=" + std::to_string(note));
        r.headers.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
        // The hex escape in the content stops at P because P is no hex digit; a letter from A to F
        // there would become part of the escape.
        r.body = http::Body::fromString(std::string("--") + kBoundary +
                                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"map.png\""
                                        "\r\nContent-Type: image/png\r\n\r\n\x89PNG-bytes\r\n--" +
                                        kBoundary + "--\r\n");
        auth::setCaller(r, kOwner, kOwner, false);
        http::ResponseWriter w;
        adaptReplyHandler([this](http::Request& q) { return notes->UploadImage(q); })(r, w);
        return w;
    }

    int64_t note = 0;
    std::unique_ptr<NotesHandler> notes;
};

TEST_F(NoteImageTogether, APasteWhoseLinkIsRefusedKeepsNoImage) {
    std::optional<http::ResponseWriter> refused;
    {
        // Lives only to the end of the block, so the table is back before tableRows() reads it
        // below.
        TableTakenAway away(db(), "note_image_links");
        refused = paste();
    }
    EXPECT_EQ(refused->status(), 500);
    // The comparison is exact, down to the newline that ends the body.
    EXPECT_EQ(refused->body(), "{\"error\":\"" + std::string(kServerFailureText) + "\"}\n");
    EXPECT_TRUE(tableRows(db(), {"note_images", "note_image_links"}).empty());

    auto pasted = paste();
    EXPECT_EQ(pasted.status(), 200) << pasted.body();
    // One image row and one link row; the refused paste adds nothing to the sum.
    EXPECT_EQ(tableRows(db(), {"note_images", "note_image_links"}).size(), 2u);
}

}  // namespace
}  // namespace qv::web::actiontest::note_image_together_test
