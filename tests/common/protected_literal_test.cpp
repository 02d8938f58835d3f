/*
 * Checks that enciphered literals read back correctly and that a thread decodes into a copy of its
 * own, which is zeroed when the thread ends. The first tests go through TW_LITERAL and Text(); the
 * middle ones call Encipher and MakeKey directly to pin the key's byte order and its lack of zero
 * bytes. The last reads an ended thread's copy through an observer that hands the bytes to the
 * main thread in globals.
 */
#include "common/ProtectedLiteral.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* Greeting() { return TW_LITERAL("a protected greeting, 34 bytes").Text(); }

TEST(ProtectedLiteral, TextTwiceGivesSamePointerAndText) {
  auto& lit = TW_LITERAL("same pointer");
  const char* first = lit.Text();
  const char* second = lit.Text();
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "same pointer");
  EXPECT_EQ(lit.size(), std::strlen("same pointer"));
}

TEST(ProtectedLiteral, EachThreadDecodesItsOwnCopyWhateverTheOrder) {
  // Main thread first, then a second thread.
  const char* mine = Greeting();
  const char* theirs = nullptr;
  std::string theirText;
  std::thread([&] {
    theirs = Greeting();
    // Copied inside the thread, because the decoded buffer ends with it: after the join `theirs`
    // is only compared, not read.
    theirText = theirs;
  }).join();
  EXPECT_STREQ(mine, "a protected greeting, 34 bytes");
  EXPECT_EQ(theirText, "a protected greeting, 34 bytes");
  EXPECT_NE(mine, theirs);

  // A second thread first, while this thread has not used the literal yet.
  auto local = [] { return TW_LITERAL("second thread first").Text(); };
  std::string early;
  std::thread([&] { early = local(); }).join();
  EXPECT_EQ(early, "second thread first");
  EXPECT_STREQ(local(), "second thread first");
}

TEST(ProtectedLiteral, KeyBytesRepeatFromPositionEight) {
  using namespace tarnwall::literal_detail;
  constexpr std::uint64_t key = 0x0807060504030201ULL;
  constexpr auto e = Encipher<key>("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  for (std::size_t j = 0; j < e.size(); ++j) {
    const char plain = j < 26 ? static_cast<char>('A' + j) : '\0';
    // Key bytes apply lowest first and wrap: at j = 8, 'I' (0x49) meets 0x01 again and gives 0x48.
    // The terminator at j = 26 is enciphered too, with 0x03.
    EXPECT_EQ(static_cast<unsigned char>(e[j]), static_cast<unsigned char>(plain) ^ ((j % 8) + 1)) << j;
  }
  tarnwall::ProtectedLiteral<key, 27> copy(e);
  EXPECT_STREQ(copy.Text(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(ProtectedLiteral, KeysDifferPerLiteralAndHaveNoZeroByte) {
  using namespace tarnwall::literal_detail;
  constexpr auto a = MakeKey("x.cpp", 1, 0);
  constexpr auto b = MakeKey("x.cpp", 1, 1);
  constexpr auto c = MakeKey("y.cpp", 1, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  for (auto k : {a, b, c}) {
    // A zero key byte would leave its characters readable, since x ^ 0 is x.
    for (int byte = 0; byte < 8; ++byte) EXPECT_NE((k >> (8 * byte)) & 0xFF, 0u);
  }
}

// Destructors of thread_local objects run in reverse order of construction,
// so an observer constructed before the literal sees the literal's bytes after
// its clean-up has run, while the thread's storage still exists.
std::array<unsigned char, 32> gAfterExit;
std::atomic<bool> gObserved{false};

struct ExitObserver {
  const char* watched = nullptr;
  std::size_t length = 0;
  ~ExitObserver() {
    std::memcpy(gAfterExit.data(), watched, length);
    gObserved = true;
  }
};

TEST(ProtectedLiteral, EndedThreadCopyHoldsOnlyZeros) {
  // The filler tells wiped bytes from bytes never copied: 20 characters and the terminator make
  // length 21, so index 21 must still hold 0xEE. A longer literal must leave room for that guard
  // within the 32 bytes.
  gAfterExit.fill(0xEE);
  std::size_t length = 0;
  std::thread([&] {
    thread_local ExitObserver observer;
    auto& lit = TW_LITERAL("wiped at thread exit");
    observer.watched = lit.Text();
    observer.length = lit.size() + 1;
    length = observer.length;
    ASSERT_STREQ(observer.watched, "wiped at thread exit");
  }).join();
  ASSERT_TRUE(gObserved);
  for (std::size_t j = 0; j < length; ++j) EXPECT_EQ(gAfterExit[j], 0) << j;
  EXPECT_EQ(gAfterExit[length], 0xEE);
}

}  // namespace
