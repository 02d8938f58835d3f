#include "net/ApiClient.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "BuildSettings.h"
#include "net/HttpsClient.h"
#include "net/WireNames.h"

namespace tarnwall {

bool IsReply(const std::optional<Response>& response) {
  // A 3xx can still arrive here: Send follows 301 to 399 only when a Location header is present,
  // so a 304 without one counts as a reply.
  return response.has_value() && response->status >= 200 && response->status <= 399;
}

std::string EncodePathText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xE9 could be negative and index
    // outside kHex. As unsigned it gives "%E9".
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

// Defined here because the header only declares HttpsClient, and unique_ptr needs the complete
// type to delete it.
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
  // Joined with no separator, so any that is needed must come with the suffix itself.
  body += hostSuffix;
  return client->Post(wire::BlockListPath(), CommonHeaders(ownVersion), body, wire::FormContentType(),
                      limits::kBlockList);
}

// Send resets this at the start of each request, so read it before making the next one.
RequestFailure ApiClient::LastFailure() const { return client->LastFailure(); }

std::optional<std::uint32_t> ApiClient::TakeSocketMarkFailure() { return client->TakeMarkFailure(); }

std::string ApiClient::ServerHost() const { return serverHost; }

namespace {

// The three forms of an HTTP-date (RFC 9110, section 5.6.7), read by a
// cursor over the text: each step takes its part or fails.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text(text) {}
  bool Literal(std::string_view part) {
    if (text.substr(at, part.size()) != part) return false;
    at += part.size();
    return true;
  }
  bool Digits(std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    at += count;
    return true;
  }
  // One of `names`; `index` is its position.
  template <std::size_t N>
  bool Name(const std::string_view (&names)[N], int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(int& hour, int& minute, int& second) {
    return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") && Digits(2, second);
  }
  bool AtEnd() const { return at == text.size(); }

 private:
  std::string_view text;
  std::size_t at = 0;
};

constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Longest first where one name starts another: none here.
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(std::string_view text, CivilTime& t) {
  DateReader r(text);
  int weekday = 0;
  return r.Name(kDays, weekday) && r.Literal(", ") && r.Digits(2, t.day) && r.Literal(" ") &&
         r.Name(kMonths, t.month) && r.Literal(" ") && r.Digits(4, t.year) && r.Literal(" ") &&
         r.Time(t.hour, t.minute, t.second) && r.Literal(" GMT") && r.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year that would lie more
// than 50 years after the build's release year is the century before.
bool ReadRfc850Date(std::string_view text, CivilTime& t) {
  DateReader r(text);
  int weekday = 0, year = 0;
  if (!(r.Name(kLongDays, weekday) && r.Literal(", ") && r.Digits(2, t.day) && r.Literal("-") &&
        r.Name(kMonths, t.month) && r.Literal("-") && r.Digits(2, year) && r.Literal(" ") &&
        r.Time(t.hour, t.minute, t.second) && r.Literal(" GMT") && r.AtEnd())) {
    return false;
  }
  const int releaseYear = 1970 + static_cast<int>(TARNWALL_RELEASE_TIME / 31556952);  // mean Gregorian year
  t.year = releaseYear / 100 * 100 + year;
  if (t.year > releaseYear + 50) t.year -= 100;
  return true;
}

// "Sun Nov  6 08:49:37 1994": the day of the month is two digits or a
// space and one digit.
bool ReadAsctimeDate(std::string_view text, CivilTime& t) {
  DateReader r(text);
  int weekday = 0;
  if (!(r.Name(kDays, weekday) && r.Literal(" ") && r.Name(kMonths, t.month) && r.Literal(" "))) return false;
  if (!(r.Literal(" ") ? r.Digits(1, t.day) : r.Digits(2, t.day))) return false;
  return r.Literal(" ") && r.Time(t.hour, t.minute, t.second) && r.Literal(" ") && r.Digits(4, t.year) && r.AtEnd();
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  CivilTime t;
  if (!ReadImfFixdate(text, t) && !ReadRfc850Date(text, t) && !ReadAsctimeDate(text, t)) return std::nullopt;
  const int m = t.month + 1;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.day < 1 || t.day > kMonthDays[m - 1] || (m == 2 && t.day == 29 && !leap) || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return std::nullopt;
  }
  // Days from 1970-01-01 to the date (the civil-calendar count of Howard
  // Hinnant's days_from_civil).
  const int y = t.year - (m <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + std::min(t.second, 59);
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
