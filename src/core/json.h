#pragma once

// The program's own JSON document: the files of the configuration folder, account-service bodies,
// the update manifest and command replies are built, read and written with it. Objects keep their
// members in order and may hold a key twice; lookup gives the first match.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qx::core {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  // Defined after JsonMember: building the variant needs every alternative complete.
  JsonValue();
  JsonValue(std::nullptr_t);
  JsonValue(bool b);
  JsonValue(double n);
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, double>)
      JsonValue(T n);
  JsonValue(std::string s);
  JsonValue(std::string_view s);
  JsonValue(const char* s);
  JsonValue(Array elements);
  JsonValue(Object members);
  // Other pointers would silently become booleans.
  JsonValue(const void*) = delete;

  JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_number() const { return kind() == JsonKind::Number; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  // Each gives the content when the value is of that kind, else none (or null).
  std::optional<bool> as_bool() const;
  std::optional<double> as_number() const;
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // The value of the first member named key; null when this is no object or has no such member.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);

  // Replaces the value of the first member named key, or appends a member. A value that is not
  // an object becomes an empty object first.
  JsonValue& set(std::string_view key, JsonValue value);
  // Appends an element. A value that is not an array becomes an empty array first.
  void push_back(JsonValue element);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // The order of the alternatives follows JsonKind.
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) {}
inline JsonValue::JsonValue(bool b) : data_(b) {}
inline JsonValue::JsonValue(double n) : data_(n) {}
template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, double>) inline JsonValue::JsonValue(T n)
    : data_(static_cast<double>(n)) {}
inline JsonValue::JsonValue(std::string s) : data_(std::move(s)) {}
inline JsonValue::JsonValue(std::string_view s) : data_(std::string(s)) {}
inline JsonValue::JsonValue(const char* s) : data_(std::string(s)) {}
inline JsonValue::JsonValue(Array elements) : data_(std::move(elements)) {}
inline JsonValue::JsonValue(Object members) : data_(std::move(members)) {}

// Arrays and objects nested deeper than this are refused, so hostile input cannot exhaust the
// stack of the recursive parser.
inline constexpr std::size_t kMaxJsonDepth = 512;

// One value with optional white space around it; the error is a one-line English text with the
// byte offset where the text went wrong.
std::expected<JsonValue, std::string> parse_json(std::string_view text);

// Appends the pretty text of value to out: two-space indentation, depth being the indentation
// level of the line on which the value starts (0 for a document). No final line break.
void write_json(const JsonValue& value, std::size_t depth, std::string& out);
// Appends one string literal, quotes and escapes included.
void write_json_string(std::string_view text, std::string& out);
// The pretty text of a whole document.
std::string to_pretty_json(const JsonValue& value);

const JsonValue* json_get(const JsonValue& value, std::string_view key);
std::optional<std::string> json_get_string(const JsonValue& value, std::string_view key);
std::string json_get_string_or(const JsonValue& value, std::string_view key,
                               std::string_view fallback);
JsonValue json_string(std::string_view text);
// json_object({{"email", "a@b.c"}, {"ok", true}}): members in the order given.
JsonValue json_object(JsonValue::Object members);

}  // namespace qx::core
