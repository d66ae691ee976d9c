/*
 * Opens a database through a read-only URI and runs parameterised statements on it. The query
 * template in the header asks statement() for a prepared and bound statement, steps it, and hands
 * each row to the caller as an SqlRow. Prepared statements belong to the reader's cache, which is
 * kept in order of last use and finalized before the connection closes. An SqlRow only points at
 * the statement, so its values must be read before the next step.
 */
#include "server/agent_history/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

namespace quarn::server::agent_history {

namespace {

// A file: URI of the path; "?", "#" and "%" would otherwise end or escape the name.
std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file:";
    // The unsigned type matters: as signed chars, the bytes of non-ASCII names would be negative
    // and count as below 0x20. "50%.db" becomes "50%25.db".
    for (unsigned char c : path.string()) {
        if (c == '?' || c == '#' || c == '%' || c < 0x20)
            uri += fmt::format("%{:02X}", c);
        else
            uri.push_back(static_cast<char>(c));
    }
    return uri + "?mode=ro";
}

}  // namespace

bool SqlRow::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::optional<std::string> SqlRow::text(int column) const {
    // SQLite would convert a number to text on request, so the stored type is tested first, before
    // a conversion can change it.
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = sqlite3_column_text(statement_, column);
    // The length comes from SQLite, after the text call, so text with embedded zero bytes is kept
    // whole.
    const int size = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> SqlRow::integer(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(statement_, column);
}

expected<std::unique_ptr<SqliteReader>, std::string> SqliteReader::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI makes SQLite parse the "file:" form; without it the whole string would be
    // taken as a file name.
    const int rc = sqlite3_open_v2(file_uri(path).c_str(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle. Its message is copied before the close that
        // frees it.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return unexpected(std::move(message));
    }
    sqlite3_busy_timeout(db, kSqliteBusyTimeoutMs);
    return std::unique_ptr<SqliteReader>(new SqliteReader(db));
}

SqliteReader::~SqliteReader() {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so these
    // go first.
    for (auto& [sql, statement] : cache_)
        sqlite3_finalize(statement);
    sqlite3_close(db_);
}

std::string SqliteReader::error_text() const {
    return sqlite3_errmsg(db_);
}

expected<sqlite3_stmt*, SqliteReader::QueryError> SqliteReader::statement(
    const std::string& sql, const std::vector<SqlParameter>& parameters) {
    sqlite3_stmt* statement = nullptr;
    // The SQL text is the key, so queries differing only in their parameters share one statement.
    // A linear search is enough for a list this short.
    auto cached =
        std::find_if(cache_.begin(), cache_.end(), [&](const auto& entry) { return entry.first == sql; });
    if (cached != cache_.end()) {
        statement = cached->second;
        cache_.splice(cache_.begin(), cache_, cached);
        // A statement that has been stepped must be reset before it can be bound again. The reset
        // keeps old bindings, hence the separate clear: a parameter not given this time is then
        // NULL.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    } else {
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(statement);
            return unexpected(QueryError{true, error_text()});
        }
        cache_.emplace_front(sql, statement);
        // The new entry is at the front, so the one dropped is the one unused the longest.
        if (cache_.size() > kStatementCacheSize) {
            sqlite3_finalize(cache_.back().second);
            cache_.pop_back();
        }
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        const int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        // SQLITE_TRANSIENT makes SQLite copy the text, as the cached statement may outlive the
        // caller's parameters.
        if (const auto* text = std::get_if<std::string>(&parameters[i]))
            rc = sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                                   SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_int64(statement, index, std::get<std::int64_t>(parameters[i]));
        // A failed bind is reported with the prepare flag set, so the flag means that no row was
        // stepped yet.
        if (rc != SQLITE_OK) return unexpected(QueryError{true, error_text()});
    }
    return statement;
}

int SqliteReader::step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    // A lock still held after the busy timeout ends here too; the caller gets the text from
    // error_text().
    return -1;
}

}  // namespace quarn::server::agent_history
