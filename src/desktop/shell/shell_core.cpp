/*
 * Turns a page's call message into the registered method it names, checking shape, name and
 * argument count before anything is run. Argument types are not looked at here.
 */
#include "desktop/shell/shell_core.hpp"

#include <nlohmann/json.hpp>

namespace qv::desktop::shell {

Result<ServiceMethod> resolveCall(const nlohmann::json& msg, const std::map<std::string, Service>& services) {
    if (!msg.is_object()) return Error("malformed call");
    auto name = msg.find("name");
    auto args = msg.find("args");
    if (name == msg.end() || !name->is_string() || args == msg.end() || !args->is_array())
        return Error("malformed call");
    const std::string full = name->get<std::string>();
    constexpr std::string_view kPrefix = "main.";
    // The search starts after the prefix, so "main.Mail.Send" has its dot at 9, giving service
    // "Mail" and method "Send". Further dots stay in the method's name.
    const size_t dot = full.find('.', kPrefix.size());
    if (full.rfind(kPrefix, 0) != 0 || dot == std::string::npos) return Error("malformed call name " + full);
    const std::string service = full.substr(kPrefix.size(), dot - kPrefix.size());
    const std::string method = full.substr(dot + 1);
    auto s = services.find(service);
    if (s == services.end()) return Error("unknown service " + service);
    for (const ServiceMethod& m : s->second.methods) {
        if (m.name != method) continue;
        // The first method of that name decides: a wrong count is an error, and no later entry is
        // tried.
        if (args->size() != m.arity)
            return Error(full + " takes " + std::to_string(m.arity) + " arguments, got " +
                         std::to_string(args->size()));
        return m;
    }
    return Error("unknown method " + full);
}

}  // namespace qv::desktop::shell
