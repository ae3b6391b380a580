// The unread-badge engine of a suite window: counts fetched from the instance, counted up by
// live events, a new-mail notification, and the chat window's flash state.
// Threads: HandleSSE runs on the event-stream client's thread, startBadgeEngine on the window
// shell's thread; the engine's loop runs on a thread of its own. Stop waits for that thread.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/suite.hpp"

namespace qv::desktop {
class WindowShell;
namespace hosted {
class Handler;
}
}  // namespace qv::desktop

namespace qv::desktop::badges {

class Engine {
public:
    virtual ~Engine() = default;
    virtual void Start() = 0;
    // Ends the loop; a no-op when it is not running.
    virtual void Stop() = 0;
    // A wake-up: at most one is held while the loop is busy.
    virtual void TriggerRefresh() = 0;
    virtual void Refresh() = 0;
    // A live event of the suite window's event stream (payload: the parsed event data).
    virtual void HandleSSE(std::string_view eventType, const nlohmann::json& payload) = 0;
};

// Called once by the runner; the proxy outlives the engine.
std::shared_ptr<Engine> newBadgeEngine(suite::App app, hosted::Handler& proxy);
// At every runtime-ready event of the window "main": installs the hooks on the first call, then
// starts the engine (later calls only cause an immediate refresh). Null engine or shell: nothing.
void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App app, WindowShell* shell,
                      hosted::Handler& proxy);

}  // namespace qv::desktop::badges
