/*
 * Sets or clears one environment variable for a scope; the destructor restores the earlier value,
 * or unsets the variable if it had none.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include <cstdlib>

namespace tarnwick::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied, because setenv may invalidate getenv's pointer.
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_, previous_->c_str(), 1);
  else
    ::unsetenv(name_);
}

}  // namespace tarnwick::testing
