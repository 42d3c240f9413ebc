// Runs only the extraction stage on an archive, for timing it against other extractors.
// Usage: korvane_extract ARCHIVE.zip   (writes the first .sql entry into the current directory)
#include <cstdio>

#include "acquire/zip/zip_extract.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip\n", argv[0]);
    return 2;
  }
  const auto path = korvane::extract_zip(argv[1]);
  if (!path.ok()) {
    std::fputs(path.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
