// The Linux form of the system's log: syslog(3) with the identity
// "tarnwall", facility daemon, the level's priority and the event id before
// the text. Read from a /dev/log of the test's own, in a child process with
// a private mount namespace (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/EventLog.h"

namespace tarnwall::platform {
namespace {

// In a forked child: a datagram socket at /dev/log of a private /dev,
// one event written, the datagram read. Exit 0 when it reads `expected`
// (from the priority on, without the time stamp), else 1; 2 when the
// namespace could not be made.
int ChildReads(std::uint16_t id, EventLevel level, const std::string& text, const std::string& expected) {
  if (::unshare(CLONE_NEWNS) != 0) return 2;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) return 2;
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
  timeval wait{10, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  WriteSystemEvent(id, level, text);
  char buffer[2048] = {};
  const ssize_t got = ::recv(listener, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return 1;
  // "<pri>Mmm dd hh:mm:ss tarnwall[pid]: [id] text"
  const std::string datagram(buffer, static_cast<std::size_t>(got));
  const std::string priority = datagram.substr(0, datagram.find('>') + 1);
  const std::size_t tag = datagram.find("tarnwall[");
  const std::size_t body = datagram.find("]: ", tag);
  if (tag == std::string::npos || body == std::string::npos) return 1;
  return priority + datagram.substr(body + 3) == expected ? 0 : 1;
}

TEST(SystemEvent, SyslogCarriesPriorityIdAndText) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  struct Case {
    const char* name;
    std::uint16_t id;
    EventLevel level;
    const char* text;
    const char* expected;
  };
  // daemon (3 << 3) with err 3, warning 4, info 6
  const Case cases[] = {
      {"error", 1003, EventLevel::Error, "Filter session lost (0x5) with 2 addresses",
       "<27>[1003] Filter session lost (0x5) with 2 addresses"},
      {"warning", 1001, EventLevel::Warning, "Server unreachable: TLS", "<28>[1001] Server unreachable: TLS"},
      {"information with a % in it", 1002, EventLevel::Information, "100% again", "<30>[1002] 100% again"},
  };
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(ChildReads(c.id, c.level, c.text, c.expected));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

}  // namespace
}  // namespace tarnwall::platform
