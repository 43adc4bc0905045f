#include "common/sqlite_restore_checks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/sqlite_extras.hpp"

namespace restore_checks {

namespace {

constexpr const char* kFunction = "corvanti_restorable";

// SQLite keeps a real copied into an INTEGER column as an integer when it has no fraction and lies
// strictly between the smallest and the largest 64-bit integers.
bool integral(double r) {
  if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) return false;  // NaN too
  return static_cast<double>(static_cast<std::int64_t>(r)) == r;
}

// A column's check as the SQL function's second argument.
int code_of(const Column& c) {
  return static_cast<int>(c.affinity) | static_cast<int>(c.read) << 2 | (c.optional ? 16 : 0);
}

Column column_of(int code) {
  Column c{{}, static_cast<Affinity>(code & 3), static_cast<Read>(code >> 2 & 3)};
  c.optional = (code & 16) != 0;
  return c;
}

// corvanti_restorable(value, code): 1 when the value reads back from a column of that check.
void restorable(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_result_int(context, readable(argv[0], column_of(sqlite3_value_int(argv[1]))) ? 1 : 0);
}

sqlite::Status register_function(sqlite::Connection& conn) {
  // Direct use only: nothing in the file's schema (views, triggers, generated columns) can call it.
  const int rc = sqlite3_create_function_v2(conn.handle(), kFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                            nullptr, &restorable, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return corvanti::err(conn.last_error());
  return corvanti::ok_unit;
}

// One scan of the copied rows: the index of the first invalid column of the first row holding one.
std::string scan_of(const Table& table) {
  std::string sql = "SELECT bad FROM (SELECT CASE";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    std::string test = std::string(kFunction) + "(" + std::string(c.name) + ", " + std::to_string(code_of(c)) + ")";
    if (!c.also.empty()) test = "(" + test + " AND (" + std::string(c.also) + "))";
    sql += " WHEN NOT " + test + " THEN " + std::to_string(i);
  }
  sql += " END AS bad FROM " + std::string(table.name);
  if (!table.copied.empty()) sql += " WHERE " + std::string(table.copied);
  return sql + ") WHERE bad IS NOT NULL LIMIT 1";
}

}  // namespace

std::string refusal(std::string_view table, std::string_view column) {
  return "backup has an invalid value in " + std::string(table) + "." + std::string(column);
}

sqlite::Result<bool> computed_table(sqlite::Connection& backup, std::string_view table) {
  // The schema's own view of the object, which neither connects a virtual table nor reads a row.
  auto kind = sqlite::first_text(backup, "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1", table);
  if (!kind) return corvanti::err(std::move(kind).error());
  if (!*kind || **kind == "view") return false;
  if (**kind != "table") return true;  // "virtual" or "shadow"
  auto computed = sqlite::first_int64(backup, "SELECT COUNT(*) FROM pragma_table_xinfo(?1, 'main') WHERE hidden != 0", table);
  if (!computed) return corvanti::err(std::move(computed).error());
  if (computed->value_or(0) > 0) return true;
  // A partial index, or one with a column that is an expression (cid -2).
  auto indexed = sqlite::first_int64(backup,
                                     "SELECT COUNT(*) FROM pragma_index_list(?1, 'main') AS i WHERE i.partial OR "
                                     "EXISTS (SELECT 1 FROM pragma_index_xinfo(i.name, 'main') WHERE cid = -2)",
                                     table);
  if (!indexed) return corvanti::err(std::move(indexed).error());
  return indexed->value_or(0) > 0;
}

namespace {
// How many steps run between two calls of the progress handler.
constexpr int kStepsPerCall = 1000;
}  // namespace

Bounds::Bounds(sqlite::Connection& backup, std::uint64_t file_bytes) : backup_(backup) {
  const std::uint64_t longest = std::max(file_bytes, kShortestLength);
  sqlite3_limit(backup.handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::uint64_t>(longest, INT_MAX)));
  // The upload limit keeps the product far from overflowing.
  steps_left_ = kBaseSteps + kStepsPerByte * std::min<std::uint64_t>(file_bytes, UINT32_MAX);
  sqlite3_progress_handler(backup.handle(), kStepsPerCall, &Bounds::on_progress, this);
}

Bounds::~Bounds() {
  if (backup_.is_open()) sqlite3_progress_handler(backup_.handle(), 0, nullptr, nullptr);
}

int Bounds::on_progress(void* bounds) {
  auto& b = *static_cast<Bounds*>(bounds);
  if (b.steps_left_ < kStepsPerCall) b.spent_ = true;
  if (b.spent_) return 1;
  b.steps_left_ -= kStepsPerCall;
  return 0;
}

bool Bounds::stopped(const sqlite::Error& error) const {
  return error.code == SQLITE_TOOBIG || (error.code == SQLITE_INTERRUPT && spent_);
}

corvanti::Status<std::string> integrity(sqlite::Connection& backup, const Bounds& bounds,
                                        std::span<const std::string_view> tables) {
  constexpr std::string_view kFailed = "backup integrity_check failed: ";
  auto failure = [&](const sqlite::Error& e) {
    return corvanti::err(bounds.stopped(e) ? std::string(kFailed) + e.message : e.message);
  };
  for (std::string_view table : tables) {
    auto present = sqlite::first_int64(backup, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
    if (!present) return failure(present.error());
    if (present->value_or(0) == 0) continue;
    auto check = backup.prepare("PRAGMA main.integrity_check(\"" + std::string(table) + "\")");
    if (!check) return failure(check.error());
    auto row = check->step();
    if (!row) return failure(row.error());
    std::string first;
    if (*row) {
      auto text = check->text(0);
      if (!text) return failure(text.error());
      first = std::move(text).value();
    }
    if (first != "ok") return corvanti::err(std::string(kFailed) + first);
  }
  return corvanti::ok_unit;
}

corvanti::Status<std::string> check_stored(sqlite::Connection& backup, const Bounds& bounds,
                                           std::span<const std::string_view> tables) {
  // Before anything reads a row (the integrity check computes generated columns and the SQL of
  // indexes too): a table whose reads or checks compute values is no table of a backup.
  for (std::string_view table : tables) {
    auto computed = computed_table(backup, table);
    if (!computed) return corvanti::err(computed.error().message);
    if (*computed) return corvanti::err("backup missing table " + std::string(table));
  }
  return integrity(backup, bounds, tables);
}

int stored_type(sqlite3_value* value, Affinity affinity) {
  int type = sqlite3_value_type(value);
  switch (affinity) {
    case Affinity::Blob:
      return type;
    case Affinity::Text:
      return type == SQLITE_INTEGER || type == SQLITE_FLOAT ? SQLITE_TEXT : type;
    case Affinity::Real:
      if (type == SQLITE_TEXT) type = sqlite3_value_numeric_type(value);
      return type == SQLITE_INTEGER ? SQLITE_FLOAT : type;
    case Affinity::Integer:
      if (type == SQLITE_TEXT) type = sqlite3_value_numeric_type(value);
      if (type == SQLITE_FLOAT) return integral(sqlite3_value_double(value)) ? SQLITE_INTEGER : SQLITE_FLOAT;
      return type;
  }
  return type;
}

bool readable(sqlite3_value* value, const Column& column) {
  bool valid_text = true;
  if (sqlite3_value_type(value) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    valid_text = sqlite::valid_utf8(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value))));
  }
  switch (stored_type(value, column.affinity)) {
    case SQLITE_NULL:
      return column.optional;
    case SQLITE_INTEGER:
      return column.read == Read::Integer || column.read == Read::Real;
    case SQLITE_FLOAT:
      return column.read == Read::Real;
    case SQLITE_TEXT:
      return column.read == Read::Text && valid_text;
    default:
      return column.read == Read::Blob;
  }
}

sqlite::Result<std::optional<std::string_view>> first_invalid(sqlite::Connection& backup, const Table& table,
                                                              std::optional<std::string_view> parameter) {
  if (table.columns.empty()) return std::optional<std::string_view>();
  if (auto registered = register_function(backup); !registered) return corvanti::err(std::move(registered).error());
  auto scan = backup.prepare(scan_of(table));
  if (!scan) return corvanti::err(std::move(scan).error());
  if (parameter) scan->bind(1, *parameter);
  auto row = scan->step();
  if (!row) return corvanti::err(std::move(row).error());
  if (!*row) return std::optional<std::string_view>();
  auto index = scan->int64(0);
  if (!index) return corvanti::err(std::move(index).error());
  return std::optional<std::string_view>(table.columns.at(static_cast<std::size_t>(*index)).name);
}

corvanti::Status<std::string> check(sqlite::Connection& backup, std::span<const Table> tables,
                                    std::optional<std::string_view> parameter) {
  for (const Table& table : tables) {
    auto bad = first_invalid(backup, table, parameter);
    if (!bad) return corvanti::err(std::move(bad).error().message);
    if (*bad) return corvanti::err(refusal(table.name, **bad));
  }
  return corvanti::ok_unit;
}

}  // namespace restore_checks
