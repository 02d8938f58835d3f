// A host service manager of the test's own: a fresh state directory, open to
// all for reading as the manager's default one is, named by TARNWALL_SM_DIR
// for this process and the programs it starts. When the object goes the
// directory is removed and the variable is as it was before.
#pragma once

#include <filesystem>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace tarnwall::test {

class ServiceManagerDir {
 public:
  ServiceManagerDir() : dir("tarnwall-sm"), variable(kVariable, dir.Path().string()) {
    namespace fs = std::filesystem;
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }

  const std::filesystem::path& Path() const { return dir.Path(); }

 private:
  static constexpr const char* kVariable = "TARNWALL_SM_DIR";
  TempDir dir;  // declared first: the variable is restored before the directory goes
  ScopedEnv variable;
};

}  // namespace tarnwall::test
