#pragma once
// Schemas that make SQLite compute much for each row while it checks a file: the cases a restore's
// check of a backup must refuse before reading anything, and those it must never look at.

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct SchemaCase {
  const char* what;
  std::string change;  // SQL run on the backup file
};

// After `rows` (SQL that fills `table` with a hundred rows), an index of `table` that the schema then
// says is on twenty megabytes of text made from `text_column` for each row (its entries hold the
// column's plain values), and a partial index of `indexed_column` whose condition makes two thousand
// comparisons of `number_column` for each row.
inline std::vector<SchemaCase> computed_index_cases(std::string_view rows, std::string_view table,
                                                    std::string_view text_column, std::string_view indexed_column,
                                                    std::string_view number_column) {
  const std::string t(table), text(text_column);
  std::string whens;
  for (int i = 0; i < 2000; ++i) whens += " WHEN " + std::to_string(1000 + i) + " THEN 1";
  return {
      {"an index on a function of a column",
       std::string(rows) + "CREATE INDEX heavy ON " + t + "(" + text + "); PRAGMA writable_schema=ON; "
           "UPDATE sqlite_schema SET sql = 'CREATE INDEX heavy ON " + t + "(length(printf(''%.*c'', 20000000, " + text +
           ")))' WHERE name = 'heavy';"},
      {"a partial index of plain comparisons",
       std::string(rows) + "CREATE INDEX e ON " + t + "(" + std::string(indexed_column) + ") WHERE CASE " + std::string(number_column) + whens +
           " ELSE 0 END = 0;"},
  };
}

// Tables of the file's own that no restore reads: one whose index, damaged, has a condition that would
// take a tenth of a second for each row (it holds entries that its condition leaves out), and one with a
// CHECK constraint of seconds for each row.
inline constexpr std::string_view kCostlyOtherTables =
    "CREATE TABLE extra (key); INSERT INTO extra VALUES ('x'), ('y'); CREATE INDEX e ON extra(key); PRAGMA writable_schema=ON;"
    "UPDATE sqlite_schema SET sql = 'CREATE INDEX e ON extra(key) WHERE length(printf(''%.*c'', 20000000, key)) < 0' "
    "WHERE name = 'e'; PRAGMA writable_schema=OFF;"
    "PRAGMA ignore_check_constraints=ON; CREATE TABLE checked (a CHECK (length(printf('%.*c', 2000000000, a)) > 0));"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO checked SELECT i FROM n;";

}  // namespace test_support
