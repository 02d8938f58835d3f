// Doubles for the self-update's boundaries: a trust check with a set
// verdict, a launcher that records what it would start, and file operations
// that can be made to fail. Each can pass the call on to the real backend,
// so a test can watch a real check or start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Trust.h"

namespace tarnwall::test {

class FakeTrustCheck final : public platform::TrustCheck {
 public:
  // With `real` the verdict is the real check's; otherwise `verdict`, and a
  // trusted file is signed for `release` (and `name`) with the digest of its
  // bytes.
  explicit FakeTrustCheck(bool verdict, std::unique_ptr<platform::TrustCheck> real = nullptr)
      : verdict(verdict), real(std::move(real)) {}

  std::optional<platform::SignedFile> Check(const platform::PinnedFile& file) override {
    checked.push_back(file.Path());
    std::optional<platform::SignedFile> result;
    if (real) {
      result = real->Check(file);
    } else if (verdict) {
      const auto digest = platform::DigestOfHeldFile(file);
      if (digest) result = platform::SignedFile{release, *digest, name};
    }
    if (afterCheck) afterCheck(file.Path());
    return result;
  }

  bool verdict;
  std::string release = "3.5.0";
  // The name the signature gives the file; none, as on Linux, by default.
  std::optional<std::string> name;
  std::unique_ptr<platform::TrustCheck> real;
  std::vector<std::filesystem::path> checked;
  // Runs after each check, before the verdict is returned (e.g. to swap the
  // file under its name).
  std::function<void(const std::filesystem::path&)> afterCheck;
};

class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  explicit RecordingLauncher(platform::Result result = platform::kSuccess,
                             std::unique_ptr<platform::ProcessLauncher> real = nullptr)
      : result(result), real(std::move(real)) {}

  struct Start {
    std::filesystem::path program;
    std::u16string commandLine;
  };

  platform::Result StartDetached(const platform::PinnedFile& program, const std::u16string& commandLine) override {
    starts.push_back({program.Path(), commandLine});
    return real ? real->StartDetached(program, commandLine) : result;
  }

  platform::Result result;
  std::unique_ptr<platform::ProcessLauncher> real;
  std::vector<Start> starts;
};

// The system's file operations, unless a failure code is set.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  std::unique_ptr<platform::NewFile> CreateNewFile(const std::filesystem::path& file,
                                                   platform::Result& error) override {
    ++creates;
    auto made = real->CreateNewFile(file, error);
    return made ? std::make_unique<FaultyNewFile>(*this, std::move(made)) : nullptr;
  }

  platform::Result MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    ++moves;
    return moveFailure ? *moveFailure : real->MoveReplacing(from, to);
  }

  platform::Result Delete(const std::filesystem::path& file) override {
    ++deletes;
    return deleteFailure ? *deleteFailure : real->Delete(file);
  }

  // Every write to a new file fails with it (the file is then removed).
  std::optional<platform::Result> writeFailure;
  std::optional<platform::Result> moveFailure;
  std::optional<platform::Result> deleteFailure;
  int creates = 0;
  int writes = 0;
  int moves = 0;
  int deletes = 0;

 private:
  class FaultyNewFile final : public platform::NewFile {
   public:
    FaultyNewFile(FaultyFileSystem& owner, std::unique_ptr<platform::NewFile> real)
        : owner(owner), real(std::move(real)) {}
    platform::Result Write(std::string_view data) override {
      ++owner.writes;
      return owner.writeFailure ? *owner.writeFailure : real->Write(data);
    }
    platform::Result Finish() override { return real->Finish(); }

   private:
    FaultyFileSystem& owner;
    std::unique_ptr<platform::NewFile> real;
  };

  std::unique_ptr<platform::FileSystem> real = platform::MakeSystemFileSystem();
};

}  // namespace tarnwall::test
