// An environment variable set or cleared for a scope.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::testing {

// `value` nullptr clears the variable; the old value (or its absence) comes back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace tarnwick::testing
