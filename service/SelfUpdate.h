// The update phase of a worker cycle: ask for the newest release, and when it
// is newer than this program, download the installer, check its signature and
// start it silently.
//
// Runs on the worker thread only, one phase at a time. Reports by raising
// (the worker logs the message with its update-error prefix) and by its
// effects: the download and installer files, and a started installer.
#pragma once

#include <cstddef>
#include <cstdint>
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

// How an installer download ended.
enum class InstallerFetch {
  kComplete,  // a reply, its whole body handed to the sink
  kNoReply,   // no response, a status outside 200 to 399, or the sink refused a piece
  kTooSlow    // the body came slower than the download's minimum rate
};

// The two requests of the phase. The version request gives the reply body,
// or nullopt when there was no reply (no response, or a status outside 200
// to 399). The installer request hands its body to `sink` piece by piece as
// it arrives, so that no whole copy is held in memory.
struct UpdateSources {
  std::function<std::optional<std::string>()> fetchVersion;
  std::function<InstallerFetch(const std::string& versionText, const std::function<bool(std::string_view)>& sink)>
      fetchInstaller;
};

// The longest release version text the phase sends on in the installer
// request.
inline constexpr std::size_t kMaxReleaseVersionLength = 64;

// The system boundaries the phase works through.
struct UpdateSystem {
  std::unique_ptr<platform::FileSystem> files;
  std::unique_ptr<platform::TrustCheck> trust;
  std::unique_ptr<platform::ProcessLauncher> launcher;
  // Seconds since 1970 for the run record; the system clock when empty.
  std::function<std::int64_t()> clock;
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

// Whether two release versions name the same release: equal numbers once
// trailing zero pieces are dropped (a Windows version resource always holds
// four numbers, so release 2.1.15 is signed as 2.1.15.0). Raises what
// SplitVersion raises.
bool IsSameRelease(const std::string& a, const std::string& b);

// Whether `release` is above `ownVersion` once trailing zero pieces are
// dropped from both: 2.1.14.0 does not raise 2.1.14. Raises what
// SplitVersion raises.
bool RaisesVersion(const std::string& release, const std::string& ownVersion);

// How long a release that ran and left the own version where it was is not
// offered to the installer again.
inline constexpr std::int64_t kRetryAfterSeconds = 24 * 60 * 60;

// One installer that was started: the digest of its file, when (seconds
// since 1970), the release its signature named and the own version then.
struct InstallerRun {
  platform::FileDigest digest{};
  std::int64_t time = 0;
  std::string release;
  std::string ownVersion;
  bool operator==(const InstallerRun&) const = default;
};

// The run record's text: one line per run, "<64 hex digits> <time>
// <release> <own version>". Decoding skips every line that does not read
// so; versions are digits and dots only.
std::string EncodeRunRecord(const std::vector<InstallerRun>& runs);
std::vector<InstallerRun> DecodeRunRecord(std::string_view text);

// The most runs the record keeps (the oldest go first); runs of a release
// the own version has reached are dropped as well, since the signed-release
// check refuses such a file anyway.
inline constexpr std::size_t kMaxRecordedRuns = 64;
inline constexpr std::size_t kMaxRunRecordBytes = 64 * 1024;

// What a phase did with an offered release it did not run.
struct UpdateOutcome {
  // The version text of a newer release whose installer was refused, and
  // the check that refused it; empty when none was.
  std::string refusedVersion;
  enum class Check {
    kNone,
    kHold,          // the file could not be held
    kSignature,     // not signed by the vendor
    kNotInstaller,  // signed by the vendor, but as another of its files (the uninstaller)
    kRelease,       // signed for another release, or one that is not above ours
    kRanBefore,     // this very file was started before
    kRetryLater,    // this release ran less than a day ago and left our version as it was
    kTooSlow        // the download came slower than its minimum rate
  } refusedBy = Check::kNone;
  // The release the signature named (kRelease), the name it gave the file
  // (kNotInstaller), or the run that holds the release back (kRetryLater:
  // its time and own version).
  std::string signedRelease;
  std::string signedName;
  std::optional<InstallerRun> heldBackBy;
  // The version text of the release whose installer was started; empty
  // when none was.
  std::string startedVersion;
};

// Why the outcome's release was refused, for the worker's log line ("file
// not held", "signature check", "signed as tarnwall-uninstall, not as the
// installer", "signed for release 2.1.14", "this installer
// ran before", "ran at <time> and left version <own>; next try a day
// later"); empty when nothing was refused. Texts from outside are made
// printable.
std::string UpdateRefusalReason(const UpdateOutcome& outcome);

// One update phase:
//  1. version request; no reply ends the phase;
//  2. nothing more unless the reply version is newer than `ownVersion`;
//  3. a reply text longer than kMaxReleaseVersionLength raises
//     std::length_error; otherwise `downloadFile` is created afresh (a link
//     at that name is removed, never written through; a failed create ends
//     the phase quietly) and the installer request, with the text as
//     received, writes the body into it as it arrives;
//  4. no reply, or a failed write, ends the phase quietly; a download
//     slower than its minimum rate ends it with a kTooSlow refusal; either
//     way what was written is removed;
//  5. `downloadFile` moved over `installerFile`; a failure raises
//     std::filesystem::filesystem_error;
//  6. the installer held (platform::PinnedFile) and its signature checked
//     through the held handle;
//  7. not trusted: the hold is dropped and the file deleted (a file already
//     gone is no error; another failure raises filesystem_error);
//  8. trusted, but named by its signature as another file than the
//     installer (SignedFile::name, where the platform's signature holds one,
//     is not kInstallerName), or signed for a release that is not the offered one
//     (IsSameRelease) or does not raise `ownVersion` (RaisesVersion), or
//     the very file (its digest) is in the run record: deleted as in 7;
//  9. otherwise the run is added to the record in `runRecordFile` (written
//     whole, owner-only; a failure raises filesystem_error and nothing
//     starts), then the installer is started, still held, with
//     InstallerCommandLine; a failed start is not reported and the file
//     stays.
// Before step 3, an offered release that does not raise `ownVersion`
// (RaisesVersion) ends the phase quietly, and one that the record shows ran
// less than kRetryAfterSeconds ago while the own version stayed below it
// ends the phase with a kRetryLater refusal. A record that exists but cannot
// be read raises filesystem_error.
// Nothing runs before steps 6 to 9 have passed, and what runs is the held
// file. Reports in its result a refusal of steps 6 to 8 or the hold-back:
// the version offered and why.
UpdateOutcome RunUpdatePhase(const UpdateSources& sources, const std::string& ownVersion,
                             const std::filesystem::path& downloadFile, const std::filesystem::path& installerFile,
                             const std::filesystem::path& runRecordFile, UpdateSystem& system);

}  // namespace tarnwall
