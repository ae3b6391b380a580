/*
 * Maps a viewer's relation to an entry to an access level, and turns that level, or ownership
 * itself, into success or an error.
 */
#include "files/access.hpp"

#include <string>

namespace qv::files {

Access accessOf(bool owner, std::optional<bool> share) {
    if (owner) return Access::Edit;
    if (!share) return Access::None;
    return *share ? Access::Edit : Access::Read;
}

Status requireRead(Access access) {
    if (access == Access::None) return Error(std::string(kFileNotFound), ErrorKind::NotFound);
    return Status::Ok();
}

Status requireEdit(Access access) {
    // Read is tested first: without access the answer is NotFound, where testing Edit first would
    // say Forbidden and reveal the entry.
    if (Status st = requireRead(access); !st) return st;
    if (access != Access::Edit) return Error(std::string(kReadOnly), ErrorKind::Forbidden);
    return Status::Ok();
}

Status requireOwner(bool owner, std::string_view refusal) {
    if (!owner) return Error(std::string(refusal), ErrorKind::Forbidden);
    return Status::Ok();
}

}  // namespace qv::files
