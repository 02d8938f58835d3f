/*
 * Runs a loopback server that misbehaves on purpose, to exercise a client's time limits, size
 * limits and error paths. One thread accepts connections and starts a thread for each, which
 * relays the bytes to another port, stays silent, or completes a TLS handshake, reads the request
 * head and answers as its mode says. A finished connection leaves a record and is announced
 * through a callback. The loops wait in short steps and check a stop flag and a deadline, which is
 * what lets the destructor join the threads. Two helpers at the end occupy a listener's queue and
 * hold idle client connections.
 */
#include "tests/support/HostilePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/Connection.h"
#include "platform/OpenSsl.h"

namespace tarnwall::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ModeName {
  PeerMode mode;
  const char* name;
};
// Serves both directions of the lookup: a mode without a row prints as "?" and cannot be chosen by
// name.
constexpr ModeName kModeNames[] = {
    {PeerMode::Forward, "forward"},
    {PeerMode::AnswerBeforeBodyAndClose, "answer-before-body"},
    {PeerMode::ResetAfterPartialReply, "reset-after-partial"},
    {PeerMode::EndlessBody, "endless-body"},
    {PeerMode::OversizedBody, "oversized-body"},
    {PeerMode::OneByteASecond, "one-byte-a-second"},
    {PeerMode::StalledHandshake, "stalled-handshake"},
    {PeerMode::EndlessHead, "endless-head"},
    {PeerMode::Scripted, "scripted"},
};

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  // Swaps, so the descriptor held before is closed when the source is destroyed; for a temporary
  // that is the end of the statement.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  int Get() const { return fd; }

 private:
  int fd;
};

// Also true for a hang-up or an error, which the accept or recv that follows then reports. False
// on a timeout or a failed poll.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

// Closes with a reset instead of an orderly end.
void ResetOnClose(int fd) {
  // Linger switched on with zero seconds: close drops unsent data and sends a reset. Nothing
  // happens until the descriptor is closed.
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// A blocked read or write gives up after 200 ms, so the loops get back to their stop and deadline
// checks. OpenSSL reports such a timeout as WANT_READ or WANT_WRITE, which is why those are
// retried.
void ShortTimeouts(int fd) {
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

const char* PeerModeName(PeerMode mode) {
  for (const auto& row : kModeNames) {
    if (row.mode == mode) return row.name;
  }
  return "?";
}

std::optional<PeerMode> PeerModeFromName(const std::string& name) {
  for (const auto& row : kModeNames) {
    if (name == row.name) return row.mode;
  }
  return std::nullopt;
}

// The options, context and listener are set before the accept thread starts and not changed while
// threads run, so they are read without the mutex. The script in the options can be called from
// several connection threads at once.
struct HostilePeer::Impl {
  PeerOptions options;
  platform::SslContextPtr context;  // freed after the members below, the threads among them
  Fd listener;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  std::mutex mutex;  // guards everything below
  PeerMode defaultMode = PeerMode::Forward;
  std::deque<PeerMode> queued;
  std::vector<ServedConnection> served;
  std::function<void(const ServedConnection&)> onServed;
  std::vector<std::thread> connections;

  bool TimeLeft(Clock::time_point end) const { return !stopping && Clock::now() < end; }

  PeerMode NextMode() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queued.empty()) return defaultMode;
    const PeerMode mode = queued.front();
    queued.pop_front();
    return mode;
  }

  void AcceptLoop() {
    while (!stopping) {
      // The 100 ms limit bounds how long the destructor waits for this loop to notice stopping.
      if (!Readable(listener.Get(), 100)) continue;
      const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Queued modes are handed out in the order connections are accepted. This must come before
      // the lock below, since NextMode takes the same mutex.
      const PeerMode mode = NextMode();
      std::lock_guard<std::mutex> lock(mutex);
      // The new thread takes over the descriptor. Finished threads stay in the list until the
      // destructor joins them.
      connections.emplace_back([this, fd, mode] { Serve(Fd(fd), mode); });
    }
  }

  // Runs one connection from start to record. The descriptor is closed only when this returns, so
  // the client sees the close, or the reset prepared by ResetOnClose, after the callback has run.
  void Serve(Fd fd, PeerMode mode) {
    // Our own writes to a client that went must not end the test process.
    platform::BrokenPipeGuard guard;
    ServedConnection record{mode, {}, 0, false, {}};
    const auto start = Clock::now();
    const auto end = start + options.maxConnectionTime;
    ShortTimeouts(fd.Get());
    if (mode == PeerMode::Forward) {
      Forward(fd.Get(), end, record);
    } else if (mode == PeerMode::StalledHandshake) {
      char buffer[4096];
      // Whatever the client sends is read and thrown away without an answer, so its handshake
      // hangs until it leaves, time runs out or the peer is stopped.
      while (TimeLeft(end)) {
        if (!Readable(fd.Get(), 100)) continue;
        if (::recv(fd.Get(), buffer, sizeof buffer, 0) <= 0) {
          record.clientWentFirst = true;
          break;
        }
      }
    } else {
      ServeTls(fd.Get(), mode, end, record);
    }
    record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::function<void(const ServedConnection&)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      served.push_back(record);
      // Copied under the lock but called outside it, so the callback may call Served or QueueModes
      // without deadlocking. The record is already in Served by then.
      callback = onServed;
    }
    if (callback) callback(record);
  }

  // Relays raw bytes in both directions, so a TLS session runs between the client and the server
  // behind forwardPort, not with this peer. Without a port, or when the connect fails, the client
  // is simply closed.
  void Forward(int client, Clock::time_point end, ServedConnection& record) {
    if (options.forwardPort == 0) return;
    Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.forwardPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    char buffer[64 * 1024];
    while (TimeLeft(end)) {
      pollfd p[2] = {{client, POLLIN, 0}, {server.Get(), POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors go to recv as well, whose result of 0 or less ends the relay.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? client : server.Get(), to = i == 0 ? server.Get() : client;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          // The first side to end stops both directions; index 0 is the client.
          record.clientWentFirst = i == 0;
          return;
        }
        if (!SendAll(to, buffer, static_cast<std::size_t>(n), end)) return;
        // Only bytes passed on to the client count as sent, as in the TLS modes.
        if (i == 1) record.bytesSent += static_cast<std::uint64_t>(n);
      }
    }
  }

  // True only when everything was sent. A send that timed out shows as EAGAIN and is tried again
  // until the end time.
  bool SendAll(int fd, const char* data, std::size_t size, Clock::time_point end) {
    while (size > 0 && TimeLeft(end)) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return size == 0;
  }

  // SSL_write until done, the client goes or time runs out.
  bool Write(SSL* ssl, const std::string& data, Clock::time_point end, ServedConnection& record) {
    std::size_t done = 0;
    while (done < data.size()) {
      if (!TimeLeft(end)) return false;
      // A retry passes the same pointer and length, because done moves only on success; OpenSSL
      // requires this after an unfinished write.
      const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        record.bytesSent += static_cast<std::uint64_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      // A client that stopped reading and closed its end leaves our writes
      // waiting for a window that never opens: that is the client gone too.
      if ((error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) && !ClientGone(SSL_get_fd(ssl))) continue;
      record.clientWentFirst = true;
      // The error queue belongs to the thread and SSL_get_error looks at it, so an entry left
      // behind would distort the result of a later call.
      ERR_clear_error();
      return false;
    }
    return true;
  }

  void ServeTls(int fd, PeerMode mode, Clock::time_point end, ServedConnection& record) {
    const platform::SslPtr ssl(SSL_new(context.get()));
    if (!ssl) return;
    SSL_set_fd(ssl.get(), fd);
    for (;;) {
      if (!TimeLeft(end)) return;
      const int r = SSL_accept(ssl.get());
      if (r == 1) break;
      // A failed handshake, for example with a client that refuses the certificate, is recorded as
      // the client leaving first.
      const int error = SSL_get_error(ssl.get(), r);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        record.clientWentFirst = true;
        ERR_clear_error();
        return;
      }
    }
    // The request head, and nothing of a body after it.
    std::string head;
    char buffer[4096];
    // The last read may bring the first body bytes along with the blank line. They stay in head,
    // and ReadBody counts them.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      if (!TimeLeft(end)) return;
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n > 0) {
        head.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      record.clientWentFirst = true;
      return;
    }
    record.requestLine = head.substr(0, head.find("\r\n"));

    switch (mode) {
      case PeerMode::AnswerBeforeBodyAndClose:
        // A reply that ends with the connection, which ends in a reset (the
        // body is left unread, so the kernel would send one anyway).
        Write(ssl.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nok", end, record);
        // Returning instead of breaking skips SSL_shutdown, so the client gets no TLS close notice
        // before the reset.
        ResetOnClose(fd);
        return;
      case PeerMode::ResetAfterPartialReply:
        if (Write(ssl.get(),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
                      std::string(1000, 'x'),
                  end, record)) {
          // Gives the client time to read the 1000 of 100000 promised bytes, since a reset can
          // discard data it has not read yet.
          std::this_thread::sleep_for(100ms);
        }
        ResetOnClose(fd);
        return;
      case PeerMode::EndlessBody: {
        if (!Write(ssl.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", end,
                   record)) {
          return;
        }
        // No length was announced, so the body has no end the client could know: it stops when the
        // client goes, time runs out or the peer is stopped.
        const std::string chunk(16 * 1024, '1');
        while (Write(ssl.get(), chunk, end, record)) {
        }
        break;
      }
      case PeerMode::OversizedBody: {
        if (!Write(ssl.get(),
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(options.oversizedBytes) + "\r\n\r\n",
                   end, record)) {
          return;
        }
        const std::string chunk(16 * 1024, '1');
        std::uint64_t left = options.oversizedBytes;
        while (left > 0) {
          // The last piece is cut to fit, so the body matches the announced length: 40000 bytes go
          // out as 16384, 16384 and 7232.
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          if (!Write(ssl.get(), chunk.substr(0, n), end, record)) break;
          left -= n;
        }
        break;
      }
      case PeerMode::OneByteASecond: {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, '2');
        // The head trickles as well: the status line with its line end is 17 bytes and takes about
        // 17 seconds. Data keeps arriving, so a limit on silence between reads longer than a
        // second would not trip.
        for (std::size_t i = 0; i < reply.size() && TimeLeft(end); ++i) {
          if (!Write(ssl.get(), reply.substr(i, 1), end, record)) break;
          // Wait a second, or less when the client goes meanwhile.
          const auto next = Clock::now() + 1s;
          while (TimeLeft(next) && !ClientGone(fd)) std::this_thread::sleep_for(50ms);
          // Asked again because the wait also ends when the second is over or the peer is
          // stopping.
          if (ClientGone(fd)) {
            record.clientWentFirst = true;
            break;
          }
        }
        break;
      }
      case PeerMode::Scripted:
        // As a well-behaved server: the whole request first, so that the
        // close is an orderly one.
        if (ReadBody(ssl.get(), head, end) && options.script) Write(ssl.get(), options.script(head), end, record);
        break;
      case PeerMode::EndlessHead: {
        if (!Write(ssl.get(), "HTTP/1.1 200 OK\r\n", end, record)) return;
        // Each line is complete and 1012 bytes long, but the blank line that would end the head
        // never comes.
        const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
        while (Write(ssl.get(), line, end, record)) {
        }
        break;
      }
      default: break;
    }
    (void)SSL_shutdown(ssl.get());
    // A shutdown on a broken connection can leave errors in the thread's queue.
    ERR_clear_error();
  }

  // Reads the rest of a body announced by Content-Length in `head` (which may
  // hold its first bytes already).
  bool ReadBody(SSL* ssl, const std::string& head, Clock::time_point end) {
    const auto headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    // Stays 0 when no length is announced, and the body then counts as read at once.
    std::size_t length = 0;
    const auto field = head.find("Content-Length: ");
    // Only this exact spelling is recognised, and only inside the head, not in body bytes behind
    // it. The 16 skips the name, the colon and the space.
    if (field != std::string::npos && field < headEnd) length = std::stoul(head.substr(field + 16));
    // Body bytes that came with the head, after the four bytes of the blank line: with the head
    // ending at 100 and 150 bytes in hand, 46 are already here.
    std::size_t have = head.size() - (headEnd + 4);
    char buffer[4096];
    while (have < length) {
      if (!TimeLeft(end)) return false;
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    }
    return true;
  }

  // The client has closed or reset its end (checked without reading data).
  static bool ClientGone(int fd) {
    // POLLRDHUP also reports a client that has only shut down its sending side, and it shows even
    // while unread data is waiting. The zero timeout makes this a check, not a wait.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
};

HostilePeer::HostilePeer(PeerOptions options) : impl(std::make_unique<Impl>()) {
  impl->options = std::move(options);
  impl->context.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl->context) throw std::runtime_error("hostile peer: no TLS context");
  // Without a certificate file none is loaded. Forwarding and the stalled handshake do no TLS here
  // and work without one.
  if (!impl->options.certFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(impl->context.get(), impl->options.certFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(impl->context.get(), impl->options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    throw std::runtime_error("hostile peer: cannot load the certificate or key");
  }
  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(impl->listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(impl->options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // With port 0 the system picks a free port, and getsockname reads back which one it was.
  if (::bind(impl->listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listener.Get(), 64) != 0 ||
      ::getsockname(impl->listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("hostile peer: cannot listen on port " + std::to_string(impl->options.port));
  }
  port = ntohs(address.sin_port);
  // Started last: if a step above throws, the Impl is destroyed without a running thread in it.
  impl->acceptThread = std::thread([this] { impl->AcceptLoop(); });
}

// The accept thread is joined first, so no connection can be added after the list is taken. The
// served callback may still run until the last join, so whatever it uses must live that long.
HostilePeer::~HostilePeer() {
  impl->stopping = true;
  impl->acceptThread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Taken out and joined without the lock, because a connection thread needs the mutex to store
    // its record.
    connections.swap(impl->connections);
  }
  for (auto& t : connections) t.join();
}

// The host must lead to the IPv4 loopback address, the only one listened on.
std::string HostilePeer::BaseAddress(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port);
}

// Applies to connections accepted later, and only once the queue is empty; a connection being
// served keeps its mode.
void HostilePeer::SetDefaultMode(PeerMode mode) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->defaultMode = mode;
}

void HostilePeer::QueueModes(const std::vector<PeerMode>& modes) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->queued.insert(impl->queued.end(), modes.begin(), modes.end());
}

void HostilePeer::OnServed(std::function<void(const ServedConnection&)> callback) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->onServed = std::move(callback);
}

// A copy, in the order the connections finished, which can differ from the order they were
// accepted.
std::vector<ServedConnection> HostilePeer::Served() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->served;
}

// Listens but never accepts, so that further connection attempts find no room. The listener and
// the fillers stay open as long as the object lives, which keeps the queue full.
FullListener::FullListener() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockets.push_back(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("full listener: cannot listen");
  }
  port = ntohs(address.sin_port);
  // A backlog of 0 queues one connection; a second attempt waits behind it,
  // so every one after that finds the queue full.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connect that finds no room would otherwise hold up the constructor.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockets.push_back(filler);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Lets the kernel work through the filler attempts before the test makes its own.
  std::this_thread::sleep_for(100ms);
}

FullListener::~FullListener() {
  for (const int fd : sockets) {
    if (fd >= 0) ::close(fd);
  }
}

// Opens up to count connections and sends nothing on them. Failed attempts are skipped, so fewer
// may be held; StillOpen tells how many are.
IdleConnections::IdleConnections(int port, int count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      continue;
    }
    sockets.push_back(fd);
    // Paced, so that the server's accept queue (a few places) never
    // overflows: a dropped attempt would cost the client a second or more.
    std::this_thread::sleep_for(2ms);
  }
}

IdleConnections::~IdleConnections() {
  for (const int fd : sockets) ::close(fd);
}

// Counts the connections the server has neither closed nor reset, without waiting. Data it sent
// does not make a connection count as closed.
int IdleConnections::StillOpen() const {
  int open = 0;
  for (const int fd : sockets) {
    pollfd p{fd, POLLRDHUP, 0};
    const bool closed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!closed) ++open;
  }
  return open;
}

}  // namespace tarnwall::test
