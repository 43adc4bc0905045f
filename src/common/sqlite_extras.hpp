#pragma once
// Additions to the SQLite layer (common/sqlite.hpp) for hot read paths.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/sqlite.hpp"

namespace sqlite {

// A BLOB column's bytes without a copy: valid until the statement steps again, is reset or finalised.
// NULL or another storage class is the same error as Statement::blob gives.
Result<std::string_view> blob_view(const Statement& stmt, int column);

// The first column of the first row as an integer (strictly), or nothing when there is no row (the
// integer twin of first_text).
template <class... A>
Result<std::optional<std::int64_t>> first_int64(Connection& conn, std::string_view sql, const A&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return corvanti::err(std::move(stmt).error());
  stmt->bind_all(values...);
  if (stmt->bind_error()) return corvanti::err(*stmt->bind_error());
  auto row = stmt->step();
  if (!row) return corvanti::err(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>();
  auto n = stmt->int64(0);
  if (!n) return corvanti::err(std::move(n).error());
  return std::optional<std::int64_t>(*n);
}

}  // namespace sqlite
