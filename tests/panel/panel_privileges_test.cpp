// The Linux elevation backend: pkexec found on PATH gets the whole program
// path (no cut at 260 units), and a host without pkexec gets a clear code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Privileges.h"

namespace fs = std::filesystem;

namespace {

class PathGuard {
 public:
  explicit PathGuard(const std::string& value) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }

 private:
  std::string saved;
};

class PrivilegesLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("panel_privileges_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A pkexec stand-in that writes its arguments, one per line.
  void InstallRecordingPkexec() {
    const fs::path script = dir / "bin" / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / "args").string()
                          << ".tmp\"\nmv \"" << (dir / "args").string() << ".tmp\" \"" << (dir / "args").string()
                          << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // A pkexec stand-in that runs what it was given, as the real one does.
  void InstallRunningPkexec() {
    const fs::path script = dir / "bin" / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string WaitForArgs() {
    for (int i = 0; i < 200 && !fs::exists(dir / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(dir / "args");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
};

TEST_F(PrivilegesLinuxTest, NoPkexecGivesFileNotFound) {
  PathGuard path((dir / "bin").string());
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  EXPECT_EQ(privileges->RestartElevated(u"/opt/panel/tarnwall-panel"), tarnwall::platform::kFileNotFound);
}

TEST_F(PrivilegesLinuxTest, LongPathReachesPkexecWhole) {
  InstallRecordingPkexec();
  PathGuard path((dir / "bin").string() + ":/usr/bin:/bin");
  std::u16string longPath = u"/opt/";
  std::string expected = "/opt/";
  while (longPath.size() < 300) {
    longPath += u"verylongdirectory/";
    expected += "verylongdirectory/";
  }
  longPath += u"panel-\u00e5\u00e4\u00f6";  // non-ASCII reaches pkexec as UTF-8
  expected += "panel-\xc3\xa5\xc3\xa4\xc3\xb6";
  ASSERT_GE(longPath.size(), 260u);
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  ASSERT_EQ(privileges->RestartElevated(longPath), tarnwall::platform::kSuccess);
  const std::string args = WaitForArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.substr(0, args.find('\n')), "/usr/bin/env");
  const std::string last = args.substr(args.rfind('\n', args.size() - 2) + 1);
  EXPECT_EQ(last, expected + "\n");
}

TEST_F(PrivilegesLinuxTest, ProgramPathWithAnEqualsSignStillStarts) {
  InstallRunningPkexec();
  PathGuard path((dir / "bin").string() + ":/usr/bin:/bin");
  const fs::path program = dir / "a=b" / "panel";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho started > \"" << (dir / "args").string() << "\"\n";
  fs::permissions(program, fs::perms::owner_all);
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  ASSERT_EQ(privileges->RestartElevated(program.u16string()), tarnwall::platform::kSuccess);
  EXPECT_EQ(WaitForArgs(), "started\n");
}

}  // namespace
