// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes. Tests running side by side never share one.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tarnwall::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnwall-test") {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path = base / (prefix + "-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(path)) break;
    }
    path = std::filesystem::canonical(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  const std::filesystem::path& Path() const { return path; }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }

 private:
  std::filesystem::path path;
};

inline std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps a path in double quotes for a shell command line.
inline std::string Quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace tarnwall::test
