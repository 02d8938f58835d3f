// The self-update's boundaries on this system: command-line splitting, the
// appended signature layout and its check, file moves and holds, and the
// detached start.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Trust.h"
#include "platform/linux/AppendedSignature.h"
#include "tests/support/CodeSigningFixture.h"

namespace tarnwall::platform {
namespace {

using tarnwall::testing::CodeSigningFixture;
using tarnwall::testing::Signer;

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---- command line ------------------------------------------------------

struct SplitCase {
  const char* name;
  std::u16string line;
  std::vector<std::u16string> args;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, FollowsTheWindowsRunTimeRules) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"QuotedProgramWithBlanks", u"\"C:\\Program Files\\T\\setup.exe\" /a /b",
                  {u"C:\\Program Files\\T\\setup.exe", u"/a", u"/b"}},
        SplitCase{"ProgramNameKeepsBackslashes", u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
        SplitCase{"UnquotedProgram", u"setup.exe  /a\t/b", {u"setup.exe", u"/a", u"/b"}},
        SplitCase{"QuotesGroupBlanks", u"p \"a b\" c", {u"p", u"a b", u"c"}},
        SplitCase{"EvenBackslashesBeforeQuote", u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
        SplitCase{"OddBackslashesBeforeQuote", u"p a\\\"b", {u"p", u"a\"b"}},
        SplitCase{"BackslashesElsewhereLiteral", u"p a\\\\b", {u"p", u"a\\\\b"}},
        SplitCase{"DoubledQuoteInsideGroup", u"p \"a\"\"b\"", {u"p", u"a\"b"}},
        SplitCase{"EmptyQuotedArgument", u"p \"\" x", {u"p", u"", u"x"}},
        SplitCase{"TrailingBlanks", u"p a   ", {u"p", u"a"}},
        SplitCase{"Empty", u"", {u""}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- appended signature layout ----------------------------------------

TEST(AppendedSignatureTest, SplitsWhatAppendWrote) {
  const std::string file = AppendSignature("content bytes", "SIG");
  const auto parts = SplitAppendedSignature(file);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->content, "content bytes");
  EXPECT_EQ(parts->signature, "SIG");

  const auto emptyContent = SplitAppendedSignature(AppendSignature("", "SIG"));
  ASSERT_TRUE(emptyContent);
  EXPECT_EQ(emptyContent->content, "");
}

TEST(AppendedSignatureTest, RejectsTrailersThatDoNotFit) {
  const std::string good = AppendSignature("content", "SIG");
  std::string lengthTooLarge = good;
  lengthTooLarge[good.size() - kSignatureTrailerSize] = 11;  // 3 + 7 would fit; 11 does not
  std::string zeroLength = AppendSignature("content", "");
  std::string noMagic = good;
  noMagic.back() ^= 1;

  EXPECT_FALSE(SplitAppendedSignature(lengthTooLarge));
  EXPECT_FALSE(SplitAppendedSignature(zeroLength));
  EXPECT_FALSE(SplitAppendedSignature(noMagic));
  EXPECT_FALSE(SplitAppendedSignature(good.substr(good.size() - kSignatureTrailerSize + 1)));
  EXPECT_FALSE(SplitAppendedSignature(""));
}

// ---- files ---------------------------------------------------------------

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tarnwall-files-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<FileSystem> files = MakeSystemFileSystem();
};

TEST_F(FilesTest, MoveReplacesTheTarget) {
  WriteAll(dir / "from", "new");
  WriteAll(dir / "to", "old");
  EXPECT_EQ(files->MoveReplacing(dir / "from", dir / "to"), kSuccess);
  EXPECT_EQ(ReadAll(dir / "to"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "from"));
}

TEST_F(FilesTest, FailuresCarryWin32CodesThatReadAsFileSystemErrors) {
  const Result missing = files->MoveReplacing(dir / "absent", dir / "to");
  EXPECT_EQ(missing, kFileNotFound);
  EXPECT_EQ(ResultErrorCode(missing), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files->Delete(dir / "absent"), kFileNotFound);

  std::filesystem::create_directories(dir / "occupied" / "inside");
  WriteAll(dir / "from", "x");
  const Result ontoDirectory = files->MoveReplacing(dir / "from", dir / "occupied");
  EXPECT_EQ(ontoDirectory, kAccessDenied);
  const std::filesystem::filesystem_error error("move", dir / "from", ResultErrorCode(ontoDirectory));
  EXPECT_NE(std::string(error.what()).find("Access is denied."), std::string::npos) << error.what();

  const Result unusual = kCustomerCode | 36;  // ENAMETOOLONG
  EXPECT_EQ(ResultErrorCode(unusual), std::errc::filename_too_long);
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesThenRenames) {
  const std::filesystem::path other = "/dev/shm";
  std::error_code ec;
  if (!std::filesystem::is_directory(other, ec)) GTEST_SKIP() << "no /dev/shm to move from";
  const auto from = other / ("tarnwall-move-" + std::to_string(std::random_device{}()));
  WriteAll(from, std::string(200000, 'z'));
  std::filesystem::rename(from, dir / "probe", ec);
  if (ec != std::errc::cross_device_link) {
    std::filesystem::remove(ec ? from : dir / "probe", ec);
    GTEST_SKIP() << "/dev/shm and " << dir << " share a file system";
  }
  WriteAll(dir / "to", "old");
  EXPECT_EQ(files->MoveReplacing(from, dir / "to"), kSuccess);
  EXPECT_EQ(ReadAll(dir / "to"), std::string(200000, 'z'));
  EXPECT_FALSE(std::filesystem::exists(from));
  // No temporary copy is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove(from, ec);
}

TEST_F(FilesTest, HoldMakesTheFileOwnerOnlyAndRefusesWhatItCannotVouchFor) {
  WriteAll(dir / "f", "x");
  std::filesystem::permissions(dir / "f", std::filesystem::perms::all);
  Result error = kSuccess;
  auto held = PinnedFile::Open(dir / "f", error);
  ASSERT_TRUE(held);
  EXPECT_EQ(std::filesystem::status(dir / "f").permissions(), std::filesystem::perms::owner_all);

  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_FALSE(PinnedFile::Open(dir / "link", error));
  EXPECT_FALSE(PinnedFile::Open(dir, error));
  EXPECT_EQ(error, kAccessDenied);
  EXPECT_FALSE(PinnedFile::Open(dir / "absent", error));
  EXPECT_EQ(error, kFileNotFound);
}

// ---- trust check -----------------------------------------------------------

class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signing = new CodeSigningFixture();
    signing->UseAsDefaultTrustStore();
  }
  static void TearDownTestSuite() {
    delete signing;
    signing = nullptr;
  }
  bool Check(const std::string& bytes) {
    const auto file = signing->Directory() / ("check-" + std::to_string(std::random_device{}()));
    WriteAll(file, bytes);
    Result error = kSuccess;
    auto held = PinnedFile::Open(file, error);
    EXPECT_TRUE(held);
    return held && trust->IsTrusted(*held);
  }
  static CodeSigningFixture* signing;
  std::unique_ptr<TrustCheck> trust = MakeSystemTrustCheck();
};
CodeSigningFixture* TrustTest::signing = nullptr;

TEST_F(TrustTest, TrustsOnlyAnIntactSignatureOfATrustedCodeSigner) {
  const std::string content = "#!/bin/sh\necho installer\n";
  EXPECT_TRUE(Check(signing->SignedBytes(content, Signer::CodeSigner)));
  EXPECT_TRUE(Check(signing->SignedBytes("", Signer::CodeSigner)));
  EXPECT_FALSE(Check(content));
  EXPECT_FALSE(Check(signing->SignedBytes(content, Signer::UntrustedSigner)));
  EXPECT_FALSE(Check(signing->SignedBytes(content, Signer::WrongUsageSigner)));

  std::string extended = signing->SignedBytes(content, Signer::CodeSigner);
  EXPECT_FALSE(Check("x" + extended));  // a byte before the content
  const auto parts = SplitAppendedSignature(extended);
  ASSERT_TRUE(parts);
  std::string garbled(parts->signature);
  garbled[garbled.size() / 2] ^= 0x40;
  EXPECT_FALSE(Check(AppendSignature(content, garbled)));
  EXPECT_FALSE(Check(AppendSignature(content, "not DER at all")));
}

TEST_F(TrustTest, TrustStoreIsReadAtEachCheck) {
  const std::string bytes = signing->SignedBytes("payload", Signer::CodeSigner);
  ASSERT_TRUE(Check(bytes));
  // The system's own store knows nothing of the test CA.
  ::setenv("SSL_CERT_FILE", (signing->Directory() / "untrusted-ca.pem").c_str(), 1);
  EXPECT_FALSE(Check(bytes));
  signing->UseAsDefaultTrustStore();
  EXPECT_TRUE(Check(bytes));
}

// ---- detached start ------------------------------------------------------

std::optional<std::string> WaitForLine(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = ReadAll(file);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The state letter of /proc/<pid>/stat, or nullopt when the process is gone.
std::optional<char> ProcessState(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

TEST_F(FilesTest, StartedProgramRunsInItsOwnSessionAndIsReaped) {
  const auto script = dir / "child.sh";
  const auto marker = dir / "marker";
  // Reports its pid, its session id and its arguments, then ends.
  WriteAll(script, "#!/bin/sh\nsid=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\n"
                   "printf '%s %s %s\\n' $$ \"$sid\" \"$*\" > '" +
                       marker.string() + "'\n");
  Result error = kSuccess;
  auto held = PinnedFile::Open(script, error);
  ASSERT_TRUE(held);
  auto launcher = MakeSystemProcessLauncher();
  ASSERT_EQ(launcher->StartDetached(*held, u"\"" + script.u16string() + u"\" /a \"b c\""), kSuccess);

  const auto line = WaitForLine(marker);
  ASSERT_TRUE(line);
  std::istringstream in(*line);
  std::string pid, sid, rest;
  in >> pid >> sid;
  std::getline(in, rest);
  EXPECT_EQ(pid, sid) << "the child leads a session of its own";
  EXPECT_EQ(rest, " /a b c");

  // Once the child has ended, nothing of it stays behind as a zombie.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessState(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProcessState(pid)) << "state " << ProcessState(pid).value_or('?');
}

TEST_F(FilesTest, StartOfSomethingThatCannotRunReportsACode) {
  WriteAll(dir / "not-a-program", "\x7f" "ELF garbage");
  Result error = kSuccess;
  auto held = PinnedFile::Open(dir / "not-a-program", error);
  ASSERT_TRUE(held);
  auto launcher = MakeSystemProcessLauncher();
  EXPECT_NE(launcher->StartDetached(*held, u"\"" + (dir / "not-a-program").u16string() + u"\""), kSuccess);
  EXPECT_EQ(launcher->StartDetached(*held, u""), kInvalidParameter);
}

}  // namespace
}  // namespace tarnwall::platform
