// The update phase of a worker cycle: ask for the newest release, and when it
// is newer than this program, download the installer, check its signature and
// start it silently.
//
// Runs on the worker thread only, one phase at a time. Reports by raising
// (the worker logs the message with its update-error prefix) and by its
// effects: the download and installer files, and a started installer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Trust.h"

namespace tarnwall {

// The two requests of the phase. Each gives the reply body, or nullopt when
// there was no reply (no response, or a status outside 200 to 399).
struct UpdateSources {
  std::function<std::optional<std::string>()> fetchVersion;
  std::function<std::optional<std::string>(const std::string& versionText)> fetchInstaller;
};

// The longest release version text the phase sends on in the installer
// request.
inline constexpr std::size_t kMaxReleaseVersionLength = 64;

// The system boundaries the phase works through.
struct UpdateSystem {
  std::unique_ptr<platform::FileSystem> files;
  std::unique_ptr<platform::TrustCheck> trust;
  std::unique_ptr<platform::ProcessLauncher> launcher;
};

// The system's boundaries, the trust check holding VendorSignerKeys().
UpdateSystem SystemUpdateSystem();

// The signer identities a build setting's text names (platform::
// ParseSignerKeys); none for a malformed text, so that a bad list trusts
// nothing rather than anything.
std::vector<platform::SignerKeyHash> SignerKeysFromSetting(std::string_view text);

// The identities this build trusts: SignerKeysFromSetting of the build
// setting TARNWALL_SIGNER_KEYS (refused when malformed when the build is
// configured).
const std::vector<platform::SignerKeyHash>& VendorSignerKeys();

// The switches that make the installer run without any question or restart;
// the text begins with a blank.
std::u16string InstallerArguments();

// The double-quoted installer path followed by the switches.
std::u16string InstallerCommandLine(const std::filesystem::path& installer);

// True when `replyVersion` is strictly greater than `ownVersion` in version
// order. Raises what SplitVersion raises, splitting the own version first.
bool IsNewerRelease(const std::string& replyVersion, const std::string& ownVersion);

// What a phase did with an offered release it did not run.
struct UpdateOutcome {
  // The version text of a newer release whose installer was refused, and
  // the check that refused it; empty when none was.
  std::string refusedVersion;
  enum class Check { kNone, kHold, kSignature } refusedBy = Check::kNone;
};

// One update phase:
//  1. version request; no reply ends the phase;
//  2. nothing more unless the reply version is newer than `ownVersion`;
//  3. a reply text longer than kMaxReleaseVersionLength raises
//     std::length_error; otherwise the installer request with the text as
//     received; no reply ends the phase;
//  4. the body written to `downloadFile`, created afresh (a link at that
//     name is removed, never written through); a failed create or write
//     ends the phase quietly and removes what was written;
//  5. `downloadFile` moved over `installerFile`; a failure raises
//     std::filesystem::filesystem_error;
//  6. the installer held (platform::PinnedFile) and its signature checked
//     through the held handle;
//  7. not trusted: the hold is dropped and the file deleted (a file already
//     gone is no error; another failure raises filesystem_error);
//  8. trusted: started, still held, with InstallerCommandLine; a failed
//     start is not reported and the file stays.
// Nothing runs before step 6 has passed, and what runs is the held file.
// Reports in its result a refusal of step 6 or 7: the version offered, and
// whether the file could not be held or its signature did not pass.
UpdateOutcome RunUpdatePhase(const UpdateSources& sources, const std::string& ownVersion,
                             const std::filesystem::path& downloadFile, const std::filesystem::path& installerFile,
                             UpdateSystem& system);

}  // namespace tarnwall
