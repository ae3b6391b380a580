// The language's own functions (internal to the engine): and or not len index slice eq ne
// lt le gt ge print printf println html js urlquery. and/or are evaluated lazily by the
// executor; the entries here serve when they are called through a pipeline.
#pragma once

#include "tmpl/funcmap.hpp"

namespace qv::tmpl::detail {

const FuncMap& builtinFuncs();

}  // namespace qv::tmpl::detail
