#pragma once
// Read-only SQLite access to the tools' databases: opened with mode=ro and without SQLite's own mutex
// (one connection serves one request on one thread), waiting at most 2 s for a writer's lock, with a
// cache of the 16 statements used last.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::server::agent_history {

inline constexpr int kSqliteBusyTimeoutMs = 2000;
inline constexpr std::size_t kStatementCacheSize = 16;

using SqlParameter = std::variant<std::string, std::int64_t>;

// One result row; its columns are read by index.
class SqlRow {
public:
    explicit SqlRow(sqlite3_stmt* statement) : statement_(statement) {}
    bool is_null(int column) const;
    // Nothing when NULL or not of that type.
    std::optional<std::string> text(int column) const;
    std::optional<std::int64_t> integer(int column) const;

private:
    sqlite3_stmt* statement_;
};

class SqliteReader {
public:
    static expected<std::unique_ptr<SqliteReader>, std::string> open(const std::filesystem::path& path);
    ~SqliteReader();
    SqliteReader(const SqliteReader&) = delete;
    SqliteReader& operator=(const SqliteReader&) = delete;

    // Runs a statement with its parameters and calls `row` for each result row until it returns false.
    // Errors: "prepare: ..." when the statement cannot be prepared, else the step's error.
    struct QueryError {
        bool prepare = false;
        std::string message;
    };
    template <class F>
    expected<void, QueryError> query(const std::string& sql, const std::vector<SqlParameter>& parameters,
                                     F row);

private:
    explicit SqliteReader(sqlite3* db) : db_(db) {}
    expected<sqlite3_stmt*, QueryError> statement(const std::string& sql,
                                                  const std::vector<SqlParameter>& parameters);
    // SQLITE_ROW: 1, SQLITE_DONE: 0, error: -1.
    int step(sqlite3_stmt* statement);
    std::string error_text() const;

    sqlite3* db_;
    std::list<std::pair<std::string, sqlite3_stmt*>> cache_;  // most recently used first
};

template <class F>
expected<void, SqliteReader::QueryError> SqliteReader::query(const std::string& sql,
                                                             const std::vector<SqlParameter>& parameters,
                                                             F row) {
    auto prepared = statement(sql, parameters);
    if (!prepared) return unexpected(std::move(prepared.error()));
    for (;;) {
        const int stepped = step(*prepared);
        if (stepped < 0) return unexpected(QueryError{false, error_text()});
        if (stepped == 0) return {};
        if (!row(SqlRow(*prepared))) return {};
    }
}

}  // namespace quarn::server::agent_history
