#include "net/ApiClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/HttpsClient.h"
#include "net/WireNames.h"
#include "platform/ServerTrust.h"

namespace tarnwall {

namespace {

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

bool IsHttpsAddress(const std::string& address) {
  constexpr std::string_view scheme = "https://";
  return address.size() > scheme.size() && address.compare(0, scheme.size(), scheme) == 0;
}

}  // namespace

bool IsReply(const std::optional<Response>& response) {
  return response.has_value() && response->status >= 200 && response->status <= 399;
}

std::unique_ptr<httplib::Client> MakeLibraryClient(const std::string& baseAddress,
                                                   const ClientTimeouts& timeouts) {
  if (!IsHttpsAddress(baseAddress)) return nullptr;
  auto client = std::make_unique<httplib::Client>(baseAddress);
  if (!client->is_valid()) return nullptr;
  client->enable_server_certificate_verification(true);
  if (!UseSystemChainCheck(*client)) return nullptr;
  client->set_follow_location(false);  // HttpsClient::Send follows them
  client->set_keep_alive(false);
  client->set_connection_timeout(timeouts.connection);
  client->set_read_timeout(timeouts.read);
  client->set_write_timeout(timeouts.write);
  // Paths are sent as given: the one text from outside (the version) is
  // encoded by EncodePathText before it reaches a path.
  client->set_url_encode(false);
  return client;
}

HttpsClient::HttpsClient(std::string baseAddress, const ClientTimeouts& timeouts)
    : baseAddress(std::move(baseAddress)), timeouts(timeouts), client(MakeLibraryClient(this->baseAddress, timeouts)) {}

HttpsClient::~HttpsClient() = default;

std::optional<Response> HttpsClient::Get(const std::string& path) {
  return Send(Request{"GET", path, {}, {}, {}});
}

std::optional<Response> HttpsClient::Post(const std::string& path, const httplib::Headers& headers,
                                          const std::string& body, const char* contentType) {
  return Send(Request{"POST", path, body, contentType, headers});
}

namespace {

constexpr int kMaxRedirects = 20;

// Splits an absolute https URL into its base ("https://host[:port]") and path.
bool SplitHttpsUrl(const std::string& url, std::string& base, std::string& path) {
  if (!IsHttpsAddress(url)) return false;
  const std::size_t slash = url.find('/', std::string_view("https://").size());
  base = url.substr(0, slash);
  path = slash == std::string::npos ? "/" : url.substr(slash);
  return true;
}

bool HasScheme(const std::string& location) {
  const std::size_t colon = location.find(':');
  const std::size_t slash = location.find('/');
  return colon != std::string::npos && (slash == std::string::npos || colon < slash);
}

}  // namespace

std::optional<Response> HttpsClient::Send(Request request) {
  if (!client) return std::nullopt;
  httplib::Client* current = client.get();
  std::unique_ptr<httplib::Client> otherHost;
  std::string currentBase = baseAddress;

  for (int redirects = 0;; ++redirects) {
    httplib::Result result =
        request.method == "GET"
            ? current->Get(request.path)
            : current->Post(request.path, request.headers, request.body, request.contentType.c_str());
    if (!result) return std::nullopt;
    const bool redirect = result->status > 300 && result->status < 400 && result->has_header("Location");
    if (!redirect) return Response{result->status, result->body};
    if (redirects == kMaxRedirects) return std::nullopt;

    std::string location = result->get_header_value("Location");
    if (const auto hash = location.find('#'); hash != std::string::npos) location.resize(hash);
    std::string nextBase = currentBase, nextPath;
    if (location.rfind("//", 0) == 0) location = "https:" + location;
    if (HasScheme(location)) {
      if (!SplitHttpsUrl(location, nextBase, nextPath)) return std::nullopt;
    } else if (location.rfind('/', 0) == 0) {
      nextPath = location;
    } else {
      // Relative to the current path's folder.
      const std::string folderPath = request.path.substr(0, request.path.rfind('/') + 1);
      nextPath = (folderPath.empty() ? "/" : folderPath) + location;
    }
    if (nextBase != currentBase) {
      otherHost = nextBase == baseAddress ? nullptr : MakeLibraryClient(nextBase, timeouts);
      current = otherHost ? otherHost.get() : client.get();
      if (nextBase != baseAddress && !otherHost) return std::nullopt;
      currentBase = nextBase;
    }
    request.path = nextPath;
    // 303 turns the request into a plain GET, as the library's own redirect does.
    if (result->status == 303 && request.method != "GET") {
      request = Request{"GET", nextPath, {}, {}, {}};
    }
  }
}

std::string EncodePathText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool raw = byte > 0x20 && byte < 0x7F && c != '%' && c != '?' && c != '#';
    if (raw) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

ApiClient::ApiClient(std::string baseAddress, std::string ownVersion, std::string hostSuffix)
    : client(std::make_unique<HttpsClient>(baseAddress)),
      ownVersion(std::move(ownVersion)),
      hostSuffix(std::move(hostSuffix)) {}

ApiClient::~ApiClient() = default;

std::optional<Response> ApiClient::VersionRequest() { return client->Get(wire::VersionPath()); }

std::optional<Response> ApiClient::InstallerRequest(const std::string& versionText) {
  std::string path = wire::InstallerPathPrefix();
  path += EncodePathText(versionText);
  path += wire::InstallerPathSuffix();
  return client->Get(path);
}

namespace {

// The two headers of both POST requests. Built per call from the thread's own
// copies of the literals; the texts are tiny.
httplib::Headers CommonHeaders(const std::string& ownVersion) {
  return {{wire::AgentHeaderName(), std::string(wire::AgentHeaderValuePrefix()) + ownVersion},
          {wire::ChannelHeaderName(), wire::ChannelHeaderValue()}};
}

}  // namespace

std::optional<Response> ApiClient::PayloadKeyRequest() {
  return client->Post(wire::PayloadKeyPath(), CommonHeaders(ownVersion), hostSuffix,
                      wire::FormContentType());
}

std::optional<Response> ApiClient::BlockListRequest(std::int64_t lastSyncTime) {
  std::string body = wire::LastSyncPrefix();
  body += std::to_string(lastSyncTime);
  body += hostSuffix;
  return client->Post(wire::BlockListPath(), CommonHeaders(ownVersion), body, wire::FormContentType());
}

std::optional<Response> StatisticsRequest(const std::string& baseAddress, const std::string& pathSuffix) {
  HttpsClient client(baseAddress);
  return client.Get(wire::StatisticsPath() + pathSuffix);
}

}  // namespace tarnwall
