// Message, bulk, label, count and mailbox-wide actions through the route table: method rules,
// the edit right under delegation, the local change, the queued write-back job and the event.
#include "unit/web_actions/actions_fixture.hpp"

#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/saved_searches.hpp"

namespace qv::web::actiontest::actions_test {
namespace {

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Reads the row again on each call, so a test sees what the request wrote. A missing message fails
// the test and gives an empty Message, so the caller can go on comparing.
store::Message stored(sql::Pool& db, int64_t id, const std::string& who = kOwner) {
    auto m = store::GetMessage(db, who, id);
    EXPECT_TRUE(m.ok() && *m);
    return m.ok() && *m ? **m : store::Message{};
}

// ---- Method rules ----------------------------------------------------------------------------

TEST_F(ActionsTest, ChangingRoutesRefuseGetWithAllowPost) {
    // No message is seeded here, yet the star route answers 405 and not the 404 it gives for an
    // unknown id on POST. The method rule therefore comes before any lookup.
    for (const char* path :
         {"/api/messages/star?id=1", "/api/messages/archive?id=1", "/api/messages/delete?id=1",
          "/api/messages/read?id=1", "/api/messages/bulk/archive", "/api/messages/bulk/delete",
          "/api/messages/bulk/read", "/api/messages/bulk/add-label", "/api/messages/bulk/remove-label",
          "/api/labels/create", "/api/labels/update", "/api/labels/delete?id=1", "/api/mailbox/mark-all-read",
          "/api/mailbox/empty-trash", "/api/mailbox/spam-to-trash", "/api/messages/delete-imap?id=1",
          "/api/testing/purge-e2e-seeds", "/api/saved-searches/create"}) {
        SCOPED_TRACE(path);
        auto w = call("GET", path);
        EXPECT_EQ(w.status(), 405);
        EXPECT_EQ(w.header().get("Allow"), "POST");
        EXPECT_EQ(w.body(), "{\"error\":\"Method not allowed\"}\n");
    }
    // This route takes two methods, so the Allow header must name both.
    auto del = call("GET", "/api/saved-searches/delete?id=1");
    EXPECT_EQ(del.status(), 405);
    EXPECT_EQ(del.header().get("Allow"), "DELETE, POST");
    // A refused method must leave no trace: no page is told and no job waits for the mail server.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ActionsTest, GetOnEmptyTrashDeletesNothing) {
    int64_t id = seed("trash");
    EXPECT_EQ(call("GET", "/api/mailbox/empty-trash").status(), 405);
    // The seeded message must still be in the trash, since a status of 405 alone would not prove
    // that nothing was deleted.
    EXPECT_EQ(idsIn("trash"), std::vector<int64_t>{id});
}

// ---- Delegation ------------------------------------------------------------------------------

TEST_F(ActionsTest, ReadOnlyDelegateIsRefusedEveryChangeButMayRead) {
    delegatedPerms = R"(["read"])";
    int64_t id = seed("inbox");
    seed("trash");
    // Added to each target to choose the owner's mailbox. Without it the delegate would act on his
    // own.
    const std::string q = std::string("email=") + kOwner;
    struct Case {
        const char* method;
        std::string target;
        std::string body;
    };
    // The JSON bodies are well formed, so a refusal cannot come from body validation and must come
    // from the missing edit right.
    const std::vector<Case> refused = {
        {"POST", "/api/messages/star?id=" + std::to_string(id) + "&" + q, ""},
        {"POST", "/api/messages/archive?id=" + std::to_string(id) + "&" + q, ""},
        {"POST", "/api/messages/bulk/archive?" + q, R"({"message_ids":[1]})"},
        {"POST", "/api/labels/create?" + q, R"({"name":"X"})"},
        {"POST", "/api/mailbox/empty-trash?" + q, ""},
        {"POST", "/api/saved-searches/create?" + q, R"({"name":"a","query":"b"})"},
        {"DELETE", "/api/saved-searches/delete?id=1&" + q, ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.target);
        auto w = call(c.method, c.target, c.body, true);
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.header().get("Content-Type"), "application/json");
        // This body has no final newline, unlike the JSON errors the bulk and label routes answer
        // with.
        EXPECT_EQ(w.body(), R"({"error":"delegation does not grant permission: edit"})");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(jobs().empty());
    // The refused star and empty-trash requests must also have left the data as it was: no star,
    // and one message still in the trash.
    EXPECT_FALSE(stored(pool(), id).IsStarred);
    EXPECT_EQ(idsIn("trash").size(), 1u);

    // The same session may still read. The total of 1 is the owner's seeded trash message, so the
    // request was answered from the owner's mailbox.
    auto ids = call("GET", "/api/messages/all-ids?label=trash&" + q, "", true);
    EXPECT_EQ(ids.status(), 200);
    EXPECT_EQ(parsed(ids)["total"], 1);
    EXPECT_EQ(call("GET", "/api/saved-searches?" + q, "", true).status(), 200);
}

TEST_F(ActionsTest, EditDelegateActsOnTheDelegatorsMailbox) {
    // The same delegate as above, now with the edit right added to the grant.
    delegatedPerms = R"(["read","edit"])";
    int64_t id = seed("inbox");
    auto w = call("POST", "/api/messages/archive?id=" + std::to_string(id) + "&email=" + kOwner, "", true);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(stored(pool(), id).IsArchived);
    ASSERT_EQ(events.size(), 1u);
    // The event is addressed to the mailbox's owner and names the owner in its payload, although
    // the delegate made the request.
    EXPECT_EQ(events[0].email, kOwner);
    EXPECT_EQ(events[0].data["email"], kOwner);
}

// ---- Single-message actions ------------------------------------------------------------------

TEST_F(ActionsTest, StarTogglesAndQueuesTheNewState) {
    int64_t id = seed();
    const std::string target = "/api/messages/star?id=" + std::to_string(id);
    auto first = post(target);
    EXPECT_EQ(first.status(), 200);
    // The answer is a bare character for the new state, sent as HTML. Starring and unstarring give
    // different characters.
    EXPECT_EQ(first.body(), "\xE2\xAD\x90");
    EXPECT_EQ(first.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(stored(pool(), id).IsStarred);
    auto second = post(target);
    EXPECT_EQ(second.body(), "\xE2\x98\x86");
    EXPECT_FALSE(stored(pool(), id).IsStarred);

    // Two toggles give two jobs, not one merged or cancelled pair. Each carries the state after
    // its toggle, first true and then false, so running them oldest first ends in the right state.
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].op, "set_flagged");
    EXPECT_TRUE(queued[0].flag);
    EXPECT_EQ(queued[0].ids, std::vector<int64_t>{id});
    EXPECT_FALSE(queued[1].flag);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "labels_changed");
    // The inner braces around id build a one-element JSON array, the shape the bulk events use as
    // well.
    EXPECT_EQ(events[0].data, (nlohmann::json{{"action", "star"}, {"email", kOwner}, {"messageIds", {id}}}));
}

TEST_F(ActionsTest, StarOfAForeignOrBadIdChangesNothing) {
    // A message of another account is answered exactly like one that does not exist, so the reply
    // does not tell that the id is in use.
    int64_t foreign = seed("inbox", false, false, kDelegate);
    auto w = post("/api/messages/star?id=" + std::to_string(foreign));
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "Message not found\n");
    // Empty, not a number, a fraction, and a number too large for a 64-bit integer: each is
    // refused as a whole, without using a leading part such as the 1 of 1.5.
    for (const char* bad : {"", "abc", "1.5", "99999999999999999999"}) {
        auto b = post(std::string("/api/messages/star?id=") + bad);
        EXPECT_EQ(b.status(), 400) << bad;
        EXPECT_EQ(b.body(), "Invalid ID\n");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ActionsTest, MarkReadOnlyForReadTrueExactly) {
    // The message starts as read, so the first request, which has no read parameter, makes a
    // visible change to unread.
    int64_t id = seed("inbox", true);
    struct Case {
        const char* query;
        bool read;
    } cases[] = {{"", false}, {"&read=true", true}, {"&read=TRUE", false}, {"&read=1", false}, {"&read=true", true}};
    for (const auto& c : cases) {
        auto w = post("/api/messages/read?id=" + std::to_string(id) + c.query);
        EXPECT_EQ(w.status(), 200) << c.query;
        EXPECT_EQ(stored(pool(), id).IsRead, c.read) << c.query;
    }
    auto queued = jobs();
    // A job is queued for each request even when nothing changes. The fourth case finds the
    // message already unread and still adds its job, which makes five.
    ASSERT_EQ(queued.size(), std::size(cases));
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].op, "set_seen");
        EXPECT_EQ(queued[i].flag, cases[i].read);
    }
    EXPECT_EQ(events.back().data["action"], "mark_read");
}

TEST_F(ActionsTest, ArchiveOfAnUnknownIdStillQueuesAndTells) {
    // Unlike star, archive does not answer 404 for an id the store does not know. It answers 200
    // with an empty body, queues the job with the id as sent and broadcasts the event.
    auto w = post("/api/messages/archive?id=424242");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.body().empty());
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "move_to_archive");
    EXPECT_EQ(queued[0].ids, std::vector<int64_t>{424242});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["action"], "archive");
}

TEST_F(ActionsTest, DeleteMovesToTrash) {
    int64_t id = seed();
    EXPECT_EQ(post("/api/messages/delete?id=" + std::to_string(id)).status(), 200);
    // Deleting swaps the labels and keeps the message: it appears in the trash and leaves the
    // inbox, and the server gets one matching move job.
    EXPECT_EQ(idsIn("trash"), std::vector<int64_t>{id});
    EXPECT_TRUE(idsIn("inbox").empty());
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "move_to_trash");
    EXPECT_EQ(events.back().data["action"], "delete");
}

// Archiving moves mail into the account's archive folder on the server; the folder's view lists
// it at once, for the single and the bulk route, whichever of the two usual names the folder has.
TEST_F(ActionsTest, ArchivedMailShowsInTheArchiveFolderAtOnce) {
    struct Case {
        const char* folder;  // the IMAP folder the account has, none when empty
        const char* slug;
    } cases[] = {{"Archive", "archive"}, {"Archives", "archives"}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string who = std::string("arch-") + (*c.folder ? c.slug : "none") + "@example.test";
        addUser(who);
        ASSERT_TRUE(store::EnsureSystemLabels(pool(), who).ok());
        // The folder's label is made before the mail is archived. The last case leaves it out to
        // show that archiving works for an account without such a folder.
        if (*c.folder) {
            ASSERT_TRUE(store::EnsureMailboxLabel(pool(), who, c.folder, c.slug, "").ok());
        }
        // One message goes through the single route and two through the bulk route. The fourth is
        // never named in a request and must stay in the inbox.
        const int64_t single = seed("inbox", false, false, who), a = seed("inbox", false, false, who),
                      b = seed("inbox", false, false, who), kept = seed("inbox", false, false, who);
        // Replacing the token makes post act as this case's account. The queue is not read in this
        // test, because jobs() expects kOwner on each job.
        ownerToken = signIn(who);
        EXPECT_EQ(post("/api/messages/archive?id=" + std::to_string(single)).status(), 200);
        EXPECT_EQ(post("/api/messages/bulk/archive",
                       "{\"message_ids\":[" + std::to_string(a) + "," + std::to_string(b) + "]}")
                      .status(),
                  200);
        EXPECT_EQ(idsIn("inbox", who), std::vector<int64_t>{kept});
        if (*c.folder) {
            EXPECT_EQ(idsIn(c.slug, who), (std::vector<int64_t>{single, a, b}));
        }
        // The archived flag is set in all three cases, with or without a folder label to show the
        // mail in.
        for (int64_t id : {single, a, b}) EXPECT_TRUE(stored(pool(), id, who).IsArchived);
    }
}

// ---- Bulk actions ----------------------------------------------------------------------------

TEST_F(ActionsTest, BulkBodiesThatAreRefused) {
    // An empty list and a missing list get the same answer, while a list of the wrong type is an
    // invalid request. A label_id of 0 counts as missing. The last body is valid JSON padded with
    // 9 MiB of spaces, so its size is the one reason to refuse it, with 413 instead of 400.
    struct Case {
        const char* route;
        std::string body;
        int status;
        const char* answer;
    } cases[] = {
        {"archive", R"({"message_ids":[]})", 400, R"({"error":"No message IDs provided"})"},
        {"archive", R"({})", 400, R"({"error":"No message IDs provided"})"},
        {"archive", R"([1,2])", 400, R"({"error":"Invalid request"})"},
        {"archive", R"({"message_ids":["4"]})", 400, R"({"error":"Invalid request"})"},
        {"archive", R"({"message_ids":[4.5]})", 400, R"({"error":"Invalid request"})"},
        {"read", R"({"message_ids":[4],"is_read":"yes"})", 400, R"({"error":"Invalid request"})"},
        {"delete", R"(not json)", 400, R"({"error":"Invalid request"})"},
        {"add-label", R"({"message_ids":[4]})", 400, R"({"error":"label_id is required"})"},
        {"remove-label", R"({"message_ids":[4],"label_id":0})", 400, R"({"error":"label_id is required"})"},
        {"archive", "{\"message_ids\":[" + std::string(9 * 1024 * 1024, ' ') + "1]}", 413,
         R"({"error":"request body too large"})"},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters, because one of the bodies is over nine million characters long.
        SCOPED_TRACE(c.body.substr(0, 60));
        auto w = post(std::string("/api/messages/bulk/") + c.route, c.body);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), std::string(c.answer) + "\n");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ActionsTest, BulkArchiveCountsIdsAsSent) {
    int64_t a = seed();
    // The same id is sent twice on purpose. Repeats are not removed: the count is 2 and the event
    // lists the id twice, though just one message changed.
    const std::string body = "{\"message_ids\":[" + std::to_string(a) + "," + std::to_string(a) + "]}";
    auto w = post("/api/messages/bulk/archive", body);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"success\":true,\"archived\":2}\n");
    EXPECT_TRUE(stored(pool(), a).IsArchived);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["messageIds"], nlohmann::json({a, a}));
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "move_to_archive");
}

// The counts say what changed: another account's message, an unknown id and a foreign label
// change nothing and are not counted.
TEST_F(ActionsTest, BulkCountsOnlyTheAccountsMessages) {
    // Three ids are sent: the owner's message, the delegate's message and one that does not exist.
    // One of them can match, so the expected count is 1.
    const int64_t mine = seed(), theirs = seed("inbox", false, false, kDelegate);
    const std::string ids = std::to_string(mine) + "," + std::to_string(theirs) + ",987654321";
    struct Case {
        const char* route;
        std::string extra;
        const char* key;
        int64_t want;
    };
    // The cases run in order on the same message and build on each other. The delete case puts it
    // into the trash, and that is why removing the trash label at the end finds one link to
    // remove. The delegate's label cannot be added at all, so that count is 0.
    const Case cases[] = {
        {"read", "", "updated", 1},
        {"archive", "", "archived", 1},
        {"delete", "", "deleted", 1},
        {"add-label", ",\"label_id\":" + std::to_string(labelID("starred")), "updated", 1},
        {"add-label", ",\"label_id\":" + std::to_string(labelID("starred", kDelegate)), "updated", 0},
        {"remove-label", ",\"label_id\":" + std::to_string(labelID("trash")), "updated", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + c.extra);
        auto w = post(std::string("/api/messages/bulk/") + c.route, "{\"message_ids\":[" + ids + "]" + c.extra + "}");
        ASSERT_EQ(w.status(), 200) << w.body();
        EXPECT_EQ(parsed(w)[c.key], c.want);
    }
    // The count alone could hide a change in the other account, so the delegate's message is read
    // back as well.
    EXPECT_FALSE(stored(pool(), theirs, kDelegate).IsArchived);
}

TEST_F(ActionsTest, BulkReadDefaultsToReadAndLabelChangesStayLocal) {
    int64_t a = seed(), b = seed();
    const std::string ids = std::to_string(a) + "," + std::to_string(b);
    // No is_read is sent, and the bulk route then marks as read. The single route does the
    // opposite and takes a missing read parameter as unread.
    EXPECT_EQ(post("/api/messages/bulk/read", "{\"message_ids\":[" + ids + "]}").body(),
              "{\"success\":true,\"updated\":2}\n");
    EXPECT_TRUE(stored(pool(), a).IsRead && stored(pool(), b).IsRead);
    post("/api/messages/bulk/read", "{\"message_ids\":[" + ids + "],\"is_read\":false}");
    EXPECT_FALSE(stored(pool(), a).IsRead || stored(pool(), b).IsRead);
    // Each bulk request gives one job, however many messages it names. Reading the jobs here also
    // empties the queue, so the check at the end sees just what the label changes added.
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].flag);
    EXPECT_FALSE(queued[1].flag);

    auto created = post("/api/labels/create", R"({"name":"Work"})");
    const int64_t work = parsed(created)["id"];
    auto add = post("/api/messages/bulk/add-label",
                    "{\"message_ids\":[" + std::to_string(a) + "],\"label_id\":" + std::to_string(work) + "}");
    EXPECT_EQ(add.body(), "{\"success\":true,\"updated\":1}\n");
    // The label was created as Work and is found under the slug work.
    EXPECT_EQ(idsIn("work"), std::vector<int64_t>{a});
    EXPECT_EQ(events.back().data["action"], "label_add");
    post("/api/messages/bulk/remove-label",
         "{\"message_ids\":[" + std::to_string(a) + "],\"label_id\":" + std::to_string(work) + "}");
    EXPECT_TRUE(idsIn("work").empty());
    EXPECT_EQ(events.back().data["action"], "label_remove");
    // Adding and removing a label is told to the pages but queues nothing for the mail server.
    EXPECT_TRUE(jobs().empty());
}

// ---- Labels and counts -----------------------------------------------------------------------

TEST_F(ActionsTest, CreatingLabelsDefaultsColourAndTellsPages) {
    auto w = post("/api/labels/create", R"({"name":"Work"})");
    EXPECT_EQ(w.status(), 200);
    auto body = parsed(w);
    EXPECT_EQ(body["success"], true);
    auto label = store::GetLabelBySlug(pool(), kOwner, "work");
    ASSERT_TRUE(label.ok() && *label);
    EXPECT_EQ(body["id"], (*label)->ID);
    // No colour was sent, so the label gets the default one. The missing parent is stored as no
    // value, not as 0.
    EXPECT_EQ((*label)->Color, "#6b7280");
    EXPECT_FALSE((*label)->ParentID);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, (nlohmann::json{{"action", "label_create"}, {"email", kOwner}, {"label", "Work"}}));

    // A name may be used twice. The second request makes another label with its own id instead of
    // failing or returning the first.
    auto again = post("/api/labels/create", R"({"name":"Work"})");
    EXPECT_EQ(again.status(), 200);
    EXPECT_NE(parsed(again)["id"], body["id"]);
    auto child = post("/api/labels/create", "{\"name\":\"Sub\",\"parent_id\":" + std::to_string((*label)->ID) + "}");
    auto sub = store::GetLabelBySlug(pool(), kOwner, "sub");
    ASSERT_TRUE(sub.ok() && *sub);
    EXPECT_EQ((*sub)->ParentID, (*label)->ID);
    // A parent_id of 0 means no parent, so Top becomes a top-level label and the request is not
    // refused.
    post("/api/labels/create", R"({"name":"Top","parent_id":0})");
    auto top = store::GetLabelBySlug(pool(), kOwner, "top");
    ASSERT_TRUE(top.ok() && *top);
    EXPECT_FALSE((*top)->ParentID);
}

TEST_F(ActionsTest, LabelFormsThatAreRefused) {
    // Builds Work with Sub below it, which the update cases need in order to try a loop.
    const int64_t work = parsed(post("/api/labels/create", R"({"name":"Work"})"))["id"];
    const int64_t sub =
        parsed(post("/api/labels/create", "{\"name\":\"Sub\",\"parent_id\":" + std::to_string(work) + "}"))["id"];
    const int64_t foreign = labelID("inbox", kDelegate);
    // Creating the two labels sent events. They are dropped so that the later check covers the
    // refused requests alone.
    events.clear();
    // Colours that are a name, too long or contain markup are refused. Another account's label and
    // an unknown id get the same answer as parents. The last two updates would make a loop: Work
    // below itself, or Work below Sub, which is already below Work.
    struct Case {
        const char* route;
        std::string body;
        const char* answer;
    } cases[] = {
        {"create", R"({"name":""})", R"({"error":"Name is required"})"},
        {"create", R"({"name":5})", R"({"error":"Invalid request"})"},
        {"create", R"(["Work"])", R"({"error":"Invalid request"})"},
        {"create", R"({"name":"A","color":"red"})", R"({"error":"Invalid color"})"},
        {"create", R"({"name":"A","color":"#12345678Z"})", R"({"error":"Invalid color"})"},
        {"create", R"({"name":"A","color":"#1234567890"})", R"({"error":"Invalid color"})"},
        {"create", R"({"name":"A","color":"\"><script>"})", R"({"error":"Invalid color"})"},
        {"create", "{\"name\":\"A\",\"parent_id\":" + std::to_string(foreign) + "}",
         R"({"error":"Invalid parent label"})"},
        {"create", R"({"name":"A","parent_id":987654})", R"({"error":"Invalid parent label"})"},
        {"update", R"({"id":0,"name":"x"})", R"({"error":"ID and name are required"})"},
        {"update", "{\"id\":" + std::to_string(work) + ",\"name\":\"\"}", R"({"error":"ID and name are required"})"},
        {"update", "{\"id\":" + std::to_string(work) + ",\"name\":\"W\",\"parent_id\":" + std::to_string(work) + "}",
         R"({"error":"Invalid parent label"})"},
        {"update", "{\"id\":" + std::to_string(work) + ",\"name\":\"W\",\"parent_id\":" + std::to_string(sub) + "}",
         R"({"error":"Invalid parent label"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto w = post(std::string("/api/labels/") + c.route, c.body);
        EXPECT_EQ(w.status(), 400);
        EXPECT_EQ(w.body(), std::string(c.answer) + "\n");
    }
    EXPECT_TRUE(events.empty());
    // The refused updates named Work, so its name and its place at the top must be unchanged.
    auto w = store::GetLabelBySlug(pool(), kOwner, "work");
    ASSERT_TRUE(w.ok() && *w);
    EXPECT_FALSE((*w)->ParentID);
    EXPECT_EQ((*w)->Name, "Work");
}

TEST_F(ActionsTest, UpdateWithoutParentMovesToTopAndResetsColour) {
    // Both labels get colours other than the default, so a reset can be told from a value that was
    // kept.
    const int64_t work = parsed(post("/api/labels/create", R"({"name":"Work","color":"#ff0000"})"))["id"];
    const int64_t sub =
        parsed(post("/api/labels/create",
                    "{\"name\":\"Sub\",\"color\":\"#abc\",\"parent_id\":" + std::to_string(work) + "}"))["id"];
    // An update replaces the whole form. The fields left out are not kept: the colour goes from
    // #abc back to the default and the label leaves its parent.
    auto w = post("/api/labels/update", "{\"id\":" + std::to_string(sub) + ",\"name\":\"x\"}");
    EXPECT_EQ(w.body(), "{\"success\":true}\n");
    // The label is still found under sub although its name is now x, so renaming does not change
    // the slug and links to the label keep working.
    auto l = store::GetLabelBySlug(pool(), kOwner, "sub");
    ASSERT_TRUE(l.ok() && *l);
    EXPECT_EQ((*l)->Name, "x");
    EXPECT_EQ((*l)->Color, "#6b7280");
    EXPECT_FALSE((*l)->ParentID);
    EXPECT_EQ(events.back().data, (nlohmann::json{{"action", "label_update"}, {"email", kOwner}, {"labelId", sub}}));
}

TEST_F(ActionsTest, DeleteLabelIdsAndSystemLabelsStay) {
    // A missing id, text and 0 all get the same answer.
    for (const char* target : {"/api/labels/delete", "/api/labels/delete?id=abc", "/api/labels/delete?id=0"}) {
        auto w = post(target);
        EXPECT_EQ(w.status(), 400) << target;
        EXPECT_EQ(w.body(), "{\"error\":\"Invalid label ID\"}\n");
    }
    const int64_t inbox = labelID("inbox");
    // Deleting a system label is reported as a success but does nothing, so the check that counts
    // is that the inbox keeps its id.
    auto sys = post("/api/labels/delete?id=" + std::to_string(inbox));
    EXPECT_EQ(sys.body(), "{\"success\":true}\n");
    EXPECT_EQ(labelID("inbox"), inbox);

    const int64_t work = parsed(post("/api/labels/create", R"({"name":"Work"})"))["id"];
    int64_t msg = seed("work");
    // The id may also come in a JSON body instead of the query.
    auto viaBody = post("/api/labels/delete", "{\"id\":" + std::to_string(work) + "}");
    EXPECT_EQ(viaBody.body(), "{\"success\":true}\n");
    // labelID gives 0 when the slug is no longer found.
    EXPECT_EQ(labelID("work"), 0);
    EXPECT_EQ(stored(pool(), msg).ID, msg);  // the message stays
    EXPECT_EQ(events.back().data, (nlohmann::json{{"action", "label_delete"}, {"email", kOwner}, {"labelId", work}}));
}

TEST_F(ActionsTest, LabelListTreeAndTotals) {
    seed("inbox", false);
    seed("inbox", true);
    post("/api/labels/create", R"({"name":"Work"})");
    auto list = call("GET", "/api/labels");
    EXPECT_EQ(list.status(), 200);
    auto labels = parsed(list)["labels"];
    // Work is one of the eight, the other seven are the system labels made in SetUp.
    ASSERT_EQ(labels.size(), 8u);
    EXPECT_EQ(labels[0]["slug"], "inbox");
    // The parent is sent as an object with a Valid flag, not as a plain null, and a page reading
    // it must check that flag.
    EXPECT_EQ(labels[0]["parent_id"], (nlohmann::json{{"Int64", 0}, {"Valid", false}}));
    EXPECT_FALSE(labels[0].contains("unread_count"));

    // The totals count messages by their read state: one unread and one read were seeded.
    auto totals = call("GET", "/api/labels/counts");
    EXPECT_EQ(totals.body(), "{\"total_unread\":1,\"total_read\":1}\n");

    auto tree = call("GET", "/api/sidebar/tree?current=work");
    EXPECT_EQ(tree.status(), 200);
    EXPECT_EQ(tree.header().get("Content-Type"), "text/html; charset=utf-8");
    // A view into the response's body, so tree must stay alive while html is used.
    std::string_view html = tree.body();
    EXPECT_TRUE(has(html, "+ Create label"));
    EXPECT_TRUE(has(html, "/mailbox/alice@example.test/outbox"));
    const size_t work = html.find("href=\"/mailbox/alice@example.test/work\"");
    ASSERT_NE(work, std::string_view::npos);
    // The mark is searched for in the 300 characters after the link's start, so a mark on another,
    // distant entry does not pass for this one.
    EXPECT_TRUE(has(html.substr(work, 300), "qv-current"));
    // Without the current parameter no entry is marked. The quote at the end of the needle limits
    // the match to places where the name ends a quoted value.
    EXPECT_FALSE(has(call("GET", "/api/sidebar/tree").body(), "qv-current\""));
}

TEST_F(ActionsTest, BadgeCountsAreNeverCached) {
    seed("inbox", false);
    seed("inbox", false);
    seed("inbox", true);
    auto w = call("GET", "/api/counts");
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
    // Two of the three seeded messages are unread. The chat and calendar numbers are the fixed
    // answers of the fixture's callbacks.
    EXPECT_EQ(w.body(), "{\"mail_unread\":2,\"chat_unread\":2,\"cal_today\":3}\n");

    // A delegate's scoped request counts the delegator's mail but the delegate's own chat.
    delegatedPerms = R"(["read"])";
    auto d = call("GET", std::string("/api/counts?email=") + kOwner, "", true);
    EXPECT_EQ(parsed(d)["mail_unread"], 2);
    EXPECT_EQ(parsed(d)["chat_unread"], 7);
}

TEST_F(ActionsTest, BadgeCountWithoutInboxIsZero) {
    // The store accepts the call but keeps system labels, so the row has to be removed with plain
    // SQL to get an account without an inbox.
    ASSERT_TRUE(store::DeleteLabel(pool(), kOwner, labelID("inbox")).ok());  // system: stays
    auto st = pool().exec("DELETE FROM labels WHERE email = ? AND slug = 'inbox'", std::string(kOwner));
    ASSERT_TRUE(st.ok());
    // An unread message outside the inbox shows that the 0 comes from the missing inbox and not
    // from a mailbox without unread mail.
    seed("sent", false);
    auto w = call("GET", "/api/counts");
    EXPECT_EQ(parsed(w)["mail_unread"], 0);
    EXPECT_EQ(w.header().get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

// ---- Mailbox-wide operations -----------------------------------------------------------------

TEST_F(ActionsTest, EmptyTrashDeletesQueuesAndTells) {
    int64_t a = seed("trash"), b = seed("trash");
    int64_t keep = seed("inbox");
    auto w = post("/api/mailbox/empty-trash");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"deleted\":2,\"success\":true}\n");
    EXPECT_TRUE(idsIn("trash").empty());
    EXPECT_EQ(idsIn("inbox"), std::vector<int64_t>{keep});
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "empty_trash");
    // The job names no messages: it stands for the whole trash, unlike the move jobs, which carry
    // their ids.
    EXPECT_TRUE(queued[0].ids.empty());
    ASSERT_EQ(events.size(), 1u);
    // The order of the ids in the event is not fixed by this test, so they are sorted before
    // comparing.
    auto ids = events[0].data["messageIds"].get<std::vector<int64_t>>();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));

    // Emptying an already empty trash still queues a job and sends an event. The event's
    // messageIds is then null and not an empty list.
    auto again = post("/api/mailbox/empty-trash");
    EXPECT_EQ(again.body(), "{\"deleted\":0,\"success\":true}\n");
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_TRUE(events.back().data["messageIds"].is_null());
}

TEST_F(ActionsTest, SpamToTrashKeepsTheSpamLink) {
    // With no spam there is neither a job nor an event, unlike empty-trash, which sends both even
    // when it deletes nothing.
    auto none = post("/api/mailbox/spam-to-trash");
    EXPECT_EQ(none.body(), "{\"moved\":0,\"success\":true}\n");
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(events.empty());

    int64_t s = seed("spam");
    auto w = post("/api/mailbox/spam-to-trash");
    EXPECT_EQ(w.body(), "{\"moved\":1,\"success\":true}\n");
    // Moving adds the trash label and leaves the spam label, so the same message is listed under
    // both afterwards.
    EXPECT_EQ(idsIn("trash"), std::vector<int64_t>{s});
    EXPECT_EQ(idsIn("spam"), std::vector<int64_t>{s});
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "move_to_trash");
    EXPECT_EQ(events.back().data["action"], "delete");
}

TEST_F(ActionsTest, MarkAllReadByLabel) {
    int64_t a = seed("inbox", false);
    // Without parameters the route takes the inbox's mail and marks it read.
    auto w = post("/api/mailbox/mark-all-read");
    EXPECT_EQ(w.body(), "{\"success\":true}\n");
    EXPECT_TRUE(stored(pool(), a).IsRead);
    post("/api/mailbox/mark-all-read?read=false");
    EXPECT_FALSE(stored(pool(), a).IsRead);
    // Only the exact text false means unread. False with a capital counts as read, so this request
    // turns the message back to read.
    post("/api/mailbox/mark-all-read?label=inbox&read=False");
    EXPECT_TRUE(stored(pool(), a).IsRead);
    EXPECT_EQ(events.back().data, (nlohmann::json{{"action", "mark_read"}, {"email", kOwner}, {"label", "inbox"}}));
    // Each change reaches the server through one job carrying exactly the messages it changed.
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 3u);
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].op, "set_seen");
        EXPECT_EQ(queued[i].ids, std::vector<int64_t>{a});
        // The middle request was the one with read=false, so the flags run true, false, true.
        EXPECT_EQ(queued[i].flag, i != 1);
    }
    // The message is already read after the third request. An unchanged mailbox queues no job,
    // unlike the route for a single message, which queues one each time.
    post("/api/mailbox/mark-all-read");  // nothing left to change: nothing queued
    EXPECT_TRUE(jobs().empty());

    // An unknown label is the caller's error, answered without the store's text.
    auto bad = post("/api/mailbox/mark-all-read?label=news");
    EXPECT_EQ(bad.status(), 404);
    EXPECT_EQ(bad.body(), "{\"error\":\"Label not found\"}\n");
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ActionsTest, DeleteWithIMAPAndAllIds) {
    int64_t a = seed("inbox");
    // The local result is the same as for the plain delete route: the message goes to the trash
    // and a move job is queued.
    auto w = post("/api/messages/delete-imap?id=" + std::to_string(a));
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.body().empty());
    EXPECT_EQ(idsIn("trash"), std::vector<int64_t>{a});
    EXPECT_EQ(jobs().at(0).op, "move_to_trash");
    // A bad id is answered in JSON here, while the star route answers the same mistake in plain
    // text.
    EXPECT_EQ(post("/api/messages/delete-imap?id=x").body(), "{\"error\":\"Invalid ID\"}\n");

    // An unknown label is not an error on this route. It gives null for the ids and a total of 0,
    // where mark-all-read answers 404.
    auto unknown = call("GET", "/api/messages/all-ids?label=nothing");
    EXPECT_EQ(unknown.body(), "{\"ids\":null,\"total\":0}\n");
    auto trash = call("GET", "/api/messages/all-ids?label=trash");
    EXPECT_EQ(trash.body(), "{\"ids\":[" + std::to_string(a) + "],\"total\":1}\n");
}

TEST_F(ActionsTest, SelectAllThenBulkArchive) {
    for (int i = 0; i < 30; ++i) seed("inbox");
    // Without a label parameter the route lists the inbox.
    auto all = parsed(call("GET", "/api/messages/all-ids"));
    EXPECT_EQ(all["total"], 30);
    // The list goes back exactly as received, so this also checks that the answer of one route
    // fits the request of the other.
    auto w = post("/api/messages/bulk/archive", nlohmann::json{{"message_ids", all["ids"]}}.dump());
    EXPECT_EQ(parsed(w)["archived"], 30);
    EXPECT_TRUE(idsIn("inbox").empty());
    auto queued = jobs();
    // All 30 ids travel in a single job, not one job per message.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].ids.size(), 30u);
}

TEST_F(ActionsTest, TestSeedsOnlyInTestMode) {
    // Both subjects carry the same mark, but only the first message was sent by the account
    // itself. Its sender is written in another case and still matches, so the count is 1.
    seed("inbox", false, false, kOwner, "[E2E-AUTO] one", "Alice@Example.test");
    seed("inbox", false, false, kOwner, "[E2E-AUTO] two", "someone@else.test");
    EXPECT_EQ(call("GET", "/api/testing/e2e-seed-count").body(), "{\"count\":1}\n");
    auto w = post("/api/testing/purge-e2e-seeds");
    EXPECT_EQ(w.body(), "{\"purged\":1,\"success\":true}\n");
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "purge_messages");
    EXPECT_EQ(idsIn("inbox").size(), 2u);  // the job purges, not the request
    EXPECT_TRUE(events.empty());

    // The flag takes effect when the routes are registered, so the router is built again. The
    // paths then do not exist and give 404, whatever the method.
    testMode = false;
    buildRouter();
    EXPECT_EQ(call("GET", "/api/testing/e2e-seed-count").status(), 404);
    EXPECT_EQ(post("/api/testing/purge-e2e-seeds").status(), 404);
}

TEST_F(ActionsTest, SavedSearches) {
    // An empty list is sent as null, so a page must not expect an array here.
    EXPECT_EQ(call("GET", "/api/saved-searches").body(), "null\n");
    // A name of one space is accepted, because just an empty one is refused, and the unknown field
    // extra is ignored. The answer is 201, unlike label creation, which gives 200.
    auto w = post("/api/saved-searches/create", R"({"name":" ","query":"from:bob","extra":1})");
    EXPECT_EQ(w.status(), 201);
    const int64_t id = parsed(w)["id"];
    EXPECT_EQ(w.body(), "{\"id\":" + std::to_string(id) + ",\"name\":\" \",\"query\":\"from:bob\"}\n");
    // Missing and empty fields share one answer, while broken JSON and a name of the wrong type
    // share the other.
    for (const auto& [body, answer] : std::vector<std::pair<std::string, std::string>>{
             {R"({"name":"a"})", R"({"error":"Name and query required"})"},
             {R"({"name":"a","query":""})", R"({"error":"Name and query required"})"},
             {R"(nope)", R"({"error":"Invalid request"})"},
             {R"({"name":1,"query":"x"})", R"({"error":"Invalid request"})"}}) {
        auto bad = post("/api/saved-searches/create", body);
        EXPECT_EQ(bad.status(), 400) << body;
        EXPECT_EQ(bad.body(), answer + "\n");
    }
    auto list = parsed(call("GET", "/api/saved-searches"));
    // The four refused requests stored nothing, so the first search is still the only one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["query"], "from:bob");

    // Deleting an id that does not exist succeeds, so repeating a delete does no harm. An id that
    // is not a number is still refused.
    EXPECT_EQ(call("DELETE", "/api/saved-searches/delete?id=99999").body(), "{\"success\":true}\n");
    EXPECT_EQ(call("DELETE", "/api/saved-searches/delete?id=x").body(), "{\"error\":\"Invalid id\"}\n");
    EXPECT_EQ(post("/api/saved-searches/delete?id=" + std::to_string(id)).body(), "{\"success\":true}\n");
    EXPECT_EQ(call("GET", "/api/saved-searches").body(), "null\n");
    // Unlike labels, saved searches send no event to open pages, neither when created nor when
    // deleted.
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace qv::web::actiontest::actions_test
