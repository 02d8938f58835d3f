// The update phase on doubles: which versions lead to a download, and what
// happens to the files and the installer after each outcome of the check.
#include "service/SelfUpdate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/SelfUpdateDoubles.h"
#include "tests/support/TempDir.h"

namespace tarnwall {
namespace {

using test::FakeTrustCheck;
using test::FaultyFileSystem;
using test::ReadWholeFile;
using test::RecordingLauncher;

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = std::make_unique<FaultyFileSystem>();
    auto trust = std::make_unique<FakeTrustCheck>(true);
    auto launcher = std::make_unique<RecordingLauncher>();
    this->files = files.get();
    this->trust = trust.get();
    this->launcher = launcher.get();
    system = UpdateSystem{std::move(files), std::move(trust), std::move(launcher), [this] { return now; }};

    sources.fetchVersion = [this]() -> std::optional<std::string> {
      ++versionRequests;
      return versionReply;
    };
    sources.fetchInstaller = [this](const std::string& version, const std::function<bool(std::string_view)>& sink) {
      installerRequests.push_back(version);
      if (!installerReply) return InstallerFetch::kNoReply;
      // In two pieces, as a body arrives.
      const std::string_view body = *installerReply;
      const std::size_t half = body.size() / 2;
      if (!sink(body.substr(0, half)) || !sink(body.substr(half))) return InstallerFetch::kNoReply;
      return installerEnd;
    };
  }

  UpdateOutcome Run(const std::string& ownVersion = "3.4.1") {
    return RunUpdatePhase(sources, ownVersion, download, installer, record, system);
  }

  // Runs the phase and returns the error of type Error it raised; none when
  // it raised nothing (an error of another type leaves the test).
  template <typename Error>
  std::optional<Error> RunForError() {
    // The error is returned as a copy because the caught object is gone once the handler ends.
    // Callers can then look at its code and paths outside the try block.
    try {
      Run();
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  }

  test::TempDir temp{"tarnwall-update"};
  const std::filesystem::path dir = temp.Path();
  const std::filesystem::path download = dir / "TarnwallUpdate.tmp";
  const std::filesystem::path installer = dir / "TarnwallUpdate.exe";
  const std::filesystem::path record = dir / "TarnwallUpdate.ran";
  std::int64_t now = 1'800'000'000;
  UpdateSources sources;
  UpdateSystem system;
  FaultyFileSystem* files = nullptr;
  FakeTrustCheck* trust = nullptr;
  RecordingLauncher* launcher = nullptr;
  std::optional<std::string> versionReply = "3.5.0";
  std::optional<std::string> installerReply = "installer bytes";
  InstallerFetch installerEnd = InstallerFetch::kComplete;
  int versionRequests = 0;
  std::vector<std::string> installerRequests;
};

// One comparison: the version that is running, the server's answer, and whether that answer should
// lead to an update.
struct VersionCase {
  const char* name;
  const char* own;
  const char* reply;
  bool update;
};

class SelfUpdateVersionTest : public SelfUpdateTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SelfUpdateVersionTest, DownloadsOnlyAStrictlyNewerRelease) {
  const VersionCase& row = GetParam();
  versionReply = row.reply;
  const std::string reply = row.reply;
  trust->release = reply.substr(0, reply.find_first_not_of("0123456789.-"));
  Run(row.own);
  if (row.update) {
    ASSERT_EQ(installerRequests.size(), 1u);
    EXPECT_EQ(installerRequests[0], row.reply);  // the reply text exactly as received
    EXPECT_EQ(launcher->starts.size(), 1u);
  } else {
    EXPECT_TRUE(installerRequests.empty());
    EXPECT_FALSE(std::filesystem::exists(download));
    EXPECT_TRUE(launcher->starts.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(VersionOrder, SelfUpdateVersionTest,
                         ::testing::Values(VersionCase{"Equal", "3.4.1", "3.4.1", false},
                                           VersionCase{"LongerListWinsOnEqualStart", "3.4.1", "3.4.1.1", true},
                                           VersionCase{"TrailingZeroPieceOnOwnSide", "3.4.0", "3.4", false},
                                           VersionCase{"TrailingZeroPieceOnReplySide", "3.4", "3.4.0", false},
                                           VersionCase{"NumbersCompareAsNumbers", "3.9.9", "3.10.0", true},
                                           VersionCase{"Older", "3.4.1", "3.4.0", false},
                                           VersionCase{"TrailingLineBreakIgnored", "3.4.1", "3.4.2\n", true},
                                           VersionCase{"NegativePieceIsOlder", "3.4.1", "3.4.-1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdateTest, HtmlErrorPageRaisesTheConversionErrorAndDownloadsNothing) {
  versionReply = "<html><body>Service unavailable</body></html>";
  const auto error = RunForError<std::invalid_argument>();
  ASSERT_TRUE(error) << "expected the version split to raise";
  // The standard sets the type of this exception but leaves its text to the library, so this line
  // pins the exact wording.
  EXPECT_STREQ(error->what(), "invalid stoi argument");
  EXPECT_TRUE(installerRequests.empty());
  EXPECT_FALSE(std::filesystem::exists(download));
}

TEST_F(SelfUpdateTest, OwnVersionIsSplitFirstAndOutOfRangeRaises) {
  versionReply = "3.99999999999";
  EXPECT_THROW(Run(), std::out_of_range);
  EXPECT_TRUE(installerRequests.empty());
  // Both sides unusable, each with an error of its own type: the own
  // version's error is the one raised, so its split came first.
  versionReply = "<html>";
  EXPECT_THROW(Run("3.99999999999"), std::out_of_range) << "the reply was split before the own version";
  versionReply = "3.99999999999";
  EXPECT_THROW(Run("three"), std::invalid_argument) << "the reply was split before the own version";
  EXPECT_TRUE(installerRequests.empty());
}

TEST_F(SelfUpdateTest, NoReplyEndsThePhaseQuietly) {
  versionReply.reset();
  EXPECT_NO_THROW(Run());
  EXPECT_EQ(versionRequests, 1);
  EXPECT_TRUE(installerRequests.empty());

  // The second half lets the version request succeed, 9.0 being newer than 3.4.1, and has the
  // installer request come back empty. The count of 1 below also shows that the first run asked
  // for no installer.
  versionReply = "9.0";
  installerReply.reset();
  EXPECT_NO_THROW(Run());
  EXPECT_EQ(installerRequests.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_EQ(files->moves, 0);
  EXPECT_TRUE(trust->checked.empty());
}

TEST_F(SelfUpdateTest, TrustedInstallerIsStartedOnceWithTheQuotedPathAndTheFourSwitches) {
  std::ofstream(installer) << "previous release";
  Run();
  ASSERT_EQ(launcher->starts.size(), 1u);
  EXPECT_EQ(launcher->starts[0].program, installer);
  const std::u16string expected =
      u"\"" + installer.u16string() + u"\" /verysilent /norestart /forcenocloseapplications /suppressmsgboxes";
  EXPECT_EQ(launcher->starts[0].commandLine, expected);
  EXPECT_EQ(trust->checked, std::vector<std::filesystem::path>{installer});
  // The download replaced the old installer and stays for the next cycle.
  EXPECT_EQ(ReadWholeFile(installer), "installer bytes");
  EXPECT_FALSE(std::filesystem::exists(download));

  // The next cycle offers it again: this release ran a moment ago and we are
  // still below it, so nothing is fetched for a day.
  const UpdateOutcome next = Run();
  EXPECT_EQ(next.refusedBy, UpdateOutcome::Check::kRetryLater);
  // The times as the log's stamps read them (local time: 1800000000 is
  // 2027-01-15 08:00 UTC, so the 14th or the 15th), never the bare count.
  const std::string reason = UpdateRefusalReason(next);
  EXPECT_TRUE(std::regex_match(reason, std::regex("ran at 2027-01-1[45] [0-9:]{5}:00 and left version 3\\.4\\.1; "
                                                  "next try after 2027-01-1[56] [0-9:]{5}:00")))
      << reason;
  EXPECT_EQ(installerRequests.size(), 1u);
  EXPECT_EQ(launcher->starts.size(), 1u);
}

TEST_F(SelfUpdateTest, TheSameInstallerNeverRunsTwiceAndANewBuildRunsADayLater) {
  Run();
  ASSERT_EQ(launcher->starts.size(), 1u);
  const auto mode = std::filesystem::status(record).permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  now += kRetryAfterSeconds - 1;
  EXPECT_EQ(Run().refusedBy, UpdateOutcome::Check::kRetryLater);
  now += 1;
  const UpdateOutcome replay = Run();  // the very same bytes, a day later
  EXPECT_EQ(replay.refusedBy, UpdateOutcome::Check::kRanBefore);
  EXPECT_EQ(installerRequests.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(installer));
  EXPECT_EQ(launcher->starts.size(), 1u);

  installerReply = "installer bytes, rebuilt";
  EXPECT_EQ(Run().refusedBy, UpdateOutcome::Check::kNone);
  EXPECT_EQ(launcher->starts.size(), 2u);
  EXPECT_EQ(DecodeRunRecord(ReadWholeFile(record)).size(), 2u);
}

TEST_F(SelfUpdateTest, AnUnreadableRunRecordRaisesAndStartsNothing) {
  std::filesystem::create_directory(record);
  EXPECT_THROW(Run(), std::filesystem::filesystem_error);
  EXPECT_TRUE(installerRequests.empty());
  EXPECT_TRUE(launcher->starts.empty());
}

// The server's text only asks which release to fetch; the release the
// signature covers decides whether it runs.
struct SignedReleaseCase {
  const char* name;
  const char* own;
  const char* offered;
  const char* signedFor;
  UpdateOutcome::Check refusedBy;
  // The name the signature gives the file (Windows); none when null.
  const char* signedName = nullptr;
  // The refusal's reason in the log, where the row checks it.
  const char* reason = nullptr;
};

class SignedReleaseTest : public SelfUpdateTest, public ::testing::WithParamInterface<SignedReleaseCase> {};

TEST_P(SignedReleaseTest, RunsOnlyTheOfferedReleaseWhenItIsAboveOurs) {
  const SignedReleaseCase& row = GetParam();
  versionReply = row.offered;
  trust->release = row.signedFor;
  if (row.signedName != nullptr) trust->name = row.signedName;
  const UpdateOutcome outcome = Run(row.own);
  EXPECT_EQ(outcome.refusedBy, row.refusedBy);
  if (row.reason != nullptr) EXPECT_EQ(UpdateRefusalReason(outcome), row.reason);
  if (row.refusedBy == UpdateOutcome::Check::kNone) {
    EXPECT_EQ(launcher->starts.size(), 1u);
  } else {
    EXPECT_TRUE(launcher->starts.empty());
    EXPECT_FALSE(std::filesystem::exists(installer));
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

constexpr auto kRuns = UpdateOutcome::Check::kNone;
constexpr auto kWrongRelease = UpdateOutcome::Check::kRelease;
constexpr auto kNotInstaller = UpdateOutcome::Check::kNotInstaller;

INSTANTIATE_TEST_SUITE_P(
    Decisions, SignedReleaseTest,
    ::testing::Values(SignedReleaseCase{"SignedForTheOfferedRelease", "2.1.14", "2.1.15", "2.1.15", kRuns},
                      SignedReleaseCase{"FourPieceFormOfTheSameRelease", "2.1.14", "2.1.15", "2.1.15.0", kRuns},
                      SignedReleaseCase{"OldInstallerUnderAHigherNumber", "2.1.14", "99.0", "2.1.13", kWrongRelease},
                      SignedReleaseCase{"SignedForTheRunningRelease", "2.1.14", "2.1.15", "2.1.14", kWrongRelease},
                      SignedReleaseCase{"TrailingZeroOfTheRunningRelease", "2.1.14", "2.1.14.1", "2.1.14.0",
                                        kWrongRelease},
                      SignedReleaseCase{"SignedForAnotherNewerRelease", "2.1.14", "2.1.15", "2.1.16", kWrongRelease},
                      SignedReleaseCase{"SignedForNoRelease", "2.1.14", "2.1.15", "", kWrongRelease},
                      SignedReleaseCase{"SignedForNoVersionText", "2.1.14", "2.1.15", "2.1.15 beta", kWrongRelease},
                      SignedReleaseCase{"NamedAsTheInstaller", "2.1.14", "2.1.15", "2.1.15", kRuns, "tarnwall-setup"},
                      // The vendor's uninstaller of the very release offered.
                      SignedReleaseCase{"UninstallerOfTheOfferedRelease", "2.1.14", "2.1.15", "2.1.15", kNotInstaller,
                                        "tarnwall-uninstall", "signed as tarnwall-uninstall, not as the installer"},
                      SignedReleaseCase{"NoNameWhereTheSignatureHoldsOne", "2.1.14", "2.1.15", "2.1.15", kNotInstaller,
                                        "", "signed under no name, not as the installer"},
                      SignedReleaseCase{"InstallerNameInAnotherCase", "2.1.14", "2.1.15", "2.1.15", kNotInstaller,
                                        "Tarnwall-Setup\x01", "signed as Tarnwall-Setup?, not as the installer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunRecordTest, ReadsBackWhatItWroteAndSkipsDamagedLines) {
  InstallerRun run;
  run.digest.fill(0xA5);
  run.digest[0] = 0x0F;
  run.time = 1'800'000'123;
  run.release = "2.1.15";
  run.ownVersion = "2.1.14";
  const std::string text = EncodeRunRecord({run});
  EXPECT_EQ(text.substr(0, 4), "0fa5");
  EXPECT_EQ(DecodeRunRecord(text), std::vector<InstallerRun>{run});

  const std::string good = text.substr(0, text.size() - 1);
  const std::vector<std::string> damaged = {good.substr(1),                                // a digest one digit short
                                            "zz" + good.substr(2),                         // not hex
                                            good + " extra",                               // a fifth field
                                            good.substr(0, 65) + "12x" + good.substr(75),  // no time
                                            good.substr(0, good.size() - 6) + "2.1.1;"};   // no version
  for (const std::string& line : damaged) {
    EXPECT_TRUE(DecodeRunRecord(line + "\n").empty()) << line;
    EXPECT_EQ(DecodeRunRecord(line + "\n" + text).size(), 1u) << line;
  }
}

TEST_F(SelfUpdateTest, UntrustedInstallerIsDeletedAndNeverStarted) {
  // A refusal is an ordinary outcome: the phase deletes the file and returns without raising.
  trust->verdict = false;
  Run();
  EXPECT_EQ(trust->checked.size(), 1u);
  EXPECT_TRUE(launcher->starts.empty());
  EXPECT_FALSE(std::filesystem::exists(installer));
  EXPECT_FALSE(std::filesystem::exists(download));

  Run();  // downloaded, checked and deleted again in the next cycle
  EXPECT_EQ(installerRequests.size(), 2u);
  EXPECT_EQ(trust->checked.size(), 2u);
  EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(SelfUpdateTest, FailedStartIsNotReportedAndLeavesTheInstaller) {
  // The start is still recorded once, so the failure comes from the launcher's result and the
  // phase neither raises it nor tries again.
  launcher->result = platform::kAccessDenied;
  EXPECT_NO_THROW(Run());
  EXPECT_EQ(launcher->starts.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(installer));
}

TEST_F(SelfUpdateTest, FailedWriteStartsNothing) {
  // A directory in the download file's place: the open for writing fails.
  std::filesystem::create_directory(download);
  EXPECT_NO_THROW(Run());
  // No move after a failed write: an unfinished download must not take the installer's name, where
  // a later step would pick it up.
  EXPECT_EQ(files->moves, 0);
  EXPECT_TRUE(trust->checked.empty());
  EXPECT_TRUE(launcher->starts.empty());
  EXPECT_FALSE(std::filesystem::exists(installer));
}

TEST_F(SelfUpdateTest, FailedMoveRaisesAFileSystemErrorAndStartsNothing) {
  files->moveFailure = platform::kAccessDenied;
  const auto error = RunForError<std::filesystem::filesystem_error>();
  ASSERT_TRUE(error) << "expected a file-system error";
  // The first comparison wants the exact platform code, the second the portable condition it maps
  // to, so callers can test for either.
  EXPECT_EQ(error->code(), platform::ResultErrorCode(platform::kAccessDenied));
  EXPECT_EQ(error->code(), std::errc::permission_denied);
  // path1 is the source of the move and path2 its target.
  EXPECT_EQ(error->path1(), download);
  EXPECT_EQ(error->path2(), installer);
  EXPECT_TRUE(trust->checked.empty());
  EXPECT_TRUE(launcher->starts.empty());
  EXPECT_EQ(ReadWholeFile(download), "installer bytes");  // the download stays
}

TEST_F(SelfUpdateTest, RealMoveOntoADirectoryRaisesAFileSystemError) {
  // The child entry makes the installer path a directory that isn't empty, and a file can't be
  // renamed over that. No failure is injected here; the error comes from the move itself.
  std::filesystem::create_directories(installer / "occupied");
  EXPECT_THROW(Run(), std::filesystem::filesystem_error);
  EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(SelfUpdateTest, UntrustedInstallerAlreadyGoneIsNoError) {
  trust->verdict = false;
  // Both not-found codes mean that the file is gone, which is what the delete was meant to
  // achieve, so neither one raises.
  files->deleteFailure = platform::kFileNotFound;
  EXPECT_NO_THROW(Run());
  files->deleteFailure = platform::kPathNotFound;
  EXPECT_NO_THROW(Run());
  EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(SelfUpdateTest, FailedDeleteOfAnUntrustedInstallerRaises) {
  trust->verdict = false;
  // Unlike a missing file, a sharing violation means that the rejected installer may still be
  // there, so the phase reports it instead of ending quietly.
  files->deleteFailure = platform::kSharingViolation;
  const auto error = RunForError<std::filesystem::filesystem_error>();
  ASSERT_TRUE(error) << "expected a file-system error";
  EXPECT_EQ(error->code(), platform::ResultErrorCode(platform::kSharingViolation));
  EXPECT_EQ(error->path1(), installer);
  EXPECT_TRUE(launcher->starts.empty());
}

TEST_F(SelfUpdateTest, LinksAtTheDownloadAndInstallerNamesLeaveTheirTargetsUntouched) {
  const auto target = dir / "elsewhere";
  std::ofstream(target) << "precious";
  // Both names the phase writes to are links to the same file. Writing through either one would
  // overwrite "precious", so the links themselves have to be replaced.
  std::filesystem::create_symlink(target, download);
  std::filesystem::create_symlink(target, installer);
  Run();
  EXPECT_EQ(ReadWholeFile(target), "precious");
  // symlink_status looks at the entry itself. A plain is_regular_file(installer) would follow a
  // link and be true even if the link were still there.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(installer)));
  EXPECT_EQ(ReadWholeFile(installer), "installer bytes");
  ASSERT_EQ(launcher->starts.size(), 1u);
  EXPECT_EQ(launcher->starts[0].program, installer);
}

TEST_F(SelfUpdateTest, FailedWriteOfTheDownloadEndsThePhaseQuietly) {
  files->writeFailure = platform::kDiskFull;
  EXPECT_NO_THROW(Run());
  EXPECT_EQ(files->writes, 1);  // the first piece; the download ends there
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_EQ(files->moves, 0);
  EXPECT_TRUE(trust->checked.empty());
  EXPECT_TRUE(launcher->starts.empty());
}

// A download below its minimum rate ends the phase with a refusal (one log
// line for the worker); what arrived is removed, nothing is checked.
TEST_F(SelfUpdateTest, ADownloadTooSlowIsRemovedAndReported) {
  installerEnd = InstallerFetch::kTooSlow;
  const UpdateOutcome outcome = Run();
  EXPECT_EQ(outcome.refusedBy, UpdateOutcome::Check::kTooSlow);
  EXPECT_EQ(outcome.refusedVersion, "3.5.0");
  EXPECT_EQ(UpdateRefusalReason(outcome), "the download was too slow");
  EXPECT_EQ(files->writes, 2);
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_EQ(files->moves, 0);
  EXPECT_TRUE(trust->checked.empty());
  EXPECT_TRUE(launcher->starts.empty());

  installerEnd = InstallerFetch::kNoReply;  // cut short otherwise: quiet
  EXPECT_EQ(Run().refusedBy, UpdateOutcome::Check::kNone);
  EXPECT_FALSE(std::filesystem::exists(download));
}

TEST_F(SelfUpdateTest, VersionTextLongerThanTheLimitIsNeverSentOn) {
  // Newer and well formed, but no release version is this long.
  std::string longest = "9";
  while (longest.size() + 2 <= kMaxReleaseVersionLength) longest += ".0";
  ASSERT_EQ(longest.size(), kMaxReleaseVersionLength - 1);
  // The added digit turns the last piece "0" into "01" and brings the text to exactly the limit,
  // which is still accepted.
  versionReply = longest + "1";
  Run();
  EXPECT_EQ(installerRequests.size(), 1u) << "a text at the limit goes on";

  // Two more characters make the text one longer than the limit. The request count stays at 1, so
  // the text is refused before it reaches the installer request.
  versionReply = longest + ".1";
  EXPECT_THROW(Run(), std::length_error);
  EXPECT_EQ(installerRequests.size(), 1u);
}

TEST(InstallerCommandLineTest, SplitsIntoThePathAndTheFourSwitches) {
  // The space in the directory name is the point: without quotes the path would split into two
  // arguments.
  const std::filesystem::path installer = "/opt/tarnwall dir/TarnwallUpdate.exe";
  const auto args = platform::SplitCommandLine(InstallerCommandLine(installer));
  const std::vector<std::u16string> expected{installer.u16string(), u"/verysilent", u"/norestart",
                                             u"/forcenocloseapplications", u"/suppressmsgboxes"};
  EXPECT_EQ(args, expected);
  // The arguments bring their own leading space, so they can be put straight after the quoted
  // path.
  EXPECT_EQ(InstallerArguments().front(), u' ');
}

}  // namespace
}  // namespace tarnwall
