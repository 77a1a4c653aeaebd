#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvalis::test {

// Runs a program with these arguments (no shell) and answers its exit status.
int runProgram(const std::vector<std::string>& argv);

// A tagged audio file written by the fixture writer and tagged by the
// ffmpeg tool: `tags` are "key=value" metadata. Answers "" or what failed.
struct TaggedFile {
  std::filesystem::path path;
  bool alac = false;  // else FLAC
  double seconds = 2;
  std::vector<std::string> tags;
};
std::string writeTaggedFile(const TaggedFile& file);

}  // namespace orvalis::test
