// The update phase with the real Linux trust check, file operations and
// process start: a signed shell script stands in for the installer and
// leaves its arguments in a marker file when it runs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "BuildSettings.h"
#include "service/SelfUpdate.h"
#include "tests/support/CodeSigningSuite.h"
#include "tests/support/Eventually.h"
#include "tests/support/SelfUpdateDoubles.h"
#include "tests/support/TempDir.h"

namespace tarnwall {
namespace {

using test::CodeSigningFixture;
using test::ReadWholeFile;
using test::Signer;

// Waits for the detached installer to write its marker.
std::optional<std::string> WaitForFile(const std::filesystem::path& file,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Declared outside the lambda so that the text of the last poll is still there to return.
  std::string text;
  // The shell creates the marker by redirection before printf writes to it, so the file can exist
  // while still empty. The closing line break is the sign that the whole line has arrived.
  const bool complete = test::Eventually(
      [&] {
        text = std::filesystem::exists(file) ? ReadWholeFile(file) : std::string();
        return !text.empty() && text.back() == '\n';
      },
      limit);
  return complete ? std::optional(text) : std::nullopt;
}

class SelfUpdateIntegrationTest : public test::CodeSigningSuite {
 protected:
  void SetUp() override {
    dir = signing->Directory() / ("run-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    download = dir / "TarnwallUpdate.tmp";
    installer = dir / "TarnwallUpdate.exe";
    marker = dir / "installer-ran";

    auto trust = std::make_unique<test::FakeTrustCheck>(false, signing->VendorTrustCheck());
    auto launcher =
        std::make_unique<test::RecordingLauncher>(platform::kSuccess, platform::MakeSystemProcessLauncher());
    this->trust = trust.get();
    this->launcher = launcher.get();
    system = UpdateSystem{platform::MakeSystemFileSystem(), std::move(trust), std::move(launcher), {}};
  }

  // A script that records its arguments; `tag` tells two scripts apart.
  std::string Script(const std::string& tag) const {
    // "$*" joins the arguments with spaces and leaves out the script's own path. Tag and marker
    // path stand inside single quotes, so neither may contain one.
    return "#!/bin/sh\nprintf '%s|%s\\n' '" + tag + "' \"$*\" > '" + marker.string() + "'\n";
  }

  UpdateOutcome Run(std::string installerBytes) {
    UpdateSources sources{
        [] { return std::optional<std::string>(kOffered); },
        [bytes = std::move(installerBytes)](const std::string&, const std::function<bool(std::string_view)>& sink) {
          return sink(bytes) ? InstallerFetch::kComplete : InstallerFetch::kNoReply;
        }};
    return RunUpdatePhase(sources, "1.9.9", download, installer, dir / "TarnwallUpdate.ran", system);
  }

  // The release the server offers in these tests.
  static constexpr const char* kOffered = "2.0.0";

  std::filesystem::path dir, download, installer, marker;
  UpdateSystem system;
  test::FakeTrustCheck* trust = nullptr;
  test::RecordingLauncher* launcher = nullptr;
};

TEST_F(SelfUpdateIntegrationTest, SignedInstallerRunsDetachedWithTheFourSwitches) {
  Run(signing->SignedBytes(Script("signed"), Signer::CodeSigner, kOffered));
  ASSERT_EQ(launcher->starts.size(), 1u);
  const auto ran = WaitForFile(marker);
  ASSERT_TRUE(ran) << "the installer did not run";
  EXPECT_EQ(*ran, "signed|/verysilent /norestart /forcenocloseapplications /suppressmsgboxes\n");
  EXPECT_TRUE(std::filesystem::exists(installer));
}

TEST_F(SelfUpdateIntegrationTest, FileSwappedInAfterTheCheckIsNotTheOneThatRuns) {
  const auto impostor = dir / "impostor";
  std::ofstream(impostor) << Script("impostor");
  std::filesystem::permissions(impostor, std::filesystem::perms::owner_all);
  trust->afterCheck = [&](const std::filesystem::path& checked) { std::filesystem::rename(impostor, checked); };

  Run(signing->SignedBytes(Script("signed"), Signer::CodeSigner, kOffered));
  const auto ran = WaitForFile(marker);
  ASSERT_TRUE(ran) << "the installer did not run";
  EXPECT_EQ(ran->substr(0, 7), "signed|");
}

// The whole phase on a full disk: a 64 KiB file system, mounted in a mount
// namespace of a child process of its own, holds the program directory.
TEST_F(SelfUpdateIntegrationTest, FullDiskLeavesNoPartialDownloadAndStartsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string bytes =
      signing->SignedBytes(Script("signed") + std::string(1 << 20, '#'), Signer::CodeSigner, kOffered);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    char outcome = 'm';  // could not mount
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tarnwall-test", dir.c_str(), "tmpfs", 0, "size=64k") == 0) {
      Run(bytes);
      const bool empty = std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
      outcome = !empty ? 'f' : !trust->checked.empty() || !launcher->starts.empty() ? 'c' : 'k';
    }
    [[maybe_unused]] auto n = ::write(report[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char outcome = '?';
  ASSERT_EQ(::read(report[0], &outcome, 1), 1);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(outcome, 'k') << "m: no mount, f: a file was left, c: checked or started";
}

// The service's own signer list is the build setting's, and the test CA's
// signers are not on it; a malformed setting trusts nobody rather than
// anybody. The vendor's key in setting form is the control that a listed
// signer does pass.
TEST_F(SelfUpdateIntegrationTest, TheBuildsSignerListTrustsNoTestSignerAndAMalformedListNobody) {
  EXPECT_EQ(VendorSignerKeys(), platform::ParseSignerKeys(TARNWALL_SIGNER_KEYS).value());
  const auto file = dir / "signed";
  std::ofstream(file, std::ios::binary) << signing->SignedBytes(Script("signed"), Signer::CodeSigner, kOffered);
  platform::Result error = platform::kSuccess;
  const auto held = platform::PinnedFile::Open(file, error);
  ASSERT_TRUE(held) << error;
  EXPECT_FALSE(platform::MakeSystemTrustCheck(VendorSignerKeys())->IsTrusted(*held));

  std::string vendor;
  for (const std::uint8_t byte : signing->SignerKey(Signer::CodeSigner)) {
    vendor += "0123456789abcdef"[byte >> 4];
    vendor += "0123456789abcdef"[byte & 0xF];
  }
  EXPECT_TRUE(platform::MakeSystemTrustCheck(SignerKeysFromSetting(vendor))->IsTrusted(*held));
  for (const std::string& malformed :
       {std::string(), vendor.substr(1), vendor + "x", vendor + "," + vendor + "0", std::string("nothing but words")}) {
    EXPECT_TRUE(SignerKeysFromSetting(malformed).empty()) << malformed;
    EXPECT_FALSE(platform::MakeSystemTrustCheck(SignerKeysFromSetting(malformed))->IsTrusted(*held)) << malformed;
  }
}

struct RejectedCase {
  const char* name;
  using Make = std::function<std::string(const CodeSigningFixture& signing, const std::string& script)>;
  // Builds the installer bytes when the test runs. The rows themselves are made while tests are
  // being registered, so they can't hold signed bytes yet.
  Make make;
};

// The base is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class SelfUpdateRejectionTest : public SelfUpdateIntegrationTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(SelfUpdateRejectionTest, InstallerIsDeletedAndNeverStarted) {
  Run(GetParam().make(*signing, Script("rejected")));
  // Exactly one check shows that the file got as far as the trust check and was turned down there,
  // not lost in an earlier step.
  EXPECT_EQ(trust->checked.size(), 1u);
  EXPECT_TRUE(launcher->starts.empty());
  EXPECT_FALSE(std::filesystem::exists(installer));
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The script signed by `signer`.
RejectedCase::Make SignedBy(Signer signer) {
  return [signer](const CodeSigningFixture& signing, const std::string& s) {
    return signing.SignedBytes(s, signer, "2.0.0");
  };
}

std::string Tampered(const CodeSigningFixture& signing, const std::string& script) {
  std::string bytes = signing.SignedBytes(script, Signer::CodeSigner, "2.0.0");
  bytes[12] ^= 0x01;  // inside the script, before the signature
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, SelfUpdateRejectionTest,
    ::testing::Values(RejectedCase{"Unsigned", [](const CodeSigningFixture&, const std::string& s) { return s; }},
                      RejectedCase{"Tampered", Tampered},
                      RejectedCase{"SecondSignerOfTheTrustedCa", SignedBy(Signer::SecondCodeSigner)},
                      RejectedCase{"UntrustedSigner", SignedBy(Signer::UntrustedSigner)},
                      RejectedCase{"SignerWithoutCodeSigningUsage", SignedBy(Signer::WrongUsageSigner)},
                      RejectedCase{"SignatureOfAnotherFile",
                                   [](const CodeSigningFixture& signing, const std::string& s) {
                                     // A genuine block lifted from a different signed file.
                                     const std::string other =
                                         signing.SignedBytes("#!/bin/sh\ntrue\n", Signer::CodeSigner, "2.0.0");
                                     return s + other.substr(std::string("#!/bin/sh\ntrue\n").size());
                                   }},
                      RejectedCase{"TruncatedTrailer",
                                   [](const CodeSigningFixture& signing, const std::string& s) {
                                     const std::string bytes = signing.SignedBytes(s, Signer::CodeSigner, "2.0.0");
                                     return bytes.substr(0, bytes.size() - 1);
                                   }},
                      // The vendor's own signature, of an older release
                      // (or of none), offered as 2.0.0.
                      RejectedCase{"SignedForAnOlderRelease",
                                   [](const CodeSigningFixture& signing, const std::string& s) {
                                     return signing.SignedBytes(s, Signer::CodeSigner, "1.9.0");
                                   }},
                      RejectedCase{"SignedForNoRelease",
                                   [](const CodeSigningFixture& signing, const std::string& s) {
                                     return signing.SignedBytes(s, Signer::CodeSigner);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwall
