// The HTTPS client of both programs, on cpp-httplib. Include only from .cpp
// files of net/ and from tests: it pulls in the library's header.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/ApiClient.h"
#include "net/RequestLimits.h"
#include "platform/Result.h"

namespace tarnwall {

// One configured library client for the base address, used for every request
// to that host. Redirects (301..399 with a Location header) are followed here
// rather than by the library, so that
//  - a 3xx status without a Location header is a final response (399 is a
//    reply), and
//  - a redirect can only lead to another https address: a Location with any
//    other scheme ends the request with no response.
// A redirect to another host uses a client of its own, made with the same
// settings, for that one request. At most 20 redirects are followed.
//
// Every request is bounded by its RequestLimits: a body over the size (or a
// Content-Length that announces one), more than limits::kMaxHeaderBytes
// before the body, or a request still running at its deadline gives no
// response. At the deadline the connection is cut from a watch thread, so
// that nothing (connect, TLS handshake, a reply trickling in) outlives it.
// A write to a connection the peer has closed is a failed request. No
// content encoding is asked for and none is decoded: a reply that names one
// (other than identity) gives no response.
class HttpsClient {
 public:
  // A base address that is not an https address makes every request return
  // nullopt: there is no plain-text fallback.
  explicit HttpsClient(std::string baseAddress, const ClientTimeouts& timeouts = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  std::optional<Response> Get(const std::string& path, const RequestLimits& limits);
  // A GET whose body goes to `sink` as it arrives, never held here (the
  // response's body is empty); `limits.maxBodyBytes` still bounds it. The
  // body must come at the client's installer rate (ClientTimeouts): a
  // request below it, stalled or dribbling, is cut and gives no response
  // with LastFailure kTooSlow.
  std::optional<Response> GetToSink(const std::string& path, const RequestLimits& limits, const BodySink& sink);
  std::optional<Response> Post(const std::string& path, const httplib::Headers& headers, const std::string& body,
                               const char* contentType, const RequestLimits& limits);
  // Why the last request that returned nullopt gave no response.
  RequestFailure LastFailure() const { return lastFailure; }

  // From now on every socket of this client is marked as the program's own
  // (platform/SocketMark.h) before its connect, so that the program's own
  // packet filter lets it pass. A socket that cannot be marked is used
  // unmarked.
  void MarkOwnSockets() { markSockets = true; }
  // The code of the first socket that could not be marked, once: later
  // calls give nullopt.
  std::optional<platform::Result> TakeMarkFailure();

  // What the TLS layer counts of a reply before its body; the argument of the
  // library context's message callback, so its address must stay put.
  struct HeadBudget;

 private:
  struct Request {
    std::string method, path, body, contentType;
    httplib::Headers headers;
    const BodySink* sink = nullptr;  // the body's destination; null: the response
  };
  // The library client and base address of a request's current hop.
  struct Route;
  std::optional<Response> Send(Request request, const RequestLimits& limits);
  // One hop of `request`, without the handlers of its reply: the client's
  // name unless the caller gave one, the body with its type unless a GET.
  static httplib::Request HopRequest(const Request& request);
  // Moves `route` to the client for `nextBase`; false when no client can be
  // made for that address.
  bool Reroute(Route& route, const std::string& nextBase);
  // Points `route` and `request` where the redirect `reply` leads; false
  // when it leads nowhere this client may go.
  bool FollowRedirect(Route& route, Request& request, const httplib::Response& reply);
  void NoteMark(platform::Result code);

  std::string baseAddress;
  ClientTimeouts timeouts;
  std::unique_ptr<HeadBudget> headBudget;
  std::unique_ptr<httplib::Client> client;
  RequestFailure lastFailure = RequestFailure::kNone;
  bool markSockets = false;
  bool markFailureSeen = false;
  std::optional<platform::Result> markFailure;
};

// Whether `address` starts with "https://" and names something after it.
bool IsHttpsAddress(const std::string& address);

// A reply's Content-Length header as a number; nothing when it is absent or
// not a plain decimal number of 64 bits (the body limit still applies while
// such a body arrives).
std::optional<std::uint64_t> ContentLength(const httplib::Response& response);

// Where a redirect leads: the base ("https://host[:port]") and path of the
// next request, from the current request's base and path and the reply's
// Location header. The fragment of the Location is dropped; a
// scheme-relative one ("//host/p") is https; a relative one is taken from
// the current path's folder. Nothing when the Location names any scheme
// other than https.
struct RedirectTarget {
  std::string base, path;
  bool operator==(const RedirectTarget&) const = default;
};
std::optional<RedirectTarget> NextRedirectTarget(const std::string& currentBase, const std::string& currentPath,
                                                 std::string location);

// The panel's statistics request with given time-outs (StatisticsRequest uses
// the shipped ones).
std::optional<Response> StatisticsRequestWithTimeouts(const std::string& baseAddress, const std::string& pathSuffix,
                                                      const ClientTimeouts& timeouts);

}  // namespace tarnwall
