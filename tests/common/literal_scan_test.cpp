// Scans built programs for the clear text of every protected literal found in
// the product sources. Arguments: <source root> <BuildSettings.h> <fixture>
// <planted> [programs...]. The fixture is also run, to prove its literals
// decode; the planted program holds the fixture's texts in the clear, to
// prove that the scan finds them in a program built like the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using tarnwall::test::ReadWholeFile;
using tarnwall::test::TempDir;

std::string gRoot, gSettings, gFixture, gPlanted;
std::vector<std::string> gPrograms;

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
  std::string text = ReadWholeFile(gSettings);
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
      const std::string text = ReadWholeFile(entry.path());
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

// A short text is searched as a whole C string, with a zero byte on both
// sides, so that a few letters do not match by chance inside machine code or
// at the end of a longer text: the service name is also the last word of the
// window title and part of the product's type names. A clear literal that the
// linker merged into the tail of such a longer string escapes this search;
// texts of 12 characters and more are searched anywhere.
std::string Needle(const std::string& text) {
  return text.size() < 12 ? std::string(1, '\0') + text + std::string(1, '\0') : text;
}

std::uint64_t Little(const std::string& image, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(image[at + i]);
  return value;
}

// The image with the sections of a 64-bit little-endian ELF file that hold
// only numbers by their format (relocations, symbol, hash and version
// tables) masked out. Their bytes are addresses, addends and indices that
// can spell a short text by chance (an addend of 0x6b7370 reads "psk"), and
// no text of the program is ever kept there: strings, code, data and debug
// information are still searched. Any other file is returned unchanged.
std::string WithoutNumberTables(std::string image) {
  if (image.size() < 64 ||
      image.compare(0, 4,
                    "\x7f"
                    "ELF") != 0 ||
      image[4] != 2 || image[5] != 1)
    return image;
  const std::uint64_t tableAt = Little(image, 0x28, 8);
  const std::uint64_t entrySize = Little(image, 0x3A, 2);
  const std::uint64_t count = Little(image, 0x3C, 2);
  if (entrySize < 64 || tableAt > image.size() || count > (image.size() - tableAt) / entrySize) return image;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = static_cast<std::size_t>(tableAt + i * entrySize);
    const auto type = static_cast<std::uint32_t>(Little(image, entry + 4, 4));
    const std::uint64_t offset = Little(image, entry + 0x18, 8);
    const std::uint64_t size = Little(image, entry + 0x20, 8);
    const bool numbers = type == 2 /*SYMTAB*/ || type == 4 /*RELA*/ || type == 5 /*HASH*/ || type == 9 /*REL*/ ||
                         type == 11 /*DYNSYM*/ || type == 19 /*RELR*/ || type == 0x6ffffff6 /*GNU_HASH*/ ||
                         type == 0x6ffffffd /*verdef*/ || type == 0x6ffffffe /*verneed*/ ||
                         type == 0x6fffffff /*versym*/;
    if (!numbers || offset > image.size() || size > image.size() - offset) continue;
    // 0xFF is neither a letter nor the zero byte that bounds a short text,
    // so the mask can hide a match but never make one.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(offset), static_cast<std::ptrdiff_t>(size), '\xff');
  }
  return image;
}

// The literals that stand in the clear in `program`.
std::vector<std::string> ClearTextsIn(const std::string& program, const std::set<std::string>& literals) {
  const std::string image = WithoutNumberTables(ReadWholeFile(program));
  std::vector<std::string> found;
  for (const auto& text : literals) {
    if (!text.empty() && image.find(Needle(text)) != std::string::npos) found.push_back(text);
  }
  return found;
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
  const TempDir temp("literal-fixture");
  const fs::path out = temp / "output.txt";
  std::string cmd = "\"" + gFixture + "\" > \"" + out.string() + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(out), "fixture: the quick brown fox jumps over the lazy dog\nXq7#fixture\nk9z\n");
  std::string image = ReadWholeFile(gFixture);
  ASSERT_FALSE(image.empty());
  for (const char* clear : {"fixture: the quick brown fox", "Xq7#fixture", "k9z"}) {
    EXPECT_EQ(image.find(Needle(clear)), std::string::npos) << clear << " stands in the clear in the fixture";
  }
}

// The same texts written plainly into a program of this build (sanitizer
// and coverage instrumentation included) are found: what the scan leaves
// out cannot hide a clear literal.
TEST(LiteralScan, FindsTextsPlantedInTheClear) {
  const std::set<std::string> planted{"fixture: the quick brown fox jumps over the lazy dog", "Xq7#fixture", "k9z"};
  EXPECT_EQ(ClearTextsIn(gPlanted, planted), std::vector<std::string>(planted.begin(), planted.end()));
}

TEST(LiteralScan, NumberTablesAreLeftOutOnlyInElfFiles) {
  std::string elf(0x100, '\0');
  elf.replace(0, 6,
              "\x7f"
              "ELF\x02\x01");
  elf[0x28] = char(0x80);  // one section header at 0x80
  elf[0x3A] = 64;
  elf[0x3C] = 1;
  elf[0x80 + 4] = 4;              // RELA
  elf[0x80 + 0x18] = char(0xC0);  // at 0xC0, 16 bytes
  elf[0x80 + 0x20] = 16;
  elf.replace(0xC0, 5, std::string("\0psk\0", 5));
  elf.replace(0xE0, 5, std::string("\0abc\0", 5));
  const std::string masked = WithoutNumberTables(elf);
  EXPECT_EQ(masked.find(Needle("psk")), std::string::npos);
  EXPECT_NE(masked.find(Needle("abc")), std::string::npos) << "outside the table the text is found";
  const std::string notElf = "MZ" + elf.substr(2);
  EXPECT_EQ(WithoutNumberTables(notElf), notElf);
}

TEST(LiteralScan, UsesTheScanCannotReadAreReported) {
  const TempDir temp("literal-scan");
  const fs::path& root = temp.Path();
  fs::create_directories(root / "net");
  std::ofstream(root / "net" / "x.cpp") << "auto a = TW_LITERAL(\"plain\").Text();  // TW_LITERAL(x)\n"
                                           "auto b = TW_LITERAL(\"split \" \"text\").Text();\n"
                                           "auto c = TW_LITERAL( R\"(raw)\" ).Text();\n"
                                           "auto d = TW_LITERAL(TARNWALL_NO_SUCH_SETTING).Text();\n";
  std::vector<std::string> unresolved;
  const auto literals = CollectLiterals(root, unresolved);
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
    ASSERT_FALSE(ReadWholeFile(program).empty()) << program;
    for (const auto& text : ClearTextsIn(program, literals)) {
      ADD_FAILURE() << program << " holds the protected text \"" << text << "\" in the clear";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <source root> <BuildSettings.h> <fixture> <planted> [programs...]\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  gSettings = argv[2];
  gFixture = argv[3];
  gPlanted = argv[4];
  gPrograms.push_back(gFixture);
  for (int i = 5; i < argc; ++i) gPrograms.push_back(argv[i]);
  return RUN_ALL_TESTS();
}
