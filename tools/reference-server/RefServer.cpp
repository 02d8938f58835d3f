#include "tools/reference-server/RefServer.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "net/WireNames.h"
#include "tools/reference-server/PayloadCipher.h"

namespace tarnwall::refserver {

namespace {

// Every route is matched here by exact path, so one catch-all pattern per
// method ("[\s\S]" also matches a decoded line break in a path).
constexpr const char* kAnyPath = "[\\s\\S]*";

// The statistics path may carry the language as a query parameter
// ("...?locale=") or directly at its end.
struct StatisticsRoute {
  std::string path, parameter;
};

// A path such as "/s?locale=" becomes "/s" and "locale". Without a question mark the parameter is
// empty, which tells the GET handler to take the language from the end of the path.
StatisticsRoute SplitStatisticsPath() {
  std::string full = wire::StatisticsPath();
  const auto question = full.find('?');
  if (question == std::string::npos) return {full, ""};
  std::string parameter = full.substr(question + 1);
  if (!parameter.empty() && parameter.back() == '=') parameter.pop_back();
  return {full.substr(0, question), parameter};
}

// FormField compares bare names, so a prefix such as "time=" has to lose its equals sign first.
std::string FieldName(const char* prefix) {
  std::string name = prefix;
  if (!name.empty() && name.back() == '=') name.pop_back();
  return name;
}

void Fail(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain");
}

// The agent needs only the right beginning, so its remainder may vary. The other two must match
// whole: a Content-Type with an added charset is refused unless the expected value has it too. A
// missing header reads as an empty string.
bool HasServiceHeaders(const httplib::Request& req) {
  const std::string agent = req.get_header_value(wire::AgentHeaderName());
  return agent.rfind(wire::AgentHeaderValuePrefix(), 0) == 0 &&
         req.get_header_value(wire::ChannelHeaderName()) == wire::ChannelHeaderValue() &&
         req.get_header_value("Content-Type") == wire::FormContentType();
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of a guess was right. It reads the same number of bytes from both sides, hence the
// length test first.
bool TokenMatches(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Gives the port actually bound, which for port 0 is the one the system picked, or a negative
// number on failure. Callers rely on this to treat anything up to 0 as an error.
template <typename Server>
int Bind(Server& server, const std::string& address, int port) {
  if (port == 0) return server.bind_to_any_port(address);
  return server.bind_to_port(address, port) ? port : -1;
}

// Workers of their own, more than the library's default, and short idle
// limits, so that connections that send nothing cannot queue the others.
template <typename Server>
void LimitIdleConnections(Server& server) {
  // The library takes ownership of the pool returned here and deletes it when listening ends.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_read_timeout(kIdleSeconds, 0);
  server.set_write_timeout(kIdleSeconds * 2, 0);
  server.set_keep_alive_timeout(kIdleSeconds);
}

// Listening starts on another thread. Waiting for it means a Stop right after construction finds a
// running server to stop; the wait ends after ten seconds whether or not the server is up.
template <typename Server>
void WaitRunning(Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::optional<std::string> FormField(const std::string& body, const std::string& field) {
  std::size_t start = 0;
  // A leading '&' yields an empty first pair, which matches no named field. In
  // "&name=HOST&version=2" the second pair gives HOST for "name".
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view pair(body.data() + start, end - start);
    const auto eq = pair.find('=');
    // The first matching pair wins. A field without '=' counts as present with an empty value, and
    // only the first '=' splits, so "a=b=c" gives "b=c".
    if (pair.substr(0, eq) == field) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

RefServer::RefServer(ServerState& state, RefServerOptions options) : state(state), options(std::move(options)) {
  // The parameter hides the member of the same name and has already been moved from, so the
  // options must be read through this-> throughout the constructor.
  api = std::make_unique<httplib::SSLServer>(this->options.certFile.c_str(), this->options.keyFile.c_str());
  if (!api->is_valid()) throw std::runtime_error("cannot load the server certificate or key");
  if (this->options.admin && this->options.adminToken.size() < kMinAdminTokenLength) {
    throw std::runtime_error("the admin interface needs a token of at least " + std::to_string(kMinAdminTokenLength) +
                             " characters");
  }
  LimitIdleConnections(*api);
  RegisterApi();
  // Binding happens on the calling thread, so a port in use throws from the constructor and
  // ApiPort() is final once it returns.
  apiPort = Bind(*api, this->options.listenAddress, this->options.port);
  if (apiPort <= 0) throw std::runtime_error("cannot bind the API port");
  if (this->options.admin) {
    adminServer = std::make_unique<httplib::Server>();
    LimitIdleConnections(*adminServer);
    RegisterAdmin();
    // The address is fixed to loopback whatever listenAddress says, because the token travels
    // unencrypted here.
    adminPort = Bind(*adminServer, "127.0.0.1", this->options.adminPort);
    if (adminPort <= 0) throw std::runtime_error("cannot bind the admin port");
    // Both ports are bound by now, so the throws above leave no running thread behind. Destroying
    // a std::thread that is still joinable would terminate the process.
    adminThread = std::thread([this] { adminServer->listen_after_bind(); });
    WaitRunning(*adminServer);
  }
  apiThread = std::thread([this] { api->listen_after_bind(); });
  WaitRunning(*api);
}

RefServer::~RefServer() { Stop(); }

// Both servers are told to stop before either thread is joined. The joinable tests allow repeated
// calls, which the destructor depends on after an explicit Stop.
void RefServer::Stop() {
  if (api) api->stop();
  if (adminServer) adminServer->stop();
  if (apiThread.joinable()) apiThread.join();
  if (adminThread.joinable()) adminThread.join();
}

namespace {

// An HTTP date in the given form (RFC 9110, section 5.6.7).
std::string HttpDate(std::int64_t seconds, DateForm form) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[48] = {};
  const char* format = form == DateForm::kRfc850    ? "%A, %d-%b-%y %H:%M:%S GMT"
                       : form == DateForm::kAsctime ? "%a %b %e %H:%M:%S %Y"
                                                    : "%a, %d %b %Y %H:%M:%S GMT";
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

}  // namespace

void RefServer::RegisterApi() {
  // The Date of every response comes from the state's clock, so a test that
  // moves the server's time moves its Date headers too.
  api->set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    if (options.dateForm != DateForm::kNone) res.set_header("Date", HttpDate(state.Now(), options.dateForm));
  });
  api->Get(kAnyPath, [this](const httplib::Request& req, httplib::Response& res) {
    static const StatisticsRoute statistics = SplitStatisticsPath();
    const std::string prefix = wire::InstallerPathPrefix(), suffix = wire::InstallerPathSuffix();
    if (req.path == wire::VersionPath()) {
      const auto version = state.ReleaseVersion();
      if (!version) return Fail(res, 404, "no release published");
      res.set_content(*version, "text/plain");
    } else if (req.path.size() > prefix.size() + suffix.size() && req.path.rfind(prefix, 0) == 0 &&
               req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string_view version =
          std::string_view(req.path).substr(prefix.size(), req.path.size() - prefix.size() - suffix.size());
      auto installer = state.Installer(version);
      if (!installer) return Fail(res, 404, "no installer for this version");
      state.NoteInstallerDownload();
      res.set_content(std::move(*installer), "application/octet-stream");
    } else if (!statistics.parameter.empty() && req.path == statistics.path) {
      auto text = state.Statistics(req.get_param_value(statistics.parameter.c_str()));
      if (!text) return Fail(res, 404, "no statistics published");
      res.set_content(std::move(*text), "text/html; charset=utf-8");
    } else if (statistics.parameter.empty() && req.path.rfind(statistics.path, 0) == 0) {
      auto text = state.Statistics(req.path.substr(statistics.path.size()));
      if (!text) return Fail(res, 404, "no statistics published");
      res.set_content(std::move(*text), "text/html; charset=utf-8");
    } else {
      Fail(res, 404, "not found");
    }
  });

  api->Post(kAnyPath, [this](const httplib::Request& req, httplib::Response& res) {
    const bool keyRequest = req.path == wire::PayloadKeyPath();
    const bool listRequest = req.path == wire::BlockListPath();
    if (!keyRequest && !listRequest) return Fail(res, 404, "not found");
    if (!HasServiceHeaders(req)) return Fail(res, 403, "missing or wrong service headers");
    const std::string name = FormField(req.body, "name").value_or("");
    if (keyRequest) {
      res.set_content(nlohmann::json{{wire::PayloadKeyMember(), state.IssueKey(name)}}.dump(), "application/json");
      return;
    }
    const auto sinceText = FormField(req.body, FieldName(wire::LastSyncPrefix()));
    std::int64_t since = 0;
    if (!sinceText || sinceText->empty() ||
        std::from_chars(sinceText->data(), sinceText->data() + sinceText->size(), since).ptr !=
            sinceText->data() + sinceText->size()) {
      return Fail(res, 400, "bad last-sync time");
    }
    state.NoteBlockListRequest(name, since, req.get_header_value(wire::AgentHeaderName()));
    const auto key = state.CurrentKey(name);
    if (!key) return Fail(res, 403, "no payload key issued to this client");
    res.set_content(EncryptPayload(state.BlockListDocument(since), *key), "text/plain");
  });
}

void RefServer::RegisterAdmin() {
  const std::string token = options.adminToken;
  // Runs before a route is chosen, so the routes below need no token check of their own and an
  // unknown path also answers 401 without the token. Handled ends the request; Unhandled lets
  // routing go on.
  adminServer->set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (auth.rfind(scheme, 0) != 0 || !TokenMatches(auth.substr(scheme.size()), token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content("admin token required\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The routes capture this helper by copy, since the local is gone by the time requests arrive.
  auto json = [](httplib::Response& res, const nlohmann::json& body) {
    res.set_content(body.dump(2) + "\n", "application/json");
  };
  adminServer->Get("/admin/state",
                   [this, json](const httplib::Request&, httplib::Response& res) { json(res, state.Summary()); });
  adminServer->Get("/admin/addresses", [this](const httplib::Request&, httplib::Response& res) {
    std::string text;
    // One address per line, a form that the add and remove routes read back.
    for (const auto& a : state.ListedAddresses()) text += a + "\n";
    res.set_content(text, "text/plain");
  });
  adminServer->Post("/admin/addresses/add", [this, json](const httplib::Request& req, httplib::Response& res) {
    // Only real changes are counted, so adding a listed address again reports 0. The listed total
    // is read under a separate lock and may already include another request's change.
    const std::size_t changed = state.AddAddresses(ServerState::ParseAddressText(req.body));
    json(res, {{"added", changed}, {"listed", state.ListedCount()}});
  });
  adminServer->Post("/admin/addresses/remove", [this, json](const httplib::Request& req, httplib::Response& res) {
    const std::size_t changed = state.RemoveAddresses(ServerState::ParseAddressText(req.body));
    json(res, {{"removed", changed}, {"listed", state.ListedCount()}});
  });
  adminServer->Post("/admin/release", [this, json](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("version")) return Fail(res, 400, "version parameter required");
    const std::string version = req.get_param_value("version");
    state.SetRelease(version, req.body);
    json(res, {{"version", version}, {"installerBytes", req.body.size()}});
  });
  adminServer->Post("/admin/statistics", [this, json](const httplib::Request& req, httplib::Response& res) {
    // Without the parameter the text is stored under the empty language, which serves as the
    // default for languages that have none of their own.
    const std::string language = req.get_param_value("lang");
    state.SetStatistics(language, req.body);
    json(res, {{"lang", language}, {"bytes", req.body.size()}});
  });
  adminServer->Post("/admin/drift", [this, json](const httplib::Request& req, httplib::Response& res) {
    const std::string text = req.get_param_value("value");
    // Negative values are accepted, so the expected count can be set below the real one. Trailing
    // text such as "3x" is refused.
    std::int64_t drift = 0;
    if (text.empty() ||
        std::from_chars(text.data(), text.data() + text.size(), drift).ptr != text.data() + text.size()) {
      return Fail(res, 400, "value parameter must be an integer");
    }
    state.SetExpectedCountDrift(drift);
    json(res, {{"expectedCountDrift", drift}});
  });
}

}  // namespace tarnwall::refserver
