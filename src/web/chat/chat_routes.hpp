// The chat route family: channels and membership, direct conversations, search, messages,
// read marks and typing, all behind the session guard and acting for the signed-in user. Rows
// that change data answer 405 to read methods; the rest answer any method.
#pragma once

#include <memory>
#include <vector>

#include "web/chat/chat_handler.hpp"
#include "web/routes.hpp"

namespace qv::web {

std::vector<Registration> chatRoutes(std::shared_ptr<const ChatHandler> chat);

}  // namespace qv::web
