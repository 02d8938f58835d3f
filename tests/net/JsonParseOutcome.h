// The outcome of one JSON parse, for comparing two parsers: the value, or the
// exception's type, id and message. Shared by the block-list document tests
// and their fuzz target.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

namespace tarnwall::test {

struct JsonParseOutcome {
  bool threw = false;
  nlohmann::json value;
  std::string exceptionType;  // typeid name of the exception caught
  int id = 0;                 // nlohmann's error id; 0 for other exceptions
  std::string what;
};

template <typename Parse>
JsonParseOutcome RunJsonParse(Parse&& parse) {
  JsonParseOutcome outcome;
  try {
    outcome.value = std::forward<Parse>(parse)();
  } catch (const nlohmann::json::exception& e) {
    outcome.threw = true;
    outcome.exceptionType = typeid(e).name();
    outcome.id = e.id;
    outcome.what = e.what();
  } catch (const std::exception& e) {
    outcome.threw = true;
    outcome.exceptionType = typeid(e).name();
    outcome.what = e.what();
  }
  return outcome;
}

// Equal and of the same type all the way down: operator== of the library
// takes 0 (unsigned), 0 (signed) and 0.0 as one value, which would hide a
// number read with the wrong type; -0.0 and 0.0 are told apart too.
inline bool StrictlyEqual(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
        if (it.key() != jt.key() || !StrictlyEqual(it.value(), jt.value())) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!StrictlyEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float:
      return a == b && std::signbit(a.get<double>()) == std::signbit(b.get<double>());
    default: return a == b;
  }
}

inline bool SameOutcome(const JsonParseOutcome& a, const JsonParseOutcome& b) {
  if (a.threw != b.threw) return false;
  if (a.threw) return a.exceptionType == b.exceptionType && a.id == b.id && a.what == b.what;
  return StrictlyEqual(a.value, b.value);
}

}  // namespace tarnwall::test
