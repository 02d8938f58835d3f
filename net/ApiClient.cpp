#include "net/ApiClient.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/HttpsClient.h"
#include "net/WireNames.h"

namespace tarnwall {

bool IsReply(const std::optional<Response>& response) {
  return response.has_value() && response->status >= 200 && response->status <= 399;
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

ApiClient::ApiClient(std::string baseAddress, std::string ownVersion, std::string hostSuffix,
                     const ClientTimeouts& timeouts)
    : client(std::make_unique<HttpsClient>(baseAddress, timeouts)),
      ownVersion(std::move(ownVersion)),
      hostSuffix(std::move(hostSuffix)) {}

ApiClient::~ApiClient() = default;

std::optional<Response> ApiClient::VersionRequest() { return client->Get(wire::VersionPath(), limits::kVersion); }

std::optional<Response> ApiClient::InstallerRequest(const std::string& versionText) {
  std::string path = wire::InstallerPathPrefix();
  path += EncodePathText(versionText);
  path += wire::InstallerPathSuffix();
  return client->Get(path, limits::kInstaller);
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
  return client->Post(wire::PayloadKeyPath(), CommonHeaders(ownVersion), hostSuffix, wire::FormContentType(),
                      limits::kPayloadKey);
}

std::optional<Response> ApiClient::BlockListRequest(std::int64_t lastSyncTime) {
  std::string body = wire::LastSyncPrefix();
  body += std::to_string(lastSyncTime);
  body += hostSuffix;
  return client->Post(wire::BlockListPath(), CommonHeaders(ownVersion), body, wire::FormContentType(),
                      limits::kBlockList);
}

std::optional<Response> StatisticsRequestWithTimeouts(const std::string& baseAddress, const std::string& pathSuffix,
                                                      const ClientTimeouts& timeouts) {
  HttpsClient client(baseAddress, timeouts);
  return client.Get(wire::StatisticsPath() + pathSuffix, limits::kStatistics);
}

std::optional<Response> StatisticsRequest(const std::string& baseAddress, const std::string& pathSuffix) {
  return StatisticsRequestWithTimeouts(baseAddress, pathSuffix, ClientTimeouts{});
}

}  // namespace tarnwall
