/*
 * Makes tagged audio fixtures: noise is encoded to a temporary file, which ffmpeg, run as a child
 * process, copies to the final path with the tags added.
 */
#include "LibraryFiles.h"

#include <spawn.h>
#include <sys/wait.h>

#include "support/audio/AudioFixtures.h"

extern char** environ;

namespace orvalis::test {

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn; the list must end in a null
  // pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives -1, just like one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string writeTaggedFile(const TaggedFile& file) {
  // Repeating the extension (b.flac.untagged.flac) lets ffmpeg recognize the format.
  const std::filesystem::path plain = file.path.string() + ".untagged" + file.path.extension().string();
  const PcmSignal signal = makeNoiseSignal(44100, 2, 16, int64_t(file.seconds * 44100), 3);
  const std::string error =
      writeAudioFile(plain, file.alac ? AudioFileKind::alacM4a : AudioFileKind::flac, signal);
  if (!error.empty()) return error;
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", plain.string(), "-c", "copy"};
  for (const std::string& tag : file.tags) {
    argv.push_back("-metadata");
    argv.push_back(tag);
  }
  argv.push_back(file.path.string());
  const int status = runProgram(argv);
  // Removed even if ffmpeg failed, so that a folder scan does not find it as an extra track.
  std::filesystem::remove(plain);
  return status == 0 ? "" : "ffmpeg exited " + std::to_string(status);
}

}  // namespace orvalis::test
