/*
 * Builds the table that ties each chat URL to a guard, a delegation rule, request options and a
 * ChatHandler method. Small local functions make the rows, so those for signed-in users and those
 * for bots differ in their guard, and reads and writes in one flag. The two upload rows pass
 * through a further step that adds body limits and spooling. The handler may be null, in which
 * case the table can still be listed.
 */
#include "web/chat/chat_routes.hpp"

#include "chat/attachments.hpp"

namespace qv::web {

std::vector<Registration> chatRoutes(std::shared_ptr<const ChatHandler> c) {
    // Captures c by reference, which is fine because the function is used up before chatRoutes
    // returns. The first false is the flag that marks a row as changing data; bot below passes its
    // writes argument in the same place.
    auto read = [&](std::string pattern, Result<Reply> (ChatHandler::*m)(http::Request&) const) {
        return Registration{std::move(pattern), Guard::Session, DelegatedUse::None, false, false, bindMethod(c, m)};
    };
    // Differs from read in that one flag, so choosing between the two decides whether a GET is
    // answered or refused with 405.
    auto write = [&](std::string pattern, Result<Reply> (ChatHandler::*m)(http::Request&) const) {
        return Registration{std::move(pattern), Guard::Session, DelegatedUse::None, true, false, bindMethod(c, m)};
    };
    std::vector<Registration> rows{
        read("/api/chat/bootstrap", &ChatHandler::Bootstrap),
        read("/api/chat/search", &ChatHandler::Search),
        // Reading a public channel joins it, yet the page reads it with GET: a read.
        read("/api/chat/messages", &ChatHandler::Messages),
        write("/api/chat/messages/send", &ChatHandler::Send),
        write("/api/chat/read", &ChatHandler::Read),
        write("/api/chat/typing", &ChatHandler::Typing),
        read("/api/chat/channels", &ChatHandler::Channels),
        write("/api/chat/channels/create", &ChatHandler::CreateChannel),
        write("/api/chat/channels/join", &ChatHandler::Join),
        write("/api/chat/channels/leave", &ChatHandler::Leave),
        write("/api/chat/channels/invite", &ChatHandler::Invite),
        write("/api/chat/channels/remove", &ChatHandler::Remove),
        write("/api/chat/channels/set-role", &ChatHandler::SetRole),
        read("/api/chat/members", &ChatHandler::Members),
        read("/api/chat/invite-users", &ChatHandler::InviteUsers),
        write("/api/chat/dm/request", &ChatHandler::DMRequest),
        read("/api/chat/dm/users", &ChatHandler::DMUsers),
        read("/api/chat/dm/rules", &ChatHandler::DMRules),
        write("/api/chat/dm/decide", &ChatHandler::DMDecide),
    };
    rows.push_back({"/chat", Guard::Session, DelegatedUse::None, false, false, bindMethod(c, &ChatHandler::Page)});
    // Bodies beyond one file and its framing are refused before they are read or spooled; the
    // file part of the others lands once, in a file of its own beside the stored files.
    auto uploadRoute = [&](Registration row) {
        row.options.maxBodyBytes = chat::kMaxChatUploadBody;
        // The j delimiter is needed because the text itself contains a parenthesis followed by a
        // quote, which would end a plain raw string early. The size in the text is written by hand
        // and does not follow kMaxChatUploadBody, so the two have to be changed together.
        row.options.tooLargeBody = R"j({"error":"file too large (max 32MB)"})j";
        row.options.spoolFormParts = true;
        // A table listed without handlers (route checks) has no folder: the temporary one.
        if (c) row.options.formPartFolder = c->uploadSpoolFolder();
        // The row came in by value, so the options are set on a copy and handed back; write or bot
        // builds the row first and this adds to it.
        return row;
    };
    rows.push_back(uploadRoute(write("/api/chat/upload", &ChatHandler::Upload)));
    rows.push_back({"/api/chat/attachments/", Guard::Session, DelegatedUse::None, false, false,
                    bindMethod(c, &ChatHandler::ServeAttachment)});

    // Bot administration (administrators only, checked by the handlers).
    for (auto row : {read("/api/chat/admin/bots", &ChatHandler::ChatBotsList),
                     write("/api/chat/admin/bots/create", &ChatHandler::ChatBotsCreate),
                     write("/api/chat/admin/bots/invite", &ChatHandler::ChatBotInvite),
                     write("/api/chat/admin/bots/uninvite", &ChatHandler::ChatBotUninvite),
                     write("/api/chat/admin/bots/rename", &ChatHandler::ChatBotRename),
                     write("/api/chat/admin/bots/delete", &ChatHandler::ChatBotDelete),
                     read("/api/chat/admin/bots/channels", &ChatHandler::ChatBotChannels)})
        rows.push_back(std::move(row));
    // The bot API: the key's owner acts.
    auto bot = [&](std::string pattern, bool writes, Result<Reply> (ChatHandler::*m)(http::Request&) const) {
        // Same shape as read and write, but behind the API key guard and with the write flag given
        // by the caller, since bot rows come in both kinds.
        return Registration{std::move(pattern), Guard::APIKey, DelegatedUse::None, writes, false, bindMethod(c, m)};
    };
    rows.push_back(bot("/api/chat/bot/send", true, &ChatHandler::BotSend));
    rows.push_back(uploadRoute(bot("/api/chat/bot/upload", true, &ChatHandler::BotUpload)));
    rows.push_back(bot("/api/chat/bot/register", true, &ChatHandler::BotRegister));
    // The stream row is marked as a write and so refuses read methods, while the events row below
    // is not and can be opened with a GET.
    rows.push_back(bot("/api/chat/bot/stream", true, &ChatHandler::BotStream));
    rows.push_back({"/api/chat/bot/events", Guard::APIKey, DelegatedUse::None, false, false,
                    bindMethod(c, &ChatHandler::BotEventsSSE)});
    rows.push_back(bot("/api/chat/bot/messages", false, &ChatHandler::BotMessages));
    return rows;
}

}  // namespace qv::web
