#include "service/SelfUpdate.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <compare>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "BuildSettings.h"
#include "common/HostHelpers.h"
#include "common/ProtectedLiteral.h"
#include "platform/Host.h"
#include "platform/StoredFile.h"

namespace tarnwall {

std::vector<platform::SignerKeyHash> SignerKeysFromSetting(std::string_view text) {
  return platform::ParseSignerKeys(text).value_or(std::vector<platform::SignerKeyHash>{});
}

const std::vector<platform::SignerKeyHash>& VendorSignerKeys() {
  static const std::vector<platform::SignerKeyHash> keys = SignerKeysFromSetting(TARNWALL_SIGNER_KEYS);
  return keys;
}

UpdateSystem SystemUpdateSystem() {
  return UpdateSystem{platform::MakeSystemFileSystem(),
                      platform::MakeSystemTrustCheck(VendorSignerKeys()),
                      platform::MakeSystemProcessLauncher(),
                      {}};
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

// The version with its trailing zero pieces dropped.
std::vector<std::int32_t> Significant(const std::string& version) {
  std::vector<std::int32_t> pieces = SplitVersion(version);
  while (!pieces.empty() && pieces.back() == 0) pieces.pop_back();
  return pieces;
}

bool IsVersionText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxReleaseVersionLength &&
         text.find_first_not_of("0123456789.") == std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<InstallerRun> DecodeRun(std::string_view line) {
  InstallerRun run;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start <= line.size();) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() != 4 || fields[0].size() != 2 * run.digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < run.digest.size(); ++i) {
    const int high = HexValue(fields[0][2 * i]);
    const int low = HexValue(fields[0][2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    run.digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  const std::string_view time = fields[1];
  const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), run.time);
  if (error != std::errc() || end != time.data() + time.size()) return std::nullopt;
  if (!IsVersionText(fields[2]) || !IsVersionText(fields[3])) return std::nullopt;
  run.release = fields[2];
  run.ownVersion = fields[3];
  return run;
}

}  // namespace

bool IsSameRelease(const std::string& a, const std::string& b) { return Significant(a) == Significant(b); }

bool RaisesVersion(const std::string& release, const std::string& ownVersion) {
  const auto own = Significant(ownVersion);
  return CompareVersions(Significant(release), own) == std::strong_ordering::greater;
}

std::string EncodeRunRecord(const std::vector<InstallerRun>& runs) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const InstallerRun& run : runs) {
    for (const std::uint8_t byte : run.digest) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
    text += ' ' + std::to_string(run.time) + ' ' + run.release + ' ' + run.ownVersion + '\n';
  }
  return text;
}

std::vector<InstallerRun> DecodeRunRecord(std::string_view text) {
  std::vector<InstallerRun> runs;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (auto run = DecodeRun(line)) runs.push_back(std::move(*run));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return runs;
}

namespace {

std::vector<InstallerRun> ReadRunRecord(const std::filesystem::path& file) {
  std::string content;
  const platform::Result code = platform::ReadStoredFile(file, kMaxRunRecordBytes, content);
  if (code == platform::kFileNotFound || code == platform::kPathNotFound) return {};
  if (code != platform::kSuccess) {
    throw std::filesystem::filesystem_error("cannot read the installer run record", file,
                                            platform::ResultErrorCode(code));
  }
  return DecodeRunRecord(content);
}

// Adds `run`, dropping runs of releases the own version has reached and the
// oldest beyond kMaxRecordedRuns.
void RecordRun(const std::filesystem::path& file, std::vector<InstallerRun> runs, InstallerRun run) {
  std::erase_if(runs, [&](const InstallerRun& r) { return !RaisesVersion(r.release, run.ownVersion); });
  runs.push_back(std::move(run));
  if (runs.size() > kMaxRecordedRuns) runs.erase(runs.begin(), runs.end() - kMaxRecordedRuns);
  if (const platform::Result code = platform::WriteStoredFile(file, EncodeRunRecord(runs));
      code != platform::kSuccess) {
    throw std::filesystem::filesystem_error("cannot write the installer run record", file,
                                            platform::ResultErrorCode(code));
  }
}

// The latest run of `offered` that left the own version below it less than
// kRetryAfterSeconds ago.
std::optional<InstallerRun> RecentRunOf(const std::vector<InstallerRun>& runs, const std::string& offered,
                                        std::int64_t now) {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (IsSameRelease(it->release, offered) && it->time <= now && now - it->time < kRetryAfterSeconds) return *it;
  }
  return std::nullopt;
}

// The installer request, its body written to `downloadFile` as it arrives.
// kComplete only for a whole body in a finished file; otherwise what was
// written is removed again (the new file's owner removes it unless it was
// finished), and a file that cannot be made is kNoReply.
InstallerFetch Download(const UpdateSources& sources, const std::string& version,
                        const std::filesystem::path& downloadFile, platform::FileSystem& files) {
  platform::Result createError = platform::kSuccess;
  std::unique_ptr<platform::NewFile> download = files.CreateNewFile(downloadFile, createError);
  if (!download) return InstallerFetch::kNoReply;
  const auto write = [&download](std::string_view piece) { return download->Write(piece) == platform::kSuccess; };
  const InstallerFetch fetched = sources.fetchInstaller(version, write);
  if (fetched != InstallerFetch::kComplete) return fetched;
  return download->Finish() == platform::kSuccess ? InstallerFetch::kComplete : InstallerFetch::kNoReply;
}

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The release the server offers when it is an update of `ownVersion`;
// nothing when there is no reply or no newer release.
std::optional<std::string> OfferedUpdate(const UpdateSources& sources, const std::string& ownVersion) {
  std::optional<std::string> version = sources.fetchVersion();
  if (!version) return std::nullopt;
  if (!IsNewerRelease(*version, ownVersion)) return std::nullopt;
  // A trailing zero piece makes no release: 2.1.14.0 is what we run already.
  if (!RaisesVersion(*version, ownVersion)) return std::nullopt;
  // The text goes into the installer request's path as it is; a release
  // version is a few short numbers, anything longer is no version of ours.
  if (version->size() > kMaxReleaseVersionLength) {
    throw std::length_error("the release version is longer than " + std::to_string(kMaxReleaseVersionLength) +
                            " characters");
  }
  return version;
}

// The installer of `version` downloaded and moved to `installerFile`
// (kComplete), or why not.
InstallerFetch FetchInstaller(const UpdateSources& sources, const std::string& version,
                              const std::filesystem::path& downloadFile, const std::filesystem::path& installerFile,
                              platform::FileSystem& files) {
  const InstallerFetch fetched = Download(sources, version, downloadFile, files);
  if (fetched != InstallerFetch::kComplete) return fetched;
  if (const platform::Result code = files.MoveReplacing(downloadFile, installerFile); code != platform::kSuccess) {
    throw std::filesystem::filesystem_error("cannot move the download to the installer", downloadFile, installerFile,
                                            platform::ResultErrorCode(code));
  }
  return fetched;
}

// Starts the trusted, held installer, its run recorded first: a file that
// may have run is never run again, even when the service dies right after
// the start. The installer reports nothing back; a start that fails leaves
// the file; the same file is not started again (the record holds it), a new
// build of the release is, a day later.
void StartInstaller(const platform::PinnedFile& held, const std::filesystem::path& installerFile,
                    const std::filesystem::path& runRecordFile, const std::vector<InstallerRun>& runs,
                    const InstallerRun& run, platform::ProcessLauncher& launcher) {
  RecordRun(runRecordFile, runs, run);
  launcher.StartDetached(held, InstallerCommandLine(installerFile));
}

UpdateOutcome Refused(const std::string& version, UpdateOutcome::Check check) {
  UpdateOutcome outcome;
  outcome.refusedVersion = version;
  outcome.refusedBy = check;
  return outcome;
}

bool IsMissing(platform::Result code) { return code == platform::kFileNotFound || code == platform::kPathNotFound; }

void DeleteUntrusted(platform::FileSystem& files, const std::filesystem::path& installer) {
  const platform::Result code = files.Delete(installer);
  if (code != platform::kSuccess && !IsMissing(code)) {
    throw std::filesystem::filesystem_error("cannot delete the untrusted installer", installer,
                                            platform::ResultErrorCode(code));
  }
}

// A run record's time as the log's own stamps read (local time), so that a
// reader can set it beside them; the bare count where it cannot be turned.
std::string LocalTimeText(std::int64_t seconds) {
  std::tm local{};
  char text[32];
  if (platform::ToLocalTime(static_cast<std::time_t>(seconds), local) &&
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) != 0) {
    return text;
  }
  return std::to_string(seconds);
}

}  // namespace

std::string UpdateRefusalReason(const UpdateOutcome& outcome) {
  const auto printable = [](std::string text) {
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    return text;
  };
  using Check = UpdateOutcome::Check;
  switch (outcome.refusedBy) {
    case Check::kNone: return {};
    case Check::kHold: return TW_LITERAL("file not held").Text();
    case Check::kSignature: return TW_LITERAL("signature check").Text();
    case Check::kNotInstaller:
      return outcome.signedName.empty() ? std::string(TW_LITERAL("signed under no name, not as the installer").Text())
                                        : TW_LITERAL("signed as ").Text() + printable(outcome.signedName) +
                                              TW_LITERAL(", not as the installer").Text();
    case Check::kRelease:
      return outcome.signedRelease.empty()
                 ? std::string(TW_LITERAL("signed for no release").Text())
                 : TW_LITERAL("signed for release ").Text() + printable(outcome.signedRelease);
    case Check::kRanBefore: return TW_LITERAL("this installer ran before").Text();
    case Check::kTooSlow: return TW_LITERAL("the download was too slow").Text();
    case Check::kRetryLater: {
      const InstallerRun run = outcome.heldBackBy.value_or(InstallerRun{});
      return TW_LITERAL("ran at ").Text() + LocalTimeText(run.time) + TW_LITERAL(" and left version ").Text() +
             run.ownVersion + TW_LITERAL("; next try after ").Text() + LocalTimeText(run.time + kRetryAfterSeconds);
    }
  }
  return {};
}

UpdateOutcome RunUpdatePhase(const UpdateSources& sources, const std::string& ownVersion,
                             const std::filesystem::path& downloadFile, const std::filesystem::path& installerFile,
                             const std::filesystem::path& runRecordFile, UpdateSystem& system) {
  UpdateOutcome outcome;
  const std::optional<std::string> version = OfferedUpdate(sources, ownVersion);
  if (!version) return outcome;
  const std::int64_t now = system.clock ? system.clock() : SystemNow();
  const std::vector<InstallerRun> runs = ReadRunRecord(runRecordFile);
  // An installer of this release ran and we are still below it: it failed,
  // or it is no installer of that release. Another try waits a day.
  if (auto recent = RecentRunOf(runs, *version, now)) {
    outcome = Refused(*version, UpdateOutcome::Check::kRetryLater);
    outcome.heldBackBy = std::move(recent);
    return outcome;
  }

  const InstallerFetch fetched = FetchInstaller(sources, *version, downloadFile, installerFile, *system.files);
  if (fetched == InstallerFetch::kTooSlow) return Refused(*version, UpdateOutcome::Check::kTooSlow);
  if (fetched != InstallerFetch::kComplete) return outcome;

  // From here on the installer is read and started only through the hold, so
  // a file put in its place after the check is never the one that runs. A
  // file that cannot be held cannot be checked, and counts as untrusted.
  platform::Result holdError = platform::kSuccess;
  std::optional<platform::PinnedFile> held = platform::PinnedFile::Open(installerFile, holdError);
  const std::optional<platform::SignedFile> signature = held ? system.trust->Check(*held) : std::nullopt;
  const auto refuse = [&](UpdateOutcome::Check check) {
    outcome.refusedVersion = *version;
    outcome.refusedBy = check;
    held.reset();
    DeleteUntrusted(*system.files, installerFile);
    return outcome;
  };
  if (!held) return refuse(UpdateOutcome::Check::kHold);
  if (!signature) return refuse(UpdateOutcome::Check::kSignature);
  // The vendor's key signs its uninstaller too, for the same release: only
  // a file whose signature names it the installer is started as one.
  if (signature->name && *signature->name != platform::kInstallerName) {
    outcome.signedName = *signature->name;
    return refuse(UpdateOutcome::Check::kNotInstaller);
  }
  // The server's text only asks; the signed release decides. An old signed
  // installer offered under a higher number names its own release, which is
  // not the one offered, or not above ours.
  outcome.signedRelease = signature->release;
  if (!IsVersionText(signature->release) || !IsSameRelease(signature->release, *version) ||
      !RaisesVersion(signature->release, ownVersion)) {
    return refuse(UpdateOutcome::Check::kRelease);
  }
  const bool ranBefore =
      std::any_of(runs.begin(), runs.end(), [&](const InstallerRun& run) { return run.digest == signature->digest; });
  if (ranBefore) return refuse(UpdateOutcome::Check::kRanBefore);
  outcome.signedRelease.clear();
  StartInstaller(*held, installerFile, runRecordFile, runs,
                 InstallerRun{signature->digest, now, signature->release, ownVersion}, *system.launcher);
  outcome.startedVersion = *version;
  return outcome;
}

}  // namespace tarnwall
