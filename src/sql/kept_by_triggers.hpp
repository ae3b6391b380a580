// What the store keeps up to date by triggers (the label counts, the links' list order, the chat
// unread counts): a table or column, the triggers that change it in the same statement as every
// write it depends on, a fill from the stored rows, and a record in schema_migrations that
// readers ask for before they trust it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {

class Pool;
class Tx;

struct StoreTrigger {
    std::string name;
    std::string text;  // the whole CREATE TRIGGER statement
};

// "CREATE TRIGGER name event FOR EACH ROW [when]BEGIN s1; s2; … END". `when` (SQLite's
// "WHEN …", with a space at its end) is empty on MariaDB, which has none.
StoreTrigger storeTrigger(std::string_view name, std::string_view event, const std::vector<std::string>& body,
                          std::string_view when = "");

using KeptFill = std::function<Status(Tx&)>;

// Runs `steps` (tables, columns, indexes), makes each trigger anew, then `fill` and the record
// of `migration`. On SQLite all of it is one transaction. MariaDB commits each schema change by
// itself: the triggers keep the value from their creation on, and the fill (one transaction)
// then replaces whatever they wrote before it. On failure nothing is recorded.
Status installKept(Pool& pool, std::string_view migration, const std::vector<std::string>& steps,
                   const std::vector<StoreTrigger>& triggers, const KeptFill& fill);

// SQLite only (0 at once on another engine): remakes, in one transaction, each of `triggers`
// whose stored text is not its text. For a store whose kept values are right and recorded but
// whose triggers an earlier version wrote, computing the same values more slowly. Returns how
// many it remade.
Result<int> refreshKeptTriggers(Pool& pool, const std::vector<StoreTrigger>& triggers);

// Forgets the record (first: a stop half-way leaves a store that fills again on its next start),
// then drops the triggers.
Status dropKept(Pool& pool, std::string_view migration, const std::vector<StoreTrigger>& triggers);

// One kept value as a whole: what installKept takes.
struct KeptSpec {
    std::string_view migration;
    std::vector<std::string> steps;
    std::vector<StoreTrigger> triggers;
    KeptFill fill;
};

// For a database a table copy fills next: dropKept, then the steps, so that the table or column
// holding the value is there for the copy to carry the source's values into.
Status shapeKeptForCopy(Pool& pool, const KeptSpec& spec);

// After such a copy: when the copy carried the record, the source kept the value and the copied
// rows are its values (the source took no write meanwhile), so only the triggers are made again;
// otherwise the whole installKept.
Status rearmKept(Pool& pool, const KeptSpec& spec);

}  // namespace qv::sql
