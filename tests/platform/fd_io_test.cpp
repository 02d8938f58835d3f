// The Linux descriptor owner and I/O loops that every backend shares: ends,
// deadlines and failures each give their own code, and a replaced file is
// either the old one or the whole new one.
#include "platform/linux/FdIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace tarnwall::platform {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

TEST(UniqueFdTest, OwnsOneDescriptorAndReportsItsClose) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd first(fds[0]);
  UniqueFd second(fds[1]);
  UniqueFd moved(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(moved.Get(), fds[0]);
  moved = std::move(second);  // closes the read end it held
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(moved.Close(), 0);
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.Close(), 0);  // nothing left to close
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(FdIoTest, ReadAndWriteMoveEveryByteAndNameHowTheyEnd) {
  SocketPair pair;
  const std::string sent(300000, 'x');  // more than a socket buffer takes at once
  std::string got(sent.size(), '\0');
  int readResult = -1;
  std::thread reader([&] { readResult = ReadExactly(pair.b.Get(), got.data(), got.size()); });
  EXPECT_EQ(WriteAll(pair.a.Get(), sent.data(), sent.size()), 0);
  reader.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(got, sent);

  char four[4];
  ASSERT_EQ(WriteAll(pair.a.Get(), "ab", 2), 0);
  pair.a.Reset();
  EXPECT_EQ(ReadExactly(pair.b.Get(), four, sizeof four), ENODATA);  // the peer ended early
  EXPECT_EQ(WriteAll(pair.b.Get(), "ab", 2), EPIPE);                 // and no SIGPIPE ends this test
}

TEST(FdIoTest, DeadlineBoundsAPeerThatSendsNothing) {
  SocketPair pair;
  char byte;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadExactly(pair.b.Get(), &byte, 1, DeadlineIn(200ms)), ETIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  // Bounded from below only: a loaded machine can make it late, never early,
  // and a deadline that never fires hangs the test into ctest's time-out.
  EXPECT_GE(took, 190ms);
  // A peer that reads nothing: the writer stops when the buffer is full.
  const std::string lot(8 << 20, 'y');
  EXPECT_EQ(WriteAll(pair.a.Get(), lot.data(), lot.size(), DeadlineIn(200ms)), ETIMEDOUT);
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  std::size_t Entries() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
  }
  test::TempDir scratch{"tarnwall-fdio"};
  const std::filesystem::path dir = scratch.Path();
};

TEST_F(ReplaceFileTest, NewContentWithTheGivenModeReplacesALinkNotItsTarget) {
  std::ofstream(dir / "target") << "target";
  std::filesystem::create_symlink(dir / "target", dir / "record");
  const mode_t old = ::umask(077);
  EXPECT_EQ(ReplaceFile(dir / "record", 0644, Durability::Synced, "new record"), 0);
  ::umask(old);
  EXPECT_EQ(test::ReadWholeFile(dir / "record"), "new record");
  EXPECT_EQ(test::ReadWholeFile(dir / "target"), "target");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "record").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), 2u);  // no temporary file left
}

TEST_F(ReplaceFileTest, FailedFillLeavesTheOldFileAndNoTemporary) {
  std::ofstream(dir / "record") << "old";
  EXPECT_EQ(ReplaceFile(dir / "record", 0644, Durability::Cached,
                        [](int fd) {
                          [[maybe_unused]] auto n = ::write(fd, "partial", 7);
                          return ENOSPC;
                        }),
            ENOSPC);
  EXPECT_EQ(test::ReadWholeFile(dir / "record"), "old");
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(ReplaceFile(dir / "absent folder" / "record", 0644, Durability::Cached, "x"), ENOENT);
}

}  // namespace
}  // namespace tarnwall::platform
