#pragma once
// The environment a test program starts from. Every test program clears, before anything of its own
// runs (support/clean_env_at_start.cpp), the variables that the backend reads and those that change
// what the programs it drives do (curl's proxies for the engine client; git's repository, configuration
// and message language), so that the settings of the machine the tests run on never change a result.
// A test that needs one of them sets it itself (test_support::ScopedEnv, or a static initializer of its
// file: those run after the clearing). HOME and TMPDIR stay: tests point HOME at fresh temporary folders
// of their own (test_support::TempHome), which are made under TMPDIR.

#include <string_view>

namespace test_support {

// Whether a variable of this name is cleared at start.
bool is_cleared_variable(std::string_view name);

// Unsets every variable of the environment that is_cleared_variable names.
void clear_backend_environment();

}  // namespace test_support
