// The client against a real TLS server on loopback, trusted through
// SSL_CERT_FILE only.
#include "net/ApiClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>

#include "common/HostHelpers.h"
#include "net/HttpsClient.h"
#include "net/WireNames.h"
#include "tests/support/TlsFixture.h"

namespace tarnwall {
namespace {

using test::LocalHttpsServer;
using test::ServerCert;

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TrustTestCa(); }
};

// What the server saw of the last request.
struct Seen {
  std::mutex mutex;
  std::string method, target, path, body;
  httplib::Headers headers;
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    method = req.method;
    target = req.target;
    path = req.path;
    body = req.body;
    headers = req.headers;
  }
};

TEST_F(ApiClientTest, TrustedCertificateGivesTheReply) {
  LocalHttpsServer server;
  server.Server().Get(wire::VersionPath(), [](const httplib::Request&, httplib::Response& res) {
    res.set_content("2.1.15", "text/plain");
  });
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
  std::atomic<bool> reached{false};
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("should not arrive", "text/plain");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.VersionRequest().has_value());
  EXPECT_FALSE(client.PayloadKeyRequest().has_value());
  EXPECT_FALSE(StatisticsRequest(server.BaseAddress(), "sv").has_value());
  EXPECT_FALSE(reached);
}

INSTANTIATE_TEST_SUITE_P(Tls, ApiClientBadCertificate,
                         ::testing::Values(ServerCert::UntrustedCa, ServerCert::WrongHost, ServerCert::Expired),
                         [](const auto& info) {
                           switch (info.param) {
                             case ServerCert::UntrustedCa: return std::string("UntrustedCa");
                             case ServerCert::WrongHost: return std::string("WrongHost");
                             case ServerCert::Expired: return std::string("Expired");
                             default: return std::string("Good");
                           }
                         });

TEST_F(ApiClientTest, PlainHttpAddressIsRefused) {
  ApiClient client("http://127.0.0.1:9", "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.VersionRequest().has_value());
  EXPECT_FALSE(StatisticsRequest("http://127.0.0.1:9", "").has_value());
}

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
  for (const auto& response : {client.VersionRequest(), client.InstallerRequest("2.1.15"), client.PayloadKeyRequest(),
                               client.BlockListRequest(0), StatisticsRequest(server.BaseAddress(), "sv")}) {
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(IsReply(response), GetParam().reply);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ApiClientStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{204, true}, StatusCase{399, true},
                                           StatusCase{400, false}, StatusCase{404, false}, StatusCase{500, false}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

TEST_F(ApiClientTest, AReplySlowerThanTheReadTimeOutIsNoResponse) {
  LocalHttpsServer server;
  server.Server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.Start();
  ClientTimeouts quick;
  quick.read = std::chrono::seconds(1);
  HttpsClient client(server.BaseAddress(), quick);
  EXPECT_FALSE(client.Get("/slow").has_value());
}

TEST(IsReply, NoResponseIsNoReply) {
  EXPECT_FALSE(IsReply(std::nullopt));
  EXPECT_FALSE(IsReply(Response{199, ""}));
  EXPECT_TRUE(IsReply(Response{200, ""}));
  EXPECT_TRUE(IsReply(Response{399, ""}));
  EXPECT_FALSE(IsReply(Response{400, ""}));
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
  server.Server().Get(wire::VersionPath(), [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final-version", 302);
  });
  server.Server().Get("/final-version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("2.1.20", "text/plain");
  });
  server.Server().Get(".*-setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(hostTarget, 301);
  });
  server.Server().Get(".*locale=.*|/api/v2/statistics/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.BaseAddress("127.0.0.1") + "/gone", 307);
  });
  server.Start();

  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  auto sameHost = client.VersionRequest();
  ASSERT_TRUE(IsReply(sameHost));
  EXPECT_EQ(sameHost->body, "2.1.20");

  auto otherHost = client.InstallerRequest("2.1.20");
  ASSERT_TRUE(IsReply(otherHost));
  EXPECT_EQ(otherHost->body, "from the other host");

  auto goneAfterRedirect = StatisticsRequest(server.BaseAddress(), "sv");
  ASSERT_TRUE(goneAfterRedirect.has_value());
  EXPECT_EQ(goneAfterRedirect->status, 404);
  EXPECT_FALSE(IsReply(goneAfterRedirect));
}

TEST_F(ApiClientTest, RedirectToPlainHttpIsNotFollowed) {
  httplib::Server plain;
  std::atomic<bool> reached{false};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("plain text", "text/plain");
  });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plain.listen_after_bind(); });

  LocalHttpsServer server;
  server.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(plainPort) + "/plain", 302);
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  EXPECT_FALSE(client.VersionRequest().has_value());
  plain.stop();
  plainThread.join();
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
  EXPECT_EQ(hits, 21);
}

TEST_F(ApiClientTest, PostFollowsARedirectWithItsBodyAndA303AsGet) {
  LocalHttpsServer server;
  Seen seen;
  server.Server().Post(wire::PayloadKeyPath(), [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved-key", 307);
  });
  server.Server().Post(wire::BlockListPath(), [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/see-other", 303);
  });
  server.Server().Post("/moved-key", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("{}", "application/json");
  });
  server.Server().Get("/see-other", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("list", "text/plain");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "&version=2.1.14");
  ASSERT_TRUE(IsReply(client.BlockListRequest(0)));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
}

TEST_F(ApiClientTest, VersionTextTravelsEncodedInTheInstallerPath) {
  LocalHttpsServer server;
  Seen seen;
  server.Server().Get("[\\s\\S]*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("installer bytes", "application/octet-stream");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");

  struct Row {
    std::string version, encoded;
  } rows[] = {{"2.1.15\n", "2.1.15%0A"},
              {"2.1.15\r\n", "2.1.15%0D%0A"},
              {"2.1 HTTP/1.1\r\nX-Injected: 1", "2.1%20HTTP/1.1%0D%0AX-Injected:%201"},
              {"2.1.15", "2.1.15"},
              {"2.1\t%41?#\x7F\xE9", "2.1%09%2541%3F%23%7F%E9"}};
  for (const auto& row : rows) {
    auto reply = client.InstallerRequest(row.version);
    ASSERT_TRUE(IsReply(reply)) << row.encoded;
    EXPECT_EQ(seen.target,
              std::string(wire::InstallerPathPrefix()) + row.encoded + wire::InstallerPathSuffix());
    // The server's decoding gives back the version text exactly.
    EXPECT_EQ(seen.path, std::string(wire::InstallerPathPrefix()) + row.version + wire::InstallerPathSuffix());
    EXPECT_EQ(seen.headers.count("X-Injected"), 0u);
  }
}

TEST_F(ApiClientTest, PostRequestsCarryHeadersContentTypeAndBodiesByteForByte) {
  LocalHttpsServer server;
  Seen seen;
  server.Server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("{}", "application/json");
  });
  server.Start();
  const std::string suffix = HostQuerySuffix("2.1.14", std::string("HOST-01"));
  ASSERT_EQ(suffix, "&name=HOST-01&version=2.1.14");
  ApiClient client(server.BaseAddress(), "2.1.14", suffix);

  auto check = [&](const std::string& path, const std::string& body) {
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, path);
    EXPECT_EQ(seen.body, body);
    auto header = [&](const std::string& name) {
      EXPECT_EQ(seen.headers.count(name), 1u) << name;
      auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header(wire::AgentHeaderName()), std::string(wire::AgentHeaderValuePrefix()) + "2.1.14");
    EXPECT_EQ(header(wire::ChannelHeaderName()), wire::ChannelHeaderValue());
    EXPECT_EQ(header("Content-Type"), wire::FormContentType());
    EXPECT_EQ(header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(header("Connection"), "close");
  };

  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  check(wire::PayloadKeyPath(), "&name=HOST-01&version=2.1.14");

  struct Row {
    std::int64_t lastSyncTime;
    std::string text;
  } rows[] = {{0, "0"}, {1766188800, "1766188800"}, {-42, "-42"}, {INT64_MAX, "9223372036854775807"}};
  for (const auto& row : rows) {
    ASSERT_TRUE(IsReply(client.BlockListRequest(row.lastSyncTime)));
    check(wire::BlockListPath(), std::string(wire::LastSyncPrefix()) + row.text + "&name=HOST-01&version=2.1.14");
  }
}

TEST_F(ApiClientTest, UnreadableComputerNameLeavesOutTheNameField) {
  LocalHttpsServer server;
  Seen seen;
  server.Server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("{}", "application/json");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", HostQuerySuffix("2.1.14", std::nullopt));
  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  EXPECT_EQ(seen.body, "&version=2.1.14");
  ASSERT_TRUE(IsReply(client.BlockListRequest(7)));
  EXPECT_EQ(seen.body, std::string(wire::LastSyncPrefix()) + "7&version=2.1.14");
}

TEST_F(ApiClientTest, GetRequestsCarryOnlyTheLibraryHeaders) {
  LocalHttpsServer server;
  Seen seen;
  server.Server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("text", "text/plain");
  });
  server.Start();
  ApiClient client(server.BaseAddress(), "2.1.14", "&version=2.1.14");
  for (int i = 0; i < 2; ++i) {
    const bool statistics = i == 1;
    ASSERT_TRUE(IsReply(statistics ? StatisticsRequest(server.BaseAddress(), "sv") : client.VersionRequest()));
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, statistics ? std::string(wire::StatisticsPath()) + "sv" : std::string(wire::VersionPath()));
    EXPECT_EQ(seen.headers.count(wire::AgentHeaderName()), 0u);
    EXPECT_EQ(seen.headers.count(wire::ChannelHeaderName()), 0u);
    EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
    EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
    EXPECT_EQ(seen.headers.find("Connection")->second, "close");
    EXPECT_EQ(seen.headers.find("User-Agent")->second.rfind("cpp-httplib/", 0), 0u);
    EXPECT_EQ(seen.headers.count("Accept-Encoding"), 0u);
  }
  ASSERT_TRUE(IsReply(StatisticsRequest(server.BaseAddress(), "")));
  EXPECT_EQ(seen.target, wire::StatisticsPath());
}

}  // namespace
}  // namespace tarnwall
