/*
 * Implements the JsonValue accessors and edits, plus free helpers that wrap find. Lookups scan an
 * object's members in order and stop at the first matching key. With a duplicated key, only the
 * first copy is read or replaced by set.
 */
#include "core/json.h"

namespace qx::core {

std::optional<bool> JsonValue::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<double> JsonValue::as_number() const {
  if (const double* n = std::get_if<double>(&data_)) return *n;
  return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* members = as_object();
  if (!members) return nullptr;
  for (const JsonMember& member : *members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  // Reuses the const search. Casting the result back is sound because *this is non-const here.
  return const_cast<JsonValue*>(static_cast<const JsonValue&>(*this).find(key));
}

JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  // Any other kind, including a non-empty array, is replaced and its content dropped.
  if (!is_object()) data_ = Object{};
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  Object& members = std::get<Object>(data_);
  // A new key goes at the end, keeping member order.
  members.push_back({std::string(key), std::move(value)});
  return members.back().value;
}

void JsonValue::push_back(JsonValue element) {
  if (!is_array()) data_ = Array{};
  std::get<Array>(data_).push_back(std::move(element));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // Variant equality compares kinds first, then contents. Objects compare member by member in
  // order, so the same members in another order are unequal.
  return a.data_ == b.data_;
}

const JsonValue* json_get(const JsonValue& value, std::string_view key) {
  return value.find(key);
}

std::optional<std::string> json_get_string(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(key);
  // A member that exists but is not a string counts as absent.
  if (!member || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

std::string json_get_string_or(const JsonValue& value, std::string_view key,
                               std::string_view fallback) {
  const JsonValue* member = value.find(key);
  if (!member || !member->is_string()) return std::string(fallback);
  return *member->as_string();
}

JsonValue json_string(std::string_view text) {
  return JsonValue(std::string(text));
}

JsonValue json_object(JsonValue::Object members) {
  return JsonValue(std::move(members));
}

}  // namespace qx::core
