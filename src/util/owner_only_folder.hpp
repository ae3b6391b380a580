// A folder only its owner may enter: made 0700, and narrowed to 0700 when an older version
// left it wider (0755), which also closes the files below it to other accounts.
#pragma once

#include <string>

#include "util/result.hpp"

namespace qv {

struct OwnerOnlyFolder {
    bool createParents = false;  // missing folders above it are made too, 0700 as well
    bool followLink = false;     // a link to a folder is taken as the folder (a user's own choice)
    bool mustNarrow = true;      // a folder that cannot be narrowed is an error, not left as it is
};

// Errors: "<path>: <reason>" when it cannot be made (or narrowed), "<path>: not a folder" when
// something else stands there.
Status makeOwnerOnlyFolder(const std::string& path, OwnerOnlyFolder how = {});

}  // namespace qv
