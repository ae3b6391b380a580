#include "store/files/user_files_table.hpp"

#include "sql/pool.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

namespace {

constexpr const char* kSQLiteUserFiles =
    "CREATE TABLE IF NOT EXISTS user_files ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "email TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "ext TEXT NOT NULL DEFAULT '', "
    "kind TEXT NOT NULL DEFAULT 'file', "
    "content_type TEXT DEFAULT '', "
    "size INTEGER NOT NULL DEFAULT 0, "
    "storage_path TEXT DEFAULT '', "
    "content_hash TEXT DEFAULT '', "
    "body TEXT, "
    "folder_id INTEGER NULL REFERENCES note_folders(id) ON DELETE SET NULL, "
    "created_at TEXT DEFAULT (datetime('now')), "
    "updated_at TEXT DEFAULT (datetime('now')), "
    "FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE)";

constexpr const char* kMySQLUserFiles =
    "CREATE TABLE IF NOT EXISTS user_files ("
    "id BIGINT AUTO_INCREMENT PRIMARY KEY, "
    "email VARCHAR(255) NOT NULL, "
    "name VARCHAR(512) NOT NULL, "
    "ext VARCHAR(32) NOT NULL DEFAULT '', "
    "kind VARCHAR(16) NOT NULL DEFAULT 'file', "
    "content_type VARCHAR(255) DEFAULT '', "
    "size BIGINT NOT NULL DEFAULT 0, "
    "storage_path VARCHAR(1024) DEFAULT '', "
    "content_hash CHAR(64) DEFAULT '', "
    "body LONGTEXT NULL, "
    "folder_id BIGINT NULL, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "INDEX idx_uf_email (email, updated_at), "
    "INDEX idx_uf_folder (folder_id), "
    "FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

}  // namespace

Status EnsureUserFilesTable(sql::Pool& db) {
    return detail::execStatus(db.exec(db.dialect() == "sqlite" ? kSQLiteUserFiles : kMySQLUserFiles));
}

}  // namespace qv::store
