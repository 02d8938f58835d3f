// The mark on the service's own sockets: set where the process may set marks
// (CAP_NET_ADMIN in the socket's network namespace), refused with a code and
// the socket left unmarked where it may not (a user namespace of its own
// holds no right over the machine's network namespace).
#include "platform/SocketMark.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/ApiClient.h"
#include "net/WireNames.h"
#include "platform/linux/UniqueFd.h"
#include "tests/support/TlsFixture.h"

namespace tarnwall::platform {
namespace {

// The mark a fresh TCP socket carries after MarkOwnSocket, and its result.
struct Marked {
  Result result = kSuccess;
  std::uint32_t mark = 0;
};

Marked MarkAFreshSocket() {
  Marked out;
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {kInvalidParameter, 0};
  out.result = MarkOwnSocket(static_cast<std::uintptr_t>(socket.Get()));
  socklen_t size = sizeof out.mark;
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_MARK, &out.mark, &size) != 0) out.mark = 0xFFFFFFFF;
  return out;
}

TEST(SocketMarkTest, MarksWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs CAP_NET_ADMIN (run as root)";
  const Marked marked = MarkAFreshSocket();
  EXPECT_EQ(marked.result, kSuccess);
  EXPECT_EQ(marked.mark, kOwnTrafficMark);
}

// Runs `work` in a child process in a user namespace of its own, which holds
// no right over this machine's network namespace; the child's `T` comes back
// through a pipe. Nullopt when no user namespace can be made here.
//
// The child is forked before `parentSide` runs (it starts a server's
// threads): a fork of a process with threads may copy a lock another thread
// holds (the allocator's, under a sanitizer), and the child would wait on it
// for ever. `parentSide`'s text reaches `work` through a second pipe.
template <typename T>
std::optional<T> WithoutNetworkRights(const std::function<T(const std::string&)>& work,
                                      const std::function<std::string()>& parentSide = {}) {
  int report[2];
  int input[2];
  if (::pipe(report) != 0) return std::nullopt;
  if (::pipe(input) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(report[0]);
    ::close(input[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(input[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    if (::unshare(CLONE_NEWUSER) == 0) {
      const T result = work(text);
      [[maybe_unused]] const auto n = ::write(report[1], &result, sizeof result);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(input[0]);
  const std::string text = parentSide ? parentSide() : std::string();
  [[maybe_unused]] const auto written = ::write(input[1], text.data(), text.size());
  ::close(input[1]);
  T result{};
  const auto n = ::read(report[0], &result, sizeof result);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  if (n != static_cast<ssize_t>(sizeof result)) return std::nullopt;
  return result;
}

TEST(SocketMarkTest, WithoutTheRightTheSocketStaysUsableAndUnmarked) {
  const auto marked = WithoutNetworkRights<Marked>([](const std::string&) { return MarkAFreshSocket(); });
  if (!marked) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_EQ(marked->result, kAccessDenied);
  EXPECT_EQ(marked->mark, 0u);
}

// The service's client: its connections still work where they cannot be
// marked, and the first refusal is reported once, for one log line.
TEST(SocketMarkTest, TheServiceClientReportsAnUnmarkedConnectionOnceAndGoesOn) {
  test::TrustTestCa();
  test::LocalHttpsServer server;
  server.Server().Get(wire::VersionPath(),
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("2.1.15", "text/plain"); });
  struct Seen {
    bool replied = false;
    bool repliedAgain = false;
    std::uint32_t first = 0;  // the reported code; 0: none
    bool second = false;      // a second report
  };
  const std::function<Seen(const std::string&)> twoRequests = [](const std::string& base) {
    Seen seen;
    ApiClient client(base, "2.1.14", "&version=2.1.14");
    seen.replied = IsReply(client.VersionRequest());
    seen.repliedAgain = IsReply(client.VersionRequest());
    seen.first = client.TakeSocketMarkFailure().value_or(0);
    seen.second = client.TakeSocketMarkFailure().has_value();
    return seen;
  };
  const auto unprivileged = WithoutNetworkRights<Seen>(twoRequests, [&server] {
    server.Start();
    return server.BaseAddress();
  });
  if (!unprivileged) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_TRUE(unprivileged->replied);
  EXPECT_TRUE(unprivileged->repliedAgain);
  EXPECT_EQ(unprivileged->first, kAccessDenied);
  EXPECT_FALSE(unprivileged->second);

  if (::geteuid() == 0) {
    const Seen privileged = twoRequests(server.BaseAddress());
    EXPECT_TRUE(privileged.replied);
    EXPECT_EQ(privileged.first, 0u) << "marked where it may: nothing to report";
  }
}

}  // namespace
}  // namespace tarnwall::platform
