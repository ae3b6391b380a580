// A built template set (internal to the engine).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "tmpl/funcmap.hpp"
#include "tmpl/node.hpp"

namespace qv::tmpl::detail {

struct SetImpl {
    std::string name;
    FuncMap funcs;  // nodes point into it: never changed once parsing starts
    std::unordered_map<std::string, std::unique_ptr<Definition>> defs;

    const Definition* find(std::string_view n) const {
        auto it = defs.find(std::string(n));
        return it == defs.end() ? nullptr : it->second.get();
    }
};

// Works out the page contexts of every definition (see context.hpp); fails on markup
// that cannot be escaped.
Status analyseSet(SetImpl& set);
// Runs d with data as "$" and ".", appending to out.
Status execute(std::string& out, const Definition& d, const Value& data);

}  // namespace qv::tmpl::detail
