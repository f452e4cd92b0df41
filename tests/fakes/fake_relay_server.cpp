#include "fakes/fake_relay_server.h"

#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#ifndef _WIN32  // the "wss" fake needs OpenSSL, which the Windows build does not have
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#ifndef _WIN32
#include <boost/beast/websocket/ssl.hpp>
#endif
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

namespace qx::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

// What the server needs to know of one connection, whatever carries it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void start() = 0;
  virtual void send(FakeRelayMessage message) = 0;
  virtual void set_paused(bool paused) = 0;
  virtual void drop() = 0;
  virtual std::size_t unsent_bytes() const = 0;

  std::string remote;  // "ip:port" of the client
  std::string device_id;
  std::string peer_device_id;
  // Set in on_sign_in; cleared on a connection replaced by a newer sign-in of its device, so
  // on_gone then leaves online and the peer alone.
  bool signed_in = false;
};

}  // namespace

// Everything here but mu, changed and the records they guard is touched only on the io thread.
struct FakeRelayServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
#ifndef _WIN32
  std::optional<asio::ssl::context> tls;
#endif
  // When set, accepted sockets are only kept in stalled and never answered, so a client's
  // handshake waits until it gives up or the server closes.
  bool stall_handshake = false;
  // When set, a signal for a device that is not online waits in held until its next sign-in;
  // otherwise it is dropped.
  bool hold_signals = false;
  bool stopping = false;
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::set<std::shared_ptr<Conn>> conns;

  struct Device {
    std::string device_id;
    std::string peer_device_id;
    std::optional<std::string> observed_endpoint;
  };
  std::map<std::string, Device> tokens;
  // When set, these replies replace the welcome at every sign-in; a script holding a Close also
  // keeps the device from going online.
  std::optional<std::vector<FakeRelayMessage>> sign_in_script;
  // At most one connection per device id: the latest sign-in.
  std::map<std::string, std::shared_ptr<Conn>> online;
  std::map<std::string, std::vector<FakeRelayMessage>> held;

  // What devices sent, read by the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, std::vector<FakeRelayMessage>> received;
  std::map<std::string, std::size_t> binary_bytes;
  std::vector<std::string> sign_ins;

  std::thread thread;

  template <class F>
  auto call(F f) {
    // f runs on the io thread while the caller blocks on get; task can live on this stack because
    // get returns only after the posted handler ran. Calling this from the io thread itself would
    // never return.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  // Changes under mu, then notifies outside the lock; an empty change serves only to wake waiters.
  void record(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    changed.notify_all();
  }

  void accept();
  void on_message(const std::shared_ptr<Conn>& conn, FakeRelayMessage message);
  void on_sign_in(const std::shared_ptr<Conn>& conn, const json& auth, const std::string& text);
  void on_gone(const std::shared_ptr<Conn>& conn);
  std::shared_ptr<Conn> find(std::string_view device_id) {
    auto it = online.find(std::string(device_id));
    return it == online.end() ? nullptr : it->second;
  }
};

namespace {

template <class NextLayer>
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn<NextLayer>> {
 public:
  // True for the ssl::stream layer, which needs a TLS handshake before the WebSocket accept.
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  template <class... Args>
  WsConn(FakeRelayServer::Impl& server, tcp::socket socket, Args&&... args)
      : server_(server), ws_(std::move(socket), std::forward<Args>(args)...) {}

  void start() override {
    // Each handler holds self, so the connection lives as long as any operation on it is pending.
    auto self = this->shared_from_this();
#ifndef _WIN32
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self](const error_code& ec) {
                                         if (ec) return self->gone();
                                         self->accept_websocket();
                                       });
      return;
    }
#endif
    accept_websocket();
  }

  void send(FakeRelayMessage message) override {
    // Once a Close has been taken from the outbox, later messages are discarded.
    if (closing_) return;
    outbox_.push_back(std::move(message));
    write_next();
  }

  void set_paused(bool paused) override {
    paused_ = paused;
    // Pausing takes effect after the read in flight; unpausing restarts reading only when no read
    // is pending and the WebSocket is open.
    if (!paused_ && !reading_ && open_) read_next();
  }

  void drop() override {
    error_code ignored;
    // Closing the TCP socket makes a pending read fail, which leads to gone.
    beast::get_lowest_layer(ws_).close(ignored);
  }

  std::size_t unsent_bytes() const override {
    // The frame being written counts too: writing 100 bytes with two 50-byte messages queued gives
    // 200.
    std::size_t n = writing_ ? current_.data.size() : 0;
    for (const auto& m : outbox_)
      n += m.data.size();
    return n;
  }

 private:
  void accept_websocket() {
    // Messages up to 64 << 20 = 67,108,864 bytes are read.
    ws_.read_message_max(64u << 20);
    ws_.async_accept([self = this->shared_from_this()](const error_code& ec) {
      if (ec) return self->gone();
      self->open_ = true;
      self->read_next();
    });
  }

  void read_next() {
    if (paused_ || server_.stopping) return;
    reading_ = true;
    // One read is outstanding at a time, and each starts with an empty buffer.
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->gone();
      auto kind =
          self->ws_.got_text() ? FakeRelayMessage::Kind::Text : FakeRelayMessage::Kind::Binary;
      self->server_.on_message(self, {kind, beast::buffers_to_string(self->buffer_.data())});
      self->read_next();
    });
  }

  void write_next() {
    // Writes are serialised: one in flight, the rest wait in outbox_ in order.
    if (writing_ || outbox_.empty() || !open_) return;
    FakeRelayMessage message = std::move(outbox_.front());
    outbox_.pop_front();
    writing_ = true;
    auto self = this->shared_from_this();
    if (message.kind == FakeRelayMessage::Kind::Close) {
      // writing_ stays true until the close handshake ends, so nothing more is written.
      closing_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self](const error_code&) { self->writing_ = false; });
      return;
    }
    // current_ owns the bytes for as long as async_write refers to them.
    current_ = std::move(message);
    ws_.text(current_.kind == FakeRelayMessage::Kind::Text);
    ws_.async_write(asio::buffer(current_.data), [self](const error_code& ec, std::size_t) {
      self->writing_ = false;
      // After a failed write writing stops; the read side reports the loss through gone.
      if (ec) return;
      self->write_next();
    });
  }

  void gone() {
    // Reachable from a failed TLS handshake, WebSocket accept or read; only the first call tells
    // the server.
    if (gone_) return;
    gone_ = true;
    open_ = false;
    drop();
    server_.on_gone(this->shared_from_this());
  }

  FakeRelayServer::Impl& server_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  std::deque<FakeRelayMessage> outbox_;
  FakeRelayMessage current_;
  bool open_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool gone_ = false;
};

}  // namespace

void FakeRelayServer::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    // After an error or once stopping, the acceptor is not re-armed.
    if (ec || stopping) return;
    if (stall_handshake) {
      // Kept only so the destructor can close them.
      stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    } else {
      error_code ignored;
      const auto remote_end = socket.remote_endpoint(ignored);
      std::shared_ptr<Conn> conn;
#ifndef _WIN32
      if (tls) {
        conn = std::make_shared<WsConn<asio::ssl::stream<tcp::socket>>>(*this, std::move(socket),
                                                                        *tls);
      }
#endif
      if (!conn) conn = std::make_shared<WsConn<tcp::socket>>(*this, std::move(socket));
      // This "ip:port" becomes the observed endpoint unless add_device gave one.
      conn->remote = fmt::format("{}:{}", remote_end.address().to_string(), remote_end.port());
      // conns holds the connection until on_gone, which lets the destructor drop every one.
      conns.insert(conn);
      conn->start();
    }
    accept();
  });
}

void FakeRelayServer::Impl::on_message(const std::shared_ptr<Conn>& conn,
                                       FakeRelayMessage message) {
  if (!conn->signed_in) {
    // Before sign-in, binary frames and text that is not an auth object are ignored.
    if (message.kind != FakeRelayMessage::Kind::Text) return;
    const json auth = json::parse(message.data, nullptr, false);
    if (auth.is_object() && auth.value("type", "") == "auth") on_sign_in(conn, auth, message.data);
    return;
  }
  // Recorded before forwarding, so the test sees what a device sent even when its peer is offline.
  record([&] {
    if (message.kind == FakeRelayMessage::Kind::Binary) {
      binary_bytes[conn->device_id] += message.data.size();
    }
    received[conn->device_id].push_back(message);
  });
  if (message.kind == FakeRelayMessage::Kind::Binary) {
    // With the peer offline the binary frame is lost.
    if (auto peer = find(conn->peer_device_id)) peer->send(std::move(message));
    return;
  }
  const json body = json::parse(message.data, nullptr, false);
  if (!body.is_object() || body.value("type", "") != "signal") return;
  // Only type, from_device and payload go out; to_device is not passed on.
  json out = {{"type", "signal"}, {"from_device", conn->device_id}};
  if (body.contains("payload")) out["payload"] = body["payload"];
  const std::string to_device = body.value("to_device", "");
  if (auto to = find(to_device)) {
    to->send(FakeRelayMessage::text(out.dump()));
  } else if (hold_signals) {
    held[to_device].push_back(FakeRelayMessage::text(out.dump()));
  }
}

void FakeRelayServer::Impl::on_sign_in(const std::shared_ptr<Conn>& conn, const json& auth,
                                       const std::string& text) {
  // Every auth attempt is recorded, failed ones included.
  record([&] { sign_ins.push_back(text); });
  const auto token = auth.find("token");
  const auto device = token != auth.end() && token->is_string()
                          ? tokens.find(token->get<std::string>())
                          : tokens.end();
  if (device == tokens.end()) {
    // A missing, non-string or unknown token gets an error and a close.
    conn->send(FakeRelayMessage::text(R"({"code":"auth_failed","type":"error"})"));
    conn->send(FakeRelayMessage::close());
    return;
  }
  conn->device_id = device->second.device_id;
  conn->peer_device_id = device->second.peer_device_id;
  const std::string observed = device->second.observed_endpoint.value_or(conn->remote);
  if (sign_in_script) {
    bool closes = false;
    for (const auto& reply : *sign_in_script) {
      closes = closes || reply.kind == FakeRelayMessage::Kind::Close;
      conn->send(reply);
    }
    // A scripted close leaves the device offline: no replacement, held delivery or paired.
    if (closes) return;
  }
  if (auto old = find(conn->device_id)) {
    // Without this, the old connection's on_gone would remove the new entry from online and send
    // peer_gone.
    old->signed_in = false;  // its end must not report the new connection's device gone
    old->send(FakeRelayMessage::text(R"({"type":"replaced"})"));
    old->send(FakeRelayMessage::close());
  }
  conn->signed_in = true;
  online[conn->device_id] = conn;
  if (!sign_in_script) {
    conn->send(FakeRelayMessage::text(json{
        {"type", "welcome"},
        {"device_id", conn->device_id},
        {"peer_device_id", conn->peer_device_id},
        {"observed_endpoint", observed}}.dump()));
  }
  // Held signals go out after the welcome, in the order they were held.
  if (auto waiting = held.find(conn->device_id); waiting != held.end()) {
    for (auto& message : waiting->second)
      conn->send(std::move(message));
    held.erase(waiting);
  }
  // Both sides learn of the pairing only when the peer is already online.
  if (auto peer = find(conn->peer_device_id)) {
    peer->send(FakeRelayMessage::text(R"({"type":"paired"})"));
    conn->send(FakeRelayMessage::text(R"({"type":"paired"})"));
  }
  record([] {});
}

void FakeRelayServer::Impl::on_gone(const std::shared_ptr<Conn>& conn) {
  conns.erase(conn);
  // A connection that was replaced or never signed in changes neither online nor the peer.
  if (conn->signed_in && find(conn->device_id) == conn) {
    online.erase(conn->device_id);
    if (auto peer = find(conn->peer_device_id)) {
      peer->send(FakeRelayMessage::text(R"({"type":"peer_gone"})"));
    }
  }
  record([] {});
}

FakeRelayServer::FakeRelayServer(FakeRelayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->stall_handshake = options.stall_handshake;
  impl_->hold_signals = options.hold_signals;
  if (options.tls) {
#ifdef _WIN32
    // Requesting TLS on Windows fails at construction.
    throw std::runtime_error("the wss fake relay needs OpenSSL (Linux only)");
#else
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
#endif
  }
  // Port 0 lets the system pick a free port; port() reads it back.
  const tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(any_port.protocol());
  impl_->acceptor.bind(any_port);
  impl_->acceptor.listen();
  // Arming accept before run gives the io_context work, so run does not return at once.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeRelayServer::~FakeRelayServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    // stopping keeps accept from re-arming and read_next from reading again; once the sockets
    // close and pending handlers finish, run returns and join completes.
    impl->stopping = true;
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& socket : impl->stalled)
      socket->close(ignored);
    for (const auto& conn : impl->conns)
      conn->drop();
    impl->online.clear();
  });
  impl_->thread.join();
}

std::uint16_t FakeRelayServer::port() const {
  // Reads the acceptor directly from the calling thread, not through call.
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeRelayServer::url(std::string_view host) const {
#ifdef _WIN32
  return fmt::format("ws://{}:{}/relay/", host, port());
#else
  return fmt::format("{}://{}:{}/relay/", impl_->tls ? "wss" : "ws", host, port());
#endif
}

void FakeRelayServer::add_device(std::string token, std::string device_id,
                                 std::string peer_device_id,
                                 std::optional<std::string> observed_endpoint) {
  impl_->call([&] {
    impl_->tokens[token] =
        Impl::Device{std::move(device_id), std::move(peer_device_id), std::move(observed_endpoint)};
    return 0;
  });
}

void FakeRelayServer::script_sign_in(std::vector<FakeRelayMessage> replies) {
  impl_->call([&] {
    impl_->sign_in_script = std::move(replies);
    return 0;
  });
}

bool FakeRelayServer::send(std::string_view device_id, FakeRelayMessage message) {
  // False when the device is not online; the message is then discarded.
  return impl_->call([&] {
    auto conn = impl_->find(device_id);
    if (conn) conn->send(std::move(message));
    return conn != nullptr;
  });
}

bool FakeRelayServer::pause_reading(std::string_view device_id, bool paused) {
  return impl_->call([&] {
    auto conn = impl_->find(device_id);
    if (conn) conn->set_paused(paused);
    return conn != nullptr;
  });
}

bool FakeRelayServer::drop(std::string_view device_id) {
  return impl_->call([&] {
    auto conn = impl_->find(device_id);
    if (conn) conn->drop();
    return conn != nullptr;
  });
}

std::size_t FakeRelayServer::unsent_bytes(std::string_view device_id) const {
  // 0 for a device that is not online.
  return impl_->call([&]() -> std::size_t {
    auto conn = impl_->find(device_id);
    return conn ? conn->unsent_bytes() : 0;
  });
}

bool FakeRelayServer::connected(std::string_view device_id) const {
  return impl_->call([&] { return impl_->find(device_id) != nullptr; });
}

std::vector<FakeRelayMessage> FakeRelayServer::received(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->received.find(std::string(device_id));
  // A copy taken under mu; empty for a device that never sent anything after sign-in.
  return it == impl_->received.end() ? std::vector<FakeRelayMessage>{} : it->second;
}

std::size_t FakeRelayServer::binary_bytes(std::string_view device_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->binary_bytes.find(std::string(device_id));
  return it == impl_->binary_bytes.end() ? 0 : it->second;
}

std::vector<std::string> FakeRelayServer::sign_ins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sign_ins;
}

bool FakeRelayServer::wait_until(const std::function<bool(const FakeRelayServer&)>& pred,
                                 std::chrono::milliseconds limit) const {
  // Polls at least every 20 ms until pred holds or limit passes; with a limit of 0 a false first
  // check still waits one slice before the last check.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred(*this)) {
    std::unique_lock lock(impl_->mu);
    // Woken by every change; the short slice also covers changes between the check and the wait.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= deadline) return pred(*this);
  }
  return true;
}

}  // namespace qx::testing
