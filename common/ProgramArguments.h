// The command-line conventions every Tarnwall program keeps, so that each
// explains itself the same way:
//   --help     the usage on standard output, exit 0;
//   --version  "<program> <version>" on standard output, exit 0;
//   a bad argument: "<program>: <what is wrong>" and the usage on standard
//   error, exit kUsageExitCode.
// Header-only: the tools that are no part of the product use it without
// linking the product's libraries.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwall {

inline constexpr int kUsageExitCode = 2;

// Prints the refusal of a bad argument and returns kUsageExitCode.
inline int RefuseArgument(std::string_view program, std::string_view problem, std::string_view usage) {
  std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(program.size()), program.data(),
               static_cast<int>(problem.size()), problem.data(), static_cast<int>(usage.size()), usage.data());
  std::fflush(stderr);
  return kUsageExitCode;
}

// Answers --help and --version wherever they stand among the arguments
// (--help first when both are given). Returns the exit code when one was
// answered and the program should end, nothing when neither was given.
inline std::optional<int> AnswerHelpOrVersion(int argc, const char* const* argv, std::string_view program,
                                              std::string_view version, std::string_view usage) {
  bool help = false, showVersion = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    help = help || argument == "--help";
    showVersion = showVersion || argument == "--version";
  }
  if (help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
  } else if (showVersion) {
    std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(version.size()),
                version.data());
  } else {
    return std::nullopt;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tarnwall
