// The administrator check and the elevated restart under Wine, whose user is
// a member of the built-in Administrators group (so the answer is known):
// the check says so, and the restart through the shell's "runas" starts the
// program it names, with no arguments.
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
  const tarnwall::platform::Result started = privileges->RestartElevated(program.u16string());
  TW_CHECK(started == tarnwall::platform::kSuccess, "the elevated start is under way: " + std::to_string(started));
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(marker, std::ios::binary);
    std::getline(in, line);
  }
  // The shell quotes the program's path and passes nothing after it.
  TW_CHECK(!line.empty(), "the program was started");
  TW_CHECK(line.find(program.filename().string()) != std::string::npos && line.back() != ' ' &&
               line.find("installer_fixture.exe\" ") == std::string::npos,
           "started with no arguments: " + line);
  return tarnwall::checks::CheckSummary("privileges_check");
}
