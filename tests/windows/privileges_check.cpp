// The administrator check and the elevated restart under Wine, whose user is
// a member of the built-in Administrators group (so the answer is known):
// the check says so, and the restart through the shell's "runas" starts the
// program it names, with the arguments it was given, each one whole.
//
//   privileges_check <program that records its start>
// The program (installer_fixture.exe) appends its command line to
// installer-ran.txt beside itself.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/Privileges.h"
#include "tests/windows/Check.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  auto privileges = tarnwall::platform::MakeSystemPrivileges();
  TW_CHECK(privileges->IsAdministrator(), "Wine's user is in the Administrators group");

  const std::filesystem::path program = argv[1];
  const std::filesystem::path marker = program.parent_path() / "installer-ran.txt";
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  const tarnwall::platform::Result started =
      privileges->RestartElevated(program.u16string(), {u"--language", u"sv_SE", u"two words"});
  TW_CHECK(started == tarnwall::platform::kSuccess, "the elevated start is under way: " + std::to_string(started));
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(marker, std::ios::binary);
    std::getline(in, line);
  }
  // The shell quotes the program's path; the arguments follow, the one with
  // a blank quoted.
  TW_CHECK(!line.empty(), "the program was started");
  TW_CHECK(line.find(program.filename().string()) != std::string::npos, "the program's own path: " + line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string tail = "--language sv_SE \"two words\"";
  TW_CHECK(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
           "started with its arguments: " + line);
  return tarnwall::checks::CheckSummary("privileges_check");
}
