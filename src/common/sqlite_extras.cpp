#include "common/sqlite_extras.hpp"

#include <sqlite3.h>

namespace sqlite {

Result<std::string_view> blob_view(const Statement& stmt, int column) {
  // The column looked up once for its type and its bytes (a connection is used by one thread at a time).
  sqlite3_value* value = sqlite3_column_value(stmt.handle(), column);
  if (sqlite3_value_type(value) != SQLITE_BLOB) {
    auto copied = stmt.blob(column);  // its error names the column and the storage class
    if (!copied) return corvanti::err(std::move(copied).error());
    return corvanti::err(Error{SQLITE_MISMATCH, "Invalid column type"});
  }
  const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
  return p ? std::string_view(p, n) : std::string_view();
}

}  // namespace sqlite
