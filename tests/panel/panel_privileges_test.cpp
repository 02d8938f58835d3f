// The Linux elevation backend: pkexec found on PATH gets the whole program
// path (no cut at 260 units) and the arguments, each whole; a host without
// pkexec gets a clear code; the helper's own refusals are told apart from a
// program that runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Privileges.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using tarnwall::test::Eventually;
using tarnwall::test::ReadWholeFile;
using tarnwall::test::ScopedEnv;

class PrivilegesLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "bin"); }

  // A pkexec stand-in that writes its arguments, one per line.
  void InstallRecordingPkexec() {
    const fs::path script = dir / "bin" / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << (dir / "args").string() << ".tmp\"\nmv \"" << (dir / "args").string() << ".tmp\" \""
                          << (dir / "args").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // A pkexec stand-in that runs what it was given, as the real one does.
  void InstallRunningPkexec() {
    const fs::path script = dir / "bin" / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string WaitForArgs() {
    Eventually([&] { return fs::exists(dir / "args"); }, std::chrono::seconds(2));
    return ReadWholeFile(dir / "args");
  }

  tarnwall::test::TempDir temp{"panel-privileges"};
  const fs::path dir = temp.Path();
};

// With the panel's own polkit action installed for this program, pkexec
// runs the panel itself (the prompt and polkit's rules see the panel);
// an action for another program, or none, leaves the env form.
TEST_F(PrivilegesLinuxTest, OwnPolkitActionRunsThePanelItself) {
  InstallRecordingPkexec();
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":7");
  const fs::path actions = dir / "actions";
  fs::create_directories(actions);
  ScopedEnv actionsDir("TARNWALL_POLKIT_ACTIONS_DIR", actions.string().c_str());
  struct Row {
    const char* named;  // the program the action file names; null: no file
    bool direct;
  };
  for (const Row row :
       {Row{"/opt/panel/tarnwall-panel", true}, Row{"/opt/other/tarnwall-panel", false}, Row{nullptr, false}}) {
    fs::remove(actions / "org.tarnwall.panel.policy");
    if (row.named != nullptr) {
      std::ofstream(actions / "org.tarnwall.panel.policy")
          << "<policyconfig><action id=\"org.tarnwall.panel\"><annotate key=\"org.freedesktop.policykit.exec.path\">"
          << row.named << "</annotate></action></policyconfig>\n";
    }
    fs::remove(dir / "args");
    auto privileges = tarnwall::platform::MakeSystemPrivileges();
    ASSERT_EQ(privileges->RestartElevated(u"/opt/panel/tarnwall-panel", {u"--language", u"sv_SE"}),
              tarnwall::platform::kSuccess);
    const std::string args = WaitForArgs();
    if (row.direct) {
      EXPECT_EQ(args, "/opt/panel/tarnwall-panel\n--language\nsv_SE\n");
    } else {
      EXPECT_EQ(args.rfind("/usr/bin/env\nDISPLAY=:7\n", 0), 0u) << args;
    }
  }
}

TEST_F(PrivilegesLinuxTest, NoPkexecGivesFileNotFound) {
  ScopedEnv path("PATH", (dir / "bin").string());
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  EXPECT_EQ(privileges->RestartElevated(u"/opt/panel/tarnwall-panel", {}), tarnwall::platform::kFileNotFound);
}

TEST_F(PrivilegesLinuxTest, LongPathReachesPkexecWhole) {
  InstallRecordingPkexec();
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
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
  ASSERT_EQ(privileges->RestartElevated(longPath, {u"--language", u"sv_SE", u"two words"}),
            tarnwall::platform::kSuccess);
  const std::string args = WaitForArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.substr(0, args.find('\n')), "/usr/bin/env");
  EXPECT_NE(args.find("\n" + expected + "\n--language\nsv_SE\ntwo words\n"), std::string::npos) << args;
}

TEST_F(PrivilegesLinuxTest, ProgramPathWithAnEqualsSignStillStarts) {
  InstallRunningPkexec();
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  const fs::path program = dir / "a=b" / "panel";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho \"started $*\" > \"" << (dir / "args").string() << "\"\n";
  fs::permissions(program, fs::perms::owner_all);
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  ASSERT_EQ(privileges->RestartElevated(program.u16string(), {u"--language", u"en_US"}), tarnwall::platform::kSuccess);
  EXPECT_EQ(WaitForArgs(), "started --language en_US\n");
}

// pkexec's own codes for a dismissed prompt (126) and a refused
// authorisation (127) are told apart, and a 127 for want of an agent from
// both; until the helper ends nothing is known.
TEST_F(PrivilegesLinuxTest, HelperOutcomeIsTold) {
  struct Row {
    const char* script;
    tarnwall::platform::Result expected;
  };
  const Row rows[] = {
      {"exit 126", tarnwall::platform::kCancelled},
      {"exit 127", tarnwall::platform::kAccessDenied},
      // pkexec's own words when no polkit agent runs in the session.
      {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       tarnwall::platform::kNoAuthenticationAgent},
      {"exit 0", tarnwall::platform::kProcessAborted},  // the program ran and ended
  };
  for (const Row& row : rows) {
    const fs::path script = dir / "bin" / "pkexec";
    // Waits for a go file, so "still asking" can be seen first.
    std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e \"" << (dir / "go").string() << "\" ]; do sleep 0.02; done\n"
                          << row.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::remove(dir / "go");
    ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    auto privileges = tarnwall::platform::MakeSystemPrivileges();
    EXPECT_FALSE(privileges->RestartFailure().has_value());  // nothing asked yet
    ASSERT_EQ(privileges->RestartElevated(u"/opt/panel/tarnwall-panel", {}), tarnwall::platform::kSuccess);
    EXPECT_FALSE(privileges->RestartFailure().has_value()) << row.script;  // still asking
    std::ofstream(dir / "go") << "";
    std::optional<tarnwall::platform::Result> failure;
    Eventually(
        [&] {
          failure = privileges->RestartFailure();
          return failure.has_value();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(failure.has_value()) << row.script;
    EXPECT_EQ(*failure, row.expected) << row.script;
    EXPECT_EQ(privileges->RestartFailure(), failure);  // and stays known
  }
}

}  // namespace

namespace {

// A link from a panel that pkexec started opens as the user who lent the
// rights: runuser gets that user and the address as one argument after
// "--"; anything else is refused or left to the caller.
TEST_F(PrivilegesLinuxTest, LinkOpensAsTheLoggedOnUser) {
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  EXPECT_EQ(privileges->OpenAsLoggedOnUser("file:///etc/passwd"), tarnwall::platform::kInvalidParameter);
  EXPECT_EQ(privileges->OpenAsLoggedOnUser("-https://x"), tarnwall::platform::kInvalidParameter);
  // Without a user who lent the rights: the caller's own browser for a
  // user's panel; nothing at all for root's (sudo, a root login).
  const tarnwall::platform::Result unlent =
      privileges->IsAdministrator() ? tarnwall::platform::kNoLoggedOnUser : tarnwall::platform::kCallNotImplemented;
  for (const char* uid : {static_cast<const char*>(nullptr), "", "0", "x"}) {
    ScopedEnv lender("PKEXEC_UID", uid);
    EXPECT_EQ(privileges->OpenAsLoggedOnUser("https://example.org/"), unlent) << (uid ? uid : "(unset)");
  }
  if (!privileges->IsAdministrator()) GTEST_SKIP() << "the lent-rights case needs root, as after pkexec";
  const fs::path script = dir / "bin" / "runuser";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / "args").string()
                        << ".tmp\"\nmv \"" << (dir / "args").string() << ".tmp\" \"" << (dir / "args").string()
                        << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv lender("PKEXEC_UID", "65534");  // nobody
  ASSERT_EQ(privileges->OpenAsLoggedOnUser("https://example.org/a b"), tarnwall::platform::kSuccess);
  EXPECT_EQ(WaitForArgs(), "-u\nnobody\n--\nxdg-open\nhttps://example.org/a b\n");
}

}  // namespace
