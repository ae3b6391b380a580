// Parser of template texts (internal to the engine).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tmpl/funcmap.hpp"
#include "tmpl/node.hpp"
#include "util/result.hpp"

namespace qv::tmpl::detail {

// Parses one text. Its top-level nodes are appended to main; each {{define}} or {{block}}
// becomes a Definition in defs. Function names resolve against funcs (builtins included)
// at parse time; template names are resolved later, once every text is parsed.
Status parseText(std::string_view src, std::string_view name, const FuncMap& funcs, Definition& main,
                 std::vector<std::unique_ptr<Definition>>& defs);

}  // namespace qv::tmpl::detail
