/*
 * Wraps a SQLite connection, its cache of prepared statements and its transactions. A caller opens
 * the database, prepares a text, binds values, steps and reads columns; the statement goes back to
 * the cache when the SqliteQuery is destroyed. Statements and transactions point back at the
 * database without owning it, so they must be gone before it is. SQLite failures become Error
 * values through errorFor(), which has to run before another call on the connection replaces the
 * message.
 */
#include "foundation/data/SqliteDatabase.h"

#include <sqlite3.h>

#include <cassert>
#include <fmt/format.h>

namespace ov {

// ---- SqliteStatement

SqliteStatement::SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement, std::string sql)
    : database_(database), statement_(statement), sql_(std::move(sql))
{
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

void SqliteStatement::noteBindResult(int rc, int index)
{
    // Only the first failure is kept, since bind() returns nothing and step() can report just one.
    if (rc != SQLITE_OK && !bindError_)
        bindError_ = database_.errorFor(rc, fmt::format("bind parameter {} of \"{}\"", index, sql_));
}

void SqliteStatement::bind(int index, std::int64_t value)
{
    noteBindResult(sqlite3_bind_int64(statement_, index, value), index);
}

void SqliteStatement::bind(int index, double value)
{
    noteBindResult(sqlite3_bind_double(statement_, index, value), index);
}

void SqliteStatement::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die before step(). A view
    // whose data() is null binds NULL, not empty text.
    noteBindResult(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                   index);
}

void SqliteStatement::bind(int index, std::nullopt_t)
{
    noteBindResult(sqlite3_bind_null(statement_, index), index);
}

Expected<bool> SqliteStatement::step()
{
    // With a failed bind the SQL is not run at all; otherwise it would run with NULL in place of
    // the missing value.
    if (bindError_)
        return fail(*bindError_);
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return fail(database_.errorFor(rc, sql_));
}

Expected<void> SqliteStatement::run()
{
    for (;;) {
        OV_TRY_ASSIGN(hasRow, step());
        if (!hasRow)
            return {};
    }
}

bool SqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

bool SqliteStatement::isInteger(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

std::int64_t SqliteStatement::int64At(int column) const
{
    // Columns count from 0, unlike parameters. SQLite converts other types: NULL reads as 0 and
    // the text "12ab" as 12, so ask isNull() or isInteger() first where that matters.
    return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::doubleAt(int column) const
{
    return sqlite3_column_double(statement_, column);
}

std::string SqliteStatement::textAt(int column) const
{
    const auto* text = sqlite3_column_text(statement_, column);
    if (!text)
        return {};
    // Asked after sqlite3_column_text, which may convert the value and so change its length. The
    // explicit size keeps text after an embedded NUL.
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    return std::string(reinterpret_cast<const char*>(text), size);
}

std::optional<std::string> SqliteStatement::optionalTextAt(int column) const
{
    // The type must be read before textAt(), because a conversion leaves it undefined. Without
    // this test NULL and empty text would look alike.
    if (isNull(column))
        return std::nullopt;
    return textAt(column);
}

std::optional<std::int64_t> SqliteStatement::optionalInt64At(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return int64At(column);
}

void SqliteStatement::reset()
{
    // Ends the execution, so a half-read SELECT stops holding its read lock. The result code is
    // ignored because it only repeats a failure step() already returned.
    sqlite3_reset(statement_);
    // sqlite3_reset keeps bound values, which would otherwise leak into the next use of the cached
    // statement.
    sqlite3_clear_bindings(statement_);
    bindError_.reset();
}

// ---- SqliteQuery

SqliteQuery::SqliteQuery(SqliteStatement* statement, std::unique_ptr<SqliteStatement> owned)
    : statement_(statement), owned_(std::move(owned))
{
    statement_->inUse_ = true;
}

// Emptying the source makes its destructor return early; otherwise it would reset the statement
// while the new query is using it.
SqliteQuery::SqliteQuery(SqliteQuery&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), owned_(std::move(other.owned_))
{
}

SqliteQuery::~SqliteQuery()
{
    if (!statement_)
        return;
    // A privately owned statement is still alive here, since owned_ is destroyed only after this
    // body.
    statement_->reset();
    statement_->inUse_ = false;
}

// ---- SqliteDatabase

SqliteDatabase::SqliteDatabase(sqlite3* handle, std::filesystem::path file) : handle_(handle), file_(std::move(file))
{
}

SqliteDatabase::~SqliteDatabase()
{
    statements_.clear();  // every statement is finalized before the connection closes
    sqlite3_close_v2(handle_);
}

Expected<std::unique_ptr<SqliteDatabase>> SqliteDatabase::open(const std::filesystem::path& file, OpenMode mode,
                                                               bool noFollow)
{
    // Extended result codes are switched on from the start; errorFor() compares them with
    // sqlite3_extended_errcode. Neither mode below adds SQLITE_OPEN_CREATE, so a missing file is
    // an error.
    int flags = SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case OpenMode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case OpenMode::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    }
    if (noFollow)
        flags |= SQLITE_OPEN_NOFOLLOW;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must be closed. The
        // handle is null only when it could not be allocated. The message belongs to the handle,
        // so it is copied into the error before the close.
        const char* message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        auto error = Error{std::string(kSqliteErrorDomain), rc, fmt::format("open {}: {}", file.string(), message)};
        sqlite3_close_v2(handle);
        return fail(std::move(error));
    }
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(handle, file));
}

Error SqliteDatabase::errorFor(int rc, std::string_view context) const
{
    // The connection's message describes the latest failure; fall back on the code's text.
    const char* message = sqlite3_extended_errcode(handle_) == rc ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    return Error{std::string(kSqliteErrorDomain), rc, fmt::format("{}: {}", context, message)};
}

Expected<void> SqliteDatabase::execute(std::string_view sql)
{
    // sqlite3_exec needs a terminated string, which a view does not promise. It stops at the first
    // failing statement, and the effects of earlier ones are not undone here.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    std::string reason = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::string(kSqliteErrorDomain), sqlite3_extended_errcode(handle_), fmt::format("{}: {}", sql, reason));
}

Expected<SqliteQuery> SqliteDatabase::prepare(std::string_view sql)
{
    auto prepareNew = [&]() -> Expected<std::unique_ptr<SqliteStatement>> {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &statement, nullptr);
        if (rc != SQLITE_OK)
            return fail(errorFor(rc, sql));
        return std::unique_ptr<SqliteStatement>(new SqliteStatement(*this, statement, std::string(sql)));
    };
    // The key is the exact text, so two spellings of one query are cached apart. The transparent
    // comparator looks up the view without building a string.
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        OV_TRY_ASSIGN(statement, prepareNew());
        found = statements_.emplace(std::string(sql), std::move(statement)).first;
    }
    if (!found->second->inUse_)
        return SqliteQuery(found->second.get(), nullptr);
    // The same text is already being stepped further up the stack: lend a private copy.
    OV_TRY_ASSIGN(extra, prepareNew());
    // Taken before the move: within a single call, the argument that moves extra could be
    // evaluated first and leave get() null.
    auto* raw = extra.get();
    return SqliteQuery(raw, std::move(extra));
}

Expected<std::int64_t> SqliteDatabase::queryInteger(std::string_view sql)
{
    OV_TRY_ASSIGN(query, prepare(sql));
    OV_TRY_ASSIGN(hasRow, query->step());
    // Only the first column of the first row is read; a statement without rows is reported as
    // SQLITE_MISMATCH, not as 0.
    if (!hasRow)
        return fail(std::string(kSqliteErrorDomain), SQLITE_MISMATCH, fmt::format("{}: no row", sql));
    return query->int64At(0);
}

std::int64_t SqliteDatabase::changes() const
{
    return sqlite3_changes64(handle_);
}

void SqliteDatabase::setBusyTimeout(std::chrono::milliseconds timeout)
{
    // Replaces an earlier timeout; zero or less makes a locked database fail at once.
    sqlite3_busy_timeout(handle_, static_cast<int>(timeout.count()));
}

Expected<void> SqliteDatabase::setPersistentWal(bool persistent)
{
    // The control takes a pointer to an int and writes the resulting setting back into it, so it
    // needs a variable of its own.
    int value = persistent ? 1 : 0;
    int rc = sqlite3_file_control(handle_, "main", SQLITE_FCNTL_PERSIST_WAL, &value);
    if (rc != SQLITE_OK)
        return fail(errorFor(rc, "SQLITE_FCNTL_PERSIST_WAL"));
    return {};
}

Expected<void> SqliteDatabase::setNoCheckpointOnClose(bool noCheckpoint)
{
    int rc = sqlite3_db_config(handle_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, noCheckpoint ? 1 : 0, nullptr);
    if (rc != SQLITE_OK)
        return fail(errorFor(rc, "SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE"));
    return {};
}

// ---- SqliteTransaction

Expected<SqliteTransaction> SqliteTransaction::begin(SqliteDatabase& database)
{
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
    // through the work. If this fails, no object exists and nothing is rolled back.
    OV_TRY(database.execute("BEGIN IMMEDIATE"));
    return SqliteTransaction(database);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : database_(std::exchange(other.database_, nullptr))
{
}

SqliteTransaction::~SqliteTransaction()
{
    if (database_)
        (void)database_->execute("ROLLBACK");  // nothing more can be done if even the rollback fails
}

Expected<void> SqliteTransaction::commit()
{
    assert(database_ && "commit of a finished transaction");
    auto result = database_->execute("COMMIT");
    if (!result)
        return result;  // the destructor rolls back what is left
    // Cleared only after success. A COMMIT that fails because the database is busy leaves the
    // transaction open, so the caller may try again.
    database_ = nullptr;
    return {};
}

}  // namespace ov
