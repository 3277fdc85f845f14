/*
 * Exercises the SQLite wrapper on a real database file in a temporary folder. Before each test the
 * fixture opens the file and creates table t, so tests share the schema but no rows. They cover
 * rollback and commit, bound text, nested use of one statement text, bind errors and a read-only
 * open of a missing file.
 */
#include "foundation/data/SqliteDatabase.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace ov {
namespace {

class SqliteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SQLite takes an empty file as an empty database, so the open finds a file already there.
        dir_.writeFile("t.db", "");
        auto opened = SqliteDatabase::open(dir_ / "t.db", SqliteDatabase::OpenMode::ReadWrite, true);
        ASSERT_TRUE(opened) << opened.error().reason;
        db_ = std::move(*opened);
        ASSERT_TRUE(db_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    }

    // A failed query gives -1, which no real count equals, so the comparison fails.
    std::int64_t count() { return db_->queryInteger("SELECT count(*) FROM t").value_or(-1); }

    // Declared before db_, so it is destroyed after it: the database goes before its folder
    // object.
    ov::testing::TempDir dir_;
    std::unique_ptr<SqliteDatabase> db_;
};

TEST_F(SqliteDatabaseTest, TransactionRollsBackUnlessCommitted)
{
    // The dropped pass must come first: it expects 0 rows, and the committed pass leaves one
    // behind.
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        {
            auto transaction = SqliteTransaction::begin(*db_);
            ASSERT_TRUE(transaction);
            auto insert = db_->prepare("INSERT INTO t (name) VALUES (?1)");
            ASSERT_TRUE(insert);
            (*insert)->bind(1, "row");
            ASSERT_TRUE((*insert)->run());
            if (commit) {
                ASSERT_TRUE(transaction->commit());
            }
        }
        EXPECT_EQ(count(), commit ? 1 : 0);
    }
}

TEST_F(SqliteDatabaseTest, BoundTextStaysData)
{
    const std::string hostile = "x'); DROP TABLE t; --\n\"\\";
    {
        auto insert = db_->prepare("INSERT INTO t (name) VALUES (?1)");
        ASSERT_TRUE(insert);
        (*insert)->bind(1, hostile);
        ASSERT_TRUE((*insert)->run());
    }
    auto select = db_->prepare("SELECT name FROM t WHERE name = ?1");
    ASSERT_TRUE(select);
    (*select)->bind(1, hostile);
    auto row = (*select)->step();
    // The first test rules out an error, the second the end of the rows.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*select)->textAt(0), hostile);
}

TEST_F(SqliteDatabaseTest, SameStatementNestedAndBindErrors)
{
    ASSERT_TRUE(db_->execute("INSERT INTO t (name) VALUES ('a'), ('b')"));
    auto outer = db_->prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(outer);
    int rows = 0;
    // An error also ends this loop; the row count below then shows it.
    while ((*outer)->step().value_or(false)) {
        // The cached statement is busy: the same text gets a statement of its own.
        auto inner = db_->prepare("SELECT id FROM t ORDER BY id");
        ASSERT_TRUE(inner);
        EXPECT_TRUE((*inner)->step().value_or(false));
        ++rows;
    }
    EXPECT_EQ(rows, 2);

    auto wrong = db_->prepare("SELECT name FROM t WHERE id = ?1");
    ASSERT_TRUE(wrong);
    (*wrong)->bind(5, std::int64_t{1});
    // The bad index 5 shows only here, as the error of the step.
    auto stepped = (*wrong)->step();
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().domain, kSqliteErrorDomain);
    EXPECT_EQ(stepped.error().code, SQLITE_RANGE);
}

TEST_F(SqliteDatabaseTest, ReadOnlyOpenNeverCreates)
{
    auto missing = dir_ / "missing.db";
    auto opened = SqliteDatabase::open(missing, SqliteDatabase::OpenMode::ReadOnly, false);
    ASSERT_FALSE(opened);
    // The mask leaves the primary code of an extended one: 526 & 0xff is 14, SQLITE_CANTOPEN.
    EXPECT_EQ(opened.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace ov
