#include "service/SelfUpdate.h"

#include <compare>
#include <stdexcept>

#include "BuildSettings.h"
#include "common/HostHelpers.h"

namespace tarnwall {

std::vector<platform::SignerKeyHash> SignerKeysFromSetting(std::string_view text) {
  return platform::ParseSignerKeys(text).value_or(std::vector<platform::SignerKeyHash>{});
}

const std::vector<platform::SignerKeyHash>& VendorSignerKeys() {
  static const std::vector<platform::SignerKeyHash> keys = SignerKeysFromSetting(TARNWALL_SIGNER_KEYS);
  return keys;
}

UpdateSystem SystemUpdateSystem() {
  return UpdateSystem{platform::MakeSystemFileSystem(), platform::MakeSystemTrustCheck(VendorSignerKeys()),
                      platform::MakeSystemProcessLauncher()};
}

std::u16string InstallerArguments() { return u" /verysilent /norestart /forcenocloseapplications /suppressmsgboxes"; }

std::u16string InstallerCommandLine(const std::filesystem::path& installer) {
  // Appended in turn: g++ 12 reads the front insertion of operator+ on two
  // temporaries as an overlapping copy (-Wrestrict).
  std::u16string line = u"\"";
  line += installer.u16string();
  line += u'"';
  line += InstallerArguments();
  return line;
}

bool IsNewerRelease(const std::string& replyVersion, const std::string& ownVersion) {
  const auto own = SplitVersion(ownVersion);
  const auto reply = SplitVersion(replyVersion);
  return CompareVersions(reply, own) == std::strong_ordering::greater;
}

namespace {

bool IsMissing(platform::Result code) { return code == platform::kFileNotFound || code == platform::kPathNotFound; }

void DeleteUntrusted(platform::FileSystem& files, const std::filesystem::path& installer) {
  const platform::Result code = files.Delete(installer);
  if (code != platform::kSuccess && !IsMissing(code)) {
    throw std::filesystem::filesystem_error("cannot delete the untrusted installer", installer,
                                            platform::ResultErrorCode(code));
  }
}

}  // namespace

UpdateOutcome RunUpdatePhase(const UpdateSources& sources, const std::string& ownVersion,
                             const std::filesystem::path& downloadFile, const std::filesystem::path& installerFile,
                             UpdateSystem& system) {
  UpdateOutcome outcome;
  const std::optional<std::string> version = sources.fetchVersion();
  if (!version) return outcome;
  if (!IsNewerRelease(*version, ownVersion)) return outcome;
  // The text goes into the installer request's path as it is; a release
  // version is a few short numbers, anything longer is no version of ours.
  if (version->size() > kMaxReleaseVersionLength) {
    throw std::length_error("the release version is longer than " + std::to_string(kMaxReleaseVersionLength) +
                            " characters");
  }

  const std::optional<std::string> installer = sources.fetchInstaller(*version);
  if (!installer) return outcome;
  // A download that cannot be written completely is removed again; the next
  // cycle tries anew.
  if (system.files->WriteNewFile(downloadFile, *installer) != platform::kSuccess) return outcome;

  if (const platform::Result code = system.files->MoveReplacing(downloadFile, installerFile);
      code != platform::kSuccess) {
    throw std::filesystem::filesystem_error("cannot move the download to the installer", downloadFile, installerFile,
                                            platform::ResultErrorCode(code));
  }

  // From here on the installer is read and started only through the hold, so
  // a file put in its place after the check is never the one that runs. A
  // file that cannot be held cannot be checked, and counts as untrusted.
  platform::Result holdError = platform::kSuccess;
  std::optional<platform::PinnedFile> held = platform::PinnedFile::Open(installerFile, holdError);
  if (!held || !system.trust->IsTrusted(*held)) {
    outcome.refusedVersion = *version;
    outcome.refusedBy = held ? UpdateOutcome::Check::kSignature : UpdateOutcome::Check::kHold;
    held.reset();
    DeleteUntrusted(*system.files, installerFile);
    return outcome;
  }
  // The installer reports nothing back; a start that fails leaves the file
  // for the next cycle, which downloads it again anyway.
  system.launcher->StartDetached(*held, InstallerCommandLine(installerFile));
  return outcome;
}

}  // namespace tarnwall
