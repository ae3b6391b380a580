// The store's engines. Statements that differ by engine pick their form by the pool's.
#pragma once

namespace qv::sql {

enum class Dialect { SQLite, MySQL };  // MySQL: MariaDB or MySQL

}  // namespace qv::sql
