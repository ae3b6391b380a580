// The chat API through the real executable: a core with three Dovecot accounts signed in (the
// first the site administrator), requests as each of them and their event streams.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "sse_client.hpp"
#include "util/text.hpp"

namespace qv::desktop::coretest {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts the core as a child process, takes its port and token from the JSON it reports, and signs
// three mail users in over HTTP. SetUp has to finish first, because it fills the port, token and
// cookies that the request helpers use. Requests go through call, on which createChannel and send
// are built, while stream opens an event connection with the same headers. An Account ties a mail
// user to its cookie pair, whose empty value means that the sign-in gave none.
struct Account {
    qv::testing::MailUser user;
    std::string cookie;  // "authToken=…"
};

class ChatCore : public CoreWithMail {
protected:
    ChatCore() : CoreWithMail("chatadm") {}

    void SetUp() override {
        core_ = std::make_unique<Child>(std::vector<std::string>{"--core"}, imapEnv(), errPath());
        auto info = awaitCoreJSON();
        ASSERT_TRUE(info) << coreLog();
        port_ = static_cast<uint16_t>((*info)["port"].get<int>());
        token_ = (*info)["token"];
        // The first sign-in becomes the site administrator.
        admin = signIn(user);
        bob = signIn(qv::testing::freshMailUser("chatbob"));
        cara = signIn(qv::testing::freshMailUser("chatcara"));
        // signIn only records a failure and returns an empty cookie, so this check is what stops a
        // test from going on without its identities.
        ASSERT_FALSE(admin.cookie.empty() || bob.cookie.empty() || cara.cookie.empty()) << coreLog();
    }
    void TearDown() override {
        // TearDown runs even after a failed SetUp; core_ is still null if creating the child
        // threw.
        if (core_) {
            EXPECT_TRUE(stopCore(*core_)) << coreLog();
        }
    }

    Account signIn(const qv::testing::MailUser& u) {
        const json login = {{"email", u.address}, {"password", u.password}};
        auto r = qv::testing::fetch(port_, "POST", "/api/auth/login",
                                    {{"X-Core-Token", token_}, {"Content-Type", "application/json"}}, login.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        for (const auto& [k, v] : r.headers) {
            if (!text::equalFoldASCII(k, "Set-Cookie") || v.rfind("authToken=", 0) != 0) continue;
            // Cuts the attributes off: "authToken=abc; Path=/" becomes "authToken=abc". Without a
            // semicolon, find gives npos and the whole value stays.
            return Account{u, v.substr(0, v.find(';'))};
        }
        return Account{u, ""};
    }
    Headers headers(const Account& a) const {
        return {{"X-Core-Token", token_}, {"Cookie", a.cookie}, {"Content-Type", "application/json"}};
    }
    // A request as `a`; the reply's status and its body parsed (null when not JSON).
    std::pair<int, json> call(const Account& a, std::string_view method, const std::string& target,
                              const json& body = nullptr) {
        auto r = qv::testing::fetch(port_, method, target, headers(a), body.is_null() ? "" : body.dump());
        // Parsing without exceptions lets a test still check the status of a plain-text error
        // reply.
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // Reads the opening frame here, so that a test's first nextEvent starts with what follows it.
    std::unique_ptr<eventstest::SseClient> stream(const Account& a) {
        auto s = std::make_unique<eventstest::SseClient>(port_, "/api/events", headers(a));
        auto first = s->nextEvent();  // the opening frame
        EXPECT_TRUE(first && first->find("connected") != std::string::npos) << coreLog();
        return s;
    }
    // The next event of a type from the list, skipping none: its type and data.
    static std::pair<std::string, json> nextEvent(eventstest::SseClient& s) {
        auto f = s.nextEvent();
        if (!f) return {"", nullptr};
        const auto ev = f->find("event: ");
        const auto data = f->find("\ndata: ");
        if (ev == std::string::npos || data == std::string::npos) return {"", nullptr};
        // "event: " has 7 characters. In "event: chat_read\ndata: {}\n\n" the line ends at 16, and
        // 16 - 0 - 7 = 9 characters give "chat_read".
        std::string type = f->substr(ev + 7, f->find('\n', ev) - ev - 7);
        // Drops the 7 characters of "\ndata: " and the two closing newlines: with data at 16 and a
        // size of 27, 27 - 16 - 9 = 2 characters remain, "{}".
        return {type, json::parse(f->substr(data + 7, f->size() - data - 9), nullptr, false)};
    }
    // Skips sync and mail events until a chat event arrives.
    static std::pair<std::string, json> nextChatEvent(eventstest::SseClient& s) {
        // The limit keeps a stream busy with other events from holding the test forever. An empty
        // type, nextEvent's sign for no usable frame, ends the search at once.
        for (int i = 0; i < 50; ++i) {
            auto e = nextEvent(s);
            if (e.first.empty() || e.first.rfind("chat_", 0) == 0) return e;
        }
        return {"", nullptr};
    }
    int64_t createChannel(const Account& a, const std::string& name, bool priv = false) {
        auto [status, body] = call(a, "POST", "/api/chat/channels/create", {{"name", name}, {"is_private", priv}});
        EXPECT_EQ(status, 200) << body.dump();
        // The typed zero makes value() return 64 bits; a plain 0 would make it read the id as an
        // int.
        return body.value("id", int64_t{0});
    }
    // A root of 0 sends a top-level message; a message's id makes this a reply in its thread.
    std::pair<int, json> send(const Account& a, int64_t conv, const std::string& md, int64_t root = 0) {
        return call(a, "POST", "/api/chat/messages/send",
                    {{"conversation_id", conv}, {"body_md", md}, {"thread_root_id", root}});
    }

    Account admin, bob, cara;

protected:
    std::unique_ptr<Child> core_;
    uint16_t port_ = 0;
    std::string token_;
};

}  // namespace qv::desktop::coretest
