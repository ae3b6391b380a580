// The store's write generation: a process-wide counter that goes up after every statement that
// may change data has run (inside a transaction or not) and after every commit. A reader that
// notes the generation before it reads and finds it unchanged later knows that no write of this
// process has ended since — what the counts cache relies on. Writes of other processes (other
// cluster nodes on MariaDB) are not seen here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qv::sql {

uint64_t writeGeneration();
// Called by the backends once a write or a commit has ended; also when a pool is made.
void noteWrite();

// True when the text's first keyword (after blanks and opening parentheses) is one of `words`,
// compared without regard to case. Anything else — comments first included — is not matched.
bool startsWithKeyword(std::string_view sql, std::initializer_list<std::string_view> words);

}  // namespace qv::sql
