#include "net/ApiClient.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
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
      hostSuffix(std::move(hostSuffix)) {
  client->MarkOwnSockets();
  if (IsHttpsAddress(baseAddress)) {
    std::string host = baseAddress.substr(std::string_view("https://").size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (!host.empty() && host.front() == '[') {
      host = host.substr(1, host.find(']') - 1);  // an IPv6 literal
    } else {
      host = host.substr(0, host.find(':'));
    }
    serverHost = std::move(host);
  }
}

ApiClient::~ApiClient() = default;

std::optional<Response> ApiClient::VersionRequest() { return client->Get(wire::VersionPath(), limits::kVersion); }

std::optional<Response> ApiClient::InstallerRequest(const std::string& versionText, const BodySink& sink) {
  std::string path = wire::InstallerPathPrefix();
  path += EncodePathText(versionText);
  path += wire::InstallerPathSuffix();
  return client->GetToSink(path, limits::kInstaller, sink);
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

RequestFailure ApiClient::LastFailure() const { return client->LastFailure(); }

std::optional<std::uint32_t> ApiClient::TakeSocketMarkFailure() { return client->TakeMarkFailure(); }

std::string ApiClient::ServerHost() const { return serverHost; }

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, fixed positions.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ' || text.substr(26) != "GMT") {
    return std::nullopt;
  }
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(std::begin(kDays), std::end(kDays), text.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t digits, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) || !number(20, 2, minute) ||
      !number(23, 2, second)) {
    return std::nullopt;
  }
  const int m = static_cast<int>(month - std::begin(kMonths)) + 1;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[m - 1] || (m == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Days from 1970-01-01 to the date (the civil-calendar count of Howard
  // Hinnant's days_from_civil).
  const int y = year - (m <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59);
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
