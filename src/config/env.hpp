// Where configuration reads environment values from. Production reads the process
// environment; tests hand in a map so that no test touches the real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

// nullopt: the variable is unset. An empty text: set to the empty text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view key)>;

EnvLookup processEnv();
EnvLookup mapEnv(std::map<std::string, std::string> values);

// Unset and empty alike give the default; the value is taken unchanged otherwise.
std::string getEnv(const EnvLookup& env, std::string_view key, std::string_view def);
// Decimal integer, untrimmed; a value that does not parse keeps the default.
int64_t getEnvInt(const EnvLookup& env, std::string_view key, int64_t def);
// Exactly "true", "1" or "yes" is true; any other non-empty value is false.
bool getEnvBool(const EnvLookup& env, std::string_view key, bool def);

}  // namespace qv::config
