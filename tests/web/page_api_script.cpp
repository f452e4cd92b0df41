// Prints, as one JSON object, the page API script that the WebView2 shell injects into window
// "main", and messages the native side posts back for a few outcomes, so that the page tests
// run the pages on that script and answer them in the native side's own form.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/page_bridge.h"

int main() {
  using namespace qx::platform;
  using nlohmann::json;
  const auto sample = [](std::int64_t id, const CommandOutcome& outcome, json result) {
    return json{{"id", id}, {"result", result}, {"message", json::parse(reply_json(outcome, id))}};
  };
  const std::string payload = R"({"phase":"error","message":"校验失败"})";
  const json out = {
      {"script", page_api_script("main", PageTransport::WebViewMessages)},
      {"replies",
       {
           sample(1, CommandReply{std::string("{\"ip\": \"10.0.0.5\"}")},
                  {{"value", "{\"ip\": \"10.0.0.5\"}"}}),
           sample(2, CommandReply{true}, {{"value", true}}),
           sample(3, CommandReply{}, {{"value", nullptr}}),
           sample(4, std::unexpected(std::string("导出失败：磁盘已满")),
                  {{"error", "导出失败：磁盘已满"}}),
       }},
      {"event",
       {{"name", "update-state"},
        {"payload", json::parse(payload)},
        {"message", json::parse(event_message_json("update-state", payload))}}},
  };
  std::puts(out.dump().c_str());
  return 0;
}
