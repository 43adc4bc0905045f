#include "common/sqlite_extras.hpp"

#include <sqlite3.h>

namespace sqlite {

Result<std::string_view> blob_view(const Statement& stmt, int column) {
  sqlite3_stmt* s = stmt.handle();
  if (sqlite3_column_type(s, column) != SQLITE_BLOB) {
    auto copied = stmt.blob(column);  // its error names the column and the storage class
    if (!copied) return corvanti::err(std::move(copied).error());
    return corvanti::err(Error{SQLITE_MISMATCH, "Invalid column type"});
  }
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, column));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
  return p ? std::string_view(p, n) : std::string_view();
}

}  // namespace sqlite
