// The self-update's boundaries on this system: command-line splitting, the
// appended signature layout and its check, file moves and holds, and the
// detached start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Trust.h"
#include "platform/linux/AppendedSignature.h"
#include "tests/support/CodeSigningSuite.h"
#include "tests/support/TempDir.h"

namespace tarnwall::platform {
namespace {

using tarnwall::test::CodeSigningSuite;
using tarnwall::test::Signer;

// Exercises the steps a self-update relies on, against real files, processes and signatures.
// FilesTest covers writing, moving, holding and starting files in a scratch directory, and
// TrustTest covers which signed files are accepted. A file reaches both the trust check and the
// launcher as an open PinnedFile, so that hold comes before either step. Conditions that would
// disturb the test process, such as a full disk, are set up in a forked child that reports back
// through a pipe. Tests whose surroundings are missing, such as root or a second file system, skip
// themselves.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The stream is flushed and closed on return, so callers can open
// the file at once. Unlike WriteNewFile, it writes through a symbolic link.
void WriteAll(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---- command line ------------------------------------------------------

struct SplitCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::u16string line;
  // The expected arguments, with the program name first.
  std::vector<std::u16string> args;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, FollowsTheWindowsRunTimeRules) {
  EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().args);
}

// Backslashes are special just before a quote: an even run gives half as many and the quote opens
// or closes a group, while an odd run gives half, rounded down, and a literal quote. So a, two
// backslashes and "b c" in quotes give one argument with a single backslash, blank included. The
// program name is simpler: a quote ends it even after a backslash. An empty line still yields one
// argument, an empty one.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitCommandLineTest,
    ::testing::Values(SplitCase{"QuotedProgramWithBlanks",
                                u"\"C:\\Program Files\\T\\setup.exe\" /a /b",
                                {u"C:\\Program Files\\T\\setup.exe", u"/a", u"/b"}},
                      SplitCase{"ProgramNameKeepsBackslashes", u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
                      SplitCase{"UnquotedProgram", u"setup.exe  /a\t/b", {u"setup.exe", u"/a", u"/b"}},
                      SplitCase{"QuotesGroupBlanks", u"p \"a b\" c", {u"p", u"a b", u"c"}},
                      SplitCase{"EvenBackslashesBeforeQuote", u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
                      SplitCase{"OddBackslashesBeforeQuote", u"p a\\\"b", {u"p", u"a\"b"}},
                      SplitCase{"BackslashesElsewhereLiteral", u"p a\\\\b", {u"p", u"a\\\\b"}},
                      SplitCase{"DoubledQuoteInsideGroup", u"p \"a\"\"b\"", {u"p", u"a\"b"}},
                      SplitCase{"EmptyQuotedArgument", u"p \"\" x", {u"p", u"", u"x"}},
                      SplitCase{"TrailingBlanks", u"p a   ", {u"p", u"a"}}, SplitCase{"Empty", u"", {u""}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- appended signature layout ----------------------------------------

TEST(AppendedSignatureTest, SplitsWhatAppendWrote) {
  const std::string file = AppendSignature("content bytes", "SIG");
  const auto parts = SplitAppendedSignature(file);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->content, "content bytes");
  EXPECT_EQ(parts->signature, "SIG");

  // Empty content is valid, unlike an empty signature, which the next test expects to be refused.
  const auto emptyContent = SplitAppendedSignature(AppendSignature("", "SIG"));
  ASSERT_TRUE(emptyContent);
  EXPECT_EQ(emptyContent->content, "");
}

TEST(AppendedSignatureTest, RejectsTrailersThatDoNotFit) {
  const std::string good = AppendSignature("content", "SIG");
  std::string lengthTooLarge = good;
  // Content and signature take 10 bytes together, so 11 is the smallest length that would reach
  // back before the start of the file.
  lengthTooLarge[good.size() - kSignatureTrailerSize] = 11;  // 3 + 7 would fit; 11 does not
  // The trailer is just as AppendSignature wrote it; a signature length of zero is reason enough
  // to refuse.
  std::string zeroLength = AppendSignature("content", "");
  std::string noMagic = good;
  // Flips one bit in the last byte of the trailer and leaves the stored length as it was.
  noMagic.back() ^= 1;

  EXPECT_FALSE(SplitAppendedSignature(lengthTooLarge));
  EXPECT_FALSE(SplitAppendedSignature(zeroLength));
  EXPECT_FALSE(SplitAppendedSignature(noMagic));
  // One byte shorter than a trailer, so the size must be checked before a trailer is looked for at
  // the end.
  EXPECT_FALSE(SplitAppendedSignature(good.substr(good.size() - kSignatureTrailerSize + 1)));
  EXPECT_FALSE(SplitAppendedSignature(""));
}

// ---- files ---------------------------------------------------------------

class FilesTest : public ::testing::Test {
 protected:
  test::TempDir scratch{"tarnwall-files"};
  // Taken from scratch, so it must be declared after it.
  const std::filesystem::path dir = scratch.Path();
  std::unique_ptr<FileSystem> files = MakeSystemFileSystem();
};

// What a caller keeps beside it is read only when it is a regular file
// within the limit; each row puts something at the name.
struct RegularFileRow {
  const char* label;
  void (*make)(const std::filesystem::path& at);
  Result expected;
  std::string content;
};

void Write(const std::filesystem::path& at, const std::string& text) { std::ofstream(at, std::ios::binary) << text; }

const RegularFileRow kRegularFileRows[] = {
    {"regular", [](const std::filesystem::path& at) { Write(at, "{\"a\": 1}"); }, kSuccess, "{\"a\": 1}"},
    {"empty", [](const std::filesystem::path& at) { Write(at, ""); }, kSuccess, ""},
    {"at_the_limit", [](const std::filesystem::path& at) { Write(at, std::string(16, 'x')); }, kSuccess,
     std::string(16, 'x')},
    {"one_byte_beyond", [](const std::filesystem::path& at) { Write(at, std::string(17, 'x')); }, kFileTooLarge, ""},
    {"missing", [](const std::filesystem::path&) {}, kFileNotFound, ""},
    {"link_to_a_regular_file",
     [](const std::filesystem::path& at) {
       Write(at.string() + ".target", "secret");
       std::filesystem::create_symlink(at.string() + ".target", at);
     },
     kBadFileType, ""},
    {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, kBadFileType, ""},
    {"folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, kBadFileType, ""},
};

class ReadRegularFileTest : public FilesTest, public ::testing::WithParamInterface<RegularFileRow> {};

TEST_P(ReadRegularFileTest, ReadsOnlyARegularFileWithinTheLimitAndNeverWaits) {
  const auto at = dir / "settings.json";
  ASSERT_NO_FATAL_FAILURE(GetParam().make(at));
  std::string content = "left over";
  EXPECT_EQ(ReadRegularFile(at, 16, content), GetParam().expected);
  EXPECT_EQ(content, GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadRegularFileTest, ::testing::ValuesIn(kRegularFileRows),
                         [](const auto& info) { return std::string(info.param.label); });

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
  // On Linux a file cannot be renamed onto a directory, and the call fails with EISDIR. The caller
  // is to see the Win32 code for access denied instead.
  const Result ontoDirectory = files->MoveReplacing(dir / "from", dir / "occupied");
  EXPECT_EQ(ontoDirectory, kAccessDenied);
  // The text of a filesystem_error includes the message of its error code, so this shows that the
  // code carries the Win32 wording.
  const std::filesystem::filesystem_error error("move", dir / "from", ResultErrorCode(ontoDirectory));
  EXPECT_NE(std::string(error.what()).find("Access is denied."), std::string::npos) << error.what();

  // The customer bit sets a kept errno apart from the Win32 error of the same number.
  const Result unusual = kCustomerCode | 36;  // an errno kept as it is (36: ENAMETOOLONG)
  EXPECT_EQ(ResultErrorCode(unusual), std::errc::filename_too_long);
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesThenRenames) {
  const std::filesystem::path other = "/dev/shm";
  std::error_code ec;
  if (!std::filesystem::is_directory(other, ec)) GTEST_SKIP() << "no /dev/shm to move from";
  // /dev/shm is shared by the whole system, so a random number keeps runs from meeting on one
  // name.
  const auto from = other / ("tarnwall-move-" + std::to_string(std::random_device{}()));
  WriteAll(from, std::string(200000, 'z'));
  // Tries a plain rename to learn whether the two directories are on different file systems; just
  // the cross-device error proves it.
  std::filesystem::rename(from, dir / "probe", ec);
  if (ec != std::errc::cross_device_link) {
    // After a rename that worked the file is at "probe"; after any other error it is still at its
    // first place.
    std::filesystem::remove(ec ? from : dir / "probe", ec);
    GTEST_SKIP() << "/dev/shm and " << dir << " share a file system";
  }
  WriteAll(dir / "to", "old");
  EXPECT_EQ(files->MoveReplacing(from, dir / "to"), kSuccess);
  EXPECT_EQ(ReadAll(dir / "to"), std::string(200000, 'z'));
  EXPECT_FALSE(std::filesystem::exists(from));
  // No temporary copy is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // The scratch directory's clean-up does not reach /dev/shm, so a failed move would leave the
  // file there. Removing a file that is absent is no error.
  std::filesystem::remove(from, ec);
}

TEST_F(FilesTest, HoldMakesTheFileOwnerOnlyAndRefusesWhatItCannotVouchFor) {
  WriteAll(dir / "f", "x");
  // Opened up to everyone first, so that the owner-only mode seen below must come from taking the
  // hold.
  std::filesystem::permissions(dir / "f", std::filesystem::perms::all);
  Result error = kSuccess;
  auto held = PinnedFile::Open(dir / "f", error);
  ASSERT_TRUE(held);
  EXPECT_EQ(std::filesystem::status(dir / "f").permissions(), std::filesystem::perms::owner_all);

  std::filesystem::create_symlink(dir / "f", dir / "link");
  // The link is refused even though it leads to a file that could be held a moment ago.
  EXPECT_FALSE(PinnedFile::Open(dir / "link", error));
  EXPECT_FALSE(PinnedFile::Open(dir, error));
  EXPECT_EQ(error, kAccessDenied);
  EXPECT_FALSE(PinnedFile::Open(dir / "absent", error));
  EXPECT_EQ(error, kFileNotFound);
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable, with no strings or pointers.
struct NewFileResult {
  Result result;
  bool left;  // a file stays at the name
};

// Runs WriteNewFile in a child process that first applies `limit` to itself
// (a full disk, a file size limit), so the limit touches nothing else.
NewFileResult WriteNewFileLimited(const std::filesystem::path& file, const std::string& content,
                                  const std::function<bool()>& limit) {
  int report[2];
  if (::pipe(report) != 0) return {kInvalidHandle, false};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Kept when the limit cannot be applied. kInvalidHandle, by contrast, means that no report
    // came from a child at all.
    NewFileResult r{kInvalidParameter, false};
    if (limit()) {
      r.result = MakeSystemFileSystem()->WriteNewFile(file, content);
      std::error_code ec;
      // Looks at the name itself without following a link, so even a dangling link would count as
      // left.
      r.left = std::filesystem::exists(std::filesystem::symlink_status(file, ec));
    }
    // The record is far smaller than what a pipe takes in one piece, so the parent gets it with a
    // single read. The child then leaves through _exit, which skips the exit handlers and stream
    // buffers it inherited from the test program.
    [[maybe_unused]] auto n = ::write(report[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(report[1]);
  NewFileResult r{kInvalidHandle, false};
  // The parent has closed its own write end by now. Otherwise this read would wait for ever if the
  // child ended without a report. A failed fork skips the read.
  const bool got = child > 0 && ::read(report[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(report[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return got ? r : NewFileResult{kInvalidHandle, false};
}

TEST_F(FilesTest, NewFileIsWrittenWholeAndReadableByItsOwnerOnly) {
  // Longer than the new content, so that writing over it without truncating would leave its tail
  // behind.
  WriteAll(dir / "download", "an older, longer download");
  ASSERT_EQ(files->WriteNewFile(dir / "download", "bytes"), kSuccess);
  EXPECT_EQ(ReadAll(dir / "download"), "bytes");
  EXPECT_EQ(std::filesystem::status(dir / "download").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(files->WriteNewFile(dir / "empty", ""), kSuccess);
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
  // A directory with something in it must make the write fail and must survive it.
  std::filesystem::create_directories(dir / "occupied" / "inside");
  EXPECT_NE(files->WriteNewFile(dir / "occupied", "bytes"), kSuccess);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "occupied" / "inside"));
}

// A link at the download's or the installer's name is replaced by the file
// itself; what it pointed at is never written.
TEST_F(FilesTest, LinksAtTheNamesAreReplacedAndTheirTargetsLeftAlone) {
  WriteAll(dir / "target", "precious");
  std::filesystem::create_symlink(dir / "target", dir / "download");
  std::filesystem::create_symlink(dir / "target", dir / "installer");
  // Writing through this link would create "nowhere", so that name must still be absent
  // afterwards.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

  EXPECT_EQ(files->WriteNewFile(dir / "download", "payload"), kSuccess);
  EXPECT_EQ(files->WriteNewFile(dir / "dangling", "payload"), kSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // symlink_status does not follow links. Plain status would look at the target and report a
  // regular file even if the link were still there.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "download")));
  EXPECT_EQ(files->MoveReplacing(dir / "download", dir / "installer"), kSuccess);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "installer")));
  EXPECT_EQ(ReadAll(dir / "installer"), "payload");
  EXPECT_EQ(ReadAll(dir / "target"), "precious");
}

TEST_F(FilesTest, WriteCutShortLeavesNoPartialFile) {
  // One MiB, sixteen times either limit, so the write is bound to be cut short.
  const std::string content(1 << 20, 'i');
  // A file size limit: the write stops at 64 KiB (with SIGXFSZ ignored it
  // fails with EFBIG instead of ending the child).
  const NewFileResult limited = WriteNewFileLimited(dir / "download", content, [] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit alike, in bytes. It holds for the child's remaining life, which is why
    // it is not set in the test process.
    const rlimit limit{64 * 1024, 64 * 1024};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  EXPECT_NE(limited.result, kSuccess);
  EXPECT_FALSE(limited.left);

  // A full disk: a 64 KiB file system in a mount namespace of the child's own.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const auto small = dir / "small";
  std::filesystem::create_directory(small);
  const NewFileResult full = WriteNewFileLimited(small / "download", content, [&] {
    // The order matters. The child first gets a mount namespace of its own, then makes all mounts
    // in it private, since shared ones would pass the new mount back to the parent's namespace.
    // Only then is the small file system mounted.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tarnwall-test", small.c_str(), "tmpfs", 0, "size=64k") == 0;
  });
  EXPECT_EQ(full.result, kDiskFull);
  EXPECT_FALSE(full.left);
  // A default-made iterator is the end, so equality means an empty directory. The parent sees its
  // own directory, untouched by the child's mount.
  EXPECT_EQ(std::filesystem::directory_iterator(small), std::filesystem::directory_iterator());
}

// ---- trust check -----------------------------------------------------------

class TrustTest : public CodeSigningSuite {
 protected:
  // Writes the bytes to a new file and asks the current `trust` about it. A file that cannot be
  // held fails the test here, so false from this method is not mistaken for a refused signature
  // without notice.
  bool Check(const std::string& bytes) {
    const auto file = signing->Directory() / ("check-" + std::to_string(std::random_device{}()));
    WriteAll(file, bytes);
    Result error = kSuccess;
    auto held = PinnedFile::Open(file, error);
    EXPECT_TRUE(held);
    return held && trust->IsTrusted(*held);
  }
  // Built along with the fixture, before SetUp runs, so `signing` must exist by then. Tests
  // replace it to try other lists of keys.
  std::unique_ptr<TrustCheck> trust = signing->VendorTrustCheck();
};

TEST_F(TrustTest, TrustsOnlyAnIntactSignatureOfTheVendor) {
  const std::string content = "#!/bin/sh\necho installer\n";
  EXPECT_TRUE(Check(signing->SignedBytes(content, Signer::CodeSigner)));
  // An empty file with a good signature is accepted; the length of the content is no ground for
  // refusal.
  EXPECT_TRUE(Check(signing->SignedBytes("", Signer::CodeSigner)));
  EXPECT_FALSE(Check(content));
  // A code signer of the same trusted CA, but not the vendor.
  EXPECT_FALSE(Check(signing->SignedBytes(content, Signer::SecondCodeSigner)));
  EXPECT_FALSE(Check(signing->SignedBytes(content, Signer::UntrustedSigner)));
  EXPECT_FALSE(Check(signing->SignedBytes(content, Signer::WrongUsageSigner)));

  std::string extended = signing->SignedBytes(content, Signer::CodeSigner);
  EXPECT_FALSE(Check("x" + extended));  // a byte before the content
  const auto parts = SplitAppendedSignature(extended);
  ASSERT_TRUE(parts);
  std::string garbled(parts->signature);
  // One flipped bit keeps the length, so the file still splits into content and signature and the
  // refusal must come from checking the signature itself.
  garbled[garbled.size() / 2] ^= 0x40;
  EXPECT_FALSE(Check(AppendSignature(content, garbled)));
  EXPECT_FALSE(Check(AppendSignature(content, "not DER at all")));
}

TEST_F(TrustTest, TheListOfSignerKeysDecidesWhichSignerIsTheVendor) {
  const std::string first = signing->SignedBytes("first", Signer::CodeSigner);
  const std::string second = signing->SignedBytes("second", Signer::SecondCodeSigner);
  const SignerKeyHash firstKey = signing->SignerKey(Signer::CodeSigner);
  const SignerKeyHash secondKey = signing->SignerKey(Signer::SecondCodeSigner);
  // If both signers shared a key, the lists below could not tell them apart.
  ASSERT_NE(firstKey, secondKey);

  trust = MakeSystemTrustCheck({secondKey});
  EXPECT_FALSE(Check(first));
  EXPECT_TRUE(Check(second));
  // While two keys are listed, a signature from either one is enough.
  trust = MakeSystemTrustCheck({firstKey, secondKey});  // a key being rolled over
  EXPECT_TRUE(Check(first));
  EXPECT_TRUE(Check(second));
  // An empty list trusts nobody; it does not mean that any signer will do.
  trust = MakeSystemTrustCheck(std::vector<SignerKeyHash>{});
  EXPECT_FALSE(Check(first));
}

// A signer is the vendor only when its certificate is for code signing: an
// extended key usage that names code signing, and a key usage, when there is
// one, that allows signatures. The key of each such certificate is listed,
// so only the usage can refuse it.
TEST_F(TrustTest, ASignerCertificateNotForCodeSigningIsRefusedEvenWhenItsKeyIsListed) {
  // The three certificates fail in different ways: one does not allow digital signatures, one
  // names no extended usage, and one names a wrong usage.
  for (Signer signer : {Signer::NoDigitalSignatureSigner, Signer::NoExtendedUsageSigner, Signer::WrongUsageSigner}) {
    const std::string bytes = signing->SignedBytes("content", signer);
    trust = MakeSystemTrustCheck({signing->SignerKey(signer), signing->SignerKey(Signer::CodeSigner)});
    EXPECT_FALSE(Check(bytes)) << static_cast<int>(signer);
  }
}

// An installer may carry more than one signer; each of them must be a listed
// code signer, so a second signer cannot ride along on the vendor's signature.
TEST_F(TrustTest, EverySignerOfAnInstallerMustBeAListedCodeSigner) {
  const auto dir = signing->Directory();
  const auto in = dir / "two-signers.in";
  WriteAll(in, "#!/bin/sh\necho installer\n");
  // Every call overwrites the same output file, but the bytes are returned, so an earlier result
  // stays valid after a later call.
  auto signedBy = [&](std::vector<Signer> signers) {
    const auto out = dir / "two-signers.out";
    signing->SignDirectly(in, out, signers);
    std::ifstream file(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  const SignerKeyHash vendor = signing->SignerKey(Signer::CodeSigner);
  const SignerKeyHash second = signing->SignerKey(Signer::SecondCodeSigner);
  const std::string both = signedBy({Signer::CodeSigner, Signer::SecondCodeSigner});

  EXPECT_TRUE(Check(signedBy({Signer::CodeSigner})));  // the direct route signs as the tool does
  trust = MakeSystemTrustCheck({vendor, second});
  EXPECT_TRUE(Check(both));
  // Each signer is left out of the list in turn, so the outcome cannot depend on which of the two
  // is looked at first.
  trust = MakeSystemTrustCheck({vendor});
  EXPECT_FALSE(Check(both)) << "a signer that is not listed rode along";
  trust = MakeSystemTrustCheck({second});
  EXPECT_FALSE(Check(both));
  trust = MakeSystemTrustCheck({vendor, signing->SignerKey(Signer::WrongUsageSigner)});
  EXPECT_FALSE(Check(signedBy({Signer::CodeSigner, Signer::WrongUsageSigner})))
      << "a listed signer whose certificate is not for code signing rode along";
}

// The content's size is a file size: a signed file past 4 GiB is checked to
// its last byte. A hole keeps the file small on disk.
TEST_F(TrustTest, ContentPastFourGibibytesIsCheckedToTheEnd) {
  const auto file = signing->Directory() / "large";
  // This is 4294971392. With the four bytes written there the content is 4294971396 bytes long,
  // which a 32-bit size would cut to 4100, leaving the tail unchecked.
  constexpr std::uint64_t kTail = (std::uint64_t{1} << 32) + 4096;
  {
    std::ofstream out(file, std::ios::binary);
    out << "#!/bin/sh\nexit 0\n";
    // Seeking past the end and then writing leaves a hole that reads as zeros and takes up almost
    // no disk space.
    out.seekp(static_cast<std::streamoff>(kTail));
    out << "tail";
    ASSERT_TRUE(out.good());
  }
  signing->Sign(file, file, Signer::CodeSigner);  // in place: the hole stays
  Result error = kSuccess;
  {
    auto held = PinnedFile::Open(file, error);
    ASSERT_TRUE(held);
    EXPECT_TRUE(trust->IsTrusted(*held));
  }
  {
    // Opened for reading and writing together, because opening for output alone would empty the
    // file.
    std::fstream change(file, std::ios::binary | std::ios::in | std::ios::out);
    change.seekp(static_cast<std::streamoff>(kTail));
    change << "TAIL";  // one byte past 4 GiB
    ASSERT_TRUE(change.good());
  }
  auto held = PinnedFile::Open(file, error);
  ASSERT_TRUE(held);
  // The file's length and its trailer are unchanged, so the refusal must come from reading the
  // content as far as the changed bytes.
  EXPECT_FALSE(trust->IsTrusted(*held));
  std::filesystem::remove(file);
}

TEST(SignerKeysTest, ParsesHexDigestsAndRefusesAnythingElse) {
  const std::string a(64, 'a');
  // Mixes upper and lower case, and both must parse. 64 digits make 32 bytes, two digits to a
  // byte.
  const std::string b = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto one = ParseSignerKeys(a);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0][0], 0xAA);
  // Blanks, commas, line ends and semicolons may surround or part the keys, even after the last
  // one.
  const auto two = ParseSignerKeys(" " + a + ",\n" + b + " ; ");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1][0], 0x01);
  // Byte 7 comes from digits 15 and 16, which are "EF".
  EXPECT_EQ((*two)[1][7], 0xEF);
  // In order: nothing, separators alone, 63 digits, 65 digits, a stray letter after a full key, a
  // bad digit in a key of the right length, and two keys run together. A text without any key is
  // refused, not read as an empty list.
  for (const std::string& bad :
       {std::string(), std::string(" , "), a.substr(1), a + "a", a + "x", "g" + a.substr(1), a + b}) {
    EXPECT_FALSE(ParseSignerKeys(bad)) << bad;
  }
}

TEST_F(TrustTest, TrustStoreIsReadAtEachCheck) {
  const std::string bytes = signing->SignedBytes("payload", Signer::CodeSigner);
  ASSERT_TRUE(Check(bytes));
  // The system's own store knows nothing of the test CA.
  ::setenv("SSL_CERT_FILE", (signing->Directory() / "untrusted-ca.pem").c_str(), 1);
  // The same `trust` object and the same bytes as before; just the environment has changed, so a
  // store loaded once and kept would fail here.
  EXPECT_FALSE(Check(bytes));
  // The environment belongs to the whole process, so the test store must be put back for the tests
  // that follow.
  signing->UseAsDefaultTrustStore();
  EXPECT_TRUE(Check(bytes));
}

// The release a signature covers is read back as signed, and is empty for a
// signature that names none.
TEST_F(TrustTest, ReadsTheReleaseTheSignatureCovers) {
  const auto checked = [&](const std::string& bytes) {
    const auto file = signing->Directory() / ("release-" + std::to_string(std::random_device{}()));
    WriteAll(file, bytes);
    Result error = kSuccess;
    auto held = PinnedFile::Open(file, error);
    return held ? trust->Check(*held) : std::nullopt;
  };
  const auto named = checked(signing->SignedBytes("payload", Signer::CodeSigner, "2.1.15"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->release, "2.1.15");
  const auto unnamed = checked(signing->SignedBytes("payload", Signer::CodeSigner));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->release, "");
  EXPECT_NE(named->digest, unnamed->digest);
}

// Revocation lists in the trust store are honoured; where the store holds
// none the check goes on without (soft-fail), and a list's own dates do not
// refuse anyone it does not name.
struct RevocationCase {
  const char* name;
  bool withList;
  std::vector<Signer> revoked;
  bool stale;
  bool trusted;
  friend void PrintTo(const RevocationCase& row, std::ostream* out) { *out << row.name; }
};

class RevocationTest : public TrustTest, public ::testing::WithParamInterface<RevocationCase> {
 protected:
  void TearDown() override { signing->UseAsDefaultTrustStore(); }
};

TEST_P(RevocationTest, RefusesARevokedSigner) {
  const RevocationCase& row = GetParam();
  const std::string bytes = signing->SignedBytes("payload", Signer::CodeSigner, "2.1.15");
  if (row.withList) signing->UseTrustStoreWith(signing->RevocationList(row.revoked, row.stale));
  EXPECT_EQ(Check(bytes), row.trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RevocationTest,
    ::testing::Values(RevocationCase{"NoListInTheStore", false, {}, false, true},
                      RevocationCase{"EmptyList", true, {}, false, true},
                      RevocationCase{"ListNamingAnotherSigner", true, {Signer::SecondCodeSigner}, false, true},
                      RevocationCase{"ListNamingTheSigner", true, {Signer::CodeSigner}, false, false},
                      RevocationCase{
                          "ListNamingBoth", true, {Signer::SecondCodeSigner, Signer::CodeSigner}, false, false},
                      RevocationCase{"StaleListNamingTheSigner", true, {Signer::CodeSigner}, true, false},
                      RevocationCase{"StaleListNamingAnother", true, {Signer::SecondCodeSigner}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- detached start ------------------------------------------------------

std::optional<std::string> WaitForLine(const std::filesystem::path& file) {
  // The steady clock does not jump when the system time is set, so the wait stays at ten seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = ReadAll(file);
    // The shell creates the marker file before printf fills it, so the file may be seen empty. The
    // final newline shows that the line is complete.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The state letter of /proc/<pid>/stat, or nullopt when the process is gone.
std::optional<char> ProcessState(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  // The extra parentheses keep this from being read as the declaration of a function.
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

TEST_F(FilesTest, StartedProgramRunsInItsOwnSessionAndIsReaped) {
  // The script's sed drops everything up to the last ") " in its stat line. What stays begins with
  // state, parent, process group and session, so field 4 is the session id.
  const auto script = dir / "child.sh";
  const auto marker = dir / "marker";
  // Reports its pid, its session id and its arguments, then ends.
  WriteAll(script,
           "#!/bin/sh\nsid=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\n"
           "printf '%s %s %s\\n' $$ \"$sid\" \"$*\" > '" +
               marker.string() + "'\n");
  Result error = kSuccess;
  auto held = PinnedFile::Open(script, error);
  ASSERT_TRUE(held);
  auto launcher = MakeSystemProcessLauncher();
  // The command line repeats the program as its first argument. The quotes keep "b c" together as
  // one argument, and the script's "$*" joins its arguments with blanks.
  ASSERT_EQ(launcher->StartDetached(*held, u"\"" + script.u16string() + u"\" /a \"b c\""), kSuccess);

  const auto line = WaitForLine(marker);
  ASSERT_TRUE(line);
  std::istringstream in(*line);
  std::string pid, sid, rest;
  in >> pid >> sid;
  // The two reads before this stop at the blank after the session id, so the rest begins with that
  // blank.
  std::getline(in, rest);
  EXPECT_EQ(pid, sid) << "the child leads a session of its own";
  EXPECT_EQ(rest, " /a b c");

  // Once the child has ended, nothing of it stays behind as a zombie.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A zombie still has a state letter, so the loop ends early only when the child has been reaped,
  // not merely when it has ended.
  while (ProcessState(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProcessState(pid)) << "state " << ProcessState(pid).value_or('?');
}

TEST_F(FilesTest, StartOfSomethingThatCannotRunReportsACode) {
  // The bytes begin like an ELF file but the kernel cannot run them. The literal is split because
  // the E of ELF is a hex digit and would otherwise be taken into the \x7f escape.
  WriteAll(dir / "not-a-program",
           "\x7f"
           "ELF garbage");
  Result error = kSuccess;
  auto held = PinnedFile::Open(dir / "not-a-program", error);
  ASSERT_TRUE(held);
  auto launcher = MakeSystemProcessLauncher();
  // The failure arises when the program is to be run, and it must still reach the caller as a
  // code.
  EXPECT_NE(launcher->StartDetached(*held, u"\"" + (dir / "not-a-program").u16string() + u"\""), kSuccess);
  // An empty command line is refused whatever the held file is.
  EXPECT_EQ(launcher->StartDetached(*held, u""), kInvalidParameter);
}

}  // namespace
}  // namespace tarnwall::platform
