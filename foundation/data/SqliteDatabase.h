// A small owner of one SQLite connection and its prepared statements. Values always reach SQL
// through bound parameters; `execute` takes only fixed text (schema, pragmas). A statement is
// prepared once per SQL text and lent out as a `Query`, which resets it and clears its bindings
// when it goes away. `SqliteTransaction` rolls back unless it was committed.
// Not thread-safe: one thread uses a connection at a time. Errors carry the domain "ov.sqlite",
// SQLite's extended result code and its message.
#pragma once

#include "platform/error/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ov {

inline constexpr std::string_view kSqliteErrorDomain = "ov.sqlite";

class SqliteDatabase;

// One prepared statement, owned by its SqliteDatabase. Binding errors (a wrong index) are bugs of
// the caller's SQL; the first one is kept and returned by the next step().
class SqliteStatement {
public:
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1.
    void bind(int index, std::int64_t value);
    void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
    void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    void bind(int index, double value);
    void bind(int index, std::string_view value);
    void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
    void bind(int index, const char* value) { bind(index, std::string_view(value)); }
    void bind(int index, std::nullopt_t);
    template <class T>
    void bind(int index, const std::optional<T>& value)
    {
        if (value)
            bind(index, *value);
        else
            bind(index, std::nullopt);
    }
    // Binds the values to parameters 1, 2, ... in order.
    template <class... A>
    void bindAll(const A&... values)
    {
        int index = 1;
        (bind(index++, values), ...);
    }

    // Advances the statement: true when a row is ready, false when it is done.
    [[nodiscard]] Expected<bool> step();
    // Runs a statement that returns no rows to its end.
    [[nodiscard]] Expected<void> run();

    bool isNull(int column) const;
    bool isInteger(int column) const;
    std::int64_t int64At(int column) const;
    double doubleAt(int column) const;
    std::string textAt(int column) const;
    std::optional<std::string> optionalTextAt(int column) const;
    std::optional<std::int64_t> optionalInt64At(int column) const;

private:
    friend class SqliteDatabase;
    friend class SqliteQuery;
    SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement, std::string sql);
    void reset();
    void noteBindResult(int rc, int index);

    SqliteDatabase& database_;
    sqlite3_stmt* statement_;
    std::string sql_;
    std::optional<Error> bindError_;
    bool inUse_ = false;
};

// A statement lent out by SqliteDatabase::prepare; reset when the Query goes away.
class SqliteQuery {
public:
    SqliteQuery(SqliteQuery&& other) noexcept;
    SqliteQuery& operator=(SqliteQuery&&) = delete;
    ~SqliteQuery();

    SqliteStatement* operator->() const { return statement_; }
    SqliteStatement& operator*() const { return *statement_; }

private:
    friend class SqliteDatabase;
    SqliteQuery(SqliteStatement* statement, std::unique_ptr<SqliteStatement> owned);

    SqliteStatement* statement_;
    std::unique_ptr<SqliteStatement> owned_;  // set when the cached statement was busy
};

class SqliteDatabase {
public:
    enum class OpenMode {
        ReadOnly,   // SQLITE_OPEN_READONLY: never creates or writes the file
        ReadWrite,  // the file must exist
    };

    // Opens the database file. `noFollow` refuses a symbolic link as the file.
    [[nodiscard]] static Expected<std::unique_ptr<SqliteDatabase>> open(const std::filesystem::path& file,
                                                                        OpenMode mode, bool noFollow);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs fixed SQL text (one or more statements) that takes no values.
    [[nodiscard]] Expected<void> execute(std::string_view sql);
    // The cached statement for `sql`, prepared on first use.
    [[nodiscard]] Expected<SqliteQuery> prepare(std::string_view sql);
    // The single integer a statement such as "PRAGMA user_version" returns.
    [[nodiscard]] Expected<std::int64_t> queryInteger(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    void setBusyTimeout(std::chrono::milliseconds timeout);
    // Keeps the -wal and -shm files when the last connection closes, so that readers without
    // write access to the folder can still open the database.
    [[nodiscard]] Expected<void> setPersistentWal(bool persistent);
    // A read-only connection never checkpoints when it closes.
    [[nodiscard]] Expected<void> setNoCheckpointOnClose(bool noCheckpoint);

    const std::filesystem::path& file() const { return file_; }
    Error errorFor(int rc, std::string_view context) const;

private:
    SqliteDatabase(sqlite3* handle, std::filesystem::path file);

    sqlite3* handle_;
    std::filesystem::path file_;
    std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> statements_;
};

// BEGIN IMMEDIATE ... COMMIT; the destructor rolls back a transaction that was not committed.
class SqliteTransaction {
public:
    [[nodiscard]] static Expected<SqliteTransaction> begin(SqliteDatabase& database);
    SqliteTransaction(SqliteTransaction&& other) noexcept;
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    ~SqliteTransaction();

    [[nodiscard]] Expected<void> commit();

private:
    explicit SqliteTransaction(SqliteDatabase& database) : database_(&database) {}

    SqliteDatabase* database_;  // null once committed, rolled back or moved from
};

}  // namespace ov
