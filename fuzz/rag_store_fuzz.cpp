// Fuzz target for what the retrieval database parses: query texts (full-text terms), stored vector
// BLOBs (and their scores, alone and side by side), stored snapshot texts (and their start-up recovery) and stored identity texts, and the values
// of a backup file as a restore's checks judge them. Nothing may crash; the match expression holds
// only quoted terms; what reads writes back the same; the checks expect of a value the storage class
// that SQLite gives it in a column of each affinity, and take back exactly the texts the strict reads
// take.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/sqlite.hpp"
#include "common/sqlite_restore_checks.hpp"
#include "common/text.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_jobs.hpp"
#include "rag/rag_store_terms.hpp"
#include "rag/rag_store_vector.hpp"
#include "wire_types/json/record.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// `"term"` with at least two bytes inside and no quote.
bool is_quoted_term(std::string_view t) {
  return t.size() >= 4 && t.front() == '"' && t.back() == '"' && t.substr(1, t.size() - 2).find('"') == std::string_view::npos;
}

// checked(value, affinity): the storage class that the restore checks expect, and whether a text
// column's readers take the value back ("text 1").
void checked(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto affinity = static_cast<restore_checks::Affinity>(sqlite3_value_int(argv[1]));
  const bool readable = restore_checks::readable(argv[0], {"c", restore_checks::Affinity::Text, restore_checks::Read::Text});
  const int type = restore_checks::stored_type(argv[0], affinity);
  sqlite3_result_text(context, (std::to_string(type) + (readable ? " 1" : " 0")).c_str(), -1, SQLITE_TRANSIENT);
}

// One column of each affinity, and the checks' function.
sqlite::Connection& typed_table() {
  static sqlite::Connection* db = [] {
    auto* conn = new sqlite::Connection(sqlite::Connection::open(":memory:").value());
    check(conn->exec("CREATE TABLE typed (t TEXT, i INTEGER, r REAL, b BLOB)").ok());
    check(sqlite3_create_function_v2(conn->handle(), "checked", 2, SQLITE_UTF8, nullptr, &checked, nullptr, nullptr, nullptr) ==
          SQLITE_OK);
    return conn;
  }();
  return *db;
}

// The input stored as a text and as a BLOB in the four columns, against what the checks expect.
void check_backup_value(std::string_view input) {
  sqlite::Connection& db = typed_table();
  for (const bool as_text : {true, false}) {
    check(db.exec("DELETE FROM typed").ok());
    auto insert = db.prepare_cached("INSERT INTO typed VALUES (?1, ?1, ?1, ?1)");
    if (as_text) {
      insert->bind(1, input);
    } else {
      insert->bind_blob(1, input);
    }
    check(insert->run().ok());
    auto stored = db.prepare_cached("SELECT typeof(t), typeof(i), typeof(r), typeof(b) FROM typed");
    check(stored->step().value_or(false));
    auto expected = db.prepare_cached("SELECT checked(?1, 0), checked(?1, 1), checked(?1, 2), checked(?1, 3)");
    if (as_text) {
      expected->bind(1, input);
    } else {
      expected->bind_blob(1, input);
    }
    check(expected->step().value_or(false));
    for (int column = 0; column < 4; ++column) {
      const std::string type = stored->text(column).value();
      const std::string judged = expected->text(column).value();
      const int code = type == "integer" ? SQLITE_INTEGER : type == "real" ? SQLITE_FLOAT : type == "text" ? SQLITE_TEXT : SQLITE_BLOB;
      check(judged.substr(0, judged.find(' ')) == std::to_string(code));
      check(judged.substr(judged.find(' ') + 1) == (as_text && sqlite::valid_utf8(input) ? "1" : "0"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Terms: the expression is terms joined by " OR ", at most twelve.
  const std::string expression = rag_store::fts_match_expression(input);
  std::size_t terms = 0;
  for (std::size_t pos = 0; pos < expression.size();) {
    std::size_t end = expression.find(" OR ", pos);
    if (end == std::string::npos) end = expression.size();
    check(is_quoted_term(std::string_view(expression).substr(pos, end - pos)));
    ++terms;
    pos = end == expression.size() ? end : end + 4;
  }
  check(terms <= rag_store::kMaxFtsTerms);
  auto tokens = rag_store::fts_query_tokens(input);
  while (auto t = tokens.next()) check(is_quoted_term(*t) && text::is_valid_utf8(*t));

  // Vectors: whole floats decode and encode back to the same bytes; any query scores without fault.
  if (auto v = rag_store::decode_embedding(input)) {
    check(rag_store::encode_embedding(*v) == input);
    const float norm = rag_store::vector_norm(*v);
    (void)rag_store::cosine_score(*v, norm, *v);
    // Scored side by side as the search scores its candidates (a group of sixteen rows and a partial
    // one), each of the vector's rotations gets the score it gets alone: the same bits, or NaN for NaN.
    constexpr std::size_t kRows = 19;
    const std::size_t n = v->size();
    std::vector<float> rows(kRows * n);
    for (std::size_t k = 0; k < kRows; ++k) {
      for (std::size_t i = 0; i < n; ++i) rows[k * n + i] = (*v)[(i + k) % n];
    }
    for (auto side_by_side : {rag_store::SideBySide::widest, rag_store::SideBySide::portable}) {
      std::vector<float> together(kRows);
      rag_store::cosine_scores(*v, norm, rows.data(), kRows, together.data(), side_by_side);
      for (std::size_t k = 0; k < kRows; ++k) {
        const float alone = rag_store::cosine_score(*v, norm, std::span<const float>(rows.data() + k * n, n));
        check(std::bit_cast<std::uint32_t>(together[k]) == std::bit_cast<std::uint32_t>(alone) ||
              (together[k] != together[k] && alone != alone));
      }
    }
  } else {
    check(size % 4 != 0);
  }

  // Snapshots: the recovered text is JSON again, and an object gets the failed members.
  auto recovered = rag_store::recovered_snapshot_text(input, 7);
  auto value = wire_types::decode_document<wire_types::JsonValue>(input);
  check(recovered.has_value() == value.ok());
  if (recovered) {
    auto back = wire_types::decode_document<wire_types::JsonValue>(*recovered);
    check(back.ok());
    if (back->is_object()) check(back->as_object().at("error_code") == wire_types::JsonValue("backend_restarted"));
  }
  // A snapshot that reads writes a text that reads back as the same snapshot.
  if (auto snapshot = wire_types::read_index_snapshot(input)) {
    auto written = wire_types::to_compact(*snapshot);
    check(written.ok());
    auto again = wire_types::read_index_snapshot(*written);
    check(again.ok() && *again == *snapshot);
  }
  if (text::is_valid_utf8(input)) check(wire_types::read_index_snapshot(rag_store::minimal_failed_snapshot(input, input, 3)).ok());

  check_backup_value(input);

  // Identities: a stored text that reads writes a text that reads back as the same record.
  if (auto identity = wire_types::read_embed_identity(input)) {
    auto written = rag_store::embed_identity_to_json(*identity);
    check(written.ok());
    auto again = wire_types::read_embed_identity(*written);
    check(again.ok() && *again == *identity);
    check(rag_store::embed_identity_to_value(*identity).ok());
  }
  return 0;
}
