#include "wire/json_value.h"

namespace tarnwick::wire {

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* object = as_object();
  if (object == nullptr) return nullptr;
  // From the back: in an object built by code with a repeated key, the last one counts.
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

}  // namespace tarnwick::wire
