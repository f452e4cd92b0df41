/*
 * Starts and stops an engine and turns listener failures into a sentence for the user.
 * start_engine publishes "starting" and launches engine_main on its own thread. engine_main starts
 * the listener and the optional workers, waits for the listener, and reports its failure unless a
 * stop was requested; it then joins the rest. engine_stop sets the stop signals, shuts live
 * sockets and hands the engine thread to the context's retired set instead of joining it.
 */
#include "engine/supervisor/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "core/engine_log.h"
#include "engine/pairing/grants.h"
#include "engine/supervisor/listener.h"

namespace qx::engine {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(
      needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char because std::tolower on a negative char value is
  // undefined.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Runs a worker on its own thread; a thread that cannot be started is logged and skipped.
OwnedThread start_worker(EngineShared& shared, std::string_view name, std::function<void()> body) {
  try {
    // A thread that fails to start leaves an empty OwnedThread, and the engine runs on without
    // that worker.
    return OwnedThread(std::move(body));
  } catch (const std::system_error& e) {
    core::append_engine_log(
        shared.config_dir, fmt::format("engine could not start its {} thread: {}", name, e.what()));
    return {};
  }
}

}  // namespace

EngineHandle::EngineHandle(std::shared_ptr<EngineShared> s, OwnedThread t, std::uint16_t p)
    : shared(std::move(s)), thread(std::move(t)), port(p) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this != &other) {
    // The engine this handle already holds is stopped before the other handle's engine is taken
    // over.
    if (shared && thread.joinable()) engine_stop(*this);
    shared = std::move(other.shared);
    thread = std::move(other.thread);
    port = other.port;
  }
  return *this;
}

EngineHandle::~EngineHandle() {
  if (shared && thread.joinable()) engine_stop(*this);
}

std::string listener_failure_detail(std::string_view error_text, std::uint16_t port) {
  const std::string lower = lowered(error_text);
  // Patterns are tried in order and the first match wins. Matching runs on the lowered text,
  // except the no-paired-device check, which reads the original text. For example, "Address
  // already in use (os error 98)" lowers to a text containing "address already in use" and gets
  // the port-in-use sentence with the port.
  if (contains_any(lower,
                   {"addrinuse", "address already in use", "os error 10048", "os error 98"})) {
    return fmt::format(
        "端口 {} 已被占用——多半是已有一个 Quorvex 在运行（看一眼任务栏托盘），或其他程序占了这个"
        "端口。处理：关掉多余的 Quorvex 实例或占用端口的程序后，点「重试」。",
        port);
  }
  if (error_text.find("no paired device") != std::string_view::npos) {
    return "还没有配对的设备，引擎无处连接。处理：先打开「添加设备」，与另一台电脑完成配对，配对成"
           "功"
           "后引擎会自动连接。";
  }
  if (contains_any(lower,
                   {"accessdenied", "permission", "os error 5", "os error 13", "os error 10013"})) {
    return "权限不足，引擎没能启动。处理：Windows 上请在防火墙弹窗里允许 Quorvex "
           "联网（或以管理员身份"
           "运行）；macOS 上请到 系统设置 → 隐私与安全性 → 辅助功能 与 输入监控 里勾选 "
           "Quorvex，然后"
           "点「重试」。";
  }
  if (contains_any(lower, {"timed out", "timeout"})) {
    return "连接超时，对方电脑没有回应。处理：确认两台电脑在同一局域网、对方也开着 Quorvex，然后点"
           "「重试」。";
  }
  // Any other text is passed through inside a generic retry sentence.
  return fmt::format("引擎启动失败：{}。处理：点「重试」再试一次；仍失败请把诊断日志发给我们排查。",
                     error_text);
}

EngineHandle start_engine(EngineContext& context, core::Settings settings,
                          PeerPairedCallback on_peer_paired) {
  context.retired.reap();
  auto shared = std::make_shared<EngineShared>(context, load_grants(context.config_dir));
  // The status reads "starting" before the thread exists, so a failed start below overwrites it
  // with an error.
  publish_status(*shared, new_status(phase::kStarting));
  const std::uint16_t port = context.timings.listen_port;
  OwnedThread thread;
  try {
    thread = OwnedThread([settings = std::move(settings), shared,
                          on_peer_paired = std::move(on_peer_paired), port]() mutable {
      engine_main(std::move(settings), std::move(shared), std::move(on_peer_paired), port);
    });
  } catch (const std::system_error& e) {
    const std::string text = fmt::format("engine thread could not start: {}", e.what());
    core::append_engine_log(context.config_dir, text);
    EngineStatus status = new_status(phase::kError);
    status.detail = listener_failure_detail(text, port);
    publish_status(*shared, status);
  }
  return EngineHandle(std::move(shared), std::move(thread), port);
}

void engine_main(core::Settings settings, std::shared_ptr<EngineShared> shared,
                 PeerPairedCallback on_peer_paired, std::uint16_t port) {
  EngineContext& ctx = shared->context;
  // Declared first so that its threads are joined after everything below them.
  ThreadSet sessions;

  // The listener lambda writes outcome by reference, and outcome is read only after
  // listener.join(). The failure default therefore remains whenever listener_loop threw.
  net::IoResult<void> outcome =
      net::io_fail(net::IoKind::Other, "engine listener thread died unexpectedly");
  OwnedThread listener = start_worker(*shared, "listener", [&] {
    try {
      outcome = listener_loop(settings, shared, on_peer_paired, port, sessions);
    } catch (...) {
      // The default outcome above stands for a listener that ended abnormally.
    }
  });
  OwnedThread responder;
  // Grants are read once, at start, so an engine without them never starts the responder.
  if (!shared->grants.empty() && ctx.workers.relay_responder) {
    responder = start_worker(*shared, "relay responder",
                             [run = ctx.workers.relay_responder, shared] { run(shared); });
  }
  OwnedThread connect_loop;
  if (ctx.workers.connect_loop) {
    connect_loop =
        start_worker(*shared, "connect loop",
                     [run = ctx.workers.connect_loop, settings, shared] { run(settings, shared); });
  }

  listener.join();
  // A failure after a stop was requested is the expected end of the loop and is not shown to the
  // user. The port reported comes from listen_port(*shared), not from the port argument.
  if (!outcome && !shared->stop.load()) {
    const std::string& text = outcome.error().text;
    const std::uint16_t shown = listen_port(*shared);
    core::append_engine_log(shared->config_dir,
                            fmt::format("engine worker failed on port {}: {}", shown, text));
    EngineStatus status = new_status(phase::kError);
    status.detail = listener_failure_detail(text, shown);
    publish_status(*shared, status);
  }
  // The connect loop, the responder and the sessions end on the stop flag.
  connect_loop.join();
  responder.join();
  sessions.join_all();
}

void engine_stop(EngineHandle& handle) {
  if (!handle.shared) return;
  EngineShared& shared = *handle.shared;
  EngineContext& ctx = shared.context;
  core::append_engine_log(shared.config_dir, "engine stop requested");
  // Both the atomic flag and the stop request are set, for workers that watch either one.
  shared.stop.store(true);
  shared.stopping.request_stop();
  // Sessions blocked in a read would otherwise wait out their read time-out.
  shared.live_sockets.shut_down_all();
  // The thread is not joined here but handed to the context's retired set. engine_stop therefore
  // returns while engine_main may still be winding down, and the handle no longer owns that
  // thread.
  if (handle.thread.joinable()) {
    ctx.retired.reap();
    ctx.retired.adopt(std::move(handle.thread));
  }
  publish_status(shared, new_status(phase::kStopped));
}

}  // namespace qx::engine
