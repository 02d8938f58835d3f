#include "common/Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedMutex.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tarnwall::WriteLogLine;
using tarnwall::platform::NamedMutex;
using tarnwall::platform::WaitOutcome;
using tarnwall::test::Eventually;
using tarnwall::test::Quoted;
using tarnwall::test::ReadWholeFile;
using tarnwall::test::ScopedEnv;
using tarnwall::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kWriter = LOG_WRITER_PATH;

// The stamp every line starts with: local time to the second.
const std::regex kStamp(R"(^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] tarnwall: )");

// Checks that `line` starts with a stamp between `before` and `after` and
// returns what follows the stamp.
std::string AfterStamp(const std::string& line, std::time_t before, std::time_t after) {
  std::smatch m;
  if (!std::regex_search(line, m, kStamp)) {
    ADD_FAILURE() << "no time stamp at the start of \"" << line.substr(0, 60) << "\"";
    return line;
  }
  std::tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  local.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&local);
  EXPECT_GE(stamped, before) << m[0];
  EXPECT_LE(stamped, after) << m[0];
  return m.suffix();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the file does not end with a line end";
  return lines;
}

bool WaitForFile(const fs::path& file, std::chrono::milliseconds limit) {
  return Eventually([&] { return fs::exists(file); }, limit);
}

// Each test (and every process it starts) uses a lock directory of its own
// when CTest names one; make sure it exists.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv("TARNWALL_MUTEX_DIR"); dir && *dir) fs::create_directories(dir);
  }

  // Starts `log_writer hold` in the background and waits until it holds the
  // log mutex. Creating DieFile() makes it end without releasing it.
  void StartHolder() {
    const std::string command = Quoted(kWriter) + " hold " + Quoted(dir / "ready") + " " + Quoted(DieFile()) + " &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    holder = true;
    ASSERT_TRUE(WaitForFile(dir / "ready", std::chrono::seconds(10))) << "holder never took the mutex";
  }
  fs::path DieFile() const { return dir / "die"; }

  // A holder still alive would block the next test: end it and wait until
  // the mutex is free again.
  void TearDown() override {
    if (!holder) return;
    std::ofstream(DieFile()).put('1');
    auto mutex = NamedMutex::Open(tarnwall::LogMutexName().c_str());
    ASSERT_TRUE(mutex);
    mutex->Wait(20000);
  }

  TempDir dir{"log-test"};
  bool holder = false;
};

TEST_F(LogTest, MissingFileIsCreatedWithOneLine) {
  const fs::path log = dir / "new.log";
  ASSERT_FALSE(fs::exists(log));
  const std::time_t before = std::time(nullptr);
  WriteLogLine(log.string(), "first line");
  const std::time_t after = std::time(nullptr);
  const auto lines = Lines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0], before, after), "first line");
}

TEST_F(LogTest, LinesAreAppendedToAnExistingFile) {
  const fs::path log = dir / "old.log";
  std::ofstream(log, std::ios::binary) << "kept\n";
  WriteLogLine(log.string(), "one");
  WriteLogLine(log.string(), "two");
  const std::string text = ReadWholeFile(log);
  ASSERT_EQ(text.rfind("kept\n", 0), 0u) << text;
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterStamp(lines[1], 0, std::time(nullptr)), "one");
  EXPECT_EQ(AfterStamp(lines[2], 0, std::time(nullptr)), "two");
}

TEST_F(LogTest, EmptyMessageGivesStampOnlyLine) {
  const fs::path log = dir / "empty.log";
  const std::time_t before = std::time(nullptr);
  WriteLogLine(log.string(), "");
  const std::string text = ReadWholeFile(log);
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0], before, std::time(nullptr)), "");
  EXPECT_EQ(text.size(), 33u) << "a stamp of 32 characters (a 30-character pattern) and the line end";
}

TEST_F(LogTest, MessageBytesAreWrittenUnchanged) {
  const fs::path log = dir / "bytes.log";
  const std::string message("two\nlines\r\nand a zero \0 byte, \xC3\xB6 and tab\t", 41);
  WriteLogLine(log.string(), message);
  const std::string text = ReadWholeFile(log);
  ASSERT_GE(text.size(), 30u);
  EXPECT_EQ(AfterStamp(text, 0, std::time(nullptr)), message + "\n");
}

// A stamp is 32 bytes; the line, stamp included, holds at most
// kMaxLogLineBytes, so a message of kMaxLogLineBytes - 32 bytes is the
// longest that stays whole.
TEST_F(LogTest, LongMessagesAreCutToTheLineBoundAndMarked) {
  constexpr std::size_t kStamp = 32;
  const std::size_t room = tarnwall::kMaxLogLineBytes - kStamp;
  const std::string mark = tarnwall::CutMark();
  ASSERT_FALSE(mark.empty());
  const std::string euro = "\xE2\x82\xAC";      // three bytes of one character
  const std::string grin = "\xF0\x9F\x98\x80";  // four bytes of one character
  struct Row {
    const char* name;
    std::string message;
    std::string expected;  // after the stamp
  } rows[] = {
      {"fits exactly", std::string(room, 'a'), std::string(room, 'a')},
      {"one byte over", std::string(room + 1, 'b'), std::string(room - mark.size(), 'b') + mark},
      {"server reply of 8 MiB", std::string(8u << 20, 'c'), std::string(room - mark.size(), 'c') + mark},
      // The cut would fall inside the character: it goes before it.
      {"not inside a character", std::string(room - mark.size() - 1, 'd') + euro + std::string(10, 'd'),
       std::string(room - mark.size() - 1, 'd') + mark},
      // A four-byte character whose last byte is where the cut falls: three
      // continuation bytes to back over, the whole character goes.
      {"at the last byte of a four-byte character",
       std::string(room - mark.size() - 3, 'e') + grin + std::string(10, 'e'),
       std::string(room - mark.size() - 3, 'e') + mark},
      // One that ends just before the cut is kept whole.
      {"just after a four-byte character", std::string(room - mark.size() - 4, 'f') + grin + std::string(10, 'f'),
       std::string(room - mark.size() - 4, 'f') + grin + mark},
  };
  for (const auto& row : rows) {
    const fs::path log = dir / "cut.log";
    fs::remove(log);
    WriteLogLine(log.string(), row.message);
    const auto lines = Lines(ReadWholeFile(log));
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_LE(lines[0].size(), tarnwall::kMaxLogLineBytes) << row.name;
    EXPECT_EQ(AfterStamp(lines[0], 0, std::time(nullptr)), row.expected) << row.name;
  }
}

TEST_F(LogTest, UnopenableFileLosesTheLineButReleasesTheMutex) {
  const fs::path log = dir / "no such directory" / "x.log";
  WriteLogLine(log.string(), "lost", 100);
  EXPECT_FALSE(fs::exists(log));
  auto mutex = NamedMutex::Open(tarnwall::LogMutexName().c_str());
  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex->Wait(0), WaitOutcome::Obtained);
}

// The observer sees each message whole (uncut, unstamped), also when the
// file could not take the line.
std::vector<std::string> observed;
void Observe(const std::string& message) noexcept { observed.push_back(message); }

TEST_F(LogTest, ObserverSeesEveryMessage) {
  observed.clear();
  tarnwall::SetLogLineObserver(&Observe);
  const std::string longMessage(tarnwall::kMaxLogLineBytes + 10, 'x');
  WriteLogLine((dir / "seen.log").string(), "Server reachable again");
  WriteLogLine((dir / "seen.log").string(), longMessage);
  WriteLogLine((dir / "no such directory" / "x.log").string(), "lost", 100);
  tarnwall::SetLogLineObserver(nullptr);
  WriteLogLine((dir / "seen.log").string(), "unseen");
  EXPECT_EQ(observed, (std::vector<std::string>{"Server reachable again", longMessage, "lost"}));
}

TEST_F(LogTest, WriterWhoseWaitTimesOutStillWritesItsLine) {
  StartHolder();
  const fs::path log = dir / "late.log";
  const auto start = Clock::now();
  WriteLogLine(log.string(), "written without the lock", 250);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(240)) << "the mutex was not waited for";
  EXPECT_LT(waited, std::chrono::seconds(10));
  const auto lines = Lines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0], 0, std::time(nullptr)), "written without the lock");
}

TEST_F(LogTest, HolderThatDiesReleasesTheMutex) {
  StartHolder();
  auto mutex = NamedMutex::Open(tarnwall::LogMutexName().c_str());
  ASSERT_TRUE(mutex);
  ASSERT_EQ(mutex->Wait(50), WaitOutcome::TimedOut) << "the holder does not hold the mutex";
  std::ofstream(DieFile()).put('1');
  const auto start = Clock::now();
  const WaitOutcome outcome = mutex->Wait(20000);
  EXPECT_TRUE(outcome == WaitOutcome::Obtained || outcome == WaitOutcome::Abandoned);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(LogTest, MovedOverMutexReleasesWhatItHeld) {
  auto first = NamedMutex::Open(tarnwall::LogMutexName().c_str());
  auto other = NamedMutex::Open(tarnwall::LogMutexName().c_str());
  ASSERT_TRUE(first && other);
  ASSERT_EQ(first->Wait(0), WaitOutcome::Obtained);
  *first = std::move(*other);
  auto probe = NamedMutex::Open(tarnwall::LogMutexName().c_str());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Wait(0), WaitOutcome::Obtained);
}

// Lines longer than the C library's stream buffer (4096 bytes) leave the
// process in more than one write, so only the mutex keeps them whole; the
// messages here are cut to the log's bound, which with its line end is one
// byte more than that buffer. The writers wait for one another before their
// first line, so they really contend.
TEST_F(LogTest, ConcurrentProcessesNeverInterleaveWithinALine) {
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 150;
  constexpr std::size_t kFill = 20000;
  const fs::path log = dir / "shared.log";
  const std::time_t before = std::time(nullptr);
  std::string command;
  for (int id = 0; id < kWriters; ++id) {
    const std::string n = std::to_string(id);
    command += Quoted(kWriter) + " write " + Quoted(log) + " " + n + " " + std::to_string(kLinesEach) + " " +
               std::to_string(kFill) + " " + Quoted(dir / ("ready" + n)) + " " + Quoted(dir / "go") + " & ";
  }
  command += "wait";
  int status = -1;
  std::thread writers([&] { status = std::system(command.c_str()); });
  bool allReady = true;
  for (int id = 0; id < kWriters; ++id) {
    allReady = allReady && WaitForFile(dir / ("ready" + std::to_string(id)), std::chrono::seconds(20));
  }
  std::ofstream(dir / "go").put('1');
  writers.join();
  ASSERT_TRUE(allReady) << "a writer never started";
  ASSERT_EQ(status, 0);
  const std::time_t after = std::time(nullptr);

  const auto lines = Lines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLinesEach));
  const std::regex head(R"(^w(\d):(\d+):)");
  std::map<int, int> nextOf;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string message = AfterStamp(lines[i], before, after);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(message, m, head)) << "line " << i << " is mixed up";
    const int id = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    ASSERT_EQ(n, nextOf[id]++) << "line " << i << ": writer " << id << " lost or reordered a line";
    ASSERT_EQ(lines[i].size(), tarnwall::kMaxLogLineBytes) << "line " << i;
    const std::string mark = tarnwall::CutMark();
    const std::string fill = m.suffix().str();
    ASSERT_GT(fill.size(), mark.size());
    ASSERT_EQ(fill, std::string(fill.size() - mark.size(), static_cast<char>('a' + id)) + mark)
        << "line " << i << " is mixed up";
  }
  for (int id = 0; id < kWriters; ++id) EXPECT_EQ(nextOf[id], kLinesEach) << "writer " << id;
}

}  // namespace

namespace {

// A link at the log's name is refused, never followed, by the narrow and the
// path overload alike (the service writes through the path one): the line is
// lost and the link's target stays as it was.
TEST_F(LogTest, LinkAtTheLogPathIsNotFollowed) {
  const fs::path target = dir / "target";
  std::ofstream(target) << "precious\n";
  fs::create_symlink(target, dir / "service.log");
  WriteLogLine((dir / "service.log").string(), "must not land in the target", 100);
  WriteLogLine(dir / "service.log", "must not land in the target either", 100);
  EXPECT_EQ(ReadWholeFile(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(dir / "service.log"));
}

// A FIFO at the log's name, with or without a reader on it, neither holds
// the writer nor receives a line: standard error says so, once. Written
// from a child, so that a writer that blocks cannot hold the test.
TEST_F(LogTest, AFifoAtTheLogPathIsSkippedWithOneLineAndNeverWaitedFor) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader holds the FIFO open" : "nobody reads the FIFO");
    const fs::path log = dir / (reader ? "read.log" : "unread.log");
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const int readEnd = reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const fs::path errors = dir / (reader ? "read.err" : "unread.err");
    const pid_t child = ::fork();
    if (child == 0) {
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      WriteLogLine(log, "first", 100);
      WriteLogLine(log.string(), "second", 100);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the writer waited for the FIFO";
    EXPECT_EQ(ReadWholeFile(errors),
              "tarnwall: " + log.string() + " is not a regular file; its log lines are skipped\n");
    if (readEnd >= 0) {
      char byte;
      EXPECT_LE(::read(readEnd, &byte, 1), 0) << "a line went into the FIFO";
      ::close(readEnd);
    }
    EXPECT_EQ(fs::status(log).type(), fs::file_type::fifo);
  }
}

// The service runs as root; another user of the machine takes every lock it
// can reach in the shared lock folder and holds it. The service's lines are
// not delayed, while the same holder running as the service's own user does
// delay them (so the holder really holds what it takes).
class LogLockUsersTest : public LogTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is missing";
    // A folder every user may create in, as /dev/shm is; and one for the
    // holder's hand-shake files.
    fs::create_directories(base);
    fs::permissions(base, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(exchange);
    fs::permissions(exchange, fs::perms::all);
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }

  void TearDown() override {
    std::ofstream(exchange / "die").put('1');
    if (holderRunning) WaitForFile(exchange / "ended", std::chrono::seconds(35));
  }

  // Starts `log_writer hold-any` as `user` (empty: as this process's user);
  // returns how many locks it holds.
  int StartHolder(const std::string& user) {
    fs::remove(exchange / "ready");
    fs::remove(exchange / "die");
    fs::remove(exchange / "ended");
    const std::string as = user.empty() ? "" : "setpriv --reuid=" + user + " --regid=nogroup --clear-groups ";
    const std::string command = "(" + as + Quoted(kWriter) + " hold-any " + Quoted(base) + " " +
                                Quoted(exchange / "ready") + " " + Quoted(exchange / "die") + "; touch " +
                                Quoted(exchange / "ended") + ") >/dev/null 2>&1 &";
    EXPECT_EQ(std::system(command.c_str()), 0);
    holderRunning = true;
    EXPECT_TRUE(WaitForFile(exchange / "ready", std::chrono::seconds(10))) << "the holder never got ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the count is written last
    return std::stoi("0" + ReadWholeFile(exchange / "ready"));
  }

  void StopHolder() {
    std::ofstream(exchange / "die").put('1');
    EXPECT_TRUE(WaitForFile(exchange / "ended", std::chrono::seconds(35)));
    holderRunning = false;
  }

  std::chrono::milliseconds TimeOneLine(const fs::path& log, const std::string& message, std::uint32_t waitMs) {
    const auto start = Clock::now();
    WriteLogLine(log.string(), message, waitMs);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  fs::path base = dir / "shared-locks";
  fs::path exchange = dir / "exchange";
  bool holderRunning = false;
};

// A line that waited for the other user's lock waits its whole allowance
// (30 s) or until the holder lets go (20 s); one that did not wait is written
// at once. The bound lies far from both, so a loaded machine cannot cross it.
constexpr auto kNotWaitedFor = std::chrono::seconds(10);

TEST_F(LogLockUsersTest, AnotherUserCannotDelayTheServiceLines) {
  ScopedEnv lockBase("TARNWALL_MUTEX_DIR", base.string());
  const fs::path serviceLog = dir / "service.log";
  WriteLogLine(serviceLog.string(), "service started", 1000);  // the service's lock exists first

  // The other user's own log works as before, in a file it may write.
  const fs::path userLog = exchange / "panel.log";
  const std::string writeAsNobody = "TARNWALL_MUTEX_DIR=" + Quoted(base) +
                                    " setpriv --reuid=nobody --regid=nogroup --clear-groups " + Quoted(kWriter) +
                                    " write " + Quoted(userLog) + " 7 1 3";
  ASSERT_EQ(std::system(writeAsNobody.c_str()), 0);
  EXPECT_NE(ReadWholeFile(userLog).find("w7:0:hhh"), std::string::npos);

  EXPECT_GE(StartHolder("nobody"), 1) << "the other user holds not even its own lock";
  const auto waited = TimeOneLine(serviceLog, "service line", 30000);
  EXPECT_LT(waited, kNotWaitedFor) << "the service's line waited " << waited.count() << " ms";
  StopHolder();

  // The same holder as the service's user does hold the service's lock.
  EXPECT_GE(StartHolder(""), 1);
  const auto held = TimeOneLine(serviceLog, "service line, lock held", 1000);
  EXPECT_GE(held, std::chrono::milliseconds(950));
  StopHolder();

  const auto lines = Lines(ReadWholeFile(serviceLog));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterStamp(lines[1], 0, std::time(nullptr)), "service line");
}

// A lock file of another user inside the service's folder (one it could
// only have made while the folder was open to it), held by that user: the
// service makes a lock of its own rather than wait for it.
TEST_F(LogLockUsersTest, AnotherUsersLockFileInTheServiceFolderIsNotWaitedFor) {
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock is missing";
  ScopedEnv lockBase("TARNWALL_MUTEX_DIR", base.string());
  const fs::path serviceLog = dir / "service.log";
  WriteLogLine(serviceLog.string(), "service started", 1000);
  const fs::path folder = base / ("tarnwall-locks-" + std::to_string(::geteuid()));
  const fs::path planted = folder / (tarnwall::LogMutexName() + ".lock");
  ASSERT_TRUE(fs::exists(planted)) << "the lock file is not where this test looks";
  fs::remove(planted);
  std::ofstream{planted};
  ASSERT_EQ(std::system(("chown nobody " + Quoted(planted)).c_str()), 0);
  // flock takes the lock, then runs the holder as nobody on that descriptor.
  const std::string hold =
      "(flock -x " + Quoted(planted) + " setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
      Quoted("echo $$ > " + Quoted(exchange / "holder.tmp") + " && mv " + Quoted(exchange / "holder.tmp") + " " +
             Quoted(exchange / "holder") + " && exec sleep 20") +
      " &) >/dev/null 2>&1";
  ASSERT_EQ(std::system(hold.c_str()), 0);
  ASSERT_TRUE(WaitForFile(exchange / "holder", std::chrono::seconds(10)));
  const pid_t holder = std::stoi(ReadWholeFile(exchange / "holder"));
  const auto waited = TimeOneLine(serviceLog, "service line", 30000);
  EXPECT_LT(waited, kNotWaitedFor) << "the service's line waited " << waited.count() << " ms";
  if (holder > 0) ::kill(holder, SIGTERM);
}

}  // namespace
