// Linked into every test program as an object of its own (not through the support library, where
// nothing would pull it in). A constructor with a priority runs before the static initializers of the
// program's files, so a file may still set one of the cleared variables for the whole program.

#include "support/clean_env.hpp"

namespace {

__attribute__((constructor(101))) void clear_at_start() { test_support::clear_backend_environment(); }

}  // namespace
