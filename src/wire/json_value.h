// A JSON value held as a tree: the type of a tool's `parameters` and of a model's verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::wire {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members in ascending byte order of their keys, one per key (the last duplicate read wins).
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  // Integers: u64 when not negative and fitting, i64 when negative and fitting, else double.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      value = nullptr;

  bool operator==(const JsonValue&) const = default;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&value); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&value); }
  // The member with this key, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key) {
    return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
  }
};

// Takes the members of a JSON object one by one, in the order they are read.
class JsonMemberSink {
 public:
  virtual void member(std::string_view key, JsonValue&& value) = 0;

 protected:
  ~JsonMemberSink() = default;
};

}  // namespace tarnwick::wire
