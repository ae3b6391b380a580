// The one Content-Disposition every download of this server sends (RFC 6266). The header is a
// security boundary: a name from outside (a mail part, an upload, a chat file, a path) must
// never end the header, add a parameter or another header. Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// `<type>; filename="<name>"`, and `; filename*=UTF-8''<percent-encoded name>` when the name
// holds anything but ASCII. Control characters (C0 and DEL) are removed and the name is cut to
// text::kMaxFileNameBytes (keeping its extension) first; in the quoted form quotes and
// backslashes are escaped and each non-ASCII character is written as "_"; the encoded form
// carries the exact UTF-8 (an invalid byte as U+FFFD). A name that is empty then gives `<type>`
// alone. type: "attachment" or "inline".
std::string contentDisposition(std::string_view type, std::string_view filename);

}  // namespace qv::text
