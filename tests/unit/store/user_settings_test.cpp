/*
 * Checks per-user settings: how the row is created, how stored values are cleaned when read, and
 * which columns each update touches. The first read or single-column update creates the row, and
 * later reads fill in defaults and replace values they do not recognise. The store tests go
 * through the database, while the last three call the normalising functions directly with the same
 * kind of input. Raw SQL in the fixture plants values that reads then have to correct.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "store/user_settings.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"
#include "util/json.hpp"
#include "web/records_json.hpp"

namespace settings_test {

using namespace qv::store;
namespace fx = qv::testing::searchfx;

constexpr const char* kUser = "ann@example.org";

class UserSettingsStore : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override { fx::addUser(db(), kUser); }
    // The column name is joined into the SQL because a placeholder can stand only for a value, so
    // callers pass fixed names. The row must already exist: an UPDATE that matches nothing still
    // succeeds and would leave the test reading defaults.
    void setColumn(const char* column, qv::sql::Value v) {
        auto r = db().execArgs(std::string("UPDATE user_settings SET ") + column + " = ? WHERE email = ?",
                               std::vector<qv::sql::Value>{v, qv::sql::Value(kUser)});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
};

TEST_F(UserSettingsStore, FirstReadCreatesTheRowWithDefaults) {
    auto s = GetUserSettings(db(), kUser);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->Email, kUser);
    EXPECT_TRUE(s->DarkMode);
    EXPECT_EQ(s->Signature, "");
    EXPECT_FALSE(s->CalendarNewTab);
    EXPECT_FALSE(s->ContactsNewTab);
    EXPECT_TRUE(s->NotificationsEnabled);
    EXPECT_EQ(s->ChatSound, "ping");
    EXPECT_EQ(s->ChatUploadTypes, "");
    EXPECT_EQ(s->ChatNotifyScope, "all");
    EXPECT_EQ(s->SortOrder, "desc");

    // Looks beneath the defaults. Dark mode and sort order are stored in the new row, while
    // signature, notifications and sound stay NULL and get their default only when read.
    auto row = db().queryRow(
        "SELECT dark_mode, signature IS NULL, notifications_enabled IS NULL, chat_sound IS NULL, sort_order "
        "FROM user_settings WHERE email = ?",
        kUser);
    ASSERT_TRUE(row.ok()) << row.error().message;
    bool dark = false, sigNull = false, notifNull = false, soundNull = false;
    std::string sort;
    ASSERT_TRUE(row->scan(dark, sigNull, notifNull, soundNull, sort).ok());
    EXPECT_TRUE(dark);
    EXPECT_TRUE(sigNull);
    EXPECT_TRUE(notifNull);
    EXPECT_TRUE(soundNull);
    EXPECT_EQ(sort, "desc");

    // The second read finds the row.
    EXPECT_TRUE(GetUserSettings(db(), kUser).ok());
    // The expected text fixes the key order as well as the values, and shows that the NULL columns
    // reach the client as their defaults.
    EXPECT_EQ(qv::json::encode(qv::web::toJSON(*s), {.trailingNewline = false}),
              "{\"email\":\"ann@example.org\",\"dark_mode\":true,\"signature\":\"\",\"calendar_new_tab\":false,"
              "\"contacts_new_tab\":false,\"notifications_enabled\":true,\"chat_sound\":\"ping\","
              "\"chat_upload_types\":\"\",\"chat_notify_scope\":\"all\",\"sort_order\":\"desc\"}");
}

TEST_F(UserSettingsStore, ReadsNormaliseStoredValues) {
    // This read is made for its side effect: it creates the row that the direct column updates
    // below need.
    ASSERT_TRUE(GetUserSettings(db(), kUser).ok());
    setColumn("chat_sound", "Ping");
    setColumn("sort_order", "ASC");
    setColumn("chat_notify_scope", "DM");
    // Separators are semicolon, comma and space. A leading dot is dropped, case is folded and
    // repeats are removed, so the second PNG disappears and pdf,png,jpg remains in first-seen
    // order.
    setColumn("chat_upload_types", ".PDF;png, PNG jpg");
    setColumn("notifications_enabled", false);
    auto s = GetUserSettings(db(), kUser);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->ChatSound, "ping");
    EXPECT_EQ(s->SortOrder, "desc");
    EXPECT_EQ(s->ChatNotifyScope, "all");
    EXPECT_EQ(s->ChatUploadTypes, "pdf,png,jpg");
    EXPECT_FALSE(s->NotificationsEnabled);
    EXPECT_FALSE(GetUserNotificationsEnabled(db(), kUser).first);

    setColumn("chat_sound", "off");
    setColumn("sort_order", "asc");
    s = GetUserSettings(db(), kUser);
    EXPECT_EQ(s->ChatSound, "off");
    EXPECT_EQ(s->SortOrder, "asc");
}

TEST_F(UserSettingsStore, SingleColumnUpdatesCreateTheRowAndKeepTheRest) {
    // No read comes first, so this update has to create the row itself, with the usual defaults in
    // the other columns.
    ASSERT_TRUE(UpdateUserSettingsChatNotifyScope(db(), kUser, "DM").ok());
    auto s = GetUserSettings(db(), kUser);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->DarkMode);
    EXPECT_EQ(s->ChatNotifyScope, "all");  // only "dm" exactly is dm

    ASSERT_TRUE(UpdateUserSettingsChatNotifyScope(db(), kUser, "dm").ok());
    ASSERT_TRUE(UpdateUserSettingsChatSound(db(), kUser, "chime").ok());
    // Neither entry is a plain extension, one having an inner dot and the other a hyphen. Both are
    // dropped, which leaves the empty setting.
    ASSERT_TRUE(UpdateUserSettingsChatUploadTypes(db(), kUser, "tar.gz x-y").ok());
    s = GetUserSettings(db(), kUser);
    EXPECT_EQ(s->ChatNotifyScope, "dm");
    EXPECT_EQ(s->ChatSound, "chime");
    EXPECT_EQ(s->ChatUploadTypes, "");
    // With the scope at dm, direct messages notify and channel messages do not.
    EXPECT_TRUE(ChatNotifiesKind(db(), kUser, "dm"));
    EXPECT_FALSE(ChatNotifiesKind(db(), kUser, "channel"));
}

TEST_F(UserSettingsStore, NotifyingUpdateKeepsSoundScopeAndUploadTypes) {
    ASSERT_TRUE(UpdateUserSettingsChatSound(db(), kUser, "chime").ok());
    ASSERT_TRUE(UpdateUserSettingsChatNotifyScope(db(), kUser, "dm").ok());
    ASSERT_TRUE(UpdateUserSettingsChatUploadTypes(db(), kUser, "pdf").ok());
    // This update carries no sound, scope or upload types, so the three values set above must
    // survive it. The sort order "ASC" is not recognised and reads back as "desc".
    ASSERT_TRUE(UpdateUserSettingsNotifying(db(), kUser, false, "", true, true, false, "ASC").ok());
    auto s = GetUserSettings(db(), kUser);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->DarkMode);
    EXPECT_EQ(s->Signature, "");
    EXPECT_TRUE(s->CalendarNewTab);
    EXPECT_TRUE(s->ContactsNewTab);
    EXPECT_FALSE(s->NotificationsEnabled);
    EXPECT_EQ(s->SortOrder, "desc");
    EXPECT_EQ(s->ChatSound, "chime");
    EXPECT_EQ(s->ChatNotifyScope, "dm");
    EXPECT_EQ(s->ChatUploadTypes, "pdf");

    auto sig = db().queryRow("SELECT signature IS NULL FROM user_settings WHERE email = ?", kUser);
    ASSERT_TRUE(sig.ok());
    EXPECT_FALSE(*sig->boolean(0));  // an empty signature is stored as empty text
}

TEST_F(UserSettingsStore, FailedReadsArePermissive) {
    db().close();
    // When the database cannot be read, notifications count as on and the failed status comes
    // along. The kind check returns only a bool, so there the failure shows up simply as true.
    auto [on, st] = GetUserNotificationsEnabled(db(), kUser);
    EXPECT_TRUE(on);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(ChatNotifiesKind(db(), kUser, "channel"));
}

TEST(UserSettingsNormalise, ChatUploadTypes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The list type is spelled out because nested braces alone give the loop nothing to deduce a
    // type from.
    for (const Case& c : std::initializer_list<Case>{
             {"", ""},
             {"   ", ""},
             {"*", "*"},
             {" * ", "*"},
             {".PDF;png, PNG jpg", "pdf,png,jpg"},
             {"tar.gz, x-y", ""},
             {"pdf, *, png", "*"},
             {"..pdf", ""},
             {"7z,,;;  .Zip", "7z,zip"},
             {"pdf\tpng", ""},
         }) {
        // A star anywhere wins over the other entries, so "pdf, *, png" becomes "*". Only one
        // leading dot is removed, so "..pdf" still has a dot and is dropped. A tab does not
        // separate: "pdf\tpng" is one bad entry, not two good ones.
        EXPECT_EQ(NormalizeChatUploadTypes(c.in), c.out) << c.in;
    }
}

TEST(UserSettingsNormalise, ChatUploadAllowed) {
    struct Case {
        const char* setting;
        const char* file;
        bool allowed;
    };
    // The empty setting is not "allow everything": it accepts report.PDF, whatever the case, but
    // refuses names without an extension. Only the star lets those through.
    for (const Case& c : std::initializer_list<Case>{
             {"", "report.PDF", true},
             {"", "archive.tar.gz", false},
             {"", "README", false},
             {"", "trailing.", false},
             {"", "docs.old/readme", false},
             {"pdf,png", "photo.jpg", false},
             {"pdf,png", "scan.png", true},
             {"*", "no-extension", true},
         }) {
        EXPECT_EQ(ChatUploadAllowed(c.setting, c.file), c.allowed) << c.setting << " / " << c.file;
    }
    // No list comes back both for the empty setting and for the star, though the two treat files
    // differently, so a caller has to look at the setting itself to tell them apart.
    EXPECT_FALSE(ChatUploadTypesList("").has_value());
    EXPECT_FALSE(ChatUploadTypesList("*").has_value());
    EXPECT_EQ(*ChatUploadTypesList("pdf,png"), (std::vector<std::string>{"pdf", "png"}));
}

TEST(UserSettingsNormalise, ValueRulesAreExact) {
    // Matching is by exact text, not by folding case. "Ping" gives "ping" only because that is the
    // fallback, just as "trumpet" does, whereas "ASC" falls back to "desc", the opposite order.
    EXPECT_EQ(NormalizeChatSound("Ping"), "ping");
    EXPECT_EQ(NormalizeChatSound("trumpet"), "ping");
    EXPECT_EQ(NormalizeChatSound("off"), "off");
    EXPECT_EQ(NormalizeChatNotifyScope("DM"), "all");
    EXPECT_EQ(NormalizeSort("ASC"), "desc");
    EXPECT_EQ(NormalizeSort("asc"), "asc");
}

}  // namespace settings_test
