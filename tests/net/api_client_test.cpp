// The client against a real TLS server on loopback, trusted through
// SSL_CERT_FILE only.
#include "net/ApiClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/HostHelpers.h"
#include "net/HttpsClient.h"
#include "net/WireNames.h"
#include "tests/support/CollectedDownload.h"
#include "tests/support/Eventually.h"
#include "tests/support/HostilePeer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsFixture.h"

namespace tarnwall {
namespace {

using test::LocalHttpsServer;
using test::ServerCert;

// gtest runs the set-up once for each suite, and the fixtures derived from this one inherit it, so
// their suites trust the test CA too before a client of theirs connects. A new fixture that talks
// to the TLS servers should derive from here.
class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TrustTestCa(); }
};

// What the server saw of the last request.
struct Seen {
  // Taken by Record alone. The tests read the fields without it, after the client call has
  // returned.
  std::mutex mutex;
  // `target` is the request target as sent, still percent-encoded and with its query; `path` is
  // the library's decoded form. The installer test compares both.
  std::string method, target, path, body;
  httplib::Headers headers;
  // Overwrites what was there, so a test that makes several requests must check after each of
  // them.
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    method = req.method;
    target = req.target;
    path = req.path;
    body = req.body;
    headers = req.headers;
  }
  // A handler that records each request here and answers it with `content`.
  // The handler refers to this object, which must outlive the server's run.
  httplib::Server::Handler Answer(std::string content, std::string type) {
    return [this, content = std::move(content), type = std::move(type)](const httplib::Request& req,
                                                                        httplib::Response& res) {
      // Recorded before the reply is set, so by the time the client holds the reply the fields
      // already describe that request.
      Record(req);
      res.set_content(content, type);
    };
  }
};

// A started server that records every `method` ("GET" or "POST") request, to
// any path, and answers it with `content`.
struct RecordingServer {
  // The server is already running when the constructor returns, so its address can be used at
  // once. A `method` other than "POST" registers the GET handler.
  RecordingServer(std::string_view method, std::string content, std::string type) {
    // In an ECMAScript regex the dot does not match a line feed or a carriage return, so ".*"
    // would leave a path decoded from 2.1.15%0A without a handler.
    const char* anyPath = "[\\s\\S]*";  // decoded paths may hold line breaks
    auto answer = seen.Answer(std::move(content), std::move(type));
    if (method == "POST") {
      server.Server().Post(anyPath, answer);
    } else {
      server.Server().Get(anyPath, answer);
    }
    server.Start();
  }
  Seen seen;  // declared first: the server stops before it goes
  LocalHttpsServer server;
};

// The same server is addressed by name and by number, so the certificate has to match both forms.
// The reply, 2.1.15, differs from the client's own 2.1.14, so a body made up from the client's
// version would show.
TEST_F(ApiClientTest, TrustedCertificateGivesTheReply) {
  LocalHttpsServer server;
  server.Server().Get(wire::VersionPath(),
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("2.1.15", "text/plain"); });
  server.Start();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    ApiClient client(server.BaseAddress(host), "2.1.14", "&version=2.1.14");
    const auto reply = client.VersionRequest();
    ASSERT_TRUE(IsReply(reply)) << host;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "2.1.15");
  }
}

class ApiClientBadCertificate : public ApiClientTest, public ::testing::WithParamInterface<ServerCert> {};

TEST_P(ApiClientBadCertificate, GivesNoResponse) {
  LocalHttpsServer server(GetParam());
  // Set on a server thread and read on the test's, hence atomic. It is declared after the server
  // but outlives the requests, which have ended before the test returns.
  std::atomic<bool> reached{false};
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("should not arrive", "text/plain");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.VersionRequest().has_value());
  EXPECT_FALSE(client.PayloadKeyRequest().has_value());
  // A free function that takes the address and not `client`, so the LastFailure check below says
  // nothing of this request. It speaks of the payload key request, the last one made through
  // `client`.
  EXPECT_FALSE(StatisticsRequest(server.BaseAddress(), "sv").has_value());
  // The handshake has to fail before an HTTP request is sent. A client that sent the request and
  // then dropped the reply would also give no value, but would set this flag.
  EXPECT_FALSE(reached);
  EXPECT_EQ(client.LastFailure(), RequestFailure::kTls);
}

INSTANTIATE_TEST_SUITE_P(Tls, ApiClientBadCertificate,
                         ::testing::Values(ServerCert::UntrustedCa, ServerCert::WrongHost, ServerCert::Expired),
                         [](const auto& info) {
                           // The names become part of the test names. The default branch is there
                           // so that the lambda returns a string for values outside the list
                           // above; a kind added to the list needs a case of its own, or it runs
                           // under the name "Good".
                           switch (info.param) {
                             case ServerCert::UntrustedCa: return std::string("UntrustedCa");
                             case ServerCert::WrongHost: return std::string("WrongHost");
                             case ServerCert::Expired: return std::string("Expired");
                             default: return std::string("Good");
                           }
                         });

// The host is checked against the certificate's SAN alone: the common name
// never stands in, also where there is no SAN at all.
struct HostCheckCase {
  const char* name;
  ServerCert cert;
  const char* host;
  bool reply;
  friend void PrintTo(const HostCheckCase& row, std::ostream* out) { *out << row.name; }
};

class ApiClientHostCheck : public ApiClientTest, public ::testing::WithParamInterface<HostCheckCase> {};

TEST_P(ApiClientHostCheck, MatchesTheSubjectAltNameOnly) {
  const HostCheckCase& row = GetParam();
  LocalHttpsServer server(row.cert);
  server.Server().Get(".*",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("2.1.15", "text/plain"); });
  server.Start();
  ApiClient client(server.BaseAddress(row.host), "2.1.14", "&version=2.1.14");
  const auto reply = client.VersionRequest();
  EXPECT_EQ(IsReply(reply), row.reply);
  if (!row.reply) {
    EXPECT_EQ(client.LastFailure(), RequestFailure::kTls);
  }
  EXPECT_EQ(StatisticsRequest(server.BaseAddress(row.host), "sv").has_value(), row.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ApiClientHostCheck,
    ::testing::Values(HostCheckCase{"NameInTheSan", ServerCert::Good, "localhost", true},
                      HostCheckCase{"AddressInTheSan", ServerCert::Good, "127.0.0.1", true},
                      HostCheckCase{"CommonNameMatchesButTheSanDoesNot", ServerCert::WrongSanRightCommonName,
                                    "localhost", false},
                      HostCheckCase{"NoSanCommonNameMatches", ServerCert::NoSubjectAltName, "localhost", false},
                      HostCheckCase{"NoSanByAddress", ServerCert::NoSubjectAltName, "127.0.0.1", false},
                      HostCheckCase{"AddressOnlyInTheCommonName", ServerCert::NameOnlySan, "127.0.0.1", false},
                      HostCheckCase{"NameOnlySanByName", ServerCert::NameOnlySan, "localhost", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, AClosedPortIsAConnectFailure) {
  auto server = std::make_unique<LocalHttpsServer>();
  server->Start();
  // Copied while the server exists. Starting a server and then destroying it gives a port that was
  // free a moment ago and has no listener now, so the connect is refused instead of timing out.
  const std::string address = server->BaseAddress();
  server.reset();  // the port closes
  ApiClient client(address, "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.PayloadKeyRequest().has_value());
  // Tells a server that can't be reached apart from one whose certificate is refused, which the
  // test above expects as kTls.
  EXPECT_EQ(client.LastFailure(), RequestFailure::kConnect);
}

// No encoding is asked for, so none is decoded: a reply in one is refused,
// however small, since a compressed body can unpack to any size.
TEST_F(ApiClientTest, AReplyInAnEncodingNeverAskedForIsNoResponse) {
  // Declared before the server, whose handlers refer to it: locals go in reverse order, so the
  // server goes first.
  Seen seen;
  LocalHttpsServer server;
  for (const char* encoding : {"gzip", "br", "deflate", "identity"}) {
    // One path for each encoding, so a single server can give all four replies. The handler copies
    // the pointer `encoding`, which points to a string literal and so stays valid after the loop.
    server.Server().Get(std::string("/") + encoding,
                        [&seen, encoding](const httplib::Request& req, httplib::Response& res) {
                          seen.Record(req);
                          res.set_header("Content-Encoding", encoding);
                          res.set_content("\x1f\x8b\x08\x00 not decoded", "text/plain");
                        });
  }
  server.Start();
  // HttpsClient directly, since the requests of ApiClient have fixed paths and this test needs to
  // choose its own.
  HttpsClient raw(server.BaseAddress());
  for (const char* encoding : {"gzip", "br", "deflate"}) {
    EXPECT_FALSE(raw.Get(std::string("/") + encoding, limits::kVersion).has_value()) << encoding;
    // The failure is put down to the reply, not to the connection or the deadline: the server was
    // reached and its answer was refused.
    EXPECT_EQ(raw.LastFailure(), RequestFailure::kReply) << encoding;
  }
  // Looks at the headers of the last request recorded, the one for /deflate.
  EXPECT_EQ(seen.headers.count("Accept-Encoding"), 0u) << "the request asks for no encoding";
  // "identity" means that the body is not transformed, so this reply needs no decoding and is
  // accepted although it carries a Content-Encoding header.
  const auto identity = raw.Get("/identity", limits::kVersion);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->body, "\x1f\x8b\x08\x00 not decoded");
}

TEST_F(ApiClientTest, TheServersDateHeaderComesWithTheResponse) {
  LocalHttpsServer server;
  server.Server().Get("/dated", [](const httplib::Request&, httplib::Response& res) {
    // 1 January 1994 is 757382400; 309 days on (26697600 s) is 6 November, and 08:49:37 adds 31777
    // s, which gives the 784111777 expected below.
    res.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    res.set_content("x", "text/plain");
  });
  server.Server().Get("/undated",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.Start();
  HttpsClient client(server.BaseAddress());
  const auto dated = client.Get("/dated", limits::kVersion);
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(dated->date, std::optional<std::int64_t>(784111777));
  const auto undated = client.Get("/undated", limits::kVersion);
  ASSERT_TRUE(undated.has_value());
  // A reply without the header is still a response, with an empty date. A date of 0 would be wrong
  // here, since that is a real moment, the start of 1970.
  EXPECT_FALSE(undated->date.has_value());
}

struct DateCase {
  const char* text;
  // Empty for a text that must be refused. The row for 1 January 1970 expects an optional holding
  // 0, so a parser that used 0 to signal failure would not pass.
  std::optional<std::int64_t> seconds;
};

TEST(ParseHttpDate, ReadsTheThreeFormsOfAnHttpDate) {
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Fri, 31 Dec 2027 23:59:60 GMT", 1830297599},    // a leap second reads as :59
      {"Mon, 29 Feb 2027 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      // RFC 850: a two-digit year up to 50 years after the release's.
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Tuesday, 29-Feb-28 23:59:59 GMT", 1835481599},
      {"Friday, 06-Nov-76 08:49:37 GMT", 3371878177},   // 50 years on: this century
      {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},  // more than 50: the one before
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},    // a short day name
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      // asctime: the day of the month padded with a space, or two digits.
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue Feb 29 23:59:59 2028", 1835481599},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Mon Feb 29 00:00:00 2027", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

// No server runs here, so the host has to come from the address text alone. The port is dropped,
// and an IPv6 address loses its brackets.
TEST(ApiClientHost, IsTheHostOfTheBaseAddress) {
  EXPECT_EQ(ApiClient("https://api.example:8443", "1", "").ServerHost(), "api.example");
  EXPECT_EQ(ApiClient("https://[2001:db8::5]:8443", "1", "").ServerHost(), "2001:db8::5");
  EXPECT_EQ(ApiClient("https://localhost", "1", "").ServerHost(), "localhost");
  // An address that is not https gives an empty host, in line with the next test, where requests
  // to such an address give no response.
  EXPECT_EQ(ApiClient("http://localhost", "1", "").ServerHost(), "");
}

// Covers both ways in: the client object, and the free statistics function that is given the
// address itself.
TEST_F(ApiClientTest, PlainHttpAddressIsRefused) {
  ApiClient client("http://127.0.0.1:9", "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.VersionRequest().has_value());
  EXPECT_FALSE(StatisticsRequest("http://127.0.0.1:9", "").has_value());
}

// `reply` is what IsReply must say. A response is expected in each case: an error status such as
// 404 is still a response, with its status and body kept, but it is not a reply.
struct StatusCase {
  int status;
  bool reply;
};

class ApiClientStatus : public ApiClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ApiClientStatus, OnlyTwoHundredToThreeNinetyNineIsAReply) {
  const int status = GetParam().status;
  LocalHttpsServer server;
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("body " + std::to_string(status), "text/plain");
  });
  server.Server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("body " + std::to_string(status), "text/plain");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  for (const auto& response :
       {client.VersionRequest(), test::CollectedInstallerRequest(client, "2.1.15"), client.PayloadKeyRequest(),
        client.BlockListRequest(0), StatisticsRequest(server.BaseAddress(), "sv")}) {
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(IsReply(response), GetParam().reply);
  }
}

// 399 and 400 sit on the two sides of the upper edge. The lower edge, 199, is checked in the
// IsReply test on a Response made by hand.
INSTANTIATE_TEST_SUITE_P(Replies, ApiClientStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{204, true}, StatusCase{399, true},
                                           StatusCase{400, false}, StatusCase{404, false}, StatusCase{500, false}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

TEST_F(ApiClientTest, AReplySlowerThanTheReadTimeOutIsNoResponse) {
  LocalHttpsServer server;
  server.Server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    // Half a second beyond the client's read time-out of 1 s, so the time-out fires before there
    // is anything to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.Start();
  ClientTimeouts quick;
  // Lowers the read time-out alone; the other time-outs keep their defaults, so they are not what
  // this test sets up.
  quick.read = std::chrono::seconds(1);
  HttpsClient client(server.BaseAddress(), quick);
  EXPECT_FALSE(client.Get("/slow", limits::kVersion).has_value());
}

// Checks the rule without a server: a missing response is no reply, and the range runs from 200 to
// 399 with both ends included.
TEST(IsReply, NoResponseIsNoReply) {
  EXPECT_FALSE(IsReply(std::nullopt));
  EXPECT_FALSE(IsReply(Response{199, "", std::nullopt}));
  EXPECT_TRUE(IsReply(Response{200, "", std::nullopt}));
  EXPECT_TRUE(IsReply(Response{399, "", std::nullopt}));
  EXPECT_FALSE(IsReply(Response{400, "", std::nullopt}));
}

TEST_F(ApiClientTest, RedirectsToAnotherPathAndHostAreFollowedAndTheFinalResponseDecides) {
  LocalHttpsServer other;
  other.Server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the other host", "text/plain");
  });
  other.Server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  other.Start();

  LocalHttpsServer server;
  std::string hostTarget = other.BaseAddress("127.0.0.1") + "/moved";
  server.Server().Get(wire::VersionPath(),
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final-version", 302); });
  server.Server().Get("/final-version",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("2.1.20", "text/plain"); });
  server.Server().Get(".*-setup.exe",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(hostTarget, 301); });
  server.Server().Get(".*locale=.*|/api/v2/statistics/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.BaseAddress("127.0.0.1") + "/gone", 307);
  });
  server.Start();

  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  auto sameHost = client.VersionRequest();
  ASSERT_TRUE(IsReply(sameHost));
  EXPECT_EQ(sameHost->body, "2.1.20");

  auto otherHost = test::CollectedInstallerRequest(client, "2.1.20");
  ASSERT_TRUE(IsReply(otherHost));
  EXPECT_EQ(otherHost->body, "from the other host");

  auto goneAfterRedirect = StatisticsRequest(server.BaseAddress(), "sv");
  ASSERT_TRUE(goneAfterRedirect.has_value());
  EXPECT_EQ(goneAfterRedirect->status, 404);
  EXPECT_FALSE(IsReply(goneAfterRedirect));
}

// 300 (multiple choices) asks the user to choose; it is the final answer even
// with a Location header (a reply, as every status from 200 to 399), while
// 301 to 308 with one are followed.
TEST_F(ApiClientTest, AMultipleChoicesReplyIsNotFollowedEvenWithALocation) {
  // Atomic because the test changes it between requests while the handler reads it on a server
  // thread. One handler can so serve 300, 301 and 308 with the same Location and body.
  std::atomic<int> status{300};
  std::atomic<int> targetHits{0};
  LocalHttpsServer server;
  server.Server().Get(wire::VersionPath(), [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", "/target");
    res.set_content("choices", "text/plain");
  });
  server.Server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++targetHits;
    res.set_content("2.1.20", "text/plain");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");

  const auto choices = client.VersionRequest();
  ASSERT_TRUE(choices.has_value());
  EXPECT_EQ(choices->status, 300);
  EXPECT_EQ(choices->body, "choices");
  EXPECT_TRUE(IsReply(choices));
  // The body and status alone do not show that no second request went out; the count of hits on
  // the target does.
  EXPECT_EQ(targetHits, 0);

  for (int followed : {301, 308}) {
    status = followed;
    const auto moved = client.VersionRequest();
    ASSERT_TRUE(IsReply(moved)) << followed;
    EXPECT_EQ(moved->body, "2.1.20");
  }
  // The count runs on over the loop: one hit for 301 and one for 308, on top of the zero for 300.
  EXPECT_EQ(targetHits, 2);
}

// The redirect step alone: where each Location leads from a request to
// https://api.example:8443/v1/dir/page.
TEST(NextRedirectTarget, LeadsOnlyToHttpsAddresses) {
  const std::string base = "https://api.example:8443";
  // The query is there to show that a relative Location replaces what follows the last slash of
  // the path: "sibling" takes the place of "page?x=1" and gives /v1/dir/sibling.
  const std::string path = "/v1/dir/page?x=1";
  struct Row {
    const char* location;
    // Empty where the redirect must not be followed: another scheme, or no host. Otherwise the
    // base keeps a port if one is given, the target starts with a slash even if the Location has
    // no path, and a fragment is dropped. Dot segments stay as they are, as in /v1/dir/../up.
    std::optional<RedirectTarget> next;
  } rows[] = {
      {"/other", RedirectTarget{base, "/other"}},
      {"/other?q=1#part", RedirectTarget{base, "/other?q=1"}},
      {"sibling", RedirectTarget{base, "/v1/dir/sibling"}},
      {"../up", RedirectTarget{base, "/v1/dir/../up"}},
      {"a/b:c", RedirectTarget{base, "/v1/dir/a/b:c"}},  // a colon after a slash is no scheme
      {"https://mirror.example/files/x", RedirectTarget{"https://mirror.example", "/files/x"}},
      {"https://mirror.example:9443", RedirectTarget{"https://mirror.example:9443", "/"}},
      {"https://mirror.example?x=1", RedirectTarget{"https://mirror.example", "/?x=1"}},
      {"//mirror.example/p", RedirectTarget{"https://mirror.example", "/p"}},
      {"http://mirror.example/p", std::nullopt},
      {"ftp://mirror.example/p", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(NextRedirectTarget(base, path, row.location), row.next) << row.location;
  }
  // At the root the folder is "/" itself, so the result must have one slash, not two. The expected
  // value stands in parentheses because the macro would take the comma inside the braces as one
  // between arguments.
  EXPECT_EQ(NextRedirectTarget(base, "/", "file"), (RedirectTarget{base, "/file"}));
}

// The announced length alone: only a plain decimal number of 64 bits is one;
// anything else leaves the body to the limit while it arrives.
TEST(ContentLength, IsAPlainDecimalNumberOrNothing) {
  struct Row {
    const char* header;  // null: no Content-Length header
    std::optional<std::uint64_t> length;
  } rows[] = {
      {nullptr, std::nullopt},
      {"0", 0},
      {"1048576", 1048576},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5,5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& row : rows) {
    httplib::Response reply;
    if (row.header != nullptr) reply.set_header("Content-Length", row.header);
    EXPECT_EQ(ContentLength(reply), row.length) << (row.header ? row.header : "(none)");
  }
}

TEST_F(ApiClientTest, RedirectToPlainHttpIsNotFollowed) {
  httplib::Server plain;
  std::atomic<bool> reached{false};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("plain text", "text/plain");
  });
  // Binding comes first, on this thread, so that the port is known before the redirect below is
  // built from it.
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plain.listen_after_bind(); });

  LocalHttpsServer server;
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(plainPort) + "/plain", 302);
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  // EXPECT and not ASSERT: a return from here would destroy a thread that has not been joined,
  // which ends the process.
  EXPECT_FALSE(client.VersionRequest().has_value());
  plain.stop();
  plainThread.join();
  // Checked after the join, when the plain server's thread has finished.
  EXPECT_FALSE(reached);
}

TEST_F(ApiClientTest, EndlessRedirectsGiveNoResponse) {
  LocalHttpsServer server;
  std::atomic<int> hits{0};
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("/again", 302);
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.VersionRequest().has_value());
  // The first request plus 20 followed redirects. The redirect in the 21st answer is not followed,
  // and the call gives no response at all, not that last 302.
  EXPECT_EQ(hits, 21);
}

TEST_F(ApiClientTest, PostFollowsARedirectWithItsBodyAndA303AsGet) {
  LocalHttpsServer server;
  Seen seen;
  // 307 keeps the method and the body, while the 303 below turns the POST into a GET without a
  // body.
  server.Server().Post(wire::PayloadKeyPath(),
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved-key", 307); });
  server.Server().Post(wire::BlockListPath(),
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/see-other", 303); });
  // Recording is done at the two redirect targets alone, so `seen` describes the second request of
  // each chain and not the first POST.
  server.Server().Post("/moved-key", seen.Answer("{}", "application/json"));
  server.Server().Get("/see-other", seen.Answer("list", "text/plain"));
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "&version=2.1.14");
  ASSERT_TRUE(IsReply(client.BlockListRequest(0)));
  EXPECT_EQ(seen.method, "GET");
  // The first POST of this call had the last sync time and the suffix as its body; none of it may
  // go along with the GET.
  EXPECT_EQ(seen.body, "");
}

TEST_F(ApiClientTest, VersionTextTravelsEncodedInTheInstallerPath) {
  RecordingServer recording("GET", "installer bytes", "application/octet-stream");
  Seen& seen = recording.seen;
  LocalHttpsServer& server = recording.server;
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");

  struct Row {
    std::string version, encoded;
  } rows[] = {{"2.1.15\n", "2.1.15%0A"},
              {"2.1.15\r\n", "2.1.15%0D%0A"},
              {"2.1 HTTP/1.1\r\nX-Injected: 1", "2.1%20HTTP/1.1%0D%0AX-Injected:%201"},
              {"2.1.15", "2.1.15"},
              {"2.1\t%41?#\x7F\xE9", "2.1%09%2541%3F%23%7F%E9"}};
  for (const auto& row : rows) {
    auto reply = test::CollectedInstallerRequest(client, row.version);
    ASSERT_TRUE(IsReply(reply)) << row.encoded;
    EXPECT_EQ(seen.target, std::string(wire::InstallerPathPrefix()) + row.encoded + wire::InstallerPathSuffix());
    // The server's decoding gives back the version text exactly.
    EXPECT_EQ(seen.path, std::string(wire::InstallerPathPrefix()) + row.version + wire::InstallerPathSuffix());
    EXPECT_EQ(seen.headers.count("X-Injected"), 0u);
  }
}

TEST_F(ApiClientTest, PostRequestsCarryHeadersContentTypeAndBodiesByteForByte) {
  RecordingServer recording("POST", "{}", "application/json");
  Seen& seen = recording.seen;
  LocalHttpsServer& server = recording.server;
  const std::string suffix = HostQuerySuffix("2.1.14", std::string("HOST-01"));
  // Stops the test if the suffix is not this text, since the bodies expected below spell it out.
  ASSERT_EQ(suffix, "&name=HOST-01&version=2.1.14");
  ApiClient client(server.BaseAddress(), "2.1.14", suffix);

  // Compares the request recorded last with what is expected, so it has to be called right after
  // the request it is about.
  auto check = [&](const std::string& path, const std::string& body) {
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, path);
    EXPECT_EQ(seen.body, body);
    auto header = [&](const std::string& name) {
      // Exactly one: a header sent twice fails here, although the lookup below would return a
      // value for it. A missing header gives an empty string, so the other checks still run.
      EXPECT_EQ(seen.headers.count(name), 1u) << name;
      auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header(wire::AgentHeaderName()), std::string(wire::AgentHeaderValuePrefix()) + "2.1.14");
    EXPECT_EQ(header(wire::ChannelHeaderName()), wire::ChannelHeaderValue());
    EXPECT_EQ(header("Content-Type"), wire::FormContentType());
    // Counts bytes of the body, so a body that was cut or padded on its way does not match its
    // announced length.
    EXPECT_EQ(header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(header("Connection"), "close");
  };

  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  check(wire::PayloadKeyPath(), "&name=HOST-01&version=2.1.14");

  struct Row {
    // Signed and 64 bits wide: the rows cover zero, a negative value and the largest one, none of
    // which may be clamped or narrowed. For -42 the body is the prefix, then "-42", then
    // "&name=HOST-01&version=2.1.14".
    std::int64_t lastSyncTime;
    std::string text;
  } rows[] = {{0, "0"}, {1766188800, "1766188800"}, {-42, "-42"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto& row : rows) {
    ASSERT_TRUE(IsReply(client.BlockListRequest(row.lastSyncTime)));
    check(wire::BlockListPath(), std::string(wire::LastSyncPrefix()) + row.text + "&name=HOST-01&version=2.1.14");
  }
}

TEST_F(ApiClientTest, UnreadableComputerNameLeavesOutTheNameField) {
  RecordingServer recording("POST", "{}", "application/json");
  Seen& seen = recording.seen;
  LocalHttpsServer& server = recording.server;
  // An empty optional stands for a name that could not be read. The whole field goes, not just its
  // value: "&name=&version=2.1.14" would fail the checks below.
  ApiClient client(server.BaseAddress(), "2.1.14", HostQuerySuffix("2.1.14", std::nullopt));
  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  EXPECT_EQ(seen.body, "&version=2.1.14");
  ASSERT_TRUE(IsReply(client.BlockListRequest(7)));
  EXPECT_EQ(seen.body, std::string(wire::LastSyncPrefix()) + "7&version=2.1.14");
}

// The value of a header the request carried, or a text that names the
// header as missing (so that a missing one is a failure with its name).
std::string HeaderValue(const httplib::Headers& headers, const std::string& name) {
  const auto found = headers.find(name);
  return found == headers.end() ? "<no " + name + " header>" : found->second;
}

TEST_F(ApiClientTest, GetRequestsCarryOnlyTheLibraryHeaders) {
  RecordingServer recording("GET", "text", "text/plain");
  Seen& seen = recording.seen;
  LocalHttpsServer& server = recording.server;
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  for (int i = 0; i < 2; ++i) {
    const bool statistics = i == 1;
    ASSERT_TRUE(IsReply(statistics ? StatisticsRequest(server.BaseAddress(), "sv") : client.VersionRequest()));
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, statistics ? std::string(wire::StatisticsPath()) + "sv" : std::string(wire::VersionPath()));
    EXPECT_EQ(seen.headers.count(wire::AgentHeaderName()), 0u);
    EXPECT_EQ(seen.headers.count(wire::ChannelHeaderName()), 0u);
    EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
    EXPECT_EQ(HeaderValue(seen.headers, "Accept"), "*/*");
    EXPECT_EQ(HeaderValue(seen.headers, "Connection"), "close");
    // The value peers may log or match, whichever library version is built in.
    EXPECT_EQ(HeaderValue(seen.headers, "User-Agent"), "cpp-httplib/0.12.2");
    EXPECT_EQ(seen.headers.count("User-Agent"), 1u);
    EXPECT_EQ(seen.headers.count("Accept-Encoding"), 0u);
  }
  ASSERT_TRUE(IsReply(StatisticsRequest(server.BaseAddress(), "")));
  EXPECT_EQ(seen.target, wire::StatisticsPath());
}

// ---- Bounded requests against peers that misbehave ------------------------

using namespace std::chrono_literals;
using test::HostilePeer;
using test::PeerMode;
using test::PeerOptions;
using Clock = std::chrono::steady_clock;

// Uses the certificate that clients accept, so that a failed request comes from how the peer
// behaves and not from its certificate.
PeerOptions PeerWithTestCertificate() {
  PeerOptions options;
  options.certFile = test::TestTlsMaterial().CertFile(ServerCert::Good).string();
  options.keyFile = test::TestTlsMaterial().serverKey.string();
  return options;
}

// Every request of both programs, and a POST whose body is still being sent
// when a peer gives up on it.
struct Call {
  const char* name;
  std::size_t limit;
  // One signature for calls of different kinds: each entry uses the arguments it needs and ignores
  // the others. The caller supplies both clients, the address and the time-outs.
  std::function<std::optional<Response>(ApiClient&, HttpsClient&, const std::string& base, const ClientTimeouts&)> run;
};

const Call kCalls[] = {
    {"version", limits::kVersion.maxBodyBytes,
     [](ApiClient& c, HttpsClient&, auto&, auto&) { return c.VersionRequest(); }},
    {"installer", limits::kInstaller.maxBodyBytes,
     [](ApiClient& c, HttpsClient&, auto&, auto&) { return test::CollectedInstallerRequest(c, "2.1.15"); }},
    {"payload key", limits::kPayloadKey.maxBodyBytes,
     [](ApiClient& c, HttpsClient&, auto&, auto&) { return c.PayloadKeyRequest(); }},
    {"block list", limits::kBlockList.maxBodyBytes,
     [](ApiClient& c, HttpsClient&, auto&, auto&) { return c.BlockListRequest(0); }},
    {"statistics", limits::kStatistics.maxBodyBytes,
     [](ApiClient&, HttpsClient&, const std::string& base, const ClientTimeouts& t) {
       // The variant that takes time-outs, so that the short deadline of the test applies here as
       // it does to the two clients.
       return StatisticsRequestWithTimeouts(base, "sv", t);
     }},
    {"4 MiB POST", limits::kPayloadKey.maxBodyBytes,
     [](ApiClient&, HttpsClient& h, auto&, auto&) {
       return h.Post("/upload", {}, std::string(4u << 20, 'p'), "text/plain", limits::kPayloadKey);
     }},
};

// The library's server, which other tests of this program run, sets SIGPIPE
// to be ignored for the whole process. These tests put back its default
// action (death), so that a write that raised it would end the test here.
class HostilePeerTest : public ApiClientTest {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

class HostilePeerTable : public HostilePeerTest, public ::testing::WithParamInterface<PeerMode> {};

TEST_P(HostilePeerTable, EveryRequestEndsByItsDeadlineAndNothingEndsTheProcess) {
  const PeerMode mode = GetParam();
  HostilePeer peer(PeerWithTestCertificate());
  peer.SetDefaultMode(mode);
  // The read and write time-outs are far beyond the deadline, so a call that
  // ended by one of them (or never) rather than by the deadline shows at any
  // load: the bound below sits halfway between.
  ClientTimeouts timeouts;
  timeouts.deadlineCap = 2s;
  timeouts.read = 60s;
  timeouts.write = 60s;
  ApiClient client(peer.BaseAddress(), "2.1.14", "&version=2.1.14", timeouts);
  HttpsClient https(peer.BaseAddress(), timeouts);

  for (const auto& call : kCalls) {
    // Clock is a steady clock, so a change of the system time during the call can't alter the
    // measured span.
    const auto start = Clock::now();
    const auto response = call.run(client, https, peer.BaseAddress(), timeouts);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 30s) << call.name;
    if (mode == PeerMode::AnswerBeforeBodyAndClose) {
      // The answer may arrive before the reset or be lost with it.
      if (response) {
        EXPECT_EQ(response->body, "ok") << call.name;
      }
    } else {
      // Also rules out a partial result: a body that was cut off or stopped at its limit must not
      // be handed on as if it were whole.
      EXPECT_FALSE(response.has_value()) << call.name;
    }
  }
  // Why the service's last request (the block list) gave nothing: a reply
  // that trickles is the deadline, one that is too large a bad reply. (A
  // stalled handshake ends by the library's connect time-out, which is set
  // to the time left, or by the deadline, whichever fires first: either
  // reason is right.)
  if (mode == PeerMode::OneByteASecond) {
    EXPECT_EQ(client.LastFailure(), RequestFailure::kDeadline);
  } else if (mode == PeerMode::OversizedBody || mode == PeerMode::EndlessHead) {
    EXPECT_EQ(client.LastFailure(), RequestFailure::kReply);
  }

  // Each connection's end as the peer saw it: a client that stops reading at
  // its limit (headers included), not one that took all the peer could send
  // until its deadline.
  const auto served = [&] { return peer.Served().size() >= std::size(kCalls); };
  // The peer notes the end of a connection on its own side, which can be after the client's call
  // has returned, hence the wait. There must be at least one connection for each of the six calls.
  ASSERT_TRUE(test::Eventually(served, 10s));
  for (const auto& connection : peer.Served()) {
    // Both are found by text in the request line. A connection with neither, including one on
    // which no request line was read, is held to the statistics limit below.
    const bool installer = connection.requestLine.find(wire::InstallerPathSuffix()) != std::string::npos;
    const bool list = connection.requestLine.find(wire::BlockListPath()) != std::string::npos;
    const std::size_t limit = installer ? limits::kInstaller.maxBodyBytes
                              : list    ? limits::kBlockList.maxBodyBytes
                                        : limits::kStatistics.maxBodyBytes;
    // What the socket buffers on both sides take up (a few MiB) comes on top.
    EXPECT_LT(connection.bytesSent, limit + (12u << 20)) << connection.requestLine;
    // In these four modes the client has to be the one that leaves. For the other modes the test
    // does not check who left first.
    if (mode == PeerMode::EndlessBody || mode == PeerMode::EndlessHead || mode == PeerMode::OneByteASecond ||
        mode == PeerMode::StalledHandshake) {
      EXPECT_TRUE(connection.clientWentFirst) << connection.requestLine;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeerTable,
                         ::testing::Values(PeerMode::AnswerBeforeBodyAndClose, PeerMode::ResetAfterPartialReply,
                                           PeerMode::EndlessBody, PeerMode::OversizedBody, PeerMode::OneByteASecond,
                                           PeerMode::StalledHandshake, PeerMode::EndlessHead),
                         [](const auto& info) {
                           std::string name = test::PeerModeName(info.param);
                           // gtest accepts letters, digits and underscores in the names of
                           // parameterised tests, so the hyphens have to go.
                           std::erase(name, '-');
                           return name;
                         });

// The peers above are a real threat: the library alone, without the client's
// guard, dies of its close alert written into the reset connection (the read
// that met the reset took the error, so the next write raises SIGPIPE).
TEST_F(HostilePeerTest, WithoutTheGuardTheCloseAlertAfterAResetEndsTheProcess) {
  // In this style the child starts the program afresh and runs up to the statement, instead of
  // carrying on from a fork of a process that may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each child, a fresh run of this program, makes TLS material of its own
  // and dies before it can remove it: it makes it in a folder this test
  // removes.
  const test::TempDir childTemp("tarnwall-death");
  // The child inherits the variable. Declared after the folder, so the old value is back before
  // the folder is removed.
  const test::ScopedEnv childTemporaryFolder("TMPDIR", childTemp.Path().string());
  for (const PeerMode mode : {PeerMode::AnswerBeforeBodyAndClose, PeerMode::ResetAfterPartialReply}) {
    // The block runs in the child. A child that gets through the 20 attempts leaves by _Exit(0),
    // which is no death by SIGPIPE, and so fails the expectation.
    EXPECT_EXIT(
        {
          HostilePeer peer(PeerWithTestCertificate());
          peer.SetDefaultMode(mode);
          // Whether the reset is read before the alert is written depends on
          // timing, so a busy machine may need a few requests to show it.
          for (int attempt = 0; attempt < 20; ++attempt) {
            // The library's own client, without HttpsClient around it. A new one for each attempt
            // means a new connection, and with it another chance to meet the reset before the
            // close alert is written.
            httplib::Client raw(peer.BaseAddress());
            (void)raw.Post("/upload", std::string(64, 'p'), "text/plain");
          }
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGPIPE), "")
        << test::PeerModeName(mode);
  }
}

// The panel's statistics request as shipped (its own deadline and limit),
// against the peers that end before any deadline.
TEST_F(HostilePeerTest, ShippedStatisticsRequestSurvivesResetsAndEndlessReplies) {
  HostilePeer peer(PeerWithTestCertificate());
  for (const PeerMode mode : {PeerMode::AnswerBeforeBodyAndClose, PeerMode::ResetAfterPartialReply,
                              PeerMode::EndlessBody, PeerMode::OversizedBody, PeerMode::EndlessHead}) {
    peer.SetDefaultMode(mode);
    const auto response = StatisticsRequest(peer.BaseAddress(), "sv");
    // For this mode either outcome is accepted, since the answer may be lost with the reset. What
    // counts is that the process is still alive: the fixture has put SIGPIPE back to its default
    // action.
    if (mode != PeerMode::AnswerBeforeBodyAndClose) {
      EXPECT_FALSE(response.has_value()) << test::PeerModeName(mode);
    }
  }
}

// Body limits, exactly at the figure and one byte over, with the length
// announced and without it (chunked).
TEST_F(ApiClientTest, ARepliesOverItsSizeLimitIsNoResponse) {
  LocalHttpsServer server;
  std::atomic<std::size_t> size{0};
  std::atomic<bool> chunked{false};
  // One handler for GET and POST. The test picks the next answer through `size` and `chunked`,
  // which are atomic because the handler reads them on a server thread.
  auto answer = [&](const httplib::Request&, httplib::Response& res) {
    // Read once for each request. The chunked provider below runs after this handler has returned,
    // so it takes this copy with it and not a reference to `size`.
    const std::size_t n = size;
    // `length` is what is still to be sent, so the library calls this again until the announced
    // size is reached. The offset can be ignored because the bytes are all the same.
    auto provide = [](std::size_t, std::size_t length, httplib::DataSink& sink) {
      const std::string block(std::min<std::size_t>(64 * 1024, length), 'b');
      return sink.write(block.data(), block.size());
    };
    if (chunked) {
      // Chunked sending has no announced length, so the provider must count for itself. The count
      // is shared because it has to last from one call to the next and be common to copies of the
      // provider.
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("text/plain", [n, sent](std::size_t, httplib::DataSink& sink) {
        // At most 64 KiB a time. With n = 100000 the blocks are 65536 and then 34464 bytes, after
        // which the count equals n and the body is closed.
        const std::string block(std::min<std::size_t>(64 * 1024, n - *sent), 'b');
        if (!block.empty()) sink.write(block.data(), block.size());
        *sent += block.size();
        if (*sent == n) sink.done();
        return true;
      });
    } else {
      // Here the size is announced in the Content-Length header, so the client can know it before
      // the body arrives; in the chunked form it has to count as it reads.
      res.set_content_provider(n, "text/plain", provide);
    }
  };
  server.Server().Get(".*", answer);
  server.Server().Post(".*", answer);
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  HttpsClient https(server.BaseAddress());

  struct Row {
    const Call& call;
    std::size_t bytes;
    bool reply;
  };
  // These names rest on the order of kCalls: an entry put in front or moved there would pair a
  // request with the limit of another.
  const Call& version = kCalls[0];
  const Call& key = kCalls[2];
  const Call& list = kCalls[3];
  const Call& statistics = kCalls[4];
  const Call& installer = kCalls[1];
  const Row rows[] = {
      {version, limits::kVersion.maxBodyBytes, true},
      {version, limits::kVersion.maxBodyBytes + 1, false},
      {key, limits::kPayloadKey.maxBodyBytes, true},
      {key, limits::kPayloadKey.maxBodyBytes + 1, false},
      {statistics, limits::kStatistics.maxBodyBytes, true},
      {statistics, limits::kStatistics.maxBodyBytes + 1, false},
      // Far above the small figures, far below its own.
      {list, 16u << 20, true},
      {list, limits::kBlockList.maxBodyBytes + 1, false},
      {installer, 16u << 20, true},
      {installer, limits::kInstaller.maxBodyBytes + 1, false},
  };
  // The same rows twice: first with the length announced, then chunked, so both ways of finding
  // out that a body is too large are held to the same figure.
  for (const bool withoutLength : {false, true}) {
    chunked = withoutLength;
    for (const auto& row : rows) {
      // Set before the request goes out, since the handler reads it when the request arrives.
      size = row.bytes;
      // Default time-outs: these bodies have to fail by their size and not by a shortened
      // deadline. Of the rows here, the statistics call is the one that uses this argument; the
      // clients were built with their own.
      const auto response = row.call.run(client, https, server.BaseAddress(), ClientTimeouts{});
      EXPECT_EQ(response.has_value(), row.reply)
          << row.call.name << " " << row.bytes << (withoutLength ? " chunked" : "");
      if (response) {
        // A body exactly at the limit has to arrive whole, not cut to fit.
        EXPECT_EQ(response->body.size(), row.bytes) << row.call.name;
      }
    }
  }
}

// The installer download streams to its sink and needs its minimum rate
// over any window (shortened here to a fraction of a second): a body that
// dribbles, or stops after a good start, is cut with kTooSlow; a fast one
// arrives whole, in pieces, none of it kept in the response.
TEST_F(ApiClientTest, AnInstallerDownloadBelowItsRateIsCutAndAFastOneStreams) {
  enum class Pace { kFast, kDribble, kStallAfterAStart };
  std::atomic<Pace> pace{Pace::kFast};
  constexpr std::size_t kFastBytes = 8u << 20;
  LocalHttpsServer server;
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    const Pace how = pace;
    const auto start = std::chrono::steady_clock::now();
    res.set_chunked_content_provider(
        "application/octet-stream", [how, start](std::size_t offset, httplib::DataSink& sink) {
          // Ends on its own after a few seconds, so a client that never cuts
          // fails the test instead of hanging it.
          if (offset >= kFastBytes || !sink.is_writable() || std::chrono::steady_clock::now() - start > 5s) {
            sink.done();
            return true;
          }
          if (how == Pace::kFast || (how == Pace::kStallAfterAStart && offset < 256 * 1024)) {
            const std::string block(64 * 1024, 'i');
            return sink.write(block.data(), block.size());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(how == Pace::kDribble ? 20 : 200));
          return sink.write("i", 1);
        });
  });
  server.Start();
  ClientTimeouts timeouts;
  timeouts.installerRate = MinimumRate{64 * 1024, std::chrono::milliseconds(400)};
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14", timeouts);

  struct Row {
    const char* name;
    Pace pace;
    bool reply;
  } rows[] = {{"fast", Pace::kFast, true},
              {"a byte every 20 ms", Pace::kDribble, false},
              {"stalls after a good start", Pace::kStallAfterAStart, false}};
  for (const Row& row : rows) {
    pace = row.pace;
    std::size_t bytes = 0, pieces = 0;
    const auto response = client.InstallerRequest("2.1.15", [&](std::string_view piece) {
      bytes += piece.size();
      ++pieces;
      return true;
    });
    EXPECT_EQ(IsReply(response), row.reply) << row.name;
    if (row.reply) {
      EXPECT_EQ(bytes, kFastBytes) << row.name;
      EXPECT_GT(pieces, 1u) << row.name;
      EXPECT_TRUE(response->body.empty()) << row.name;
    } else {
      EXPECT_EQ(client.LastFailure(), RequestFailure::kTooSlow) << row.name;
      EXPECT_LT(bytes, kFastBytes) << row.name;
    }
  }
}

TEST_F(ApiClientTest, TheConnectTimeOutIsTheOneTheClientSets) {
  // A connect to this port is left waiting, so the connect step itself is what a time-out has to
  // end.
  test::FullListener hole;
  const std::string base = "https://127.0.0.1:" + std::to_string(hole.Port());
  struct Row {
    std::chrono::seconds connection;
    std::optional<std::chrono::milliseconds> deadlineCap;
    // The shorter of the connect time-out and the deadline cap. With the tolerances below, the
    // first row passes from 900 ms to under 7 s and the second from 7.9 s to under 14 s, so the
    // two windows do not meet. The third passes from 1.4 s to under 7.5 s, far from its 300 s
    // connect time-out.
    std::chrono::milliseconds expected;
  } rows[] = {
      // Far enough apart that a loaded machine's lateness never makes one
      // row's outcome look like the other's.
      {1s, std::nullopt, 1000ms},
      {8s, std::nullopt, 8000ms},
      // A deadline shorter than the connect time-out ends the connect.
      {300s, 1500ms, 1500ms},
  };
  for (const auto& row : rows) {
    ClientTimeouts timeouts;
    timeouts.connection = row.connection;
    timeouts.deadlineCap = row.deadlineCap;
    HttpsClient client(base, timeouts);
    const auto start = Clock::now();
    EXPECT_FALSE(client.Get("/", limits::kVersion).has_value());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Never early; late only by what a loaded machine adds, well short of
    // the next row's time-out and of the 300 s default.
    EXPECT_GE(elapsed, row.expected - 100ms) << row.connection.count();
    EXPECT_LT(elapsed, row.expected + 6s) << row.connection.count();
  }
}

}  // namespace
}  // namespace tarnwall
