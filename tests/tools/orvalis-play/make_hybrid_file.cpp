// Writes a hybrid DSD file (a short MPEG-4 part and one second of DSD64
// noise) for the command-line tests: make_hybrid_file OUT.m4a
#include <cstdio>

#include "support/hybrid/HybridFiles.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_hybrid_file OUT.m4a\n");
    return 2;
  }
  orvalis::test::HybridAtoms atoms;
  atoms.dsd = orvalis::test::makeDSDStream(2, 2822400 / 8);
  const std::string error = orvalis::test::writeHybridFile(argv[1], atoms);
  if (!error.empty()) {
    std::fprintf(stderr, "make_hybrid_file: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
