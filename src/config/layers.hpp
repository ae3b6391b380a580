// The file layers of Load(); internal to the config module.
#pragma once

#include <functional>
#include <string_view>

#include "config/config.hpp"

namespace qv::config {

using ErrorLine = std::function<void(std::string_view)>;

void applySetupFile(Config& cfg, MailServerSettings& mail, const EnvLookup& env, const ErrorLine& errorLine);
void applyDBOverride(Config& cfg, const EnvLookup& env, const ErrorLine& errorLine);

}  // namespace qv::config
