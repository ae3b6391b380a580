// Who may do what with an entry of the files area. The owner (addresses compared without regard
// to letter case, as the store does) reads, edits, shares, moves and deletes it; a share with
// edit right reads and edits; any other share reads; everyone else has no access and is told the
// entry does not exist, so its existence stays hidden. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace qv::files {

enum class Access { None, Read, Edit };

inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kReadOnly = "Read-only: shared by the owner without edit rights";

// owner: the viewer owns the entry; share: the viewer's share of it, true with edit right
// (none without a share).
Access accessOf(bool owner, std::optional<bool> share);

// Success with any access; kFileNotFound (kind NotFound) without.
Status requireRead(Access access);
// Success with edit access; kFileNotFound (kind NotFound) without access, kReadOnly (kind
// Forbidden) for a reader.
Status requireEdit(Access access);
// Success for the owner; `refusal` (kind Forbidden) for anyone else: sharing, moving and
// deleting are the owner's alone.
Status requireOwner(bool owner, std::string_view refusal);

}  // namespace qv::files
