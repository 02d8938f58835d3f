// The reference server over real TLS, driven by the product's ApiClient and
// payload decoding, and its admin interface.
#include "tools/reference-server/RefServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/HostHelpers.h"
#include "net/ApiClient.h"
#include "net/PayloadDecoding.h"
#include "net/WireNames.h"
#include "tests/support/CollectedDownload.h"
#include "tests/support/HostilePeer.h"
#include "tests/support/TlsFixture.h"
#include "tools/reference-server/Addresses.h"

namespace tarnwall::refserver {
namespace {

// Has 33 characters, just over the 32 that RefServer demands of an admin token, as
// RefServerOptionsTest shows.
const std::string kToken = "test-admin-token-0123456789abcdef";

// One decoded block-list reply. The two lists are UTF-16 because SplitAddressList returns them so;
// expected values go through Wide before they are compared.
struct Lists {
  std::vector<std::u16string> remove, add;
  int total = 0, expected = 0;
};

class RefServerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite opens a TLS connection. RefServerOptionsTest
  // does without it because it only constructs servers and connects to none.
  static void SetUpTestSuite() { test::TrustTestCa(); }

  // The server works on *state, so the state is built first and must outlive it. A test that calls
  // this a second time has to reset server beforehand, because assigning state destroys the object
  // the running server still uses. The clock lambda reads now at each call, so a test moves server
  // time by changing now.
  void StartServer(StateSettings settings = {}) {
    state = std::make_unique<ServerState>(settings, [this] { return now.load(); });
    RefServerOptions options;
    options.certFile = test::TestTlsMaterial().CertFile(test::ServerCert::Good).string();
    options.keyFile = test::TestTlsMaterial().serverKey.string();
    options.adminToken = kToken;
    server = std::make_unique<RefServer>(*state, options);
  }

  std::string Base() const { return "https://localhost:" + std::to_string(server->ApiPort()); }

  // Plain HTTP, unlike the API port. An empty token sends no Authorization header at all, which
  // lets a test tell a missing credential from a wrong one.
  httplib::Client Admin(const std::string& token = kToken) const {
    httplib::Client c("127.0.0.1", server->AdminPort());
    if (!token.empty()) c.set_bearer_token_auth(token);
    return c;
  }

  // One sync phase as the worker runs it: key request, block-list request,
  // decryption with the key, the document's members, the split.
  static std::optional<Lists> Sync(ApiClient& client, std::int64_t lastSyncTime) {
    const auto keyReply = client.PayloadKeyRequest();
    if (!IsReply(keyReply)) return std::nullopt;
    const std::string key = nlohmann::json::parse(keyReply->body).at(wire::PayloadKeyMember()).get<std::string>();
    const auto listReply = client.BlockListRequest(lastSyncTime);
    if (!IsReply(listReply)) return std::nullopt;
    std::string plain;
    if (!DecryptPayload(listReply->body, key, plain)) return std::nullopt;
    const auto doc = nlohmann::json::parse(plain);
    return Lists{SplitAddressList(doc.at(wire::RemoveListMember()).get<std::string>()).Texts(),
                 SplitAddressList(doc.at(wire::AddListMember()).get<std::string>()).Texts(),
                 doc.at(wire::TotalMember()).get<int>(), doc.at(wire::ExpectedCountMember()).get<int>()};
  }

  // Atomic because the server's threads may read it through the clock lambda while the test thread
  // advances it.
  std::atomic<std::int64_t> now{1'766'000'000};
  std::unique_ptr<ServerState> state;
  // Declared last so that it is destroyed first, while the state and clock it depends on still
  // exist.
  std::unique_ptr<RefServer> server;
};

// Widens char by char, which is right for ASCII only; textual IP addresses are nothing else.
std::vector<std::u16string> Wide(const std::vector<std::string>& narrow) {
  std::vector<std::u16string> out;
  for (const auto& n : narrow) out.emplace_back(n.begin(), n.end());
  return out;
}

TEST_F(RefServerTest, WholeListThenChangesThroughTheProductClient) {
  StartServer(StateSettings{0, 60});
  const auto seed = DocumentationAddresses(3000);
  state->AddAddresses(seed);
  ApiClient client(Base(), "2.1.14", HostQuerySuffix("2.1.14", std::string("HOST-01")));

  auto whole = Sync(client, 0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->remove.empty());
  // The server sends the whole list in plain string order, not in the order of insertion, so the
  // expectation is sorted the same way.
  auto sortedSeed = seed;
  std::sort(sortedSeed.begin(), sortedSeed.end());
  EXPECT_EQ(whole->add, Wide(sortedSeed));
  EXPECT_EQ(whole->total, 3000);
  EXPECT_EQ(whole->expected, 3000);

  // Changes made after a sync at time t reach a request with lastSyncTime t.
  const std::int64_t t = ++now;
  // The clock stays at t, 1,766,000,001, so both changes carry the very second the request names
  // and the comparison must include it. The seed was added one second earlier and must not be sent
  // again.
  state->RemoveAddresses({seed[0]});
  state->AddAddresses({"2001:db8:ffff::1"});
  auto changes = Sync(client, t);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(changes->remove, Wide({seed[0]}));
  EXPECT_EQ(changes->add, Wide({"2001:db8:ffff::1"}));
  // 3000 less the one removed plus the one added.
  EXPECT_EQ(changes->expected, 3000);
}

TEST_F(RefServerTest, EachClientDecryptsItsOwnListAndTwinsDoToo) {
  StartServer(StateSettings{600, 0});
  state->AddAddresses({"192.0.2.1"});
  ApiClient a(Base(), "2.1.14", "&name=HOST-A&version=2.1.14");
  ApiClient b(Base(), "2.1.14", "&name=HOST-B&version=2.1.14");

  const auto keyA = a.PayloadKeyRequest();
  const auto keyB = b.PayloadKeyRequest();  // interleaved with A's cycle
  ASSERT_TRUE(IsReply(keyA) && IsReply(keyB));
  const std::string ka = nlohmann::json::parse(keyA->body).at(wire::PayloadKeyMember());
  const std::string kb = nlohmann::json::parse(keyB->body).at(wire::PayloadKeyMember());
  EXPECT_NE(ka, kb);
  std::string plain;
  const auto listA = a.BlockListRequest(0);
  ASSERT_TRUE(IsReply(listA));
  EXPECT_TRUE(DecryptPayload(listA->body, ka, plain));
  // A wrong key has to be reported as a failure, not yield garbage text.
  EXPECT_FALSE(DecryptPayload(listA->body, kb, plain));

  // Without a reuse window a twin's key request replaces the key; with one,
  // twins whose cycles interleave share it and both decrypt.
  ApiClient twin(Base(), "2.1.14", "&name=HOST-A&version=2.1.14");
  // The twin sends the same name as A, so to the server both are one client with one current key.
  ASSERT_TRUE(IsReply(twin.PayloadKeyRequest()));
  EXPECT_FALSE(DecryptPayload(a.BlockListRequest(0)->body, ka, plain));

  // The server goes before StartServer replaces the state under it. The new state starts empty,
  // hence the address is added again.
  server.reset();
  StartServer(StateSettings{600, 60});
  state->AddAddresses({"192.0.2.1"});
  ApiClient first(Base(), "2.1.14", "&version=2.1.14");
  ApiClient second(Base(), "2.1.14", "&version=2.1.14");
  // Both keys are fetched before either list, the interleaving that failed above. The clock stands
  // still, so the second request falls within the reuse window.
  const std::string k1 = nlohmann::json::parse(first.PayloadKeyRequest()->body).at(wire::PayloadKeyMember());
  const std::string k2 = nlohmann::json::parse(second.PayloadKeyRequest()->body).at(wire::PayloadKeyMember());
  EXPECT_TRUE(DecryptPayload(first.BlockListRequest(0)->body, k1, plain));
  EXPECT_TRUE(DecryptPayload(second.BlockListRequest(0)->body, k2, plain));
}

TEST_F(RefServerTest, RequestsTheServerRefuses) {
  StartServer();
  ApiClient client(Base(), "2.1.14", "&name=NEW&version=2.1.14");
  const auto noKey = client.BlockListRequest(0);  // no key issued to NEW yet
  // Tests for a response, not IsReply, since a refusal still carries a status to check.
  ASSERT_TRUE(noKey.has_value());
  EXPECT_EQ(noKey->status, 403);
  EXPECT_EQ(client.VersionRequest()->status, 404);  // nothing published

  httplib::Client raw(Base());
  raw.set_url_encode(false);
  auto bare = raw.Post(wire::PayloadKeyPath(), "&name=X", wire::FormContentType());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);  // no service headers
  // Gives NEW a key, so that the bad time below is answered with 400 and not with the 403 for a
  // missing key.
  ASSERT_TRUE(IsReply(client.PayloadKeyRequest()));
  const httplib::Headers headers = {{wire::AgentHeaderName(), std::string(wire::AgentHeaderValuePrefix()) + "1"},
                                    {wire::ChannelHeaderName(), wire::ChannelHeaderValue()}};
  // Starts with valid digits on purpose: a parser that stops at the first non-digit would accept
  // it as 12.
  auto badTime = raw.Post(wire::BlockListPath(), headers, std::string(wire::LastSyncPrefix()) + "12x&name=NEW",
                          wire::FormContentType());
  ASSERT_TRUE(badTime);
  EXPECT_EQ(badTime->status, 400);
}

TEST_F(RefServerTest, AdminInterfaceNeedsTheTokenAndChangesWhatClientsSee) {
  StartServer();
  ApiClient client(Base(), "2.1.14", "&name=HOST-01&version=2.1.14");

  for (const std::string& token : {std::string(), std::string("wrong"), kToken + "x"}) {
    auto c = Admin(token);
    auto res = c.Post("/admin/addresses/add", "192.0.2.9", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_EQ(state->ListedCount(), 0u);

  auto admin = Admin();
  ASSERT_EQ(admin.Post("/admin/addresses/add", "192.0.2.9\n192.0.2.10,2001:db8::5\n", "text/plain")->status, 200);
  ASSERT_EQ(admin.Post("/admin/addresses/remove", "192.0.2.10", "text/plain")->status, 200);
  ASSERT_EQ(admin.Post("/admin/drift?value=2", "", "text/plain")->status, 200);
  EXPECT_EQ(admin.Post("/admin/drift?value=two", "", "text/plain")->status, 400);
  auto lists = Sync(client, 0);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->add, Wide({"192.0.2.9", "2001:db8::5"}));
  EXPECT_EQ(lists->total, 2);
  EXPECT_EQ(lists->expected, 4);
  EXPECT_EQ(admin.Get("/admin/addresses")->body, "192.0.2.9\n2001:db8::5\n");

  // A release whose version ends in a line break: the installer path carries
  // it encoded and the server finds the installer by the exact text.
  ASSERT_EQ(admin.Post("/admin/release?version=2.1.15%0A", "MZ-installer", "application/octet-stream")->status, 200);
  const auto version = client.VersionRequest();
  ASSERT_TRUE(IsReply(version));
  EXPECT_EQ(version->body, "2.1.15\n");
  const auto installer = test::CollectedInstallerRequest(client, version->body);
  ASSERT_TRUE(IsReply(installer));
  EXPECT_EQ(installer->body, "MZ-installer");
  EXPECT_EQ(test::CollectedInstallerRequest(client, "2.1.15")->status, 404);

  ASSERT_EQ(admin.Post("/admin/statistics?lang=", "<b>7</b> blocked", "text/plain")->status, 200);
  ASSERT_EQ(admin.Post("/admin/statistics?lang=sv", "<b>7</b> blockerade", "text/plain")->status, 200);
  EXPECT_EQ(StatisticsRequest(Base(), "")->body, "<b>7</b> blocked");
  EXPECT_EQ(StatisticsRequest(Base(), "sv")->body, "<b>7</b> blockerade");
  EXPECT_EQ(StatisticsRequest(Base(), "de")->body, "<b>7</b> blocked");

  const auto summary = nlohmann::json::parse(admin.Get("/admin/state")->body);
  EXPECT_EQ(summary["listed"], 2);
  EXPECT_TRUE(summary["clients"].contains("HOST-01"));
  // Which release asked last: the agent header of the client's block-list request.
  EXPECT_EQ(summary["clients"]["HOST-01"]["agent"], "Tarnwall/2.1.14");
}

TEST(RefServerOptionsTest, AdminTokenShorterThan32CharactersIsRefused) {
  ServerState state;
  RefServerOptions options;
  options.certFile = test::TestTlsMaterial().CertFile(test::ServerCert::Good).string();
  options.keyFile = test::TestTlsMaterial().serverKey.string();
  // 31 characters is the longest length refused and 32, below, the shortest accepted.
  for (const std::string& token : {std::string(), std::string("x"), std::string(31, 't')}) {
    options.adminToken = token;
    EXPECT_THROW(RefServer(state, options), std::runtime_error) << token.size();
  }
  options.adminToken = std::string(32, 't');
  EXPECT_NO_THROW(RefServer(state, options));
  // With the admin interface off, no token is needed and an empty one is accepted.
  options.admin = false;
  options.adminToken.clear();
  EXPECT_NO_THROW(RefServer(state, options));
}

// Connections that never send a byte hold a worker each until the idle
// limit closes them; they must not make an ordinary request wait.
TEST_F(RefServerTest, IdleConnectionsDoNotHoldOrdinaryRequests) {
  StartServer();
  state->SetStatistics("", "<b>1</b>");
  using Clock = std::chrono::steady_clock;
  test::IdleConnections idleApi(server->ApiPort(), 64);
  test::IdleConnections idleAdmin(server->AdminPort(), 64);
  // Gives the server time to take up the idle connections, so the timed requests really compete
  // with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    const auto reply = StatisticsRequest(Base(), "");
    EXPECT_TRUE(IsReply(reply));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "API request " << i;
    start = Clock::now();
    auto admin = Admin();
    // This local hides the fixture's state; inside the loop the name means the HTTP result.
    const auto state = admin.Get("/admin/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "admin request " << i;
  }
  // And the idle ones are closed after the idle limit.
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds + 2));
  // All were opened before the loop, so they have been idle for longer than the limit, with two
  // seconds' slack for closing.
  EXPECT_EQ(idleApi.StillOpen(), 0);
  EXPECT_EQ(idleAdmin.StillOpen(), 0);
}

TEST(FormFieldTest, ReadsTheClientsBodies) {
  // The leading ampersand makes an empty first field, which must not get in the way.
  EXPECT_EQ(FormField("&name=HOST-01&version=2.1.14", "name"), "HOST-01");
  EXPECT_EQ(FormField("lastupdate=-5&version=2.1.14", "lastupdate"), "-5");
  EXPECT_EQ(FormField("&version=2.1.14", "name"), std::nullopt);
  // A field present without a value gives an empty string, whereas an absent one gives nullopt;
  // callers can tell them apart.
  EXPECT_EQ(FormField("name", "name"), "");
}

}  // namespace
}  // namespace tarnwall::refserver
