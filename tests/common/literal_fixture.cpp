// A program made only of protected literals: prints each one, one per line.
// The literal scan checks that its file holds none of them in the clear.
#include <cstdio>

#include "common/ProtectedLiteral.h"

int main() {
  std::puts(TW_LITERAL("fixture: the quick brown fox jumps over the lazy dog").Text());
  std::puts(TW_LITERAL("Xq7#fixture").Text());
  std::puts(TW_LITERAL("k9z").Text());
  return 0;
}
