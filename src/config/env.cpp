#include "config/env.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace qv::config {

EnvLookup processEnv() {
    return [](std::string_view key) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(key).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

EnvLookup mapEnv(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

std::string getEnv(const EnvLookup& env, std::string_view key, std::string_view def) {
    auto v = env(key);
    if (!v || v->empty()) return std::string(def);
    return *v;
}

int64_t getEnvInt(const EnvLookup& env, std::string_view key, int64_t def) {
    auto v = env(key);
    if (!v || v->empty()) return def;
    return text::parseInt64(*v).value_or(def);
}

bool getEnvBool(const EnvLookup& env, std::string_view key, bool def) {
    auto v = env(key);
    if (!v || v->empty()) return def;
    return *v == "true" || *v == "1" || *v == "yes";
}

}  // namespace qv::config
