// The I/O side of a relay connection on Windows: the WebSocket through WinHTTP, so "wss" uses
// the system's TLS with its certificate checks and the system's proxy settings. One thread
// connects, signs in, writes and decides; a second one only receives, so that a send and a
// receive can wait at the same time. WinHTTP runs asynchronously underneath: each call is
// started and its completion waited for, so a wait can end when the owner leaves, and closing
// the handles cancels what is still in flight.
#include <windows.h>
// after windows.h
#include <fmt/core.h>
#include <winhttp.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/windows_support.h"
#include "net/relay_io.h"
#include "net/socket.h"

// Older SDK headers lack the TLS 1.3 flag that WinHTTP has taken since Windows 11.
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace qx::net::detail {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

IoError winhttp_error(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return IoError{IoKind::TimedOut, "timed out"};
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
    return IoError{IoKind::ConnectionRefused, fmt::format("cannot connect (os error {})", code)};
  }
  if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_INVALID_CA ||
      code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
      code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
    return IoError{IoKind::InvalidData,
                   fmt::format("certificate verify failed (os error {})", code)};
  }
  return IoError{IoKind::Other, fmt::format("WinHTTP error (os error {})", code)};
}

IoError last_winhttp_error() {
  return winhttp_error(::GetLastError());
}

// One message as the receiving thread hands it over, or how the receiving ended.
struct Incoming {
  bool text = false;
  std::string data;
  std::size_t weight = 0;         // counted against the event budget from its arrival
  std::optional<IoError> failed;  // receiving ended with this error
  bool closed = false;            // the server's close frame
};

void close_handle(HINTERNET& handle) {
  if (handle) ::WinHttpCloseHandle(handle);
  handle = nullptr;
}

// The outcome of one asynchronous WinHTTP call, filled in by the status callback.
struct Completion {
  bool done = false;
  DWORD error = NO_ERROR;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
};

// What the status callback touches. WinHTTP runs in asynchronous mode because only there does
// closing a handle cancel the call that waits on it (a blocking receive from a relay that stays
// silent would otherwise hold its thread until the connection drops). Callbacks may still come
// after the connection's owner has gone, so this part lives as long as the last handle that
// names it: each such handle carries a Link as its context, freed when the handle closes.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Completion request_step;  // sending the upgrade request, then receiving its answer
  Completion send;
  Completion receive;
  // The buffers of the calls in flight, which WinHTTP may still use after a wait was abandoned.
  std::string send_buffer;
  std::vector<char> receive_buffer = std::vector<char>(65536);
};

struct Link {
  std::shared_ptr<Shared> shared;
  bool websocket = false;
};

void finish(Shared& shared, Completion& completion, DWORD error, DWORD bytes = 0,
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type = {}) {
  {
    std::lock_guard lock(shared.mu);
    completion.done = true;
    completion.error = error;
    completion.bytes = bytes;
    completion.type = type;
  }
  shared.cv.notify_all();
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD) {
  auto* link = reinterpret_cast<Link*>(context);
  if (!link) return;
  Shared& shared = *link->shared;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      finish(shared, shared.request_step, NO_ERROR);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      finish(shared, shared.send, NO_ERROR);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      const auto* result = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
      finish(shared, shared.receive, NO_ERROR, result->dwBytesTransferred, result->eBufferType);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      if (!link->websocket) {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        finish(shared, shared.request_step, result->dwError);
        break;
      }
      const auto* result = static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
      const DWORD error = result->AsyncResult.dwError ? result->AsyncResult.dwError
                                                      : ERROR_WINHTTP_OPERATION_CANCELLED;
      if (result->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION) {
        finish(shared, shared.send, error);
      } else if (result->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) {
        finish(shared, shared.receive, error);
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last callback of this handle.
      delete link;
      break;
    default:
      break;
  }
}

}  // namespace

struct RelayIoThread::Impl {
  RelayAddress address;
  std::string url;
  std::string token;
  RelayTimings timings;
  std::size_t max_message = 0;
  std::size_t event_budget = 0;
  core::Receiver<RelayOutbound> outbound;
  core::Sender<QueuedRelayEvent> events;
  RelayCounters* counters = nullptr;
  std::promise<IoResult<RelayWelcome>> signed_in_promise;
  std::future<IoResult<RelayWelcome>> outcome;

  // Everything below is guarded by s.mu. Only the I/O thread opens and closes the handles;
  // closing them cancels the calls that the I/O thread or the receiver wait on.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Shared& s = *shared;
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  HINTERNET socket = nullptr;
  bool stop = false;
  bool woken = false;
  bool closed = false;            // the handles are gone: no completion is waited for any more
  DWORD_PTR request_context = 0;  // the request handle's Link
  std::deque<Incoming> incoming;

  RelayWelcome welcome;
  std::thread receiver;
  std::thread thread;

  void run();
  IoResult<void> open_socket();
  IoResult<void> upgrade_step(bool (*start)(HINTERNET, DWORD_PTR),
                              std::chrono::steady_clock::time_point deadline);
  IoResult<void> send(bool text, const void* data, std::size_t size);
  void receive_loop();
  bool wait_for_room();
  void forward(WaitingRelayEvent event, std::size_t weight);
  void uncount(std::size_t weight);
  std::optional<Incoming> next_incoming(std::chrono::steady_clock::time_point until);
  void running();
  void release_ends();
  void close_all();
};

// One step of the upgrade request, waited for until it completes, the connect limit passes or
// the owner leaves. An unfinished step is cancelled by closing the handles.
IoResult<void> RelayIoThread::Impl::upgrade_step(bool (*start)(HINTERNET, DWORD_PTR),
                                                 std::chrono::steady_clock::time_point deadline) {
  HINTERNET handle = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (stop) return io_fail(IoKind::Interrupted, "relay connect abandoned");
    s.request_step = {};
    handle = request;
  }
  if (!start(handle, request_context)) {
    const DWORD code = ::GetLastError();
    std::lock_guard lock(s.mu);
    if (stop) return io_fail(IoKind::Interrupted, "relay connect abandoned");
    return std::unexpected(winhttp_error(code));
  }
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, deadline, [&] { return stop || s.request_step.done; });
  if (stop) return io_fail(IoKind::Interrupted, "relay connect abandoned");
  // WinHTTP's own limits start later than this deadline, so a failure that arrives once it has
  // passed (a late wake-up may see both) is the time-out, whatever WinHTTP calls it.
  const bool late = std::chrono::steady_clock::now() >= deadline;
  if (!s.request_step.done || s.request_step.error == ERROR_WINHTTP_TIMEOUT ||
      (late && s.request_step.error != NO_ERROR)) {
    return io_fail(IoKind::TimedOut, fmt::format("websocket connect to {} timed out", url));
  }
  if (s.request_step.error != NO_ERROR) return std::unexpected(winhttp_error(s.request_step.error));
  return {};
}

IoResult<void> RelayIoThread::Impl::open_socket() {
  const auto deadline = std::chrono::steady_clock::now() + timings.connect_limit;
  // Plain "ws" carries the token and every record in the clear: loopback addresses only.
  if (!address.secure) {
    auto resolved = resolve_address(fmt::format("[{}]:{}", address.host, address.port));
    if (address.host.find(':') == std::string::npos) {
      resolved = resolve_address(fmt::format("{}:{}", address.host, address.port));
    }
    bool loopback = resolved && !resolved->empty();
    if (resolved) {
      for (const SocketAddress& a : *resolved)
        loopback = loopback && is_loopback_ip(a.ip_text());
    }
    if (!loopback) {
      return io_fail(
          IoKind::InvalidInput,
          fmt::format("plain ws is allowed only to a loopback address, use wss: {}", url));
    }
  }
  const int limit = static_cast<int>(timings.connect_limit.count());
  {
    std::lock_guard lock(s.mu);
    if (stop) return io_fail(IoKind::Interrupted, "relay connect abandoned");
    // The system's proxy settings for "wss"; a relay on this machine is reached directly.
    session = ::WinHttpOpen(
        L"Quorvex",
        address.secure ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session) return std::unexpected(last_winhttp_error());
    if (::WinHttpSetStatusCallback(session, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return std::unexpected(last_winhttp_error());
    }
    ::WinHttpSetTimeouts(session, limit, limit, limit, limit);
    if (address.secure) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
    connection = ::WinHttpConnect(session, core::win::wide(address.host).c_str(),
                                  static_cast<INTERNET_PORT>(address.port), 0);
    if (!connection) return std::unexpected(last_winhttp_error());
    // WINHTTP_FLAG_SECURE: TLS with the system's certificate and host name checks, which are
    // never switched off here.
    request = ::WinHttpOpenRequest(connection, L"GET", core::win::wide(address.target).c_str(),
                                   nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   address.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return std::unexpected(last_winhttp_error());
    auto link = std::make_unique<Link>(Link{shared, false});
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(link.get());
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return std::unexpected(last_winhttp_error());
    }
    request_context = context;
    link.release();  // freed by the handle's closing callback
    // The wait for the answer to the upgrade request has its own limit besides the receive one.
    DWORD response_limit = static_cast<DWORD>(limit);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                       sizeof response_limit);
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return std::unexpected(last_winhttp_error());
    }
  }
  if (auto sent = upgrade_step(
          // The call's context replaces the handle's, so it passes the same Link.
          [](HINTERNET r, DWORD_PTR context) {
            return ::WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                                        context) == TRUE;
          },
          deadline);
      !sent) {
    return sent;
  }
  if (auto answered = upgrade_step(
          [](HINTERNET r, DWORD_PTR) { return ::WinHttpReceiveResponse(r, nullptr) == TRUE; },
          deadline);
      !answered) {
    return answered;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  std::lock_guard lock(s.mu);
  if (stop) return io_fail(IoKind::Interrupted, "relay connect abandoned");
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    return io_fail(IoKind::InvalidData,
                   fmt::format("the WebSocket handshake was refused (HTTP status {})", status));
  }
  auto link = std::make_unique<Link>(Link{shared, true});
  socket = ::WinHttpWebSocketCompleteUpgrade(request, reinterpret_cast<DWORD_PTR>(link.get()));
  if (!socket) return std::unexpected(last_winhttp_error());
  link.release();  // freed by the handle's closing callback
  return {};
}

IoResult<void> RelayIoThread::Impl::send(bool text, const void* data, std::size_t size) {
  HINTERNET ws = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (stop || closed || !socket) return io_fail(IoKind::BrokenPipe, "relay connection closed");
    ws = socket;
    s.send = {};
    s.send_buffer.assign(static_cast<const char*>(data), size);
  }
  const auto type = text ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                         : WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
  const DWORD rc = ::WinHttpWebSocketSend(ws, type, s.send_buffer.data(),
                                          static_cast<DWORD>(s.send_buffer.size()));
  if (rc != NO_ERROR) return std::unexpected(winhttp_error(rc));
  // A send to a relay that stopped reading waits until the owner leaves; the handles close
  // then, which cancels it.
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return stop || closed || s.send.done; });
  if (!s.send.done) return io_fail(IoKind::BrokenPipe, "relay connection closed");
  if (s.send.error != NO_ERROR) return std::unexpected(winhttp_error(s.send.error));
  return {};
}

// While the received events not yet taken fill the budget, the receiver takes nothing more
// from the relay: its data waits in the socket. False when the handles are gone meanwhile.
bool RelayIoThread::Impl::wait_for_room() {
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return closed || counters->event_bytes.load() < event_budget; });
  return !closed;
}

void RelayIoThread::Impl::forward(WaitingRelayEvent event, std::size_t weight) {
  // Dropped when nobody holds the connection any more.
  if (!events.send(QueuedRelayEvent{std::move(event), weight})) uncount(weight);
}

void RelayIoThread::Impl::uncount(std::size_t weight) {
  if (weight == 0) return;
  counters->event_bytes.fetch_sub(weight);
  {
    std::lock_guard lock(s.mu);  // the receiver checks the count under the lock
  }
  s.cv.notify_all();
}

void RelayIoThread::Impl::receive_loop() {
  HINTERNET ws = nullptr;
  {
    std::lock_guard lock(s.mu);
    ws = socket;
  }
  std::string message;
  for (;;) {
    if (!wait_for_room()) return;
    {
      std::lock_guard lock(s.mu);
      s.receive = {};
    }
    Incoming item;
    DWORD rc = ::WinHttpWebSocketReceive(
        ws, s.receive_buffer.data(), static_cast<DWORD>(s.receive_buffer.size()), nullptr, nullptr);
    Completion got;
    if (rc == NO_ERROR) {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return closed || s.receive.done; });
      if (!s.receive.done) return;  // the handles are gone and nobody reads any more
      got = s.receive;
      rc = got.error;
    }
    if (rc != NO_ERROR) {
      item.failed = winhttp_error(rc);
    } else if (got.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      item.closed = true;
    } else {
      message.append(s.receive_buffer.data(), got.bytes);
      if (message.size() > max_message) {
        item.failed = IoError{IoKind::InvalidData, "message too big"};
      } else if (got.type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE ||
                 got.type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE) {
        continue;
      } else {
        item.text = got.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
        item.data = std::move(message);
        message.clear();
      }
    }
    const bool last = item.failed || item.closed;
    item.weight = relay_event_weight(item.data.size());
    counters->event_bytes.fetch_add(item.weight);
    {
      std::lock_guard lock(s.mu);
      incoming.push_back(std::move(item));
    }
    s.cv.notify_all();
    if (last) return;
  }
}

std::optional<Incoming> RelayIoThread::Impl::next_incoming(
    std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(s.mu);
  s.cv.wait_until(lock, until, [&] { return stop || !incoming.empty(); });
  if (incoming.empty()) return std::nullopt;
  Incoming item = std::move(incoming.front());
  incoming.pop_front();
  return item;
}

void RelayIoThread::Impl::release_ends() {
  counters->alive.store(false);
  outbound.release();
  events.release();
}

void RelayIoThread::Impl::close_all() {
  // Closed outside the lock: WinHTTP may call back from inside WinHttpCloseHandle, and the
  // callback takes the lock.
  HINTERNET handles[4] = {};
  {
    std::lock_guard lock(s.mu);
    closed = true;
    handles[0] = std::exchange(socket, nullptr);
    handles[1] = std::exchange(request, nullptr);
    handles[2] = std::exchange(connection, nullptr);
    handles[3] = std::exchange(session, nullptr);
  }
  s.cv.notify_all();
  for (HINTERNET& handle : handles)
    close_handle(handle);
}

void RelayIoThread::Impl::run() {
  auto fail_connect = [&](IoError error) {
    release_ends();
    close_all();
    if (receiver.joinable()) receiver.join();
    signed_in_promise.set_value(std::unexpected(std::move(error)));
  };
  if (auto opened = open_socket(); !opened) return fail_connect(opened.error());
  {
    HINTERNET upgraded = nullptr;
    {
      std::lock_guard lock(s.mu);
      upgraded = std::exchange(request, nullptr);
    }
    close_handle(upgraded);
  }
  const std::string auth = relay_auth_text(token);
  if (auto sent = send(true, auth.data(), auth.size()); !sent) return fail_connect(sent.error());
  receiver = std::thread([this] { receive_loop(); });

  const auto welcome_deadline = std::chrono::steady_clock::now() + timings.welcome_limit;
  for (;;) {
    auto item = next_incoming(welcome_deadline);
    if (item) uncount(item->weight);
    if (!item) {
      std::unique_lock lock(s.mu);
      if (stop) {
        lock.unlock();
        return fail_connect(IoError{IoKind::Interrupted, "relay connect abandoned"});
      }
      lock.unlock();
      return fail_connect(welcome_timeout(timings.welcome_limit));
    }
    if (item->closed) {
      return fail_connect(
          IoError{IoKind::UnexpectedEof, "relay closed the connection during auth"});
    }
    if (item->failed) return fail_connect(*item->failed);
    if (!item->text) continue;  // nothing binary is meant for us before the welcome
    auto reply = sign_in_reply(item->data);
    if (!reply) return fail_connect(std::move(reply.error()));
    if (!*reply) continue;
    welcome = std::move(**reply);
    break;
  }
  signed_in_promise.set_value(welcome);
  running();
}

void RelayIoThread::Impl::running() {
  std::optional<RelayEvent> last;
  auto next_ping = std::chrono::steady_clock::now() + timings.ping_period;
  bool ended = false;
  while (!ended) {
    std::deque<Incoming> arrived;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait_until(lock, next_ping, [&] { return stop || woken || !incoming.empty(); });
      if (stop) break;
      woken = false;
      arrived.swap(incoming);
    }
    for (Incoming& item : arrived) {
      if (ended) {
        uncount(item.weight);  // nothing after the end is delivered
        continue;
      }
      if (item.closed) {
        last = relay_event::Closed{std::string(kRelayClosedByServer)};
        ended = true;
        uncount(item.weight);
        continue;
      }
      if (item.failed) {
        last = relay_event::Closed{relay_read_failed(item.failed->text)};
        ended = true;
        uncount(item.weight);
        continue;
      }
      if (!item.text) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(item.data.data());
        forward(relay_event::Data{core::Bytes(begin, begin + item.data.size())}, item.weight);
        continue;
      }
      auto event = waiting_event_from_text(std::move(item.data));
      if (!event) {
        uncount(item.weight);
        continue;
      }
      if (auto* ending = std::get_if<RelayEvent>(&*event);
          ending && ends_relay_connection(*ending)) {
        last = std::move(*ending);
        ended = true;
        uncount(item.weight);
        continue;
      }
      forward(std::move(*event), item.weight);
    }
    if (ended) break;
    if (std::chrono::steady_clock::now() >= next_ping) {
      next_ping = std::chrono::steady_clock::now() + timings.ping_period;
      if (!send(true, kRelayPingText.data(), kRelayPingText.size())) {
        last = relay_event::Closed{std::string(kRelayPingFailed)};
        break;
      }
    }
    for (;;) {
      auto item = outbound.try_recv();
      if (!item) {
        // Every handle is gone: nobody can use the connection any more.
        if (item.error() == core::RecvError::Closed) ended = true;
        break;
      }
      counters->queued_items.fetch_sub(1);
      IoResult<void> sent;
      bool close = false;
      std::visit(Overloaded{
                     [&](relay_outbound::Binary& binary) {
                       counters->took_bytes(binary.bytes.size());
                       sent = send(false, binary.bytes.data(), binary.bytes.size());
                     },
                     [&](relay_outbound::Signal& signal) {
                       const std::string text =
                           relay_signal_text(welcome.peer_device_id, signal.payload);
                       sent = send(true, text.data(), text.size());
                     },
                     [&](relay_outbound::Close&) { close = true; },
                 },
                 *item);
      if (close) {
        ended = true;
        break;
      }
      if (!sent) {
        last = relay_event::Closed{std::string(kRelaySendFailed)};
        ended = true;
        break;
      }
    }
  }
  if (last) {
    const std::size_t weight = relay_event_weight(0);
    counters->event_bytes.fetch_add(weight);
    forward(std::move(*last), weight);
  }
  release_ends();
  // The closing handshake: the close frame goes out, and the receiver sees the server's answer
  // (or, after the grace time, the socket is closed under it).
  HINTERNET ws = nullptr;
  {
    std::lock_guard lock(s.mu);
    ws = socket;
  }
  if (ws) ::WinHttpWebSocketShutdown(ws, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, timings.close_grace, [&] {
      for (const Incoming& item : incoming)
        if (item.closed || item.failed) return true;
      return false;
    });
  }
  close_all();
  if (receiver.joinable()) receiver.join();
}

RelayIoThread::RelayIoThread(RelayAddress address, std::string url, std::string token,
                             const RelayConnectOptions& options,
                             core::Receiver<RelayOutbound> outbound,
                             core::Sender<QueuedRelayEvent> events, RelayCounters& counters)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.address = std::move(address);
  impl.url = std::move(url);
  impl.token = std::move(token);
  impl.timings = options.timings;
  impl.max_message = options.limits.max_message_bytes;
  impl.event_budget = options.limits.event_budget;
  impl.outbound = std::move(outbound);
  impl.events = std::move(events);
  impl.counters = &counters;
  impl.outcome = impl.signed_in_promise.get_future();
  // Certificates a caller adds for "wss" would need a store of their own beside the system's;
  // the Windows program trusts what the system trusts.
  impl.thread = std::thread([&impl] { impl.run(); });
}

RelayIoThread::~RelayIoThread() {
  {
    std::lock_guard lock(impl_->s.mu);
    // Every wait of the I/O thread ends on this; it then closes the handles itself.
    impl_->stop = true;
  }
  impl_->s.cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

IoResult<RelayWelcome> RelayIoThread::signed_in() {
  return impl_->outcome.get();
}

void RelayIoThread::wake() {
  {
    std::lock_guard lock(impl_->s.mu);
    impl_->woken = true;
  }
  impl_->s.cv.notify_all();
}

}  // namespace qx::net::detail
