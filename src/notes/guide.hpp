// The shared Markdown guide every database gets once: a pinned note of the first administrator
// (else the first account), shared read-only with everyone, recorded by a marker row in
// app_meta. Installed as the connect step's seed (sql::setSeedMarkdownGuideNote) and called
// again after a live switch to another database server.
#pragma once

#include <string_view>

namespace qv::sql {
class Pool;
}

namespace qv::notes {

inline constexpr std::string_view kGuideMarkerKey = "seed:markdown-guide";
inline constexpr std::string_view kGuideTitle = "Markdown Formatting Guide";

// The guide's Markdown, its last line the marker comment.
std::string_view markdownGuideText();

// Seeds the guide unless the marker exists or the store has no account. Never fails its caller:
// each problem is one "[db] …" log line. Runs on the caller's thread, before requests are
// served (or on the switch's thread).
void SeedMarkdownGuideNote(sql::Pool& db);

}  // namespace qv::notes
