/*
 * Writes a JsonValue as indented text. write_json recurses through arrays and objects, puts each
 * element on its own line one level deeper, and closes the container at the caller's depth. Empty
 * containers stay on one line. write_json_string copies runs of ordinary bytes in one append and
 * escapes only quotes, backslashes and control bytes.
 */
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/json.h"

namespace qx::core {
namespace {

void write_number(double n, std::string& out) {
  // Only an overflowing number text or arithmetic makes a non-finite number, and JSON has no
  // word for it. null keeps the document readable; readers fall back to their default.
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  // Fixed notation of any finite double fits: the largest has 309 integer digits, and the smallest
  // subnormal runs to a few hundred places.
  char buffer[512];
  std::to_chars_result result;
  // Whole values below 1e15 in magnitude are written as integers, so 3.0 becomes "3". The bound
  // keeps the cast within int64.
  if (n == std::trunc(n) && std::fabs(n) < 1e15) {
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(n));
  } else {
    // Shortest digits that read back as the same float, in positional notation.
    result = std::to_chars(buffer, buffer + sizeof buffer, n, std::chars_format::fixed);
  }
  out.append(buffer, result.ptr);
}

void indent(std::size_t depth, std::string& out) {
  out.append(2 * depth, ' ');
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes 0x80 and above pass through, so UTF-8 text is copied unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending run of plain bytes before this escape; run_start then skips the escaped
    // byte.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  // Flushes the final run, which is the whole text when nothing needed escaping.
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void write_json(const JsonValue& value, std::size_t depth, std::string& out) {
  switch (value.kind()) {
    case JsonKind::Null:
      out += "null";
      return;
    case JsonKind::Bool:
      out += *value.as_bool() ? "true" : "false";
      return;
    case JsonKind::Number:
      write_number(*value.as_number(), out);
      return;
    case JsonKind::String:
      write_json_string(*value.as_string(), out);
      return;
    case JsonKind::Array: {
      const JsonValue::Array& elements = *value.as_array();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < elements.size(); ++i) {
        indent(depth + 1, out);
        write_json(elements[i], depth + 1, out);
        // No comma follows the last element.
        if (i + 1 < elements.size()) out += ',';
        out += '\n';
      }
      indent(depth, out);
      out += ']';
      return;
    }
    case JsonKind::Object: {
      const JsonValue::Object& members = *value.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(depth + 1, out);
        // Keys are escaped like any other string.
        write_json_string(members[i].key, out);
        out += ": ";
        write_json(members[i].value, depth + 1, out);
        if (i + 1 < members.size()) out += ',';
        out += '\n';
      }
      indent(depth, out);
      out += '}';
      return;
    }
  }
}

std::string to_pretty_json(const JsonValue& value) {
  std::string out;
  write_json(value, 0, out);
  return out;
}

}  // namespace qx::core
