// A throw-away SQLite store opened as the server opens its store (schema, added columns, time
// normaliser), installed as the shared store (sql/store.hpp) while it lives.
#pragma once

#include <memory>
#include <string>

namespace qv::sql {
class Pool;
}

namespace qv::testing {

class StoreDB {
public:
    StoreDB();
    ~StoreDB();
    const std::shared_ptr<qv::sql::Pool>& pool() const { return pool_; }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
    std::shared_ptr<qv::sql::Pool> pool_;
};

}  // namespace qv::testing
