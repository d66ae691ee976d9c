/*
 * Turns categorised LLM calls into rows of a SQLite table and answers filtered totals over them.
 * When a call ends, its token counts are taken from the answer's usage object or estimated, and
 * one process-wide writer inserts the row under a mutex through a connection it keeps open. The
 * writer's commit hook passes checkpoints of the write-ahead log to a background thread with its
 * own connection. Queries share nothing with the writer but the file: each opens a read-only
 * connection, runs a summary, three groupings and a time series under the same conditions, and the
 * outcome can be rendered as JSON.
 */
#include "server/addon/llm_stats.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging.hpp"
#include "server/addon/llm_executor.hpp"

namespace quarn::server::addon {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon::llm_stats");
    return logger;
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Run each time the writer opens a connection; IF NOT EXISTS leaves a table that is already there,
// and its rows, untouched. The indexes serve the time range alone and a category combined with a
// time range, both of which build_conditions can produce.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS llm_requests ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "addon_name TEXT NOT NULL, "
    "model_name TEXT NOT NULL, "
    "category TEXT NOT NULL, "
    "requested_at_ms INTEGER NOT NULL, "
    "duration_ms INTEGER NOT NULL, "
    "input_tokens INTEGER NOT NULL, "
    "output_tokens INTEGER NOT NULL, "
    "total_tokens INTEGER NOT NULL, "
    "tokens_estimated INTEGER NOT NULL, "
    "success INTEGER NOT NULL, "
    "error TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_llm_requests_requested_at ON llm_requests(requested_at_ms DESC);"
    "CREATE INDEX IF NOT EXISTS idx_llm_requests_category ON llm_requests(category, requested_at_ms DESC);";

// The parameter numbers are the positions bind_row fills, so the two must change together. The id
// is left out and assigned by SQLite.
constexpr const char* kInsert =
    "INSERT INTO llm_requests (addon_name, model_name, category, requested_at_ms, duration_ms, input_tokens, "
    "output_tokens, total_tokens, tokens_estimated, success, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Tests against kMax - b because a + b itself would already overflow, which is undefined for
// signed integers. With a = kMax - 1 and b = 3 the result stays at kMax.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kMax - b) return kMax;
    return a + b;
}

// Owns a connection. SQLite usually hands back a handle even when opening fails, and that handle
// carries the error text and must still be closed; it is null when there was no memory for one.
// Statements on the connection have to be finalized before this closes it.
struct Database {
    sqlite3* handle = nullptr;
    ~Database() {
        if (handle) sqlite3_close(handle);
    }
    std::string error() const { return handle ? sqlite3_errmsg(handle) : "out of memory"; }
};

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() {
        if (handle) sqlite3_finalize(handle);
    }
};

// SQLITE_TRANSIENT makes SQLite copy the texts, so the row need not outlive the call. A missing
// error is stored as NULL and stays distinct from an empty error text.
void bind_row(sqlite3_stmt* s, const LlmRequestStats& row) {
    sqlite3_bind_text(s, 1, row.addon_name.data(), static_cast<int>(row.addon_name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, row.model_name.data(), static_cast<int>(row.model_name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, row.category.data(), static_cast<int>(row.category.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, row.requested_at_ms);
    sqlite3_bind_int64(s, 5, row.duration_ms);
    sqlite3_bind_int64(s, 6, row.input_tokens);
    sqlite3_bind_int64(s, 7, row.output_tokens);
    sqlite3_bind_int64(s, 8, row.total_tokens);
    sqlite3_bind_int(s, 9, row.tokens_estimated ? 1 : 0);
    sqlite3_bind_int(s, 10, row.success ? 1 : 0);
    if (row.error)
        sqlite3_bind_text(s, 11, row.error->data(), static_cast<int>(row.error->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, 11);
}

// Checkpoints of the log, on a thread of their own: a checkpoint syncs the database file, which may take
// milliseconds that no LLM call should wait for. Writers go on appending meanwhile.
class Checkpointer {
public:
    // Asks for a checkpoint of the database at `path`; requests made while one runs fold into one.
    void request(const std::filesystem::path& path) {
        // One slot holds the waiting request, so a later path replaces an earlier one that has not
        // been picked up. The thread is started by the first request, with the mutex held: it
        // blocks in serve() until this call returns, then finds pending_ already set and needs no
        // notification.
        std::lock_guard lock(mutex_);
        pending_ = path;
        if (!started_) {
            started_ = true;
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                // Cleared so that the next request tries to start the thread again.
                started_ = false;
                return;  // the log only grows until the next request
            }
        }
        wake_.notify_one();
    }

    static constexpr int kPages = 1000;  // as SQLite's own automatic checkpoint

private:
    // Runs for the rest of the process. The wait tests pending_ before sleeping, so a request that
    // arrives during a checkpoint, when nobody is waiting on the condition, is still found on the
    // next round.
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_.has_value(); });
            const std::filesystem::path path = std::move(*pending_);
            pending_.reset();
            // Released for the length of the checkpoint. request() is called on the thread that
            // has just committed a row, and it would otherwise wait here for the disk.
            lock.unlock();
            checkpoint(path);
            lock.lock();
        }
    }

    static void checkpoint(const std::filesystem::path& path) {
        Database db;
        // Never creates the file: a deleted database stays deleted.
        if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK)
            return;
        sqlite3_busy_timeout(db.handle, 2000);
        // Passive mode copies what it can without waiting for readers or writers. What remains
        // stays in the log for a later checkpoint, so a failure costs no rows and is only noted at
        // debug level.
        if (sqlite3_wal_checkpoint_v2(db.handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
            SQLITE_OK)
            log()->debug("LLM stats checkpoint failed: {}", db.error());
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::filesystem::path> pending_;
    bool started_ = false;
};

Checkpointer& checkpointer() {
    static auto* instance = new Checkpointer;  // its thread outlives every static
    return *instance;
}

// The process's one connection for rows, kept open between them. Calls that finish together queue on
// the mutex rather than on the file lock, where a busy time-out would drop rows. The journal is a
// write-ahead log synced only at checkpoints, which run on their own thread: a row costs no fsync,
// readers never block the writer, and a crash loses at most the last rows, which suits usage figures.
class StatsWriter {
public:
    expected<void, std::string> write(const std::filesystem::path& path, const LlmRequestStats& row) {
        std::lock_guard lock(mutex_);
        // Another home, or the file was deleted or replaced since: start on the file now at the path.
        if (db_.handle && (path != path_ || !same_file(path))) close();
        // Read after the check above, so it is true just for a connection left by an earlier call.
        // A failure on a connection opened in this call is returned at once, which limits a row to
        // two tries. Take a dropped table: the first insert fails and closes the connection, the
        // second opens a new one, creates the table again through kSchema and stores the row.
        const bool kept = db_.handle != nullptr;
        auto written = insert(path, row);
        // A kept connection may have gone stale (the table dropped, the file broken); one fresh try.
        if (!written && kept) written = insert(path, row);
        return written;
    }

private:
    // Device and inode together identify a file. The path would still match after the file was
    // deleted and another created in its place, while the open connection went on writing to the
    // deleted one.
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
    };

    // Called by SQLite after a commit in write-ahead mode, with the number of pages now in the
    // log: from 1000 to 3999 the background thread is asked, from 4000 on the checkpoint runs
    // right here. It runs inside write(), with mutex_ held, so path_ is stable. It returns
    // SQLITE_OK even if the checkpoint failed, since an error code would make the committed insert
    // look failed and the retry would store the row twice.
    static int on_commit(void* self, sqlite3* db, const char*, int pages) {
        // Rows without pause can outrun the thread's passive checkpoints; past four times the usual
        // size the writer checkpoints itself, which bounds the log.
        if (pages >= 4 * Checkpointer::kPages)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        else if (pages >= Checkpointer::kPages)
            checkpointer().request(static_cast<StatsWriter*>(self)->path_);
        return SQLITE_OK;
    }

    // A failing stat, as for a deleted file, counts as a different file and makes write()
    // reconnect.
    bool same_file(const std::filesystem::path& path) const {
        struct stat now {};
        return ::stat(path.c_str(), &now) == 0 && now.st_dev == id_.device && now.st_ino == id_.inode;
    }

    // Opens the connection if there is none and stores one row. A failure leaves the connection
    // closed, and the retry in write() relies on that to start afresh.
    expected<void, std::string> insert(const std::filesystem::path& path, const LlmRequestStats& row) {
        if (!db_.handle)
            if (auto opened = open(path); !opened) {
                close();
                return opened;
            }
        sqlite3_stmt* s = insert_.handle;
        bind_row(s, row);
        const int step = sqlite3_step(s);
        // The message is copied out now because it belongs to the connection, which close() ends
        // below. SQLITE_ROW is no error to SQLite, so that case needs a text of its own.
        std::string error = step == SQLITE_ROW ? "the insert returned rows" : db_.error();
        // A statement that has been stepped must be reset before it can be bound again for the
        // next row. Clearing the bindings also drops SQLite's copies of this row's texts.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (step == SQLITE_DONE) return {};
        close();
        return unexpected(std::move(error));
    }

    // May return with the connection half set up; insert() then calls close(), so the early
    // returns here clean up nothing themselves.
    expected<void, std::string> open(const std::filesystem::path& path) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return unexpected(ec.message());
        // SQLite's own locking is switched off for this connection, which holds as long as it is
        // used under mutex_.
        if (sqlite3_open_v2(path.c_str(), &db_.handle,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return unexpected(db_.error());
        // Set before the hook is installed: creating the table is itself a commit, and on_commit
        // may read path_ during it.
        path_ = path;
        // Other processes (a second server, the sqlite3 command) still meet the file lock.
        sqlite3_busy_timeout(db_.handle, 2000);
        // Best effort: a file system without shared memory keeps the rollback journal.
        sqlite3_exec(db_.handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr);
        // Replaces the automatic checkpoint, which would run on the committing thread.
        sqlite3_wal_hook(db_.handle, &StatsWriter::on_commit, this);
        // The table has to exist before the insert is prepared, since preparing resolves the table
        // and column names.
        if (sqlite3_exec(db_.handle, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_.handle, kInsert, -1, &insert_.handle, nullptr) != SQLITE_OK)
            return unexpected(db_.error());
        struct stat opened {};
        if (::stat(path.c_str(), &opened) != 0) return unexpected(std::string(std::strerror(errno)));
        // Taken after opening, when a newly created file exists too. same_file() compares against
        // it on later writes.
        id_ = {opened.st_dev, opened.st_ino};
        return {};
    }

    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    // Null handles make a second call harmless and tell insert() to open again.
    void close() {
        if (insert_.handle) sqlite3_finalize(insert_.handle);
        insert_.handle = nullptr;
        if (db_.handle) sqlite3_close(db_.handle);
        db_.handle = nullptr;
        path_.clear();
    }

    // Guards the members below, including during the commit hook.
    std::mutex mutex_;
    Database db_;
    // Declared after db_ and so destroyed before it, the order SQLite needs.
    Statement insert_;
    std::filesystem::path path_;
    FileId id_;
};

StatsWriter& stats_writer() {
    // Never destroyed: threads of detached calls may still record while the process exits.
    static auto* writer = new StatsWriter;
    return *writer;
}

}  // namespace

std::optional<std::filesystem::path> stats_db_path() {
    const char* profile = std::getenv("USERPROFILE");
    // USERPROFILE takes precedence whenever it is set. If it is set but empty there is no path,
    // and HOME is not tried.
    const char* home = profile ? profile : std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".ostrelterminal" / "llm_stats.sqlite";
}

// Estimates one token per four characters, rounded up: no characters give 0, four give 1 and five
// give (5 + 3) / 4 = 2. UTF-8 continuation bytes are skipped, so "é" counts as one character and
// not two.
std::int64_t estimate_tokens(std::string_view text) {
    std::int64_t characters = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) characters = saturating_add(characters, 1);
    return saturating_add(characters, 3) / 4;
}

std::int64_t unix_timestamp_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 yields 0 instead of a negative timestamp.
    if (since.count() < 0) return 0;
    return duration_millis(since);
}

// Fractions are cut off, not rounded: 1,999,999 ns is 1 ms, and a call shorter than a millisecond
// is recorded as 0.
std::int64_t duration_millis(std::chrono::nanoseconds elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms > kMax ? kMax : static_cast<std::int64_t>(ms);
}

// The order of the keys is their priority. A key whose value is not an integer, or is too large
// for 64 signed bits, is passed over like a missing one: {"prompt_tokens": null, "input_tokens":
// 12} gives 12.
std::optional<std::int64_t> first_i64(const boost::json::object& object,
                                      std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        const auto* value = object.if_contains(key);
        if (!value) continue;
        if (value->is_int64()) return value->get_int64();
        if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(kMax))
            return static_cast<std::int64_t>(value->get_uint64());
    }
    return std::nullopt;
}

std::optional<LlmRequestStats> completion_stats(const std::string& addon_id, const std::string& model,
                                                const std::optional<std::string>& category,
                                                std::int64_t start_ms, std::chrono::nanoseconds elapsed,
                                                std::string_view messages_json, std::string_view options_json,
                                                const boost::json::value* answer,
                                                const ChatCompletionResult& result) {
    if (!category) return std::nullopt;
    LlmRequestStats row;
    row.addon_name = addon_id;
    row.model_name = model;
    row.category = *category;
    row.requested_at_ms = start_ms;
    row.duration_ms = duration_millis(elapsed);
    row.success = result.success;
    row.error = result.error;

    std::optional<std::int64_t> input;
    const boost::json::object* usage = nullptr;
    if (answer && answer->is_object()) {
        if (const auto* member = answer->get_object().if_contains("usage"); member && member->is_object())
            usage = &member->get_object();
    }
    // The input count decides the source of the whole row. Without one, even a usage object with
    // an output count is set aside and everything is estimated, so a row does not mix reported and
    // estimated figures.
    if (usage)
        input = first_i64(
            *usage, {"prompt_tokens", "input_tokens", "total_input_tokens", "cache_creation_input_tokens"});
    if (input) {
        row.input_tokens = *input;
        // A reported input count without an output count records an output of 0, not an estimate.
        row.output_tokens = first_i64(*usage, {"completion_tokens", "output_tokens", "total_output_tokens",
                                               "cache_read_input_tokens"})
                                .value_or(0);
        // A reported total is preferred to the sum: input 10 and output 5 with a total of 18 are
        // stored as 18, and as 15 when the total is missing.
        row.total_tokens =
            first_i64(*usage, {"total_tokens"}).value_or(saturating_add(row.input_tokens, row.output_tokens));
        row.tokens_estimated = false;
    } else {
        // Counts the JSON text as sent, with its keys and punctuation. Messages of 400 characters
        // and options of 40 give 100 + 10 = 110. A failed call still records this input, with an
        // output of 0.
        row.input_tokens = saturating_add(estimate_tokens(messages_json), estimate_tokens(options_json));
        row.output_tokens = result.content ? estimate_tokens(*result.content) : 0;
        row.total_tokens = saturating_add(row.input_tokens, row.output_tokens);
        row.tokens_estimated = true;
    }
    return row;
}

void record_completion_stats(const std::string& addon_id, const std::string& model,
                             const std::optional<std::string>& category, std::int64_t start_ms,
                             std::chrono::nanoseconds elapsed, std::string_view messages_json,
                             std::string_view options_json, const boost::json::value* answer,
                             const ChatCompletionResult& result) {
    auto row = completion_stats(addon_id, model, category, start_ms, elapsed, messages_json, options_json,
                                answer, result);
    if (row) record_llm_request(*row);
}

// Failures end here in the log, so a completion keeps its result whether or not its row could be
// stored.
void record_llm_request(const LlmRequestStats& row) {
    const auto path = stats_db_path();
    if (!path) {
        log()->debug("Skipping LLM request stats: USERPROFILE/HOME is not set");
        return;
    }
    if (auto written = stats_writer().write(*path, row); !written)
        log()->warn("Failed to record LLM request stats: {}", written.error());
}

// ---- The statistics query ---------------------------------------------------------------------------

namespace {

// The WHERE clause: range bounds are parsed integers; text filters are bound parameters.
struct Conditions {
    // True for each row, so that conditions can be appended with AND and the clause is still valid
    // when there are none.
    std::string sql = "1=1";
    std::vector<std::string> texts;  // bound in order as ?1, ?2
};

// The entire text must be a decimal number in range, with an optional sign. Anything else, such as
// "12a", gives no value, and the callers then treat the bound as absent instead of reporting an
// error.
std::optional<std::int64_t> parse_i64(const std::optional<std::string>& text) {
    // strtoll would also skip leading white space, which a decimal parameter does not have.
    if (!text || text->empty() || std::isspace(static_cast<unsigned char>(text->front())))
        return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno when the number is out of range but does not clear it on success, so a
    // value left by an earlier call would look like a failure.
    errno = 0;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || end == text->c_str()) return std::nullopt;
    return value;
}

// Both time bounds are inclusive, and an empty filter text counts as no filter. The parameter
// number is the count of texts so far: category and addon together become ?1 and ?2, while addon
// alone becomes ?1. The order of texts must therefore follow the order of the placeholders.
Conditions build_conditions(const LlmStatsQuery& query) {
    Conditions c;
    if (const auto from = parse_i64(query.from_ms))
        c.sql += " AND requested_at_ms >= " + std::to_string(*from);
    if (const auto to = parse_i64(query.to_ms)) c.sql += " AND requested_at_ms <= " + std::to_string(*to);
    if (query.category && !query.category->empty()) {
        c.texts.push_back(*query.category);
        c.sql += " AND category = ?" + std::to_string(c.texts.size());
    }
    if (query.addon && !query.addon->empty()) {
        c.texts.push_back(*query.addon);
        c.sql += " AND addon_name = ?" + std::to_string(c.texts.size());
    }
    return c;
}

// Prepares, binds and steps one statement, calling on_row for each row. Column data is valid until
// the next step, so the callback has to copy what it keeps. No matching rows is a success without
// a callback.
expected<void, std::string> run_query(sqlite3* db, const std::string& sql, const Conditions& c,
                                      const std::function<void(sqlite3_stmt*)>& on_row) {
    Statement statement;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK)
        return unexpected(std::string(sqlite3_errmsg(db)));
    for (std::size_t i = 0; i < c.texts.size(); ++i)
        sqlite3_bind_text(statement.handle, static_cast<int>(i + 1), c.texts[i].data(),
                          static_cast<int>(c.texts[i].size()), SQLITE_TRANSIENT);
    for (;;) {
        const int step = sqlite3_step(statement.handle);
        if (step == SQLITE_DONE) return {};
        if (step != SQLITE_ROW) return unexpected(std::string(sqlite3_errmsg(db)));
        on_row(statement.handle);
    }
}

std::string column_text(sqlite3_stmt* s, int column) {
    // The text is fetched before its length, because fetching may convert the value and
    // sqlite3_column_bytes then reports the converted size. NULL becomes an empty string.
    const auto* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// The positions follow kGroupColumns, with the label that each query puts in front as column 0.
LlmStatsGroup read_group(sqlite3_stmt* s) {
    return LlmStatsGroup{column_text(s, 0),          sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                         sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5),
                         sqlite3_column_double(s, 6)};
}

// Starts with a comma to follow the label expression and ends at WHERE, so that the conditions can
// be appended directly.
constexpr const char* kGroupColumns =
    ", COUNT(*), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(input_tokens), 0), "
    "COALESCE(SUM(output_tokens), 0), "
    "COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0), COALESCE(AVG(duration_ms), 0) FROM "
    "llm_requests WHERE ";

}  // namespace

expected<LlmStatsAnswer, std::string> query_llm_stats(const LlmStatsQuery& query,
                                                      std::optional<std::filesystem::path> path) {
    if (!path) path = stats_db_path();
    if (!path) return unexpected(std::string("stats database path not available"));
    LlmStatsAnswer answer;
    std::error_code ec;
    // No file means nothing has been recorded: the answer is all zeros with empty lists, not an
    // error.
    if (!std::filesystem::exists(*path, ec)) return answer;
    Database db;
    // Read-only, so a query neither creates a database nor changes one.
    if (sqlite3_open_v2(path->c_str(), &db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        return unexpected(db.error());
    sqlite3_busy_timeout(db.handle, 2000);
    // A file whose first row is still being written has no table yet: nothing recorded so far.
    bool has_table = false;
    auto done =
        run_query(db.handle, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'llm_requests'", {},
                  [&](sqlite3_stmt*) { has_table = true; });
    if (!done) return unexpected(done.error());
    if (!has_table) return answer;
    // Shared by the five queries below, each of which binds the texts again for its own statement.
    const Conditions c = build_conditions(query);

    // Without GROUP BY this gives exactly one row, even when nothing matches. SUM and AVG are NULL
    // in that case, and COALESCE turns them into 0. The order of the columns must match the
    // indexes read in the callback.
    const std::string summary =
        "SELECT COUNT(*) as total_requests, COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0) as "
        "success_count, COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0) as error_count, "
        "COALESCE(SUM(input_tokens), 0) as total_input_tokens, COALESCE(SUM(output_tokens), 0) as "
        "total_output_tokens, COALESCE(SUM(total_tokens), 0) as total_tokens, COALESCE(AVG(duration_ms), 0) "
        "as "
        "avg_duration_ms, COALESCE(SUM(CASE WHEN tokens_estimated = 1 THEN 1 ELSE 0 END), 0) as "
        "estimated_count "
        "FROM llm_requests WHERE " +
        c.sql;
    done = run_query(db.handle, summary, c, [&](sqlite3_stmt* s) {
        answer.total_requests = sqlite3_column_int64(s, 0);
        answer.success_count = sqlite3_column_int64(s, 1);
        answer.error_count = sqlite3_column_int64(s, 2);
        answer.total_input_tokens = sqlite3_column_int64(s, 3);
        answer.total_output_tokens = sqlite3_column_int64(s, 4);
        answer.total_tokens = sqlite3_column_int64(s, 5);
        answer.avg_duration_ms = sqlite3_column_double(s, 6);
        answer.estimated_count = sqlite3_column_int64(s, 7);
    });
    if (!done) return unexpected(done.error());

    // Column names cannot be bound as parameters, so they are joined into the SQL from this fixed
    // list. Within each grouping the label with the most tokens comes first.
    const std::pair<const char*, std::vector<LlmStatsGroup>*> groups[] = {{"addon_name", &answer.by_addon},
                                                                          {"model_name", &answer.by_model},
                                                                          {"category", &answer.by_category}};
    for (const auto& [column, out] : groups) {
        const std::string sql = std::string("SELECT ") + column + kGroupColumns + c.sql + " GROUP BY " +
                                column + " ORDER BY SUM(total_tokens) DESC";
        done = run_query(db.handle, sql, c, [out = out](sqlite3_stmt* s) { out->push_back(read_group(s)); });
        if (!done) return unexpected(done.error());
    }

    const char* format = "%Y-%m";
    const auto from = parse_i64(query.from_ms);
    const auto to = parse_i64(query.to_ms);
    // If either bound is missing or unusable, the series stays monthly.
    if (from && to) {
        // Wide enough for any two bounds: the span of the extreme values would overflow 64 bits.
        const auto span = static_cast<__int128>(*to) - *from;
        // The limits are 3 and 90 days in milliseconds, both inclusive: a span of one day gives
        // hourly buckets, 30 days daily ones and a year monthly ones.
        format = span <= 259200000 ? "%Y-%m-%d %H:00" : span <= 7776000000 ? "%Y-%m-%d" : "%Y-%m";
    }
    // The division turns milliseconds into the whole seconds that 'unixepoch' expects, and the
    // buckets are in UTC: 5,400,000 ms is 5400 s, half past one, and falls into the 01:00 bucket.
    // The formats put the year first with fixed widths, so sorting the text sorts by time. Periods
    // without a request get no bucket.
    const std::string series = std::string("SELECT strftime('") + format +
                               "', requested_at_ms / 1000, 'unixepoch') as bucket" + kGroupColumns + c.sql +
                               " GROUP BY bucket ORDER BY bucket";
    done = run_query(db.handle, series, c,
                     [&](sqlite3_stmt* s) { answer.time_series.push_back(read_group(s)); });
    if (!done) return unexpected(done.error());
    return answer;
}

std::string llm_stats_json(const LlmStatsAnswer& answer) {
    boost::json::object summary;
    summary["totalRequests"] = answer.total_requests;
    summary["successCount"] = answer.success_count;
    summary["errorCount"] = answer.error_count;
    summary["totalInputTokens"] = answer.total_input_tokens;
    summary["totalOutputTokens"] = answer.total_output_tokens;
    summary["totalTokens"] = answer.total_tokens;
    summary["avgDurationMs"] = answer.avg_duration_ms;
    summary["estimatedCount"] = answer.estimated_count;
    // The four lists share one shape and differ in the key that carries the label, for instance
    // "addonName" or "bucket". A list without groups is written as an empty array, so its key is
    // still present in the root object.
    auto list = [](const std::vector<LlmStatsGroup>& groups, std::string_view label_key) {
        boost::json::array out;
        for (const auto& g : groups) {
            boost::json::object o;
            o[label_key] = g.label;
            o["requestCount"] = g.request_count;
            o["totalTokens"] = g.total_tokens;
            o["inputTokens"] = g.input_tokens;
            o["outputTokens"] = g.output_tokens;
            o["successCount"] = g.success_count;
            o["avgDurationMs"] = g.avg_duration_ms;
            out.push_back(std::move(o));
        }
        return out;
    };
    boost::json::object root;
    root["summary"] = std::move(summary);
    root["byAddon"] = list(answer.by_addon, "addonName");
    root["byCategory"] = list(answer.by_category, "category");
    root["byModel"] = list(answer.by_model, "modelName");
    root["timeSeries"] = list(answer.time_series, "bucket");
    return boost::json::serialize(root);
}

}  // namespace quarn::server::addon
