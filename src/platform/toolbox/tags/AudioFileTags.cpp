#include "platform/toolbox/tags/AudioFileTags.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace orvalis {

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};

struct DictionaryFreer {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// Container metadata first, then the audio stream's (Ogg and some MP4
// writers put tags on the stream). Keys match without regard to case.
std::optional<std::string> tag(const AVFormatContext& format, const char* key) {
  if (const AVDictionaryEntry* e = av_dict_get(format.metadata, key, nullptr, 0))
    return std::string(e->value);
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    if (format.streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (const AVDictionaryEntry* e = av_dict_get(format.streams[i]->metadata, key, nullptr, 0)) {
      return std::string(e->value);
    }
  }
  return std::nullopt;
}

int leadingNumber(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || n < 0 || n > 1000000) return 0;
  return int(n);
}

}  // namespace

bool readAudioFileTags(const std::string& path, AudioFileTags* tags) {
  *tags = AudioFileTags{};
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
  struct stat info;
  // A pipe or device would block the open for good.
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;

  AVDictionary* rawOptions = nullptr;
  av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
  AVFormatContext* rawFormat = nullptr;
  // The explicit protocol keeps a path with a colon from naming another one.
  const std::string url = "file:" + path;
  const int r = avformat_open_input(&rawFormat, url.c_str(), nullptr, &rawOptions);
  std::unique_ptr<AVDictionary, DictionaryFreer> options(rawOptions);
  if (r < 0) return false;
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  // Durations of some containers are known only after a look at the packets.
  if (format->duration <= 0) avformat_find_stream_info(format.get(), nullptr);

  const AVFormatContext& f = *format;
  tags->title = tag(f, "title").value_or("");
  tags->album = tag(f, "album").value_or("");
  tags->artist = tag(f, "artist").value_or("");
  tags->comment = tag(f, "comment").value_or("");
  if (auto track = tag(f, "track")) tags->trackNumber = leadingNumber(*track);
  if (tags->trackNumber == 0) {
    if (auto track = tag(f, "tracknumber")) tags->trackNumber = leadingNumber(*track);
  }
  for (unsigned i = 0; i < f.nb_streams; ++i) {
    if (f.streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    tags->codec = avcodec_get_name(f.streams[i]->codecpar->codec_id);
    break;
  }
  if (f.duration > 0) tags->duration = double(f.duration) / AV_TIME_BASE;
  tags->iTunNORM = tag(f, "iTunNORM");
  tags->replayGainTrackGain = tag(f, "REPLAYGAIN_TRACK_GAIN");
  return true;
}

}  // namespace orvalis
