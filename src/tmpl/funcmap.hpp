// Functions callable from templates. A function receives its evaluated arguments and
// returns a value or an error; an error aborts the render that called it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <unordered_map>

#include "tmpl/value.hpp"
#include "util/result.hpp"

namespace qv::tmpl {

using Args = std::span<const Value>;
using Fn = std::function<Result<Value>(Args)>;

struct Function {
    int minArgs = 0;
    int maxArgs = -1;  // -1: any number
    Fn fn;
};

class FuncMap {
public:
    // A later add() of the same name replaces the earlier one; a table function replaces a
    // builtin of the same name.
    FuncMap& add(std::string name, int minArgs, int maxArgs, Fn fn) {
        map_[std::move(name)] = Function{minArgs, maxArgs, std::move(fn)};
        return *this;
    }
    const Function* find(std::string_view name) const {
        auto it = map_.find(std::string(name));
        return it == map_.end() ? nullptr : &it->second;
    }
    const std::unordered_map<std::string, Function>& all() const { return map_; }
    size_t size() const { return map_.size(); }

private:
    std::unordered_map<std::string, Function> map_;
};

// Argument readers with the template language's conversions: null reads as the zero
// value; any other mismatch is an error naming the function and the argument.
Result<int64_t> argInt(Args a, size_t i, std::string_view fn);
Result<bool> argBool(Args a, size_t i, std::string_view fn);
Result<std::string> argText(Args a, size_t i, std::string_view fn);
Result<ZonedTime> argTime(Args a, size_t i, std::string_view fn);

}  // namespace qv::tmpl
