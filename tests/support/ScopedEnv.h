// Sets an environment variable, or removes it when the value is null, for
// the life of the object; afterwards the variable is as it was before. Tests
// change the variables of their own process only, from one thread.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwall::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) previous = old;
    Set(value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Set(previous ? previous->c_str() : nullptr); }

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  const char* name;
  std::optional<std::string> previous;
};

}  // namespace tarnwall::test
