// tarnwall-refserver: the reference API server for development, tests and the
// demo (docs/reference-server.md). Not shipped.
//
//   tarnwall-refserver serve --cert FILE --key FILE [options]
//   tarnwall-refserver seed COUNT
//   tarnwall-refserver admin [--admin-port N] [--admin-token-file FILE] COMMAND [ARGS...]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BuildSettings.h"
#include "common/ProgramArguments.h"
#include "tools/reference-server/Addresses.h"
#include "tools/reference-server/RefServer.h"
#include "tools/reference-server/ServerState.h"

namespace {

using namespace tarnwall::refserver;

constexpr const char* kTokenVariable = "TARNWALL_REFSERVER_TOKEN";
// Serve and Admin both start from this port, so `serve` and `admin` on one machine meet without
// any port option. Changing it in only one of them would break that.
constexpr int kDefaultAdminPort = 8444;

const char* const kUsage = R"(usage: tarnwall-refserver serve --cert FILE --key FILE [--listen ADDR] [--port N]
        [--admin-port N | --no-admin] [--admin-token-file FILE]
        [--seed FILE] [--release VERSION --installer FILE]
        [--statistics LANG=FILE]... [--drift N] [--change-overlap SECONDS | --strict]
        [--key-reuse SECONDS] [--date-form imf|rfc850|asctime|none] [--ports-file FILE]
  tarnwall-refserver seed COUNT
  tarnwall-refserver admin [--admin-port N] [--admin-token-file FILE] COMMAND [ARGS...]
      state | list | add ADDR... | add-file FILE | remove ADDR... | remove-file FILE
      | release VERSION FILE | statistics LANG FILE | drift N
  tarnwall-refserver --help | --version
The admin token comes from --admin-token-file or the environment variable
TARNWALL_REFSERVER_TOKEN. Ports are numbers from 0 to 65535; port 0 picks a
free port (see --ports-file). Exit status 0 done, 1 a failure, 2 bad usage.
)";

// A command line the server cannot follow: reported with the usage, exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Set from a signal handler and read by the loop in Serve, hence atomic. It goes from false to
// true once and is not reset.
std::atomic<bool> gStop{false};
// The handler only stores a flag, because little else is allowed inside a signal handler. Serve
// notices it within about 100 ms and does the actual shutdown on its own thread.
extern "C" void OnSignal(int) { gStop = true; }

// Opened in binary so that an installer is passed on byte for byte. A file that cannot be opened
// throws a plain runtime_error, not a UsageError, so main ends with status 1 instead of printing
// the usage.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A token file wins over the environment variable, which is not consulted even when the file turns
// out empty. Line ends and spaces are cut from the end in any mixture, so a file holding "abc
// \r\n" gives "abc"; blanks at the front or inside stay. With neither source the result is empty,
// which Admin refuses.
std::string ReadToken(const std::string& tokenFile) {
  std::string token;
  if (!tokenFile.empty()) {
    token = ReadFile(tokenFile);
  } else if (const char* env = std::getenv(kTokenVariable)) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

// A cursor over the command line that only moves forward. An option and its value are two calls of
// Take, so the parsers below must take things in the order they were typed.
struct Args {
  std::vector<std::string> items;
  std::size_t next = 0;
  bool More() const { return next < items.size(); }
  // Option parsers pass the option's own name as `what`, so `--port` at the end of the line is
  // reported as "missing --port".
  std::string Take(const std::string& what) {
    if (!More()) throw UsageError("missing " + what);
    return items[next++];
  }
};

// A whole decimal number from `least` to `most`, or a UsageError that names
// `what` and the range.
long long ParseNumber(const std::string& text, const std::string& what, long long least, long long most) {
  const std::string range = " (a whole number from " + std::to_string(least) + " to " + std::to_string(most) + ")";
  std::size_t used = 0;
  long long v = 0;
  // Both exceptions of stoll are turned into UsageError here; left alone, they would reach main's
  // general handler and end with status 1 and no usage text.
  try {
    v = std::stoll(text, &used, 10);
  } catch (const std::out_of_range&) {
    throw UsageError("bad " + what + ": " + text + range);
  } catch (const std::invalid_argument&) {
    throw UsageError("bad " + what + ": " + text + range);
  }
  // stoll stops quietly at the first character it cannot use: "80x" gives v = 80 with used = 2,
  // and the text's size of 3 reveals the rest. The range test then catches numbers that fit a long
  // long but not the option, such as 70000 for a port.
  if (used != text.size() || v < least || v > most) throw UsageError("bad " + what + ": " + text + range);
  return v;
}

// The range check comes before the cast, so the narrowing to int cannot change the value. The same
// holds for ParseInt.
int ParsePort(const std::string& text, const std::string& what) {
  return static_cast<int>(ParseNumber(text, what, 0, 65535));
}

int ParseInt(const std::string& text, const std::string& what) {
  return static_cast<int>(ParseNumber(text, what, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// What `serve` was told: the server's own options and the state it starts
// with, as files still to read.
struct ServeOptions {
  RefServerOptions server;
  StateSettings settings;
  std::string tokenFile, seedFile, releaseVersion, installerFile, portsFile;
  bool haveRelease = false;
  std::vector<std::pair<std::string, std::string>> statistics;  // language ("" the default), text
  long long drift = 0;
};

DateForm ParseDateForm(const std::string& form) {
  if (form == "imf") return DateForm::kImfFixdate;
  if (form == "rfc850") return DateForm::kRfc850;
  if (form == "asctime") return DateForm::kAsctime;
  if (form == "none") return DateForm::kNone;
  throw UsageError("--date-form wants imf, rfc850, asctime or none, got " + form);
}

// LANG=FILE, the file read now; "default" names the text for any language.
std::pair<std::string, std::string> ReadStatistics(const std::string& pair) {
  const auto eq = pair.find('=');
  if (eq == std::string::npos) throw UsageError("--statistics wants LANG=FILE, got " + pair);
  std::string language = pair.substr(0, eq);
  if (language == "default") language.clear();
  return {language, ReadFile(pair.substr(eq + 1))};
}

int ParseSeconds(const std::string& text, const std::string& what) {
  return static_cast<int>(ParseNumber(text, what, 0, std::numeric_limits<int>::max()));
}

ServeOptions ParseServeOptions(Args& args) {
  ServeOptions o;
  o.server.adminPort = kDefaultAdminPort;
  o.server.port = 8443;
  while (args.More()) {
    const std::string opt = args.Take("option");
    if (opt == "--cert")
      o.server.certFile = args.Take(opt);
    else if (opt == "--key")
      o.server.keyFile = args.Take(opt);
    else if (opt == "--listen")
      o.server.listenAddress = args.Take(opt);
    else if (opt == "--port")
      o.server.port = ParsePort(args.Take(opt), opt);
    else if (opt == "--admin-port")
      o.server.adminPort = ParsePort(args.Take(opt), opt);
    else if (opt == "--no-admin")
      o.server.admin = false;
    else if (opt == "--admin-token-file")
      o.tokenFile = args.Take(opt);
    else if (opt == "--seed")
      o.seedFile = args.Take(opt);
    else if (opt == "--release") {
      o.releaseVersion = args.Take(opt);
      o.haveRelease = true;
    } else if (opt == "--installer")
      o.installerFile = args.Take(opt);
    else if (opt == "--drift")
      o.drift = ParseInt(args.Take(opt), opt);
    else if (opt == "--change-overlap")
      o.settings.changeOverlapSeconds = ParseSeconds(args.Take(opt), opt);
    else if (opt == "--strict")
      o.settings.changeOverlapSeconds = 0;  // every change sent once, nothing again
    else if (opt == "--key-reuse")
      o.settings.keyReuseSeconds = ParseSeconds(args.Take(opt), opt);
    else if (opt == "--date-form")
      o.server.dateForm = ParseDateForm(args.Take(opt));
    else if (opt == "--ports-file")
      o.portsFile = args.Take(opt);
    else if (opt == "--statistics")
      o.statistics.push_back(ReadStatistics(args.Take(opt)));
    else
      throw UsageError("unknown option " + opt);
  }
  if (o.server.certFile.empty() || o.server.keyFile.empty()) throw UsageError("--cert and --key are required");
  if (o.haveRelease != !o.installerFile.empty()) throw UsageError("--release and --installer go together");
  return o;
}

// The ports as `api=N` and `admin=N` lines, the file whole or not at all.
void WritePortsFile(const std::string& portsFile, const RefServer& server) {
  const std::string tmp = portsFile + ".tmp";
  std::ofstream(tmp) << "api=" << server.ApiPort() << "\nadmin=" << server.AdminPort() << "\n";
  std::rename(tmp.c_str(), portsFile.c_str());
}

int Serve(Args& args) {
  ServeOptions o = ParseServeOptions(args);
  if (o.server.admin) o.server.adminToken = ReadToken(o.tokenFile);

  ServerState state(o.settings);
  if (!o.seedFile.empty()) state.AddAddresses(ServerState::ParseAddressText(ReadFile(o.seedFile)));
  if (o.haveRelease) state.SetRelease(o.releaseVersion, ReadFile(o.installerFile));
  for (auto& [language, text] : o.statistics) state.SetStatistics(language, text);
  state.SetExpectedCountDrift(o.drift);

  RefServer server(state, o.server);
  if (!o.portsFile.empty()) WritePortsFile(o.portsFile, server);
  std::cerr << "tarnwall-refserver: API on https://" << o.server.listenAddress << ":" << server.ApiPort() << ", "
            << state.ListedCount() << " addresses listed";
  if (o.server.admin) std::cerr << ", admin on http://127.0.0.1:" << server.AdminPort();
  std::cerr << std::endl;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return 0;
}

// COUNT may be 0, which prints nothing, up to 1 << 24 = 16777216. The output is one address per
// line, the form ParseAddressText reads, so it can be saved and given to --seed.
int Seed(Args& args) {
  const int count = static_cast<int>(ParseNumber(args.Take("COUNT"), "COUNT", 0, 1 << 24));
  if (args.More()) throw UsageError("unexpected argument " + args.items[args.next]);
  for (const auto& a : DocumentationAddresses(static_cast<std::size_t>(count))) std::cout << a << '\n';
  return 0;
}

// The words each admin command takes after its name: their names, in order,
// and whether the last may repeat (ADDR...).
struct AdminCommand {
  const char* name;
  std::vector<const char*> words;
  bool repeats = false;
};

const std::vector<AdminCommand>& AdminCommands() {
  static const std::vector<AdminCommand> commands{{"state", {}},
                                                  {"list", {}},
                                                  {"add", {"ADDR"}, true},
                                                  {"add-file", {"FILE"}},
                                                  {"remove", {"ADDR"}, true},
                                                  {"remove-file", {"FILE"}},
                                                  {"release", {"VERSION", "FILE"}},
                                                  {"statistics", {"LANG", "FILE"}},
                                                  {"drift", {"N"}}};
  return commands;
}

// The command and its words, checked whole before the token is read or the
// server asked: a wrong command line is a usage error (2), whether or not a
// server listens or a token is at hand.
std::vector<std::string> AdminWords(Args& args, std::string& command) {
  command = args.Take("COMMAND");
  const AdminCommand* known = nullptr;
  for (const AdminCommand& c : AdminCommands()) {
    if (command == c.name) known = &c;
  }
  if (known == nullptr) throw UsageError("unknown admin command " + command);
  std::vector<std::string> words(args.items.begin() + static_cast<long>(args.next), args.items.end());
  if (words.size() < known->words.size()) {
    throw UsageError(command + ": missing " + known->words[words.size()]);
  }
  if (!known->repeats && words.size() > known->words.size()) {
    throw UsageError(command + ": unexpected argument " + words[known->words.size()]);
  }
  if (command == "drift") ParseInt(words[0], "N");
  return words;
}

int Admin(Args& args) {
  int port = kDefaultAdminPort;
  std::string tokenFile;
  while (args.More() && args.items[args.next].rfind("--", 0) == 0) {
    const std::string opt = args.Take("option");
    if (opt == "--admin-port")
      port = ParsePort(args.Take(opt), opt);
    else if (opt == "--admin-token-file")
      tokenFile = args.Take(opt);
    else
      throw UsageError("unknown option " + opt);
  }
  std::string command;
  const std::vector<std::string> words = AdminWords(args, command);
  const std::string token = ReadToken(tokenFile);
  if (token.empty()) throw std::runtime_error("no admin token (--admin-token-file or TARNWALL_REFSERVER_TOKEN)");

  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(token);
  auto send = [&]() -> httplib::Result {
    auto joined = [&] {
      std::string body;
      for (const auto& a : words) body += a + "\n";
      return body;
    };
    auto param = [](const std::string& v) { return httplib::detail::encode_query_param(v); };
    if (command == "state") return client.Get("/admin/state");
    if (command == "list") return client.Get("/admin/addresses");
    if (command == "add") return client.Post("/admin/addresses/add", joined(), "text/plain");
    if (command == "remove") return client.Post("/admin/addresses/remove", joined(), "text/plain");
    if (command == "add-file") return client.Post("/admin/addresses/add", ReadFile(words[0]), "text/plain");
    if (command == "remove-file") return client.Post("/admin/addresses/remove", ReadFile(words[0]), "text/plain");
    if (command == "release") {
      return client.Post("/admin/release?version=" + param(words[0]), ReadFile(words[1]), "application/octet-stream");
    }
    if (command == "statistics") {
      const std::string language = words[0] == "default" ? std::string() : words[0];
      return client.Post("/admin/statistics?lang=" + param(language), ReadFile(words[1]), "text/plain; charset=utf-8");
    }
    return client.Post("/admin/drift?value=" + param(words[0]), "", "text/plain");
  };
  const httplib::Result result = send();
  if (!result) {
    std::cerr << "tarnwall-refserver admin: no response from 127.0.0.1:" << port << " ("
              << httplib::to_string(result.error()) << ")\n";
    return 1;
  }
  std::cout << result->body;
  return result->status >= 200 && result->status < 300 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kProgram = "tarnwall-refserver";
  if (const auto answered = tarnwall::AnswerHelpOrVersion(argc, argv, kProgram, TARNWALL_VERSION, kUsage)) {
    return *answered;
  }
  Args args;
  for (int i = 1; i < argc; ++i) args.items.emplace_back(argv[i]);
  try {
    if (!args.More()) throw UsageError("missing mode (serve, seed or admin)");
    const std::string mode = args.Take("mode");
    if (mode == "serve") return Serve(args);
    if (mode == "seed") return Seed(args);
    if (mode == "admin") return Admin(args);
    if (mode == "-h" || mode == "help") {
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown mode " + mode);
  } catch (const UsageError& e) {
    // UsageError derives from std::exception, so its handler must stay first; the general one
    // would otherwise take bad usage and return 1.
    return tarnwall::RefuseArgument(kProgram, e.what(), kUsage);
  } catch (const std::exception& e) {
    std::cerr << "tarnwall-refserver: " << e.what() << "\n";
    return 1;
  }
}
