#include "desktop/badges/engine.hpp"

#include <nlohmann/json.hpp>

namespace qv::desktop::badges {
namespace {

// Placeholder until the counting engine lands: keeps the runner's calls well-formed.
class IdleEngine final : public Engine {
public:
    void Start() override {}
    void Stop() override {}
    void TriggerRefresh() override {}
    void Refresh() override {}
    void HandleSSE(std::string_view, const nlohmann::json&) override {}
};

}  // namespace

std::shared_ptr<Engine> newBadgeEngine(suite::App, hosted::Handler&) { return std::make_shared<IdleEngine>(); }

void startBadgeEngine(const std::shared_ptr<Engine>& engine, suite::App, WindowShell* shell, hosted::Handler&) {
    if (!engine || !shell) return;
    engine->Start();
}

}  // namespace qv::desktop::badges
