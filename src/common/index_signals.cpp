/*
 * Reads the diagnostics variable afresh at each call; unset, non-UTF-8 or any other text leaves
 * diagnostics off.
 */
#include "common/index_signals.hpp"

#include "common/text.hpp"
#include "common/env.hpp"

namespace index_signals {

bool rag_diagnostics_enabled() {
  const env::Value value = env::get_utf8(kDiagnosticsVariable);
  if (!value.is_text()) return false;
  const std::string v = text::ascii_lower(text::trim(value.bytes));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace index_signals
