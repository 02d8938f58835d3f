// The stored list's format, and the platform's file of it on disk.
#include "service/StoredList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/StoredFile.h"
#include "tests/support/TempDir.h"

namespace tarnwall {
namespace {

// Builds one good file text, then damages it in seven ways. The list holds both address families,
// and the decoded texts must equal the input byte for byte.
TEST(StoredList, RoundTripsAndRefusesAnyDamage) {
  const std::string texts = "203.0.113.7,2001:db8::1,198.51.100.0";
  const std::string content = EncodeStoredList(texts);
  EXPECT_EQ(content.rfind("tarnwall-list 1 ", 0), 0u);
  EXPECT_EQ(DecodeStoredList(content), std::optional<std::string_view>(texts));
  // An empty list is a valid file and decodes to an engaged optional holding "", while empty
  // content decodes to no value at all.
  EXPECT_EQ(DecodeStoredList(EncodeStoredList("")), std::optional<std::string_view>(""));

  struct Damage {
    const char* name;
    std::string content;
  };
  // The last text byte '0' (0x30) becomes '1' (0x31), so the list ends in the well-formed address
  // 198.51.100.1. The address syntax alone could not show the damage.
  std::string flipped = content;
  flipped.back() ^= 0x01;
  // The prefix "tarnwall-list 1 " is 16 bytes long, so index 20 is the fifth byte after it, inside
  // the digest. The swap still leaves a digit there.
  std::string badDigit = content;
  badDigit[20] = badDigit[20] == '0' ? '1' : '0';
  const Damage damaged[] = {
      {"text bit", flipped},
      {"digest digit", badDigit},
      {"cut short", content.substr(0, content.size() - 1)},
      {"header only", content.substr(0, 30)},
      {"texts appended", content + ",192.0.2.1"},
      {"other version", "tarnwall-list 2 " + content.substr(16)},
      {"empty", ""},
  };
  for (const auto& d : damaged) EXPECT_FALSE(DecodeStoredList(d.content).has_value()) << d.name;
}

// The caller reserves StoredListHeaderBytes() filler bytes ahead of the texts and the seal
// overwrites them. A buffer one byte short of the header must throw.
TEST(StoredList, SealedInPlaceIsTheEncodedFile) {
  const std::string texts = "203.0.113.7,2001:db8::1";
  std::string content(StoredListHeaderBytes(), 'x');
  content += texts;
  SealStoredList(content);
  EXPECT_EQ(content, EncodeStoredList(texts));
  std::string tooShort(StoredListHeaderBytes() - 1, 'x');
  EXPECT_THROW(SealStoredList(tooShort), std::invalid_argument);
}

TEST(StoredFile, IsOwnerOnlyReplacedWholeAndNeverReadThroughALink) {
  namespace fs = std::filesystem;
  test::TempDir dir{"tw-stored"};
  const fs::path file = dir / "list.dat";
  std::string content;
  EXPECT_EQ(platform::ReadStoredFile(file, 1024, content), platform::kFileNotFound);

  ASSERT_EQ(platform::WriteStoredFile(file, "first"), platform::kSuccess);
  ASSERT_EQ(platform::WriteStoredFile(file, "second"), platform::kSuccess);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(platform::ReadStoredFile(file, 1024, content), platform::kSuccess);
  EXPECT_EQ(content, "second");
  // "second" is 6 bytes, one more than the limit of 5. The failed read must also clear the text
  // left in content by the read before it.
  EXPECT_NE(platform::ReadStoredFile(file, 5, content), platform::kSuccess) << "larger than allowed";
  EXPECT_TRUE(content.empty());

  // A link planted at the name: never read through, and a write replaces the
  // link itself, leaving its target alone.
  const fs::path target = dir / "target";
  std::ofstream(target) << "precious";
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_NE(platform::ReadStoredFile(file, 1024, content), platform::kSuccess);
  EXPECT_TRUE(content.empty());
  ASSERT_EQ(platform::WriteStoredFile(file, "third"), platform::kSuccess);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(test::ReadWholeFile(target), "precious");

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_NE(platform::ReadStoredFile(file, 1024, content), platform::kSuccess) << "a directory is no file";
}

}  // namespace
}  // namespace tarnwall
