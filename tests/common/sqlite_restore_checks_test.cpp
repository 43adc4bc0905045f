// The restore checks' judgement of a value: the storage class it takes in a column of each affinity
// (compared with what SQLite itself stores), whether the strict readers take it back, and the scan
// that names the first invalid column of the copied rows.

#include "common/sqlite_restore_checks.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "common/sqlite_extras.hpp"

namespace {

using restore_checks::Affinity;
using restore_checks::Column;
using restore_checks::Read;

sqlite::Connection memory_connection() { return sqlite::Connection::open(":memory:").value(); }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// stored_as(value, affinity): the storage class that the checks expect the value to take.
void stored_as(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto affinity = static_cast<Affinity>(sqlite3_value_int(argv[1]));
  sqlite3_result_text(context, type_name(restore_checks::stored_type(argv[0], affinity)), -1, SQLITE_STATIC);
}

// Values of every storage class, numbers at the edges of what becomes an integer, and texts that
// SQLite does and does not take for numbers.
const char* const kValues[] = {
    "0", "-1", "9223372036854775807", "-9223372036854775808", "1.5", "2.0", "-0.0", "1e300", "-1e300",
    "9223372036854775807.0", "-9223372036854775808.0", "9223372036854774784.0", "4503599627370497.0", "'12'", "' 12 '",
    "'12abc'", "'1e3'", "'7.68e2'", "'0x10'", "''", "'yes'", "'9223372036854775808'", "'-9223372036854775808'",
    "'-9223372036854775809'", "'1.0'", "'.5'", "'5.'", "'+7'", "'1e999'", "'inf'", "'NaN'", "'12' || char(0)",
    "'١٢'", "' '", "CAST(x'31ff' AS TEXT)", "x''", "x'3132'", "NULL"};

TEST(RestoreChecks, StoredTypeIsWhatSqliteStores) {
  auto db = memory_connection();
  ASSERT_EQ(sqlite3_create_function_v2(db.handle(), "stored_as", 2, SQLITE_UTF8, nullptr, &stored_as, nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(db.exec("CREATE TABLE typed (t TEXT, i INTEGER, r REAL, b BLOB)").ok());
  for (const char* value : kValues) {
    const std::string v = value;
    ASSERT_TRUE(db.exec("DELETE FROM typed; INSERT INTO typed VALUES (" + v + ", " + v + ", " + v + ", " + v + ")").ok()) << v;
    auto stored = db.prepare("SELECT typeof(t) || ' ' || typeof(i) || ' ' || typeof(r) || ' ' || typeof(b) FROM typed");
    ASSERT_TRUE(stored->step().value());
    auto expected = db.prepare("SELECT stored_as(" + v + ", 0) || ' ' || stored_as(" + v + ", 1) || ' ' || stored_as(" + v +
                               ", 2) || ' ' || stored_as(" + v + ", 3)");
    ASSERT_TRUE(expected->step().value());
    EXPECT_EQ(expected->text(0).value(), stored->text(0).value()) << v;
  }
}

// readable(value, column) over SQL, for the table below.
void readable_as(sqlite3_context* context, int, sqlite3_value** argv) {
  Column c{"c", static_cast<Affinity>(sqlite3_value_int(argv[1])), static_cast<Read>(sqlite3_value_int(argv[2]))};
  c.optional = sqlite3_value_int(argv[3]) != 0;
  sqlite3_result_int(context, restore_checks::readable(argv[0], c) ? 1 : 0);
}

TEST(RestoreChecks, ReadableIsWhatTheStrictReadsTake) {
  auto db = memory_connection();
  ASSERT_EQ(sqlite3_create_function_v2(db.handle(), "readable_as", 4, SQLITE_UTF8, nullptr, &readable_as, nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    const char* value;
    Column column;
    bool readable;
  } cases[] = {
      // Text: numbers become their text; a BLOB or text that is not UTF-8 never reads.
      {"'caf\xC3\xA9'", {"c", Affinity::Text, Read::Text}, true},
      {"42", {"c", Affinity::Text, Read::Text}, true},
      {"1.5", {"c", Affinity::Text, Read::Text}, true},
      {"x'6869'", {"c", Affinity::Text, Read::Text}, false},
      {"CAST(x'ff' AS TEXT)", {"c", Affinity::Text, Read::Text}, false},
      {"CAST(x'eda080' AS TEXT)", {"c", Affinity::Text, Read::Text}, false},  // a surrogate
      // NULL: only where the readers take an optional value.
      {"NULL", {"c", Affinity::Text, Read::Text}, false},
      {"NULL", {"c", Affinity::Integer, Read::Integer}, false},
      {"NULL", {"c", Affinity::Blob, Read::Blob}, false},
      {"NULL", {"c", Affinity::Text, Read::Text, true}, true},
      {"NULL", {"c", Affinity::Real, Read::Real, true}, true},
      // Integer: numeric text converts; other text, fractions and BLOBs stay what they are.
      {"'12'", {"c", Affinity::Integer, Read::Integer}, true},
      {"2.0", {"c", Affinity::Integer, Read::Integer}, true},
      {"1.5", {"c", Affinity::Integer, Read::Integer}, false},
      {"'yes'", {"c", Affinity::Integer, Read::Integer}, false},
      {"x'01'", {"c", Affinity::Integer, Read::Integer}, false},
      // Real takes integers and numeric text.
      {"7", {"c", Affinity::Real, Read::Real}, true},
      {"'7.5'", {"c", Affinity::Real, Read::Real}, true},
      {"'late'", {"c", Affinity::Real, Read::Real}, false},
      // Blob: only a BLOB.
      {"x'0000803f'", {"c", Affinity::Blob, Read::Blob}, true},
      {"'0000803f'", {"c", Affinity::Blob, Read::Blob}, false},
      {"3", {"c", Affinity::Blob, Read::Blob}, false},
  };
  for (const Case& c : cases) {
    auto stmt = db.prepare("SELECT readable_as(" + std::string(c.value) + ", ?1, ?2, ?3)");
    stmt->bind_all(static_cast<int>(c.column.affinity), static_cast<int>(c.column.read), c.column.optional ? 1 : 0);
    ASSERT_TRUE(stmt->step().value()) << c.value;
    EXPECT_EQ(stmt->int64(0).value() != 0, c.readable) << c.value << " as " << static_cast<int>(c.column.read);
  }
}

TEST(RestoreChecks, TheScanNamesTheFirstInvalidColumnOfTheFirstCopiedRow) {
  auto db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t (owner, a, b, n);"
                      "INSERT INTO t VALUES ('w', 'ok', 'ok', 1), ('other', x'00', x'00', 'x'), ('w', 'ok', x'00', 1),"
                      " ('w', x'00', 'ok', 1)")
                  .ok());
  const restore_checks::Table t{"t", "owner = ?1",
                                {{"a", Affinity::Text, Read::Text}, {"b", Affinity::Text, Read::Text},
                                 {"n", Affinity::Integer, Read::Integer}}};
  // Rows of another owner are not copied, so not looked at.
  EXPECT_EQ(restore_checks::first_invalid(db, t, "w").value(), std::optional<std::string_view>("b"));
  EXPECT_EQ(restore_checks::first_invalid(db, t, "nobody").value(), std::nullopt);
  auto refused = restore_checks::check(db, {&t, 1}, "w");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "backup has an invalid value in t.b");

  // A further condition; NULL counts as met.
  restore_checks::Table sized{"t", "owner = 'w'", {{"n", Affinity::Integer, Read::Integer, false, "n = CAST(?1 AS INTEGER)"}}};
  EXPECT_EQ(restore_checks::first_invalid(db, sized, "2").value(), std::optional<std::string_view>("n"));
  EXPECT_EQ(restore_checks::first_invalid(db, sized, "1").value(), std::nullopt);
  EXPECT_EQ(restore_checks::first_invalid(db, sized, std::nullopt).value(), std::nullopt);

  // A column the table lacks is SQLite's error, not a pass.
  const restore_checks::Table missing{"t", "", {{"c", Affinity::Text, Read::Text}}};
  auto failed = restore_checks::check(db, {&missing, 1}, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such column: c");
  // The function is the checks' own: the file's schema cannot call it.
  EXPECT_FALSE(db.exec("CREATE VIEW v AS SELECT corvanti_restorable(a, 0) FROM t; SELECT * FROM v").ok());
}

}  // namespace

TEST(RestoreChecks, TheBoundsStopWhatGoesPastTheFilesSize) {
  auto conn = memory_connection();
  constexpr std::string_view kSteps =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) SELECT count(*) FROM n";
  auto count_to = [&](std::int64_t n) { return sqlite::first_int64(conn, kSteps, n); };
  {
    // An empty file: values up to the shortest limit, and the base steps.
    const restore_checks::Bounds bounds(conn, 0);
    EXPECT_TRUE(conn.exec("SELECT zeroblob(65536)").ok());
    auto longer = conn.exec("SELECT zeroblob(65537)");
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error().message, "string or blob too big");
    EXPECT_TRUE(bounds.stopped(longer.error()));
    EXPECT_FALSE(bounds.spent());
    // Some ten thousand steps run; a million do not, and nothing of more than a few steps runs after.
    EXPECT_EQ(count_to(1'000).value(), 1'000);
    auto counted = count_to(100'000);
    ASSERT_FALSE(counted.ok());
    EXPECT_EQ(counted.error().message, "interrupted");
    EXPECT_TRUE(bounds.spent());
    EXPECT_TRUE(bounds.stopped(counted.error()));
    EXPECT_FALSE(count_to(1'000).ok());
  }
  // Once the bounds are gone the connection counts on.
  EXPECT_EQ(count_to(100'000).value(), 100'000);
}
