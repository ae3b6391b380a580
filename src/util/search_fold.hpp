// Search folding: the form in which searches and autocomplete compare texts, so that letter
// case and accents never decide a match — "resume" finds "Résumé", "ecole" finds "ÉCOLE",
// "angstrom" finds "Ångström". Full Unicode case folding ("ß" and "SS" both give "ss"),
// canonical decomposition with the combining marks dropped, and the letters with a stroke
// (ø, đ, ł, ħ, ŧ) as their base letter; Hangul syllables stay whole. Invalid UTF-8 bytes pass
// unchanged. Pure and thread-safe; the table is generated (scripts/gen-search-fold.py).
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Appends the folded form of `in` to `out`.
void appendSearchFolded(std::string& out, std::string_view in);
std::string searchFold(std::string_view in);

// Whether the folded form of `text` contains `needle`, which must be folded already; an empty
// needle is contained in every text. Allocates nothing once the thread's buffer has grown.
bool searchFoldedContains(std::string_view text, std::string_view needle);

}  // namespace qv::text
