// Hostile mail in the real pages, against the executable in its core mode: the hostile corpus
// as one message's body, opened in the message view and quoted in a reply, must stay inside the
// mail's box (nothing it draws covers the page around it) and run nothing; a spam message quoted
// in a reply must not load its remote image. A loopback tracker (port chosen here, served by the
// script) stands in for every remote host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "unit/html/hostile_corpus.hpp"

namespace hostile_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

// A loopback port free right now, for the script's tracker.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

class HostileBrowser : public qv::e2etest::CoreBrowser {
protected:
    HostileBrowser() : CoreBrowser("hostile") {}

    int64_t seed(qv::sql::Pool& db, const std::string& subject, const std::string& html, const std::string& label) {
        auto id = store::InsertMessage(db, user.address, "<" + subject + "@hostile.test>", "", "", subject,
                                       "mallory@example.org", "Mallory", "[]", "[]", "", qv::unixSeconds(1782909000),
                                       html.size(), qv::unixSeconds(1782909000));
        EXPECT_TRUE(id.ok()) << id.error().message;
        EXPECT_TRUE(store::InsertMessageFlags(db, user.address, *id, true, false, false, false, false).ok());
        EXPECT_TRUE(store::SetMessageBody(db, user.address, *id, "", html).ok());
        auto l = store::GetLabelBySlug(db, user.address, label);
        EXPECT_TRUE(l.ok() && *l);
        std::vector<int64_t> ids{*id};
        EXPECT_TRUE(store::BulkAddLabel(db, user.address, ids, (*l)->ID).ok());
        return *id;
    }
};

TEST_F(HostileBrowser, MailStaysInItsBoxAndSpamQuotesLoadNothing) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();

    const std::string tracker = "127.0.0.1:" + std::to_string(freePort());
    std::string corpus;
    for (const auto& c : qv::htmltest::hostileCorpus())
        corpus += "<section data-case=\"" + std::string(c.name) + "\">" + replaceAll(c.html, "TRACKER", tracker) +
                  "</section>\n";
    int64_t hostileID = 0, spamID = 0;
    {
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
        hostileID = seed(*db, "Hostile corpus", corpus, "inbox");
        spamID = seed(*db, "Cheap pills",
                      "<p>Buy now</p><img src=\"http://" + tracker + "/spam.png\"><div style=\"background:#eee\">" +
                          std::string(200, '.') + "</div>",
                      "spam");
        ASSERT_TRUE(store::UpsertSpamScore(*db, user.address, spamID, 90, true, {"r"}, false).ok());
        closeCoreStore(db);
    }
    const qv::e2etest::Vars vars = {
        {"QV_TRACKER", tracker}, {"QV_HOSTILE_ID", std::to_string(hostileID)}, {"QV_SPAM_ID", std::to_string(spamID)}};
    EXPECT_EQ(runPhase("view", *info, vars), 0) << coreLog();
    EXPECT_EQ(runPhase("quote", *info, vars), 0) << coreLog();
    EXPECT_EQ(runPhase("spamquote", *info, vars), 0) << coreLog();
    EXPECT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace hostile_e2e_test
