/*
 * Drives the controller side's reconnecting loop toward one paired machine. It picks the target,
 * re-reads settings each round, and runs a session either straight to an address or through a
 * relay bridge on loopback. It then sorts the outcome into ending, waiting or retrying.
 * ConnectLoop keeps state across rounds: the target record, a rediscovered address to try next,
 * addresses that failed since the peer was last reached, and a failure count that indexes the wait
 * table and decides when the peer is declared offline. Every outside effect goes through
 * ConnectLoopEnv, which connect_loop_env fills with the real clock, sleep, settings and network
 * calls.
 */
#include "engine/controller/connect_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <thread>

#include "account/http_request.h"
#include "core/crossing_config.h"
#include "core/engine_log.h"
#include "core/settings_store.h"
#include "engine/controller/layout.h"
#include "engine/supervisor/engine_context.h"
#include "net/auth.h"
#include "net/udp_socket.h"

namespace qx::engine {
namespace {

using Clock = ConnectLoopEnv::Clock;

constexpr std::string_view kRelayPath = "relay";
constexpr std::string_view kAccountPrefix = "acct-";

bool has_text(const std::optional<std::string>& s) {
  return s.has_value();
}

// The machine this engine controls: the first paired machine with an address.
const core::Machine* choose_target(const core::Settings& settings) {
  for (const auto& m : settings.machines) {
    if (m.id != settings.self_id && has_text(m.token) && has_text(m.addr)) return &m;
  }
  return nullptr;
}

// The target's record in a re-read settings file: same token or same id.
std::optional<core::Machine> find_again(const core::Settings& reread, std::string_view self_id,
                                        const core::Machine& target) {
  for (const auto& m : reread.machines) {
    if (m.id == self_id || !has_text(m.token) || !has_text(m.addr)) continue;
    if ((target.token && *m.token == *target.token) || m.id == target.id) return m;
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

net::IoError other_error(std::string text) {
  return net::IoError{net::IoKind::Other, std::move(text)};
}

// Recognised only by its kind plus the text "(code 3)" in the error; after_failure waits on it
// without counting a failure.
bool held_by_another_controller(const net::IoError& e) {
  return e.kind == net::IoKind::PermissionDenied && e.text.find("(code 3)") != std::string::npos;
}

// An exact name wins. Failing that, a lone candidate is taken whatever its name, and several
// unmatched candidates give null.
template <class Candidate, class NameOf>
const Candidate* choose_by_name(std::span<const Candidate> candidates, std::string_view name,
                                NameOf name_of) {
  for (const auto& c : candidates) {
    if (name_of(c) == name) return &c;
  }
  return candidates.size() == 1 ? &candidates.front() : nullptr;
}

class ConnectLoop {
 public:
  ConnectLoop(const core::Settings& settings, EngineShared& shared, const ConnectLoopEnv& env)
      : settings_(settings),
        shared_(shared),
        env_(env),
        timings_(shared.context.timings.controller),
        auto_reconnect_(settings.general.auto_reconnect) {}

  void run();

 private:
  enum class Next { Continue, End };

  void log(std::string_view text) const { core::append_engine_log(shared_.config_dir, text); }
  bool stopping() const { return shared_.stop.load(); }

  net::IoResult<void> attempt(const core::Machine& working,
                              const std::shared_ptr<std::atomic<bool>>& reached);
  Next after_success(bool reached, Clock::duration lasted);
  Next after_failure(const net::IoError& error, const core::Machine& working, bool reached,
                     Clock::duration lasted);
  void heal(const core::Machine& working);
  std::optional<std::string> fresh(std::string addr) const;
  Next wait();
  void publish_end(std::string_view phase_name, std::string detail, bool repair = false);
  void finish();

  const core::Settings& settings_;
  EngineShared& shared_;
  const ConnectLoopEnv& env_;
  const ControllerTimings& timings_;
  const bool auto_reconnect_;

  // Refreshed from the re-read settings each round; its address changes only when a pending
  // address reached the peer.
  core::Machine target_;
  std::optional<std::string> pending_;
  // Addresses that failed since the peer was last reached; fresh refuses them.
  std::set<std::string> tried_;
  // Indexes reconnect_waits and counts toward offline_after; reaching the peer or a long session
  // resets it.
  std::uint32_t failures_ = 0;
};

void ConnectLoop::run() {
  const core::Machine* chosen = choose_target(settings_);
  if (chosen == nullptr) return;
  target_ = *chosen;
  if (!target_.on_canvas) {
    log(fmt::format("controller: {} is paired but not on the canvas; session loop skipped",
                    target_.name));
    return;
  }
  log(fmt::format("controller: session loop for {} at {}", target_.name, *target_.addr));
  if (stopping()) return;

  for (;;) {
    // Settings are re-read every round so that edits take effect; a target no longer in the file
    // keeps its last record.
    if (auto again = find_again(env_.reload_settings(), settings_.self_id, target_)) {
      if (!again->on_canvas) {
        log(fmt::format("controller: {} was removed from the canvas; session loop ends",
                        again->name));
        return finish();
      }
      target_ = std::move(*again);
    }

    core::Machine working = target_;
    // working is a copy, so a pending address reaches target_ only when the peer answers there.
    if (pending_) working.addr = pending_;
    publish_connecting(shared_, working,
                       working.path == kRelayPath
                           ? fmt::format("正在经跨网络中继连接 {}…", working.name)
                           : fmt::format("正在连接 {}…", working.name));

    const Clock::time_point start = env_.now();
    // The session receives this through args.reached; it is read after attempt returns, whatever
    // the result.
    auto reached_flag = std::make_shared<std::atomic<bool>>(false);
    const auto result = attempt(working, reached_flag);
    const bool reached = reached_flag->load();
    const Clock::duration lasted = env_.now() - start;

    // Reaching the peer adopts the pending address as the target's own and forgets the failed
    // addresses.
    if (reached) {
      if (pending_) target_.addr = std::exchange(pending_, std::nullopt);
      tried_.clear();
    }
    const Next next = result ? after_success(reached, lasted)
                             : after_failure(result.error(), working, reached, lasted);
    if (next == Next::End) return finish();
  }
}

net::IoResult<void> ConnectLoop::attempt(const core::Machine& working,
                                         const std::shared_ptr<std::atomic<bool>>& reached) {
  // The layout comes from the starting settings_, not the re-read file; a layout error ends this
  // attempt as an Other error.
  auto layout = build_layout(settings_);
  if (!layout) return std::unexpected(other_error(layout.error()));

  ControllerSessionArgs args;
  args.own_id = settings_.self_id;
  args.token = working.token;
  args.layout = std::move(*layout);
  args.crossing = core::build_crossing_config(settings_);
  args.target_id = working.id;
  args.target_name = working.name;
  args.healed_address = pending_;
  args.record_token = working.token;
  args.reached = reached;

  std::unique_ptr<RelayBridge> bridge;
  // A relay peer needs an acct- id and a token. The bridge gets the id without its prefix, and the
  // session dials the bridge's loopback port instead of the peer.
  if (working.path == kRelayPath) {
    if (!working.id.starts_with(kAccountPrefix)) {
      return std::unexpected(other_error("这个设备记录缺少账户设备号，没法走中继"));
    }
    if (!working.token) return std::unexpected(other_error("这个设备记录缺少连接凭据"));
    log(fmt::format("controller: {} is a relay-path peer, standing up the relay bridge",
                    working.name));
    auto opened = env_.open_relay_bridge(
        RelayBridgeRequest{.config_dir = shared_.config_dir,
                           .api_base = account::auth_api_base(),
                           .device_id = working.id.substr(kAccountPrefix.size()),
                           .token = *working.token,
                           .stop = &shared_.stop});
    if (!opened) return std::unexpected(opened.error());
    bridge = std::move(*opened);
    args.address = fmt::format("127.0.0.1:{}", bridge->port());
    args.path = bridge->path();
    args.label = bridge->label();
  } else {
    args.address = working.addr.value_or("");
  }
  auto result = env_.run_session(args);
  bridge.reset();  // the bridge is closed whatever the session's outcome
  return result;
}

// Without auto-reconnect, any clean end stops the loop. The failure count resets only if the peer
// was reached or the session lasted at least long_session; otherwise it is kept for the next wait.
ConnectLoop::Next ConnectLoop::after_success(bool reached, Clock::duration lasted) {
  if (stopping() || !auto_reconnect_) return Next::End;
  log("controller session ended; will reconnect");
  if (reached || lasted >= timings_.long_session) failures_ = 0;
  return wait();
}

ConnectLoop::Next ConnectLoop::after_failure(const net::IoError& error,
                                             const core::Machine& working, bool reached,
                                             Clock::duration lasted) {
  if (stopping()) return Next::End;
  log(fmt::format("controller session attempt failed: {}", error.text));

  // Another controller holding the peer is waited out at the current backoff with failures_
  // untouched, so this case never leads to offline.
  if (held_by_another_controller(error)) {
    publish_connecting(shared_, target_,
                       fmt::format("{} 正被其他电脑控制，等它断开后自动接上", target_.name));
    return wait();
  }
  // A pair-token rejection ends the loop at once with repair set, because no retry could change
  // it.
  if (net::is_auth_rejection(error)) {
    publish_end(
        phase::kError,
        fmt::format("对方拒绝了连接：两台电脑保存的配对信息对不上（{}）。处理：点「重新配对」，"
                    "重新向对方发起一次连接请求。",
                    target_.name),
        true);
    return Next::End;
  }
  // A long session that then failed restarts the count at 1 and skips the give-up checks; a drop
  // after an hour waits table[1] rather than a longer entry.
  if (reached && lasted >= timings_.long_session) {
    failures_ = 1;
  } else {
    ++failures_;
    // This check comes first, so without auto-reconnect an error ends the loop before
    // offline_after can.
    if (!auto_reconnect_ && failures_ >= timings_.give_up_without_reconnect) {
      publish_end(phase::kError, map_attempt_error(error));
      return Next::End;
    }
    if (failures_ >= timings_.offline_after) {
      log(
          fmt::format("controller: {} unreachable after {} attempts; declaring it offline and "
                      "stopping auto-reconnect",
                      target_.name, failures_));
      publish_end(phase::kOffline,
                  fmt::format("{} 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。",
                              target_.name));
      return Next::End;
    }
  }
  publish_connecting(shared_, target_, fmt::format("{}（将自动重试）", map_attempt_error(error)));
  // Only an unreached peer has its address healed.
  if (!reached) heal(working);
  return wait();
}

// An address found by healing is worth trying when it is new: not the target's own and not
// one that already failed since the peer was last reached.
std::optional<std::string> ConnectLoop::fresh(std::string addr) const {
  if (addr == target_.addr || tried_.contains(addr)) return std::nullopt;
  return addr;
}

// Takes one step per failed round. If a pending address just failed, it is dropped so the recorded
// address goes next; otherwise account devices are asked first and LAN sightings second. Example:
// recorded A fails, so B is found and made pending; B fails, so pending is cleared and A is
// retried; if A fails again, both are in tried_, so a new search can only pick a third address.
void ConnectLoop::heal(const core::Machine& working) {
  if (working.addr) tried_.insert(*working.addr);
  if (pending_) {
    // The healed address did not answer either: the recorded one may have been down for a
    // moment only, so it goes next.
    log(fmt::format("controller: {} not answering at rediscovered {}; will try {} again",
                    target_.name, pending_.value(), target_.addr.value_or("<none>")));
    pending_.reset();
    return;
  }
  std::optional<std::string> found;

  if (env_.account_devices) {
    if (auto devices = env_.account_devices()) {
      const auto candidates = pick_device_address(*devices);
      const auto* chosen =
          choose_by_name(std::span(candidates), target_.name,
                         [](const auto& d) -> const std::string& { return d.name; });
      // Account devices are dialled at the fixed account_peer_port, while LAN sightings use the
      // port they announce.
      if (chosen) found = fresh(fmt::format("{}:{}", chosen->lan_ip, timings_.account_peer_port));
    }
  }
  if (!found && env_.rediscover) {
    const auto heard = env_.rediscover();
    // The install id the peer announces, once known, tells it from machines named like it.
    const auto by_id = target_.install_id
                           ? std::ranges::find(heard, *target_.install_id,
                                               [](const LanSighting& s) -> const std::string& {
                                                 return s.announce.id;
                                               })
                           : heard.end();
    const auto* chosen =
        by_id != heard.end()
            ? &*by_id
            : choose_by_name(std::span(heard), target_.name,
                             [](const auto& s) -> const std::string& { return s.announce.name; });
    if (chosen) found = fresh(fmt::format("{}:{}", chosen->ip, chosen->announce.port));
  }
  if (!found) return;
  pending_ = found;
  log(fmt::format("controller: {} not answering at {}; will try rediscovered {}", target_.name,
                  working.addr.value_or("<none>"), *found));
}

// The wait is reconnect_waits[failures_], capped at the last entry: with four entries and
// failures_ at 7 it is table[3]. It sleeps in wait_slice pieces so that a stop is seen within one
// slice; a zero entry returns without sleeping.
ConnectLoop::Next ConnectLoop::wait() {
  if (stopping()) return Next::End;
  const auto& table = timings_.reconnect_waits;
  auto left = table[std::min<std::size_t>(failures_, table.size() - 1)];
  while (left.count() > 0) {
    if (stopping()) return Next::End;
    const auto slice = std::min(left, timings_.wait_slice);
    env_.sleep(slice);
    left -= slice;
  }
  return stopping() ? Next::End : Next::Continue;
}

void ConnectLoop::publish_end(std::string_view phase_name, std::string detail, bool repair) {
  // Names the target as the peer so the status tells which machine ended; repair is passed true
  // only for the pair-token rejection.
  EngineStatus status = new_status(phase_name);
  status.peer_id = target_.id;
  status.peer_name = target_.name;
  status.detail = std::move(detail);
  status.repair = repair;
  publish_status(shared_, status);
}

// A loop that ends while its last session's "connected" is still shown would leave the user
// believing a session runs; the status goes back to the idle phase.
void ConnectLoop::finish() {
  // A stop leaves the status untouched; only a connected status for this target with controller
  // unset goes back to listening.
  if (stopping()) return;
  const EngineStatus now = read_status(shared_);
  if (now.phase == phase::kConnected && now.peer_id == target_.id && !now.controller) {
    publish_status(shared_, new_status(phase::kListening));
  }
}

}  // namespace

std::string map_attempt_error(const net::IoError& error) {
  // Matching is on the lowered text, and the first hit in this order wins: "Operation Timed Out"
  // gets the timeout advice. With no match, the original text is embedded.
  const std::string l = lower(error.text);
  const auto has = [&](std::string_view part) { return l.find(part) != std::string::npos; };
  if (has("injection probe")) {
    return "对方已连接，但它的键鼠注入自检没通过（多半是对方没给 Quorvex 辅助功能/注入权限）。"
           "处理：让对方在系统隐私设置里给 Quorvex 授权后重试。";
  }
  if (has("timed out") || has("timeout")) {
    return "连接超时，对方电脑没有回应。处理：确认两台电脑在同一局域网、对方也开着 Quorvex。";
  }
  if (has("capture")) {
    return "本机的键鼠捕获没能启动（多半是系统权限没给全）。处理：在系统隐私/安全设置里允许 "
           "Quorvex 捕获输入后，重启引擎。";
  }
  if (has("no peer machine")) {
    return "对方设备还没有添加到画布。处理：点屏幕布局右上角的 ＋，把对方设备添加进来。";
  }
  if (has("refused")) {
    return "对方拒绝了连接。处理：确认对方 Quorvex 的引擎正在运行、防火墙放行 Quorvex。";
  }
  return fmt::format("连接失败：{}。处理：确认对方开着 Quorvex 后重试。", error.text);
}

std::vector<account::AccountDevice> pick_device_address(
    std::span<const account::AccountDevice> devices) {
  // Keeps online devices other than this machine that report a LAN IP, in the order given.
  std::vector<account::AccountDevice> out;
  for (const auto& d : devices) {
    if (d.online && !d.is_self && !d.lan_ip.empty()) out.push_back(d);
  }
  return out;
}

std::vector<LanSighting> listen_for_announcements(const ControllerTimings& timings,
                                                  std::string_view own_install_id) {
  // Any parse or bind failure, such as the port being taken, gives an empty list rather than an
  // error.
  const auto at = net::SocketAddress::parse(
      fmt::format("{}:{}", timings.rediscovery_bind_ip, timings.discovery_port));
  if (!at) return {};
  auto socket = net::UdpSocket::bind(*at);
  if (!socket) return {};
  (void)socket->set_read_timeout(timings.rediscovery_read_timeout);
  std::vector<LanSighting> heard;
  std::array<std::uint8_t, 2048> buf{};
  const auto until = Clock::now() + timings.rediscovery_listen;
  // Listens until the deadline, and the read timeout lets recv_from return so the deadline is
  // checked; unparsable datagrams and this machine's own announcement are skipped.
  while (Clock::now() < until) {
    auto got = socket->recv_from(buf);
    if (!got) continue;
    auto line = net::parse_announce_line(std::span(buf.data(), got->size));
    if (!line || line->id == own_install_id) continue;
    heard.push_back({got->from.ip_text(), std::move(*line)});
  }
  return heard;
}

// The closures capture shared and its context by reference, so they must not outlive them.
ConnectLoopEnv connect_loop_env(EngineShared& shared, std::string own_install_id) {
  EngineContext& ctx = shared.context;
  ConnectLoopEnv env;
  env.reload_settings = [&shared] {
    return core::load_settings(shared.config_dir, shared.context.controller.local);
  };
  env.run_session = [&shared](const ControllerSessionArgs& args) {
    return run_controller_session(args, shared);
  };
  env.account_devices = ctx.controller.account_devices;
  env.rediscover = [&ctx, id = std::move(own_install_id)] {
    // The running discovery holds the port; its table is what listening would hear.
    if (auto peers = ctx.controller.lan_discovery.current()) {
      std::vector<LanSighting> heard;
      for (auto& p : *peers) {
        heard.push_back({p.ip, net::Announce{p.id, p.name, p.width, p.height, p.port, p.os}});
      }
      return heard;
    }
    return listen_for_announcements(ctx.timings.controller, id);
  };
  env.open_relay_bridge = ctx.controller.open_relay_bridge;
  // Without a relay bridge opener, every relay attempt fails with this text, which
  // map_attempt_error turns into the generic advice.
  if (!env.open_relay_bridge) {
    env.open_relay_bridge =
        [](const RelayBridgeRequest&) -> net::IoResult<std::unique_ptr<RelayBridge>> {
      return net::io_fail(net::IoKind::Other, "relay bridge is not available in this build");
    };
  }
  env.now = [] { return Clock::now(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

void run_connect_loop(const core::Settings& settings, EngineShared& shared,
                      const ConnectLoopEnv& env) {
  ConnectLoop(settings, shared, env).run();
}

// Settings are taken by value and shared is held by shared_ptr, so the loop's references stay
// valid for its whole run.
void controller_attempt_loop(core::Settings settings, std::shared_ptr<EngineShared> shared) {
  const ConnectLoopEnv env = connect_loop_env(*shared, settings.install_id);
  run_connect_loop(settings, *shared, env);
}

}  // namespace qx::engine
