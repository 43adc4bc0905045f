#pragma once
// Checks of a backup file before a restore copies it into a store: every value that the restore would
// copy must be one that the store's readers can read back once it is stored, so that a hostile or
// damaged file is refused instead of leaving rows that make every later read of them fail.
//
// A value is judged as the store will hold it. SQLite converts a copied value to the affinity of the
// store's column (a number copied into a TEXT column becomes its text, the text "12" copied into an
// INTEGER column the integer 12, a BLOB stays a BLOB), and the readers then take it strictly (a text
// must be valid UTF-8, NULL only where they read an optional value; sqlite::Statement's reads). A NULL
// where a value is read is refused here too, also in a column whose NOT NULL would refuse the row
// later: the refusal names the column, before anything changes.
//
//   restore_checks::Table messages{"messages", "conv_id IN (SELECT id FROM conversations)",
//                                  {{"content", Affinity::Text, Read::Text}, ...}};
//   auto checked = restore_checks::check(backup, {&messages, 1}, std::nullopt);
//   // error: "backup has an invalid value in messages.content", or SQLite's text
//
// The checks run on the backup's own connection (SQL over the file, with one SQL function of ours
// registered on that connection) and change nothing. Blocking.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"

struct sqlite3_value;

namespace restore_checks {

// The affinity of the store's column (from its declared type).
enum class Affinity { Text, Integer, Real, Blob };
// What the store's readers take from the column; Real takes an integer too.
enum class Read { Text, Integer, Real, Blob };

struct Column {
  std::string_view name;
  Affinity affinity;
  Read read;
  bool optional = false;  // the readers take NULL
  // A further SQL condition on the row that the value must meet, or empty; NULL counts as met.
  std::string_view also = {};
};

struct Table {
  std::string_view name;
  // The rows that the restore copies, as an SQL condition (?1: the parameter of check()), or empty
  // for all of them.
  std::string_view copied;
  std::vector<Column> columns;
};

// "backup has an invalid value in {table}.{column}"
std::string refusal(std::string_view table, std::string_view column);

// The first column (in the order of `table.columns`) that is invalid in the first copied row holding
// an invalid value, or nothing; SQLite's error when the table cannot be read (a missing column, a
// schema that the connection does not trust).
sqlite::Result<std::optional<std::string_view>> first_invalid(sqlite::Connection& backup, const Table& table,
                                                              std::optional<std::string_view> parameter);

// The tables in order: the refusal of the first invalid value, or SQLite's text.
corvanti::Status<std::string> check(sqlite::Connection& backup, std::span<const Table> tables,
                                    std::optional<std::string_view> parameter);

// True when the backup's main schema holds `table` as a table whose rows are not only the values
// stored in it: a virtual table (whose module makes what a read gives), a shadow table of one, or a
// table with a generated column or a hidden one (PRAGMA table_xinfo's "hidden" other than 0). Reading
// such a table computes values that the file does not hold, without bound, and copying them is not
// copying the backup's rows. True too for a table with a partial index or an index on an expression,
// whose check computes the index's SQL for every row, without bound either (one call of a function
// can run for many seconds). False for an ordinary table with stored columns and plain indexes only,
// and for a view or a missing table (which the restore's own check of its tables refuses). Reads the
// schema only.
sqlite::Result<bool> computed_table(sqlite::Connection& backup, std::string_view table);

// What reading a backup file may cost, in proportion to the file's size. Set on the backup's own
// connection before the file's first check, and kept until that connection is closed (never on a
// connection of a store, which would keep them):
// - no text or BLOB longer than the file (or than kShortestLength, for a smaller file) is made on it: the
//   statement that would make one fails with SQLite's "string or blob too big" (no value that the file
//   stores is longer than the file);
// - at most kStepsPerByte steps of SQLite's virtual machine per byte of the file, plus kBaseSteps, over
//   all its statements together: once they are spent, the running statement fails with SQLite's
//   "interrupted", and so does every later one of more than a few steps.
class Bounds {
 public:
  static constexpr std::uint64_t kShortestLength = 64 * 1024;
  static constexpr std::uint64_t kStepsPerByte = 32;
  static constexpr std::uint64_t kBaseSteps = 100'000;

  Bounds(sqlite::Connection& backup, std::uint64_t file_bytes);
  ~Bounds();
  Bounds(const Bounds&) = delete;
  Bounds& operator=(const Bounds&) = delete;

  // True once the steps are spent.
  bool spent() const { return spent_; }
  // True when `error` is the failure of a statement that one of the bounds stopped.
  bool stopped(const sqlite::Error& error) const;

 private:
  static int on_progress(void* bounds);

  sqlite::Connection& backup_;
  std::uint64_t steps_left_;
  bool spent_ = false;
};

// The check of the backup's soundness, on its connection under `bounds`: "PRAGMA integrity_check" of
// each of `tables` that the file holds (the tables that the restore reads, with their indexes; nothing
// else of the file is read), whose first row must be "ok" ("backup integrity_check failed: {}" with that
// row otherwise). Once computed_table() has passed them, and with the file opened read-only (which
// loads no CHECK constraint), the check computes nothing of the file's schema. A check that one of the
// bounds stops fails with "backup integrity_check failed: {}" and SQLite's text; any other failure of
// the statement with SQLite's text alone.
corvanti::Status<std::string> integrity(sqlite::Connection& backup, const Bounds& bounds,
                                        std::span<const std::string_view> tables);

// The checks of a backup file before any of its rows is read, in order: none of `tables` computes what
// its reads or checks give (computed_table; "backup missing table {}" otherwise, SQLite's text when the
// schema cannot be read), then integrity() of them.
corvanti::Status<std::string> check_stored(sqlite::Connection& backup, const Bounds& bounds,
                                           std::span<const std::string_view> tables);

// The storage class (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL) that
// `value` takes when it is stored in a column of `affinity`. May convert `value` in place.
int stored_type(sqlite3_value* value, Affinity affinity);

// True when the readers of `column` read `value` back once it is stored there.
bool readable(sqlite3_value* value, const Column& column);

}  // namespace restore_checks
