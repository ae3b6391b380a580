// Internal to the sql module: what a schema text must leave behind, read from the text once.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::sql {

struct SchemaInventory {
    std::vector<std::string> tables;                           // created by the text on a new database
    std::vector<std::pair<std::string, std::string>> columns;  // (table, column) added by ALTER
};

const SchemaInventory& sqliteSchemaInventory();
const SchemaInventory& mysqlSchemaInventory();

}  // namespace qv::sql
