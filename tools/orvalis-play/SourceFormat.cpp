/*
 * Opens a file with the decoder and reports its channel count and whether it holds float PCM.
 */
#include "SourceFormat.h"

#include <memory>

#include "platform/toolbox/file/ExtAudioFile.h"

namespace orvalis::play {

std::optional<SourceFormat> sourceFormatOf(const std::string& path) {
  std::unique_ptr<ExtAudioFile> file;
  AudioStreamBasicDescription format{};
  if (ExtAudioFile::open(path, &file) != ExtAudioFileStatus::ok ||
      file->fileDataFormat(&format) != ExtAudioFileStatus::ok)
    return std::nullopt;
  // Flag bits take their meaning from the format ID, so the float flag counts only for linear PCM.
  return SourceFormat{format.mChannelsPerFrame, format.mFormatID == kAudioFormatLinearPCM &&
                                                    (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0};
}

}  // namespace orvalis::play
