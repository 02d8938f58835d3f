// Scans built programs for the clear text of every protected literal found in
// the product sources. Arguments: <source root> <BuildSettings.h> <fixture>
// [programs...]. The fixture is also run, to prove its literals decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string gRoot, gSettings, gFixture;
std::vector<std::string> gPrograms;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Undoes the escapes a C++ string literal may carry.
std::string Unescape(const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    char c = body[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'x': {
        std::size_t used = 0;
        out += static_cast<char>(std::stoi(body.substr(i + 1, 2), &used, 16));
        i += used;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> SettingsMacros() {
  std::map<std::string, std::string> macros;
  std::regex define(R"re(#define\s+([A-Z_][A-Z0-9_]*)\s+"((?:[^"\\]|\\.)*)")re");
  std::string text = ReadFile(gSettings);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), define); it != std::sregex_iterator(); ++it) {
    macros[(*it)[1]] = Unescape((*it)[2]);
  }
  return macros;
}

// Every TW_LITERAL("...") or TW_LITERAL(MACRO) in the product folders under
// `root`. Any other use (concatenated or raw strings, a variable...) would
// escape the scan, so it is reported in `unresolved` with its place.
std::set<std::string> CollectLiterals(const fs::path& root, std::vector<std::string>& unresolved) {
  const auto macros = SettingsMacros();
  const std::regex start(R"re(\bTW_LITERAL\s*\()re");
  const std::regex use(R"re(TW_LITERAL\s*\(\s*(?:"((?:[^"\\]|\\.)*)"|([A-Z_][A-Z0-9_]*))\s*\))re");
  std::set<std::string> found;
  for (const char* dir : {"common", "net", "filter", "service", "panel", "platform"}) {
    fs::path base = root / dir;
    if (!fs::exists(base)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string text = ReadFile(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it) {
        const auto at = text.begin() + it->position();
        const auto lineStart = std::find(std::make_reverse_iterator(at), text.rend(), '\n').base();
        const std::string_view before(&*lineStart, static_cast<std::size_t>(at - lineStart));
        if (before.find("//") != std::string_view::npos || before.find("#define") != std::string_view::npos) {
          continue;  // named in a comment, or the macro's own definition
        }
        const std::size_t line = 1 + std::count(text.begin(), at, '\n');
        const std::string place = entry.path().string() + ":" + std::to_string(line);
        std::smatch m;
        if (!std::regex_search(at, text.end(), m, use, std::regex_constants::match_continuous)) {
          unresolved.push_back(place + ": " + std::string(at, std::find(at, text.end(), '\n')));
        } else if (m[1].matched) {
          found.insert(Unescape(m[1]));
        } else if (auto macro = macros.find(m[2]); macro != macros.end()) {
          found.insert(macro->second);
        } else {
          unresolved.push_back(place + ": " + std::string(m[2]));
        }
      }
    }
  }
  return found;
}

// A short text is searched with its terminator, as a C string would be stored,
// so that three letters do not match by chance inside machine code.
std::string Needle(const std::string& text) {
  return text.size() < 8 ? text + std::string(1, '\0') : text;
}

TEST(LiteralScan, SourcesNameLiterals) {
  std::vector<std::string> unresolved;
  auto literals = CollectLiterals(gRoot, unresolved);
  EXPECT_TRUE(unresolved.empty()) << "TW_LITERAL with an argument the scan cannot resolve: "
                                  << (unresolved.empty() ? "" : unresolved.front());
  EXPECT_TRUE(literals.count("Xq7#fixture") == 0) << "the fixture's literals belong to tests/";
  EXPECT_GT(literals.size(), 0u);
}

TEST(LiteralScan, FixtureDecodesItsLiteralsAtRunTime) {
  fs::path out = fs::temp_directory_path() / ("literal_fixture_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt");
  std::string cmd = "\"" + gFixture + "\" > \"" + out.string() + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(out), "fixture: the quick brown fox jumps over the lazy dog\nXq7#fixture\nk9z\n");
  fs::remove(out);
  std::string image = ReadFile(gFixture);
  ASSERT_FALSE(image.empty());
  for (const char* clear : {"fixture: the quick brown fox", "Xq7#fixture", "k9z"}) {
    EXPECT_EQ(image.find(Needle(clear)), std::string::npos) << clear << " stands in the clear in the fixture";
  }
}

TEST(LiteralScan, UsesTheScanCannotReadAreReported) {
  const fs::path root = fs::temp_directory_path() /
                        ("literal_scan_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(root / "net");
  std::ofstream(root / "net" / "x.cpp") << "auto a = TW_LITERAL(\"plain\").Text();  // TW_LITERAL(x)\n"
                                         "auto b = TW_LITERAL(\"split \" \"text\").Text();\n"
                                         "auto c = TW_LITERAL( R\"(raw)\" ).Text();\n"
                                         "auto d = TW_LITERAL(TARNWALL_NO_SUCH_SETTING).Text();\n";
  std::vector<std::string> unresolved;
  const auto literals = CollectLiterals(root, unresolved);
  fs::remove_all(root);
  EXPECT_EQ(literals, std::set<std::string>{"plain"});
  ASSERT_EQ(unresolved.size(), 3u);
  EXPECT_NE(unresolved[0].find("x.cpp:2"), std::string::npos) << unresolved[0];
  EXPECT_NE(unresolved[1].find("x.cpp:3"), std::string::npos) << unresolved[1];
  EXPECT_NE(unresolved[2].find("x.cpp:4"), std::string::npos) << unresolved[2];
}

TEST(LiteralScan, NoProgramHoldsAClearText) {
  std::vector<std::string> unresolved;
  const auto literals = CollectLiterals(gRoot, unresolved);
  for (const auto& program : gPrograms) {
    std::string image = ReadFile(program);
    ASSERT_FALSE(image.empty()) << program;
    for (const auto& text : literals) {
      if (text.empty()) continue;
      EXPECT_EQ(image.find(Needle(text)), std::string::npos)
          << program << " holds the protected text \"" << text << "\" in the clear";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <source root> <BuildSettings.h> <fixture> [programs...]\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  gSettings = argv[2];
  gFixture = argv[3];
  gPrograms.push_back(gFixture);
  for (int i = 4; i < argc; ++i) gPrograms.push_back(argv[i]);
  return RUN_ALL_TESTS();
}
