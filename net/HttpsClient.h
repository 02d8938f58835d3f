// The HTTPS client of both programs, on cpp-httplib. Include only from .cpp
// files of net/ and from tests: it pulls in the library's header.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/ApiClient.h"

namespace tarnwall {

struct ClientTimeouts {
  std::chrono::seconds connection{300};
  std::chrono::seconds read{5};
  std::chrono::seconds write{5};
};

// One configured library client for the base address, used for every request
// to that host. Redirects (301..399 with a Location header) are followed here
// rather than by the library, so that
//  - a 3xx status without a Location header is a final response (399 is a
//    reply), and
//  - a redirect can only lead to another https address: a Location with any
//    other scheme ends the request with no response.
// A redirect to another host uses a client of its own, made with the same
// settings, for that one request. At most 20 redirects are followed.
class HttpsClient {
 public:
  // A base address that is not an https address makes every request return
  // nullopt: there is no plain-text fallback.
  explicit HttpsClient(std::string baseAddress, const ClientTimeouts& timeouts = {});
  ~HttpsClient();

  std::optional<Response> Get(const std::string& path);
  std::optional<Response> Post(const std::string& path, const httplib::Headers& headers,
                               const std::string& body, const char* contentType);

 private:
  struct Request {
    std::string method, path, body, contentType;
    httplib::Headers headers;
  };
  std::optional<Response> Send(Request request);

  std::string baseAddress;
  ClientTimeouts timeouts;
  std::unique_ptr<httplib::Client> client;
};

// A library client with the transport settings: verification on, system roots,
// keep-alive off, time-outs, no library redirects, paths sent as given. Null
// when `baseAddress` is not a valid https address.
std::unique_ptr<httplib::Client> MakeLibraryClient(const std::string& baseAddress, const ClientTimeouts& timeouts);

}  // namespace tarnwall
