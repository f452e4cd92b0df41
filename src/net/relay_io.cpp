#include "net/relay_io.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qx::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The unsent low-water mark (TCP_NOTSENT_LOWAT) as an option of the relay's socket: what the
// socket holds and has not sent stays about this small.
class UnsentLimit {
 public:
  explicit UnsentLimit(int bytes) : bytes_(bytes) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return IPPROTO_TCP;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return TCP_NOTSENT_LOWAT;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &bytes_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof bytes_;
  }

 private:
  int bytes_;
};
constexpr int kUnsentLimit = 16384;

// Socket errors keep their kind and text; everything else the WebSocket or TLS layer reports is
// invalid data with that layer's description.
IoError io_error_from(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error(ec.value());
  }
  if (ec == asio::error::eof) return IoError{IoKind::UnexpectedEof, ec.message()};
  return IoError{IoKind::InvalidData, ec.message()};
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The part of a connection that does not depend on TLS: the owner's side of the hand-over.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void wake() = 0;
};

enum class Phase { Connecting, SigningIn, Running, Ended };

template <class NextLayer>
class WsSession final : public Session {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  template <class... LayerArgs>
  WsSession(asio::io_context& ioc, RelayAddress address, std::string url, std::string token,
            const RelayConnectOptions& options, core::Receiver<RelayOutbound> outbound,
            core::Sender<QueuedRelayEvent> events, RelayCounters& counters,
            std::promise<IoResult<RelayWelcome>> signed_in, LayerArgs&&... layer_args)
      : ioc_(ioc),
        ws_(ioc, std::forward<LayerArgs>(layer_args)...),
        resolver_(ioc),
        deadline_(ioc),
        ping_timer_(ioc),
        close_timer_(ioc),
        address_(std::move(address)),
        url_(std::move(url)),
        token_(std::move(token)),
        timings_(options.timings),
        max_message_(options.limits.max_message_bytes),
        event_budget_(options.limits.event_budget),
        outbound_(std::move(outbound)),
        events_(std::move(events)),
        counters_(counters),
        signed_in_(std::move(signed_in)) {}

  void start() override {
    asio::post(ioc_, [this] {
      arm_deadline(timings_.connect_limit);
      resolver_.async_resolve(address_.host, std::to_string(address_.port),
                              [this](const error_code& ec, tcp::resolver::results_type results) {
                                on_resolved(ec, std::move(results));
                              });
    });
  }

  void stop() override {
    asio::post(ioc_, [this] {
      if (phase_ == Phase::Running) {
        end(std::nullopt);
      } else if (phase_ != Phase::Ended) {
        fail_connect(IoError{IoKind::Interrupted, "relay connect abandoned"});
      }
    });
  }

  void wake() override {
    if (wake_pending_.exchange(true)) return;
    asio::post(ioc_, [this] {
      wake_pending_.store(false);
      pump_writes();
      resume_reading();
    });
  }

 private:
  // ---- connect and sign-in ----

  // One deadline at a time; a generation number keeps an expiry that was already on its way
  // from ending the next phase.
  void arm_deadline(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(limit);
    deadline_.async_wait([this, generation](const error_code& ec) {
      if (ec || generation != deadline_generation_ || phase_ == Phase::Ended) return;
      fail_connect(timeout_error());
    });
  }

  void disarm_deadline() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  IoError timeout_error() const {
    if (phase_ == Phase::Connecting) {
      return IoError{IoKind::TimedOut, fmt::format("websocket connect to {} timed out", url_)};
    }
    return welcome_timeout(timings_.welcome_limit);
  }

  void connect_failed(const error_code& ec) {
    if (phase_ == Phase::Ended) return;
    fail_connect(io_error_from(ec));
  }

  void fail_connect(IoError error) {
    phase_ = Phase::Ended;
    disarm_deadline();
    resolver_.cancel();
    close_socket();
    release_ends();
    signed_in_.set_value(std::unexpected(std::move(error)));
  }

  void on_resolved(const error_code& ec, const tcp::resolver::results_type& results) {
    // A resolution that completed in the same turn as the deadline or a stop arrives after
    // the connect has ended, without an error: the outcome is given already.
    if (phase_ == Phase::Ended) return;
    if (ec) return connect_failed(ec);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      // The token and every record would cross the network in the clear.
      if (!kTls && !entry.endpoint().address().is_loopback()) continue;
      endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
      return fail_connect(IoError{
          IoKind::InvalidInput,
          fmt::format("plain ws is allowed only to a loopback address, use wss: {}", url_)});
    }
    asio::async_connect(
        beast::get_lowest_layer(ws_), endpoints,
        [this](const error_code& connect_ec, const tcp::endpoint&) { on_connected(connect_ec); });
  }

  void on_connected(const error_code& ec) {
    if (phase_ == Phase::Ended) return;
    if (ec) return connect_failed(ec);
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
    // Records that the socket holds unsent stay few: the pump then leaves a session's data in
    // the session's own socket, where input goes ahead of file data.
    beast::get_lowest_layer(ws_).set_option(UnsentLimit(kUnsentLimit), ignored);
    if constexpr (kTls) {
      if (!verify_host_name()) {
        return fail_connect(IoError{
            IoKind::InvalidInput, fmt::format("cannot check the relay's name {}", address_.host)});
      }
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [this](const error_code& tls_ec) {
                                         if (phase_ == Phase::Ended) return;
                                         if (tls_ec) return connect_failed(tls_ec);
                                         websocket_handshake();
                                       });
    } else {
      websocket_handshake();
    }
  }

  // The certificate must name the host of the address (a DNS name or an IP address); the name
  // also goes out as SNI so a shared front end picks the right certificate.
  bool verify_host_name() {
    SSL* ssl = ws_.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code not_ip;
    asio::ip::make_address(address_.host, not_ip);
    if (!not_ip) return X509_VERIFY_PARAM_set1_ip_asc(param, address_.host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, address_.host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, address_.host.c_str(), 0) == 1;
  }

  void websocket_handshake() {
    ws_.read_message_max(max_message_);
    ws_.async_handshake(address_.host_header(), address_.target, [this](const error_code& ec) {
      if (phase_ == Phase::Ended) return;
      if (ec) return connect_failed(ec);
      phase_ = Phase::SigningIn;
      disarm_deadline();
      write_text_ = relay_auth_text(token_);
      ws_.text(true);
      ws_.async_write(asio::buffer(write_text_), [this](const error_code& write_ec, std::size_t) {
        if (phase_ == Phase::Ended) return;
        if (write_ec) return connect_failed(write_ec);
        arm_deadline(timings_.welcome_limit);
        read_next();
      });
    });
  }

  void on_sign_in_message(bool text) {
    if (!text) return read_next();  // nothing binary is meant for us before the welcome
    auto reply = sign_in_reply(beast::buffers_to_string(read_buffer_.data()));
    if (!reply) return fail_connect(std::move(reply.error()));
    if (!*reply) return read_next();
    disarm_deadline();
    welcome_ = std::move(**reply);
    phase_ = Phase::Running;
    signed_in_.set_value(welcome_);
    arm_ping();
    pump_writes();
    read_next();
  }

  // ---- running ----

  void read_next() {
    read_buffer_.clear();
    ws_.async_read(read_buffer_, [this](const error_code& ec, std::size_t) { on_read(ec); });
  }

  void on_read(const error_code& ec) {
    if (phase_ == Phase::Ended) return;
    if (ec) {
      if (phase_ == Phase::SigningIn) {
        if (ec == websocket::error::closed) {
          return fail_connect(
              IoError{IoKind::UnexpectedEof, "relay closed the connection during auth"});
        }
        return fail_connect(io_error_from(ec));
      }
      if (ec == websocket::error::closed) {
        return end(relay_event::Closed{std::string(kRelayClosedByServer)});
      }
      return end(relay_event::Closed{relay_read_failed(io_error_from(ec).text)});
    }
    const bool text = ws_.got_text();
    if (phase_ == Phase::SigningIn) return on_sign_in_message(text);
    const std::size_t size = read_buffer_.size();
    if (!text) {
      const auto data = read_buffer_.data();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      emit(relay_event::Data{core::Bytes(begin, begin + data.size())}, size);
      return read_on();
    }
    auto event = waiting_event_from_text(beast::buffers_to_string(read_buffer_.data()));
    if (!event) return read_next();
    if (auto* ending = std::get_if<RelayEvent>(&*event); ending && ends_relay_connection(*ending)) {
      return end(std::move(*ending));
    }
    emit(std::move(*event), size);
    read_on();
  }

  // The next read, unless the events not yet taken fill the budget: then reading waits for the
  // reader to take some (resume_reading), and the relay's data waits in its socket.
  void read_on() {
    if (counters_.event_bytes.load() >= event_budget_) {
      reading_paused_ = true;
      return;
    }
    read_next();
  }

  void resume_reading() {
    if (!reading_paused_ || phase_ != Phase::Running) return;
    if (counters_.event_bytes.load() >= event_budget_) return;
    reading_paused_ = false;
    read_next();
  }

  void arm_ping() {
    ping_timer_.expires_after(timings_.ping_period);
    ping_timer_.async_wait([this](const error_code& ec) {
      if (ec || phase_ != Phase::Running) return;
      ping_due_ = true;
      arm_ping();
      pump_writes();
    });
  }

  void pump_writes() {
    if (phase_ != Phase::Running || writing_) return;
    if (ping_due_) {
      ping_due_ = false;
      return write_text(std::string(kRelayPingText), kRelayPingFailed);
    }
    auto item = outbound_.try_recv();
    if (!item) {
      // Every handle is gone: nobody can use the connection any more.
      if (item.error() == core::RecvError::Closed) end(std::nullopt);
      return;
    }
    counters_.queued_items.fetch_sub(1);
    std::visit(Overloaded{
                   [&](relay_outbound::Binary& binary) {
                     counters_.took_bytes(binary.bytes.size());
                     write_bytes_ = std::move(binary.bytes);
                     writing_ = true;
                     ws_.binary(true);
                     ws_.async_write(asio::buffer(write_bytes_),
                                     [this](const error_code& ec, std::size_t) {
                                       on_written(ec, kRelaySendFailed);
                                     });
                   },
                   [&](relay_outbound::Signal& signal) {
                     write_text(relay_signal_text(welcome_.peer_device_id, signal.payload),
                                kRelaySendFailed);
                   },
                   [&](relay_outbound::Close&) { end(std::nullopt); },
               },
               *item);
  }

  void write_text(std::string text, std::string_view failure) {
    write_text_ = std::move(text);
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(write_text_), [this, failure](const error_code& ec, std::size_t) {
      on_written(ec, failure);
    });
  }

  void on_written(const error_code& ec, std::string_view failure) {
    writing_ = false;
    if (phase_ != Phase::Running) return;
    if (ec) return end(relay_event::Closed{std::string(failure)});
    pump_writes();
  }

  // message_bytes: the size of the message the event came from.
  void emit(WaitingRelayEvent event, std::size_t message_bytes = 0) {
    const std::size_t weight = relay_event_weight(message_bytes);
    counters_.event_bytes.fetch_add(weight);
    // Dropped when nobody holds the connection any more.
    if (!events_.send(QueuedRelayEvent{std::move(event), weight})) {
      counters_.event_bytes.fetch_sub(weight);
    }
  }

  // The connection's one way out once it runs: the last event, then a closing handshake that
  // may take at most the grace time.
  void end(std::optional<RelayEvent> last) {
    if (phase_ == Phase::Ended) return;
    phase_ = Phase::Ended;
    if (last) emit(std::move(*last));
    release_ends();
    disarm_deadline();
    ping_timer_.cancel();
    close_timer_.expires_after(timings_.close_grace);
    close_timer_.async_wait([this](const error_code& ec) {
      if (!ec) close_socket();
    });
    ws_.async_close(websocket::close_code::normal, [this](const error_code&) {
      close_timer_.cancel();
      close_socket();
    });
  }

  // Senders see the connection gone and the reader sees the event stream end. What was still
  // queued is given back to the counters, so that they describe an empty queue and nobody is
  // told to wait for room on a connection that will never take anything again.
  void release_ends() {
    counters_.alive.store(false);
    while (auto item = outbound_.try_recv()) {
      counters_.queued_items.fetch_sub(1);
      if (const auto* binary = std::get_if<relay_outbound::Binary>(&*item)) {
        counters_.took_bytes(binary->bytes.size());
      }
    }
    outbound_.release();
    events_.release();
  }

  void close_socket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::io_context& ioc_;
  websocket::stream<NextLayer> ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  beast::flat_buffer read_buffer_;
  std::string write_text_;
  core::Bytes write_bytes_;

  const RelayAddress address_;
  const std::string url_;
  const std::string token_;
  const RelayTimings timings_;
  const std::size_t max_message_;
  const std::size_t event_budget_;
  core::Receiver<RelayOutbound> outbound_;
  core::Sender<QueuedRelayEvent> events_;
  RelayCounters& counters_;
  std::promise<IoResult<RelayWelcome>> signed_in_;

  Phase phase_ = Phase::Connecting;
  std::uint64_t deadline_generation_ = 0;
  bool writing_ = false;
  bool ping_due_ = false;
  bool reading_paused_ = false;
  RelayWelcome welcome_;
  std::atomic<bool> wake_pending_{false};
};

// TLS 1.2 or later, the system's roots plus any the caller adds, the peer always verified.
std::optional<asio::ssl::context> client_tls_context(const RelayConnectOptions& options,
                                                     IoError& error) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  error_code ec;
  context.set_default_verify_paths(ec);
  if (!ec && !options.extra_ca_pem.empty()) {
    context.add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
  }
  if (!ec) context.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    error = io_error_from(ec);
    return std::nullopt;
  }
  return context;
}

}  // namespace

struct RelayIoThread::Impl {
  asio::io_context ioc{1};
  std::optional<asio::ssl::context> tls;
  std::future<IoResult<RelayWelcome>> outcome;
  std::unique_ptr<Session> session;
  std::thread thread;
};

RelayIoThread::RelayIoThread(RelayAddress address, std::string url, std::string token,
                             const RelayConnectOptions& options,
                             core::Receiver<RelayOutbound> outbound,
                             core::Sender<QueuedRelayEvent> events, RelayCounters& counters)
    : impl_(std::make_unique<Impl>()) {
  std::promise<IoResult<RelayWelcome>> signed_in;
  impl_->outcome = signed_in.get_future();
  if (address.secure) {
    IoError error;
    impl_->tls = client_tls_context(options, error);
    if (!impl_->tls) {
      counters.alive.store(false);
      signed_in.set_value(std::unexpected(std::move(error)));
      return;
    }
    impl_->session = std::make_unique<WsSession<asio::ssl::stream<tcp::socket>>>(
        impl_->ioc, std::move(address), std::move(url), std::move(token), options,
        std::move(outbound), std::move(events), counters, std::move(signed_in), *impl_->tls);
  } else {
    impl_->session = std::make_unique<WsSession<tcp::socket>>(
        impl_->ioc, std::move(address), std::move(url), std::move(token), options,
        std::move(outbound), std::move(events), counters, std::move(signed_in));
  }
  impl_->session->start();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

RelayIoThread::~RelayIoThread() {
  if (!impl_->session) return;
  impl_->session->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The session's socket goes before the context it is registered with.
  impl_->session.reset();
}

IoResult<RelayWelcome> RelayIoThread::signed_in() {
  return impl_->outcome.get();
}

void RelayIoThread::wake() {
  if (impl_->session) impl_->session->wake();
}

}  // namespace qx::net::detail
