// The stored list's format, its base and journal on disk, and the
// platform's file of it.
#include "service/StoredList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filter/FilterEngine.h"
#include "platform/StoredFile.h"
#include "tests/support/FakePacketFilter.h"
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

TEST(StoredFile, AppendsOnlyToTheUsersOwnFileNeverThroughALink) {
  namespace fs = std::filesystem;
  test::TempDir dir{"tw-append"};
  const fs::path file = dir / "journal";
  EXPECT_EQ(platform::AppendStoredFile(file, "x"), platform::kFileNotFound) << "appends never create";
  ASSERT_EQ(platform::WriteStoredFile(file, "head,"), platform::kSuccess);
  ASSERT_EQ(platform::AppendStoredFile(file, "one,"), platform::kSuccess);
  ASSERT_EQ(platform::AppendStoredFile(file, "two,"), platform::kSuccess);
  EXPECT_EQ(test::ReadWholeFile(file), "head,one,two,");

  const fs::path target = dir / "target";
  std::ofstream(target) << "precious";
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_NE(platform::AppendStoredFile(file, "three,"), platform::kSuccess);
  EXPECT_EQ(test::ReadWholeFile(target), "precious");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_NE(platform::AppendStoredFile(file, "three,"), platform::kSuccess);
}

TEST(StoredFile, LeftoversOfAnInterruptedWriteGoAndNothingElse) {
  namespace fs = std::filesystem;
  test::TempDir dir{"tw-leftovers"};
  const fs::path file = dir / "tw_list.dat";
  ASSERT_EQ(platform::WriteStoredFile(file, "kept"), platform::kSuccess);
  const std::vector<std::string> leftovers{".tw_list.dat.a1B2c3", ".tw_list.jnl.zZ9y8X"};
  const std::vector<std::string> others{".tw_list.dat.toolong", ".other.dat.a1B2c3", "tw_list.dat.a1B2c3",
                                        "tw_list.jnl"};
  for (const auto& name : leftovers) std::ofstream(dir / name) << "partial";
  for (const auto& name : others) std::ofstream(dir / name) << "other";
  StoredList(file).RemoveLeftovers();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(test::ReadWholeFile(file), "kept");
}

// ---- the base and its journal, through an engine -------------------------

std::vector<std::string> Sorted(const std::string& commaSeparated) {
  std::vector<std::string> texts;
  std::istringstream in(commaSeparated);
  for (std::string t; std::getline(in, t, ',');) texts.push_back(t);
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::vector<std::u16string> V4(std::size_t first, std::size_t count) {
  std::vector<std::u16string> texts;
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string t =
        "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    texts.emplace_back(t.begin(), t.end());
  }
  return texts;
}

class StoredListFiles : public ::testing::Test {
 protected:
  std::unique_ptr<FilterEngine> NewEngine() {
    auto engine = std::make_unique<FilterEngine>(
        std::make_unique<test::FakePacketFilter>(std::make_shared<test::FakePacketFilterState>()));
    engine->Open();
    return engine;
  }
  // What a fresh engine holds after restoring the files.
  std::vector<std::string> Restored(StoredList::Restored expected = StoredList::Restored::kApplied) {
    auto fresh = NewEngine();
    StoredList reader(file);
    EXPECT_EQ(reader.Restore(*fresh), expected);
    return Sorted(fresh->HeldTexts());
  }
  std::string Journal() const { return test::ReadWholeFile(StoredList(file).JournalPath()); }

  test::TempDir dir{"tw-journal"};
  std::filesystem::path file = dir / "tw_list.dat";
};

TEST_F(StoredListFiles, ASmallChangeIsAppendedAndAChangeAsLargeAsTheBaseFoldsIntoANewOne) {
  auto engine = NewEngine();
  StoredList stored(file);
  engine->AddBlockFilters(V4(0, 2000));
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  const std::string base = test::ReadWholeFile(file);
  const std::uint64_t wholeBytes = stored.BytesWritten();

  // Ten out, ten in, and one out and in again: one record of that size.
  engine->RemoveBlockFilters(V4(0, 10));
  engine->AddBlockFilters(V4(5000, 10));
  engine->RemoveBlockFilters({u"10.0.0.20"});
  engine->AddBlockFilters({u"10.0.0.20"});
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  EXPECT_EQ(test::ReadWholeFile(file), base) << "the base is not rewritten";
  EXPECT_LT(stored.BytesWritten() - wholeBytes, 500u);
  EXPECT_EQ(Restored(), Sorted(engine->HeldTexts()));
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  EXPECT_LT(stored.BytesWritten() - wholeBytes, 500u) << "nothing changed, nothing written";

  // Changes that would take the journal past the base's size: a new base,
  // an empty journal naming it.
  engine->RemoveBlockFilters(V4(100, 1900));
  engine->AddBlockFilters(V4(9000, 1000));
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  EXPECT_NE(test::ReadWholeFile(file), base);
  EXPECT_EQ(Journal(), EncodeJournalHeader(test::ReadWholeFile(file)));
  EXPECT_EQ(Restored(), Sorted(engine->HeldTexts()));

  // A reset stops the change log: the next store writes a whole base.
  engine->Reset();
  engine->AddBlockFilters(V4(0, 3));
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  EXPECT_EQ(Restored(), Sorted(engine->HeldTexts()));
  EXPECT_EQ(Journal(), EncodeJournalHeader(test::ReadWholeFile(file)));
}

// The faults a crash, the disk or another program leave: what a restart
// holds, and that the next store starts a sound pair of files again.
struct JournalFault {
  const char* name;
  // Spoils the files after a base of 0..99 and a record that added
  // 100..109 and removed 0..4.
  void (*spoil)(const std::filesystem::path& base, const std::filesystem::path& journal);
  StoredList::Restored restored;
  std::size_t held;  // addresses held after the restore
};

class StoredListFaults : public StoredListFiles, public ::testing::WithParamInterface<JournalFault> {};

TEST_P(StoredListFaults, RestoreHoldsWhatIsWholeAndTheNextStoreWritesABase) {
  const JournalFault& fault = GetParam();
  {
    auto engine = NewEngine();
    StoredList stored(file);
    engine->AddBlockFilters(V4(0, 100));
    ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
    engine->AddBlockFilters(V4(100, 10));
    engine->RemoveBlockFilters(V4(0, 5));
    ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  }
  const std::filesystem::path journal = StoredList(file).JournalPath();
  fault.spoil(file, journal);
  auto engine = NewEngine();
  StoredList stored(file);
  EXPECT_EQ(stored.Restore(*engine), fault.restored);
  EXPECT_EQ(engine->ActiveFilterCount(), static_cast<std::int32_t>(fault.held));
  // The next change is stored in files that restore to what is held.
  engine->AddBlockFilters({u"192.0.2.1"});
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  EXPECT_EQ(Restored(), Sorted(engine->HeldTexts()));
}

void Rewrite(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << content;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoredListFaults,
    ::testing::Values(JournalFault{"whole", [](const auto&, const auto&) {}, StoredList::Restored::kApplied, 105},
                      JournalFault{"tornTail",
                                   [](const auto&, const auto& journal) {
                                     const std::string j = test::ReadWholeFile(journal);
                                     Rewrite(journal, j.substr(0, j.size() - 3));
                                   },
                                   StoredList::Restored::kApplied, 100},
                      JournalFault{"damagedRecord",
                                   [](const auto&, const auto& journal) {
                                     std::string j = test::ReadWholeFile(journal);
                                     j[j.size() - 2] ^= 0x01;
                                     Rewrite(journal, j);
                                   },
                                   StoredList::Restored::kApplied, 100},
                      JournalFault{"journalOfAnotherBase",
                                   [](const auto&, const auto& journal) {
                                     std::string j = test::ReadWholeFile(journal);
                                     j[20] = j[20] == '0' ? '1' : '0';
                                     Rewrite(journal, j);
                                   },
                                   StoredList::Restored::kApplied, 100},
                      JournalFault{"journalGone",
                                   [](const auto&, const auto& journal) { std::filesystem::remove(journal); },
                                   StoredList::Restored::kApplied, 100},
                      JournalFault{"journalALink",
                                   [](const auto&, const auto& journal) {
                                     const auto elsewhere = journal.parent_path() / "elsewhere";
                                     std::filesystem::rename(journal, elsewhere);
                                     std::filesystem::create_symlink(elsewhere, journal);
                                   },
                                   StoredList::Restored::kApplied, 100},
                      JournalFault{"damagedBase",
                                   [](const auto& base, const auto&) {
                                     std::string b = test::ReadWholeFile(base);
                                     b.back() ^= 0x01;
                                     Rewrite(base, b);
                                   },
                                   StoredList::Restored::kDamaged, 0},
                      JournalFault{"baseALink",
                                   [](const auto& base, const auto&) {
                                     const auto elsewhere = base.parent_path() / "elsewhere";
                                     std::filesystem::rename(base, elsewhere);
                                     std::filesystem::create_symlink(elsewhere, base);
                                   },
                                   StoredList::Restored::kDamaged, 0},
                      JournalFault{"baseWritableByOthers",
                                   [](const auto& base, const auto&) {
                                     std::filesystem::permissions(
                                         base,
                                         std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                         std::filesystem::perm_options::add);
                                   },
                                   StoredList::Restored::kDamaged, 0},
                      JournalFault{"journalWritableByGroup",
                                   [](const auto&, const auto& journal) {
                                     std::filesystem::permissions(journal, std::filesystem::perms::group_write,
                                                                  std::filesystem::perm_options::add);
                                   },
                                   StoredList::Restored::kApplied, 100},
                      JournalFault{"baseOwnedByAnother",
                                   [](const auto& base, const auto&) {
                                     // Only root can give a file away; elsewhere the row holds trivially.
                                     if (::geteuid() == 0)
                                       ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
                                     else
                                       std::filesystem::remove(base);
                                   },
                                   StoredList::Restored::kDamaged, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoredListFiles, ATextTheEngineNoLongerTakesIsDroppedFromTheFilesAtTheNextStore) {
  {
    auto engine = NewEngine();
    StoredList stored(file);
    engine->AddBlockFilters(V4(0, 100));
    ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  }
  auto engine = NewEngine();
  engine->SetNeverBlocked({"10.0.0.7"});
  StoredList stored(file);
  ASSERT_EQ(stored.Restore(*engine), StoredList::Restored::kApplied);
  EXPECT_EQ(engine->ActiveFilterCount(), 99);
  engine->AddBlockFilters({u"192.0.2.1"});
  ASSERT_EQ(stored.Store(*engine), platform::kSuccess);
  EXPECT_EQ(test::ReadWholeFile(file).find("10.0.0.7,"), std::string::npos) << "a whole base, without it";
  EXPECT_EQ(Restored(), Sorted(engine->HeldTexts()));
}

TEST(StoredListLimit, NoListIsWrittenThatItsReaderRefuses) {
  test::TempDir dir{"tw-limit"};
  auto engine = std::make_unique<FilterEngine>(
      std::make_unique<test::FakePacketFilter>(std::make_shared<test::FakePacketFilterState>()));
  engine->Open();
  engine->AddBlockFilters(V4(0, 1000));
  const std::size_t size = StoredListHeaderBytes() + engine->HeldTexts().size();
  StoredList tight(dir / "tw_list.dat", size - 1);
  EXPECT_EQ(tight.Store(*engine), platform::kFileTooLarge);
  EXPECT_FALSE(std::filesystem::exists(dir / "tw_list.dat"));
  StoredList exact(dir / "tw_list.dat", size);
  ASSERT_EQ(exact.Store(*engine), platform::kSuccess);
  auto fresh = std::make_unique<FilterEngine>(
      std::make_unique<test::FakePacketFilter>(std::make_shared<test::FakePacketFilterState>()));
  fresh->Open();
  EXPECT_EQ(StoredList(dir / "tw_list.dat", size).Restore(*fresh), StoredList::Restored::kApplied);
  EXPECT_EQ(fresh->ActiveFilterCount(), 1000);
}

TEST(StoredListLimit, SixMillionAddressesInTheirLongIpv6SpellingReadBack) {
  // 2001:0db8:0000:0000:0000:0000:xxxx:xxxx, 39 bytes and a comma each.
  constexpr std::size_t kCount = 6'000'000;
  std::string content(StoredListHeaderBytes(), ' ');
  content.reserve(StoredListHeaderBytes() + kCount * 40);
  static constexpr char kHex[] = "0123456789abcdef";
  char text[40] = "2001:0db8:0000:0000:0000:0000:0000:0000";
  for (std::size_t i = 0; i < kCount; ++i) {
    for (int k = 0; k < 8; ++k) text[38 - k - (k >= 4 ? 1 : 0)] = kHex[(i >> (4 * k)) & 15];
    if (i != 0) content.push_back(',');
    content.append(text, 39);
  }
  ASSERT_LE(content.size(), kMaxStoredListBytes);
  SealStoredList(content);
  test::TempDir dir{"tw-six"};
  ASSERT_EQ(platform::WriteStoredFile(dir / "tw_list.dat", content), platform::kSuccess);
  std::string read;
  ASSERT_EQ(platform::ReadStoredFile(dir / "tw_list.dat", kMaxStoredListBytes, read), platform::kSuccess);
  EXPECT_TRUE(read == content);
  EXPECT_TRUE(DecodeStoredList(read).has_value());
}

}  // namespace
}  // namespace tarnwall
