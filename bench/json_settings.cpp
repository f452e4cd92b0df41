// Parse and pretty-write a settings document of 50 machines: our JSON beside nlohmann-json.

#include <fmt/core.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "run_report.h"

namespace {

std::string settings_text() {
  std::string text = R"({
  "version": 1,
  "install_id": "9f86d081884c7d65",
  "self_id": "pc",
  "general": {"autostart": true, "close_behavior": "tray", "auto_reconnect": true,
              "auto_update": true, "discovery": true, "discoverable": false},
  "appearance": {"theme": "system", "language": "zh", "floatbar": "1.2", "float_window": true},
  "crossing": {"enabled": true, "dwell_ms": 100, "block_corners": true, "swap_cmd_win": true,
               "wheel": "system", "locked": false},
  "clipboard": {"sync_text": true, "sync_files": true, "sync_image": true,
                "limit_bytes": 1048576, "history_count": 10},
  "hotkeys": [
    {"id": "switch-next", "keys": "Ctrl+Alt+\u2192"},
    {"id": "switch-prev", "keys": "Ctrl+Alt+←"},
    {"id": "lock", "keys": "Ctrl+Alt+L"},
    {"id": "goto-pc", "keys": "Ctrl+Alt+1"}
  ],
  "machines": [)";
  // The machine entries differ by index. For i = 2 the entry gets id peer-192-168-1-2, os linux,
  // role controlled, resolution 1922 by 1080, x -168, y 6.5 and on_canvas false.
  for (int i = 0; i < 50; ++i) {
    // Doubled braces are fmt's escape for literal braces. The first entry gets an empty separator,
    // so the array has no leading comma. The token is two 64-bit products, each printed as 16 hex
    // digits.
    text += fmt::format(
        R"({}
    {{"id": "peer-192-168-1-{}", "name": "工作站 {}", "os": "{}", "role": "{}",
     "resolution": [{}, {}], "x": {}, "y": {}.5, "w": 0, "h": 0,
     "addr": "192.168.1.{}:24801", "token": "{:016x}{:016x}", "on_canvas": {}}})",
        i == 0 ? "" : ",", i, i, i % 3 == 0 ? "windows" : "linux",
        i == 0 ? "controller" : "controlled", 1920 + i, 1080, -192 + 12 * i, i * 3, i,
        0x9e3779b97f4a7c15ull * (i + 1), 0xc2b2ae3d27d4eb4full * (i + 7), i % 2 ? "true" : "false");
  }
  // Closes the machines array and the root object that the raw string left open.
  text += "\n  ]\n}";
  return text;
}

void BM_OwnJsonParseWrite(benchmark::State& state) {
  const std::string text = settings_text();
  for (auto _ : state) {
    auto doc = qx::core::parse_json(text);
    // Dereferences without a check, relying on main having confirmed that this text parses.
    std::string out = qx::core::to_pretty_json(*doc);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts only the input text, so the two benchmarks share one byte count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OwnJsonParseWrite)->Repetitions(5);

void BM_NlohmannParseWrite(benchmark::State& state) {
  const std::string text = settings_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    // An indent of two gives nlohmann's pretty form, to match the pretty writer timed above.
    std::string out = doc.dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseWrite)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  const std::string text = settings_text();
  // With a null callback and exceptions turned off, nlohmann returns a discarded value instead of
  // throwing.
  if (!qx::core::parse_json(text) || nlohmann::json::parse(text, nullptr, false).is_discarded()) {
    fmt::print(stderr, "the benchmark document does not parse\n");
    return 1;
  }
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  if (!report.has("BM_OwnJsonParseWrite") || !report.has("BM_NlohmannParseWrite")) return 0;
  // A reference/own ratio above 1 means our code took less time per iteration.
  const double own = report.seconds_per_iteration("BM_OwnJsonParseWrite");
  const double reference = report.seconds_per_iteration("BM_NlohmannParseWrite");
  fmt::print(
      "settings.json with 50 machines ({} bytes), parse + pretty write: {:.1f} us, nlohmann-json "
      "{:.1f} us: {:.2f}x as fast (goal: above 1)\n",
      text.size(), own * 1e6, reference * 1e6, reference / own);
  return 0;
}
