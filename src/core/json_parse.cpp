/*
 * Parses JSON text with a recursive-descent Parser that moves one byte position through the text.
 * parse_value picks a branch from the first byte. Arrays and objects recurse with depth + 1 and
 * are refused at kMaxJsonDepth. The first failure stores its message in error_ through fail, every
 * caller then returns false at once, and parse_document reports that message. Strings are
 * validated as UTF-8 and copied directly when they hold no escape. Numbers go through from_chars,
 * and out-of-range results become infinity or zero.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/utf8.h"

namespace qx::core {
namespace {

bool is_json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// This only gathers the run; parse_number decides whether it is a number. So "1-2" forms one run,
// which then fails there.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a run that converts but lies outside the float range: whether its magnitude is huge
// (it becomes infinite) rather than tiny (it becomes zero). The two are hundreds of decimal
// orders apart, so the position of the first significant digit plus the exponent decides.
bool overflows(std::string_view run) {
  long long position = 0;  // decimal exponent of the first significant digit, roughly
  bool seen_point = false, seen_digit = false;
  std::size_t i = 0;
  for (; i < run.size() && run[i] != 'e' && run[i] != 'E'; ++i) {
    const char c = run[i];
    if (c == '.') {
      seen_point = true;
    } else if (c >= '1' && c <= '9' && !seen_digit) {
      seen_digit = true;
      // A first nonzero digit after the point sits below units: ".5" gives -1, and "0.05" gives -2
      // because the zero before the 5 was counted at the branch below.
      if (seen_point) --position;
    } else if (c >= '0' && c <= '9') {
      // Each digit after the first one and before the point raises the position, so "123" ends at
      // 2, which is 1.23e2.
      if (seen_digit && !seen_point) ++position;
      if (!seen_digit && seen_point) --position;
    }
  }
  long long exponent = 0;
  if (i < run.size()) {
    ++i;
    bool negative = false;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) negative = run[i++] == '-';
    for (; i < run.size(); ++i) {
      // The cap keeps the accumulation from overflowing, and any exponent that large already
      // decides the sign of the sum.
      if (exponent < 100'000'000) exponent = exponent * 10 + (run[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 0 + 400 > 0, which becomes infinity; "1e-400" gives -400, which becomes zero.
  return position + exponent > 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<JsonValue, std::string> parse_document() {
    JsonValue value;
    skip_blanks();
    if (!parse_value(value, 0)) return std::unexpected(std::move(error_));
    skip_blanks();
    // Anything but blanks after the one value fails, so "1 2" is refused.
    if (pos_ < text_.size())
      return std::unexpected(fmt::format("trailing characters at byte {}", pos_));
    return value;
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  void skip_blanks() {
    while (pos_ < text_.size() && is_json_blank(text_[pos_]))
      ++pos_;
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool parse_value(JsonValue& out, std::size_t depth) {
    if (pos_ >= text_.size()) return fail("unexpected end of input");
    switch (text_[pos_]) {
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case '[':
        return parse_array(out, depth);
      case '{':
        return parse_object(out, depth);
      case 't':
        return parse_literal("true", JsonValue(true), out);
      case 'f':
        return parse_literal("false", JsonValue(false), out);
      case 'n':
        return parse_literal("null", JsonValue(), out);
      default:
        // Any other first byte goes here. A byte that is no number character, such as '}', fails
        // as an invalid value.
        return parse_number(out);
    }
  }

  bool parse_literal(std::string_view word, JsonValue value, JsonValue& out) {
    // Only the prefix is compared, so "nullx" reads null and the caller then fails at 'x'.
    if (!text_.substr(pos_).starts_with(word)) {
      return fail(fmt::format("invalid literal at byte {}", pos_));
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_number(JsonValue& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_number_char(text_[pos_]))
      ++pos_;
    if (pos_ == start) return fail(fmt::format("invalid value at byte {}", start));
    const std::string_view run = text_.substr(start, pos_ - start);

    // One optional sign; from_chars itself takes neither a plus nor a sign after a plus.
    std::string_view digits = run;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Refuses a bare sign and a second sign, as in "+-1".
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
      return fail("invalid number");
    }
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return fail("invalid number");
    // from_chars leaves value untouched on a range error, so the magnitude is rebuilt from the
    // text by overflows.
    if (error == std::errc::result_out_of_range) {
      value = overflows(digits) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{}) {
      return fail("invalid number");
    }
    // The sign is applied after conversion, so "-0" gives negative zero and "-1e400" gives
    // negative infinity.
    out = JsonValue(negative ? -value : value);
    return true;
  }

  bool parse_array(JsonValue& out, std::size_t depth) {
    // The top-level value has depth 0, so 512 nested containers parse and the 513th is refused.
    if (depth >= kMaxJsonDepth) return fail(fmt::format("nesting too deep at byte {}", pos_));
    ++pos_;
    JsonValue::Array elements;
    skip_blanks();
    if (at(']')) {
      ++pos_;
      out = JsonValue(std::move(elements));
      return true;
    }
    while (true) {
      skip_blanks();
      // Emplacing first lets parse_value fill the element in place; on failure the partial array
      // is discarded.
      if (!parse_value(elements.emplace_back(), depth + 1)) return false;
      skip_blanks();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        break;
      }
      // A trailing comma, as in "[1,]", has already reached parse_value at ']' and failed as an
      // invalid value.
      return fail(fmt::format("expected ',' or ']' at byte {}", pos_));
    }
    out = JsonValue(std::move(elements));
    return true;
  }

  bool parse_object(JsonValue& out, std::size_t depth) {
    if (depth >= kMaxJsonDepth) return fail(fmt::format("nesting too deep at byte {}", pos_));
    ++pos_;
    JsonValue::Object members;
    skip_blanks();
    if (at('}')) {
      ++pos_;
      out = JsonValue(std::move(members));
      return true;
    }
    while (true) {
      skip_blanks();
      if (!at('"')) return fail(fmt::format("expected string at byte {}", pos_));
      // Duplicate keys are all kept in order, and lookup later gives the first one.
      JsonMember& member = members.emplace_back();
      if (!parse_string(member.key)) return false;
      skip_blanks();
      if (!at(':')) return fail(fmt::format("expected ':' at byte {}", pos_));
      ++pos_;
      skip_blanks();
      if (!parse_value(member.value, depth + 1)) return false;
      skip_blanks();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at('}')) {
        ++pos_;
        break;
      }
      return fail(fmt::format("expected ',' or '}}' at byte {}", pos_));
    }
    out = JsonValue(std::move(members));
    return true;
  }

  // At an opening quote.
  bool parse_string(std::string& out) {
    const std::size_t start = ++pos_;
    bool escaped = false, non_ascii = false;
    std::size_t i = start;
    while (true) {
      if (i >= text_.size()) return fail("unterminated string");
      const char c = text_[i];
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        // Skipping two bytes steps over the escaped character, so an escaped quote does not end
        // the string. The escape itself is checked in decode_escapes.
        i += 2;
        continue;
      }
      non_ascii |= static_cast<unsigned char>(c) >= 0x80;
      ++i;
    }
    const std::string_view content = text_.substr(start, i - start);
    pos_ = i + 1;
    // Only content holding a byte of 0x80 or above is validated, so pure ASCII skips the scan.
    if (non_ascii && !is_valid_utf8(content)) return fail("invalid utf-8");
    if (!escaped) {
      out.assign(content);
      return true;
    }
    return decode_escapes(content, out);
  }

  bool decode_escapes(std::string_view content, std::string& out) {
    out.clear();
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
      const char c = content[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i >= content.size()) return fail("bad escape");
      switch (content[i]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t unit = 0;
          for (int k = 1; k <= 4; ++k) {
            const int digit = i + k < content.size() ? hex_digit(content[i + k]) : -1;
            if (digit < 0) return fail("bad \\u escape");
            unit = unit << 4 | static_cast<char32_t>(digit);
          }
          // Together with the loop's ++i, this moves past all four digits.
          i += 4;
          // Surrogate halves are not paired up: each becomes the replacement character.
          append_utf8(out, unit >= 0xd800 && unit <= 0xdfff ? char32_t{0xfffd} : unit);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Each call uses a fresh Parser, so position and error never carry over between calls.
std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

}  // namespace qx::core
