/*
 * Sorts free-text log lines into a category and a level by looking for fixed words in a
 * lower-cased copy of the line. Each rule list is checked in turn and the first hit decides, so
 * the order of the checks carries the meaning. The text helpers turn the results back into the
 * names the log view shows.
 */
#include "core/log_classify.h"

#include <initializer_list>
#include <string>

namespace qx::core {
namespace {

// Lower-cases as far as the rules can tell: every word they look for is ASCII, and the only
// non-ASCII character whose lower case is an ASCII letter is the Kelvin sign (k).
std::string lower_for_matching(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (line.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      // Skip the sign's two further bytes so they are not copied after the 'k'.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Order matters: "devices_connect ok" also holds "connect" but stops at Account, and "relay
// session" is Relay, not Session.
LogCategory log_category(std::string_view line) {
  const std::string text = lower_for_matching(line);
  if (contains_any(text, {"relay"})) return LogCategory::Relay;
  if (contains_any(text, {"update"})) return LogCategory::Update;
  if (contains_any(text, {"pairing", "paired", "pair "})) return LogCategory::Pairing;
  if (contains_any(text, {"permission", "accessibility", "input monitoring"})) {
    return LogCategory::Permission;
  }
  if (contains_any(text, {"devices_connect", "devices_", "preauth", "apply_grants", "auth"})) {
    return LogCategory::Account;
  }
  if (contains_any(text, {"controller", "session", "connect"})) return LogCategory::Session;
  if (contains_any(text, {"engine", "listening", "worker"})) return LogCategory::Engine;
  return LogCategory::System;
}

// Error words win over warning words: "timed out, retry failed" is Error.
LogLevel log_level(std::string_view line) {
  const std::string text = lower_for_matching(line);
  if (contains_any(text, {"failed", "failure", "error", "panicked", "refused", "denied"})) {
    return LogLevel::Error;
  }
  if (contains_any(text,
                   {"missing", "not granted", "timed out", "timeout", "will reconnect", "retry"})) {
    return LogLevel::Warn;
  }
  return LogLevel::Info;
}

// Every enumerator has a case; the return after the switch covers a value outside the enum, such
// as a byte cast into it.
std::string_view log_category_text(LogCategory category) {
  switch (category) {
    case LogCategory::Relay:
      return "relay";
    case LogCategory::Update:
      return "update";
    case LogCategory::Pairing:
      return "pairing";
    case LogCategory::Permission:
      return "permission";
    case LogCategory::Account:
      return "account";
    case LogCategory::Session:
      return "session";
    case LogCategory::Engine:
      return "engine";
    case LogCategory::System:
      return "system";
  }
  return "system";
}

// Same fallback as for categories: an out-of-range level reads as info.
std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
  }
  return "info";
}

}  // namespace qx::core
