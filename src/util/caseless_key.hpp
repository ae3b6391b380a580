// The caseless key: the form in which two texts that differ only in letter case, or only in how
// the same letters are spelt in code points, are one text — "Ärger" and "ärger", "STRASSE" and
// "straße", "ΣΟΦΟΣ" and "σοφος", precomposed "é" and "e" with a combining acute. Full Unicode
// case folding between two canonical decompositions (marks kept, in canonical order), so accents
// still tell texts apart ("ecole" is not "école"), and so do spaces, trailing ones too. Invalid
// UTF-8 bytes pass unchanged. Pure and thread-safe; the tables are generated
// (scripts/gen-search-fold.py).
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

std::string caselessKey(std::string_view in);

}  // namespace qv::text
