// The shell's rules that need no GTK: which service method a page's call names, and whether
// its arguments fit. Used by the GTK shell on the main thread; plain functions.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop/window/window_shell.hpp"
#include "util/result.hpp"

namespace qv::desktop::shell {

// msg: {"kind":"call","name":"main.<Service>.<Method>","args":[…]}. The method when the name
// is a registered one and args is a list of exactly its arity. Errors name what is wrong:
// "unknown service …", "unknown method …", "… takes N arguments, got M", "malformed call".
Result<ServiceMethod> resolveCall(const nlohmann::json& msg, const std::map<std::string, Service>& services);

// Runs fn on the main loop of the process without waiting (g_main_context_invoke).
void onMain(std::function<void()> fn);

}  // namespace qv::desktop::shell
