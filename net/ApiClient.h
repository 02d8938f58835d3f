// The client side of the API server: transport conventions and the requests
// of the protection service and the panel (docs/wire-contract.md).
//
// Transport: HTTPS only, server certificate verified against the system's
// trusted roots (Windows "ROOT" store, else the TLS library's default paths,
// which honour SSL_CERT_FILE), host name checked, redirects followed,
// time-outs 300 s connect / 5 s read / 5 s write, a connection per request.
// Each request has a size limit for its reply and a deadline for the whole
// request (net/RequestLimits.h); over either is no response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/RequestLimits.h"

namespace tarnwall {

struct Response {
  int status = 0;
  std::string body;
  // The server's Date header in seconds since 1970-01-01 00:00 UTC, when it
  // sent one that reads as an HTTP date (ParseHttpDate).
  std::optional<std::int64_t> date;
};

// Why a request gave no response: the connection could not be made (name
// resolution included), the TLS handshake or the certificate check failed,
// the deadline passed, or what came back was no acceptable reply (over its
// size limit, an encoding never asked for, a broken redirect or connection).
// A download whose body came slower than its minimum rate (MinimumRate) is
// kTooSlow.
enum class RequestFailure { kNone, kConnect, kTls, kDeadline, kReply, kTooSlow };

// Where a streamed reply body goes, piece by piece as it arrives; false ends
// the request with no response.
using BodySink = std::function<bool(std::string_view piece)>;

// An HTTP-date in seconds since 1970, in any of its three forms (RFC 9110,
// section 5.6.7): IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit year
// more than 50 years after the release year read as the century before) and
// asctime ("Sun Nov  6 08:49:37 1994"). nullopt for any other text, or a
// date or time that does not exist; a leap second reads as :59.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// A reply is a response whose status lies in 200..399; no response, and every
// other status, is a failed request.
bool IsReply(const std::optional<Response>& response);

class HttpsClient;

// The protection service's client: one connection setting for every request of
// every cycle. Each request returns nullopt when no response arrived
// (resolution, connection, TLS handshake, certificate or host check, time-out,
// broken redirect, a broken connection, a reply over its size limit, a reply
// in a content encoding (none is ever asked for, so none is decoded), a
// request past its deadline, or a base address that is not https). Use from
// one thread.
class ApiClient {
 public:
  // `baseAddress`: "https://host" (a port may follow the host). `ownVersion`:
  // the service's own version, sent in a header. `hostSuffix`: the text of
  // HostQuerySuffix, sent in both POST bodies. `timeouts`: the shipped ones
  // unless a test says otherwise.
  ApiClient(std::string baseAddress, std::string ownVersion, std::string hostSuffix,
            const ClientTimeouts& timeouts = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  std::optional<Response> VersionRequest();
  // `versionText` goes into the path exactly as the version reply delivered
  // it; bytes that could break the request line travel percent-encoded. The
  // body goes to `sink` as it arrives (the response's body stays empty),
  // and must come at the client's installer rate (ClientTimeouts).
  std::optional<Response> InstallerRequest(const std::string& versionText, const BodySink& sink);
  std::optional<Response> PayloadKeyRequest();
  std::optional<Response> BlockListRequest(std::int64_t lastSyncTime);

  // Why the last request that returned nullopt gave no response.
  RequestFailure LastFailure() const;
  // Every connection of this client is marked as the service's own, so that
  // the service's block rules let it pass (platform/SocketMark.h). The code
  // of the first socket that could not be marked (it was used unmarked),
  // once; nullopt otherwise.
  std::optional<std::uint32_t> TakeSocketMarkFailure();
  // The host of the base address, as the client connects to it (an IPv6
  // literal without its brackets); empty when the address is not https.
  std::string ServerHost() const;

 private:
  std::unique_ptr<HttpsClient> client;
  std::string ownVersion;
  std::string hostSuffix;
  std::string serverHost;
};

// The panel's statistics GET: statistics path followed directly by
// `pathSuffix` (the language code). A client of its own per call, so any
// thread may call it.
std::optional<Response> StatisticsRequest(const std::string& baseAddress, const std::string& pathSuffix);

// Percent-encodes every byte of `text` that may not stand raw in a request
// target: control bytes (CR, LF, TAB...), space, DEL, bytes 0x80-0xFF, and
// '%', '?' and '#' so that the server's decoding gives back exactly `text`
// as one path segment. Every other byte is kept.
std::string EncodePathText(std::string_view text);

}  // namespace tarnwall
