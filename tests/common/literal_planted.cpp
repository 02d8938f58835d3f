// The literal fixture's texts written plainly, as a program would hold them
// had it forgotten to protect them. The literal scan must find every one.
#include <cstdio>

#include "common/Log.h"

int main(int argc, char**) {
  // Used, so that no build drops them; the log call links what a product
  // program links.
  const char* texts[] = {"fixture: the quick brown fox jumps over the lazy dog", "Xq7#fixture", "k9z"};
  for (const char* text : texts) std::puts(text);
  if (argc > 5) tarnwall::WriteLogLine("/dev/null", texts[0]);
  return 0;
}
