#include "net/HttpsClient.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/WireNames.h"
#include "platform/Connection.h"
#include "platform/ScopeGuard.h"
#include "platform/ServerTrust.h"
#include "platform/SocketMark.h"

namespace tarnwall {

namespace {

// The host name check of RFC 6125 and RFC 9525: a name is matched against
// the DNS names of the certificate's subject alternative name, an address
// literal against its IP addresses, and nothing else: the common name never
// counts, so a certificate without a SAN names no host at all. Wildcards
// only as a whole left-most label.
constexpr unsigned kHostCheckFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

bool SanNamesHost(X509* cert, const std::string& host) {
  const int asAddress = X509_check_ip_asc(cert, host.c_str(), 0);
  if (asAddress != -2) return asAddress == 1;  // -2: `host` is no address literal
  return X509_check_host(cert, host.data(), host.size(), kHostCheckFlags, nullptr) == 1;
}

// Makes the TLS library's own chain check match `host` as SanNamesHost does.
bool CheckHostAgainstSan(SSL_CTX* context, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  if (param == nullptr || host.empty()) return false;
  X509_VERIFY_PARAM_set_hostflags(param, kHostCheckFlags);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return true;
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

// The host of "https://host[:port]": an IPv6 literal without its brackets.
std::string HostOfBase(const std::string& base) {
  std::string rest = base.substr(std::min(base.size(), std::string_view("https://").size()));
  rest.resize(std::min(rest.size(), rest.find_first_of("/?")));
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

// Where the system's chain engine judges server certificates (Windows), the
// TLS library's own chain check is replaced by it for this client: the
// callback hands the engine the chain the server sent and the name the client
// asked for (its SNI), and fails the handshake unless the engine trusts it.
// Elsewhere the library verifies against its default paths.
int CheckChainWithSystem(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* host = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  X509* server = X509_STORE_CTX_get0_cert(store);
  if (host == nullptr || server == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> chain;
  const auto append = [&chain](X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return false;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    chain.push_back(std::move(der));
    return true;
  };
  if (!append(server)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (X509_cmp(cert, server) != 0) append(cert);
    }
  }
  if (platform::CheckServerChain(chain, host) != platform::kSuccess) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  // The engine's SSL policy falls back to the common name where there is no
  // SAN; the name is held to the SAN alone here as well.
  if (!SanNamesHost(server, host)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

// False when the system's check cannot be put in place: the client is then
// not made, so nothing goes out checked by anything less.
bool UseSystemChainCheck(httplib::Client& client) {
  if (!platform::SystemChecksServerCertificates()) return true;
  SSL_CTX* context = client.ssl_context();
  if (context == nullptr) return false;
  SSL_CTX_set_cert_verify_callback(context, CheckChainWithSystem, nullptr);
  return true;
}

// Certificate checks look digests up by name; make sure SHA-256 is in the
// table whatever the TLS library's own initialisation registered. Once per
// process, before the first library client exists.
void RegisterTlsDigests() {
  static std::once_flag once;
  std::call_once(once, [] { EVP_add_digest(EVP_sha256()); });
}

}  // namespace

bool IsHttpsAddress(const std::string& address) {
  constexpr std::string_view scheme = "https://";
  return address.size() > scheme.size() && address.compare(0, scheme.size(), scheme) == 0;
}

std::optional<std::uint64_t> ContentLength(const httplib::Response& response) {
  if (!response.has_header("Content-Length")) return std::nullopt;
  const std::string text = response.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct HttpsClient::HeadBudget {
  platform::ConnectionCutter* cutter = nullptr;  // the running request's, or null
  bool counting = false;                         // from sending a request until its body begins
  std::size_t bytes = 0;
};

namespace {

// Bytes on the wire before the body: the headers, plus what may share their
// last TLS records with them (the first body bytes, record framing, session
// tickets).
constexpr std::size_t kHeadWireBytes = limits::kMaxHeaderBytes + 40 * limits::kKiB;

// The TLS library reports every record header it reads. The library's header
// parser keeps every header line it reads and has no bound on how many, so
// the reply's head is counted here and the connection cut when it grows too
// big. Runs on the requesting thread.
void CountReceivedRecord(int writing, int, int contentType, const void* data, std::size_t length, SSL* ssl,
                         void* argument) {
  auto* budget = static_cast<HttpsClient::HeadBudget*>(argument);
  if (writing != 0 || contentType != SSL3_RT_HEADER || length < 5 || budget == nullptr || !budget->counting ||
      SSL_is_init_finished(ssl) == 0) {
    return;
  }
  const auto* header = static_cast<const unsigned char*>(data);
  budget->bytes += 5 + (static_cast<std::size_t>(header[3]) << 8 | header[4]);
  if (budget->bytes > kHeadWireBytes && budget->cutter != nullptr) budget->cutter->Cut();
}

// A library client with the transport settings: verification on, system
// roots, keep-alive off, time-outs, no library redirects, paths sent as given.
// Null when `baseAddress` is not a valid https address.
std::unique_ptr<httplib::Client> MakeLibraryClient(const std::string& baseAddress, const ClientTimeouts& timeouts,
                                                   HttpsClient::HeadBudget* budget) {
  if (!IsHttpsAddress(baseAddress)) return nullptr;
  RegisterTlsDigests();
  auto client = std::make_unique<httplib::Client>(baseAddress);
  if (!client->is_valid()) return nullptr;
  client->enable_server_certificate_verification(true);
  SSL_CTX* tls = client->ssl_context();
  if (tls == nullptr || !CheckHostAgainstSan(tls, HostOfBase(baseAddress))) return nullptr;
  if (!UseSystemChainCheck(*client)) return nullptr;
  if (SSL_CTX* context = client->ssl_context()) {
    SSL_CTX_set_msg_callback(context, &CountReceivedRecord);
    SSL_CTX_set_msg_callback_arg(context, budget);
  }
  client->set_follow_location(false);  // HttpsClient::Send follows them
  // No encoding is asked for; one that arrives anyway is refused in Send,
  // never decoded (a small compressed body can unpack to gigabytes).
  client->set_decompress(false);
  client->set_keep_alive(false);
  client->set_connection_timeout(timeouts.connection);
  client->set_read_timeout(timeouts.read);
  client->set_write_timeout(timeouts.write);
  // Paths are sent as given: the one text from outside (the version) is
  // encoded by EncodePathText before it reaches a path.
  client->set_url_encode(false);
  return client;
}

// Cuts the request's connection when its deadline passes, or, with a
// minimum rate, when the body has come slower than that rate over the last
// window. The watch thread starts with the request and is joined when the
// request ends.
class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  DeadlineWatch(Clock::time_point deadline, std::optional<MinimumRate> rate)
      : deadline(deadline), rate(rate), thread([this] { Watch(); }) {}
  ~DeadlineWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    wake.notify_all();
    thread.join();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  bool Expired() const { return expired.load() || std::chrono::steady_clock::now() >= deadline; }
  bool TooSlow() const { return tooSlow.load(); }
  platform::ConnectionCutter& Cutter() { return cutter; }
  // Counts body bytes for the rate (the requesting thread).
  void Received(std::size_t bytes) { received += bytes; }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    // The rate is judged on samples a tenth of a window apart: over the
    // span from the newest sample at least a window old until now.
    const auto step =
        rate ? std::max<Clock::duration>(rate->window / 10, std::chrono::milliseconds(1)) : Clock::duration::max();
    std::deque<Sample> samples{{Clock::now(), 0}};
    for (;;) {
      const auto now = Clock::now();
      const auto next = rate && deadline - now > step ? now + step : deadline;
      if (wake.wait_until(lock, next, [this] { return done; })) return;
      if (Clock::now() >= deadline) {
        expired = true;
        cutter.Cut();
        return;
      }
      if (rate && Slow(samples)) {
        tooSlow = true;
        cutter.Cut();
        return;
      }
    }
  }

  bool Slow(std::deque<Sample>& samples) const {
    const auto now = Clock::now();
    samples.push_back({now, received.load()});
    while (samples.size() > 1 && samples[1].at <= now - rate->window) samples.pop_front();
    const Sample& base = samples.front();
    if (base.at > now - rate->window) return false;  // not a whole window yet
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - base.at).count();
    const std::uint64_t wanted = rate->bytesPerSecond * static_cast<std::uint64_t>(span) / 1000;
    return samples.back().bytes - base.bytes < wanted;
  }

  const Clock::time_point deadline;
  const std::optional<MinimumRate> rate;
  platform::ConnectionCutter cutter;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::atomic<bool> expired{false};
  std::atomic<bool> tooSlow{false};
  std::atomic<std::uint64_t> received{0};
  std::thread thread;  // last: it runs on the members above
};

}  // namespace

HttpsClient::HttpsClient(std::string baseAddress, const ClientTimeouts& timeouts)
    : baseAddress(std::move(baseAddress)),
      timeouts(timeouts),
      headBudget(std::make_unique<HeadBudget>()),
      client(MakeLibraryClient(this->baseAddress, timeouts, headBudget.get())) {}

HttpsClient::~HttpsClient() = default;

std::optional<platform::Result> HttpsClient::TakeMarkFailure() { return std::exchange(markFailure, std::nullopt); }

void HttpsClient::NoteMark(platform::Result code) {
  if (code == platform::kSuccess || markFailureSeen) return;
  markFailureSeen = true;
  markFailure = code;
}

std::optional<Response> HttpsClient::Get(const std::string& path, const RequestLimits& limits) {
  return Send(Request{"GET", path, {}, {}, {}}, limits);
}

std::optional<Response> HttpsClient::GetToSink(const std::string& path, const RequestLimits& limits,
                                               const BodySink& sink) {
  Request request{"GET", path, {}, {}, {}};
  request.sink = &sink;
  return Send(std::move(request), limits);
}

std::optional<Response> HttpsClient::Post(const std::string& path, const httplib::Headers& headers,
                                          const std::string& body, const char* contentType,
                                          const RequestLimits& limits) {
  return Send(Request{"POST", path, body, contentType, headers}, limits);
}

namespace {

constexpr int kMaxRedirects = 20;

// The client's name in every request, the library's own default of the
// release the wire contract names: sent as a header of our own, so that it
// stays the same whichever release of the library is built in (its default
// names that release).
constexpr const char* kUserAgent = "cpp-httplib/0.12.2";

// Splits an absolute https URL into its base ("https://host[:port]") and path.
// The host ends at the first slash or question mark: a query right after the
// host belongs to the path "/".
bool SplitHttpsUrl(const std::string& url, std::string& base, std::string& path) {
  if (!IsHttpsAddress(url)) return false;
  const std::size_t end = url.find_first_of("/?", std::string_view("https://").size());
  base = url.substr(0, end);
  path = end == std::string::npos ? "/" : url[end] == '?' ? "/" + url.substr(end) : url.substr(end);
  return true;
}

bool HasScheme(const std::string& location) {
  const std::size_t colon = location.find(':');
  const std::size_t slash = location.find('/');
  return colon != std::string::npos && (slash == std::string::npos || colon < slash);
}

}  // namespace

namespace {

// A reply's Content-Encoding that is none or identity.
bool Unencoded(const httplib::Response& head) {
  if (!head.has_header("Content-Encoding")) return true;
  std::string value = head.get_header_value("Content-Encoding");
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value.empty() || value == "identity";
}

RequestFailure FailureOf(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
    case httplib::Error::ConnectionTimeout: return RequestFailure::kConnect;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return RequestFailure::kTls;
    default: return RequestFailure::kReply;
  }
}

}  // namespace

std::optional<RedirectTarget> NextRedirectTarget(const std::string& currentBase, const std::string& currentPath,
                                                 std::string location) {
  if (const auto hash = location.find('#'); hash != std::string::npos) location.resize(hash);
  RedirectTarget next{currentBase, {}};
  if (location.rfind("//", 0) == 0) location = "https:" + location;
  if (HasScheme(location)) {
    if (!SplitHttpsUrl(location, next.base, next.path)) return std::nullopt;
  } else if (location.rfind('/', 0) == 0) {
    next.path = location;
  } else {
    // Relative to the current path's folder.
    const std::string folderPath = currentPath.substr(0, currentPath.rfind('/') + 1);
    next.path = (folderPath.empty() ? "/" : folderPath) + location;
  }
  return next;
}

namespace {

// What one hop's reply brought: the body held here (empty with a sink) and
// the body bytes counted against the limit.
struct HopBody {
  std::string text;
  std::size_t bytes = 0;
};

// Hands the hop's reply to `body`, or to `sink` as it arrives, within
// `limits`: a reply that names an encoding, announces a body over the limit
// or sends one refuses the hop. Memory that cannot be had, or a sink that
// throws, ends the request: nothing may unwind through the library.
void ReceiveInto(httplib::Request& hop, HopBody& body, const BodySink* sink, const RequestLimits& limits,
                 DeadlineWatch& watch, HttpsClient::HeadBudget& budget) {
  hop.response_handler = [&body, sink, &limits, &budget](const httplib::Response& head) {
    budget.counting = false;
    if (!Unencoded(head)) return false;
    const auto announced = ContentLength(head);
    if (announced && *announced > limits.maxBodyBytes) return false;
    try {
      if (announced && sink == nullptr) body.text.reserve(static_cast<std::size_t>(*announced));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  hop.content_receiver = [&body, sink, &limits, &watch](const char* data, std::size_t size, std::uint64_t,
                                                        std::uint64_t) {
    if (size > limits.maxBodyBytes - body.bytes) return false;
    body.bytes += size;
    watch.Received(size);
    // A sink takes the piece and nothing of it stays here.
    try {
      if (sink != nullptr) return (*sink)(std::string_view(data, size));
      body.text.append(data, size);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  };
}

// Why a hop that has run gave no reply: cut as too slow, cut at the
// deadline, or a failure of the transport; nothing when it has one.
std::optional<RequestFailure> HopFailure(const DeadlineWatch& watch, const httplib::Result& result) {
  if (watch.TooSlow()) return RequestFailure::kTooSlow;
  if (watch.Expired()) return RequestFailure::kDeadline;
  if (!result) return FailureOf(result.error());
  return std::nullopt;
}

// A 3xx status is followed only with a Location header: without one it is
// the final reply.
bool IsRedirect(const httplib::Response& reply) {
  return reply.status > 300 && reply.status < 400 && reply.has_header("Location");
}

// Sends `hop`, its reply's head counted from the request until the body
// begins.
httplib::Result SendCounted(httplib::Client& via, const httplib::Request& hop, HttpsClient::HeadBudget& budget) {
  budget.bytes = 0;
  budget.counting = true;
  httplib::Result result = via.send(hop);
  budget.counting = false;
  return result;
}

Response FinalResponse(const httplib::Response& reply, std::string body) {
  std::optional<std::int64_t> date;
  if (reply.has_header("Date")) date = ParseHttpDate(reply.get_header_value("Date"));
  return Response{reply.status, std::move(body), date};
}

}  // namespace

// The library client a hop goes through: the long-lived one for the base
// address, or one of this request's own for another host.
struct HttpsClient::Route {
  httplib::Client* current;
  std::unique_ptr<httplib::Client> otherHost;
  std::string base;
};

httplib::Request HttpsClient::HopRequest(const Request& request) {
  httplib::Request hop;
  hop.method = request.method;
  hop.path = request.path;
  hop.headers = request.headers;
  if (hop.headers.find("User-Agent") == hop.headers.end()) hop.headers.emplace("User-Agent", kUserAgent);
  if (request.method != "GET") {
    hop.headers.emplace("Content-Type", request.contentType);
    hop.body = request.body;
  }
  return hop;
}

bool HttpsClient::Reroute(Route& route, const std::string& nextBase) {
  if (nextBase == route.base) return true;
  route.otherHost = nextBase == baseAddress ? nullptr : MakeLibraryClient(nextBase, timeouts, headBudget.get());
  route.current = route.otherHost ? route.otherHost.get() : client.get();
  if (nextBase != baseAddress && !route.otherHost) return false;
  route.base = nextBase;
  return true;
}

bool HttpsClient::FollowRedirect(Route& route, Request& request, const httplib::Response& reply) {
  const auto next = NextRedirectTarget(route.base, request.path, reply.get_header_value("Location"));
  if (!next || !Reroute(route, next->base)) return false;
  request.path = next->path;
  // 303 turns the request into a plain GET, as the library's own redirect does.
  if (reply.status == 303 && request.method != "GET") request = Request{"GET", next->path, {}, {}, {}};
  return true;
}

std::optional<Response> HttpsClient::Send(Request request, const RequestLimits& limits) {
  lastFailure = RequestFailure::kReply;
  if (!client) return std::nullopt;
  // Declared first, so that it outlives every write of this request,
  // including the close alerts written when the clients below go.
  platform::BrokenPipeGuard brokenPipeGuard;
  using Clock = std::chrono::steady_clock;
  const auto span = timeouts.deadlineCap ? std::min(limits.deadline, *timeouts.deadlineCap) : limits.deadline;
  const Clock::time_point deadline = Clock::now() + span;
  // No request runs without its watch: a thread that cannot be started is
  // no response, as on every other failure of the transport.
  std::optional<DeadlineWatch> watchSlot;
  try {
    watchSlot.emplace(deadline, request.sink ? std::optional(timeouts.installerRate) : std::nullopt);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  DeadlineWatch& watch = *watchSlot;
  // Nothing of this request's watch stays reachable from the long-lived client.
  platform::ScopeGuard forgetWatch([&budget = *headBudget, &longLived = *client] {
    budget = HeadBudget{};
    longLived.set_socket_options(nullptr);
  });
  headBudget->cutter = &watch.Cutter();

  Route route{client.get(), nullptr, baseAddress};
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || watch.Expired()) {
      lastFailure = RequestFailure::kDeadline;
      return std::nullopt;
    }
    // Every socket the library makes for this hop is handed to the cutter
    // before its connect, and no connect waits past the deadline.
    route.current->set_socket_options([&watch, this](socket_t socket) {
      watch.Cutter().Watch(static_cast<std::uintptr_t>(socket));
      if (markSockets) NoteMark(platform::MarkOwnSocket(static_cast<std::uintptr_t>(socket)));
    });
    route.current->set_connection_timeout(std::min<std::chrono::microseconds>(timeouts.connection, left));

    httplib::Request hop = HopRequest(request);
    HopBody body;
    ReceiveInto(hop, body, request.sink, limits, watch, *headBudget);
    httplib::Result result = SendCounted(*route.current, hop, *headBudget);
    if (const auto failure = HopFailure(watch, result)) {
      lastFailure = *failure;
      return std::nullopt;
    }
    if (!IsRedirect(*result)) {
      lastFailure = RequestFailure::kNone;
      return FinalResponse(*result, std::move(body.text));
    }
    if (redirects == kMaxRedirects) return std::nullopt;

    if (!FollowRedirect(route, request, *result)) return std::nullopt;
  }
}
}  // namespace tarnwall
