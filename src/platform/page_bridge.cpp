#include "platform/page_bridge.h"

namespace qx::platform {

struct PageBridge::Impl {};

std::string page_api_script(std::string_view, PageTransport) {
  return {};
}
std::string reply_json(const CommandOutcome&, std::optional<std::int64_t>) {
  return {};
}
std::string event_script(std::string_view, std::string_view) {
  return {};
}
std::string event_message_json(std::string_view, std::string_view) {
  return {};
}

PageBridge::PageBridge(const ShellConfig&) : impl_(std::make_unique<Impl>()) {}
PageBridge::~PageBridge() = default;
std::optional<PageAsset> PageBridge::serve(std::string_view) const {
  return std::nullopt;
}
bool PageBridge::may_listen(std::string_view) const {
  return false;
}
void PageBridge::open(std::function<bool(CommandCall&)>) {}
void PageBridge::close() {}
void PageBridge::handle(const std::string&, std::string_view, const PageWindowOps&,
                        std::function<void(std::string)> answer) {
  answer({});
}

}  // namespace qx::platform
