/*
 * Walks the nested boxes of an MPEG-4 file to collect one track's timescales, media duration and
 * edit list, and turns such timing into a length in frames. readMp4TrackTiming() finds the movie
 * box and hands its track boxes to readTrack(), whose helpers copy small boxes into memory and
 * check their size before picking out fields. The walkers of one call draw on a shared box budget,
 * so nesting cannot multiply the work. mp4EditedLength() and parseITunSMPB() touch no file: they
 * work on the collected numbers and on the tag's text.
 */
#include "platform/toolbox/file/Mp4Timing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace orvalis {

namespace {

// Packs the four letters in file order, first letter highest, so the result compares directly with
// be32() of a header: "moov" gives 0x6D6F6F76.
constexpr uint32_t boxType(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

// Bounds for hostile files: boxes looked at in all, and edit entries kept.
constexpr int kMaxBoxes = 1 << 14;
constexpr uint32_t kMaxEdits = 1024;

class FileReader final {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info;
    // A failed open or something other than a regular file leaves the size at 0, which
    // readMp4TrackTiming() takes as nothing to read.
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = uint64_t(info.st_size);
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  uint64_t size() const { return size_; }
  bool read(uint64_t offset, void* out, size_t bytes) const {
    // The offset is compared first so that the subtraction cannot wrap below zero.
    if (fd_ < 0 || offset > size_ || bytes > size_ - offset) return false;
    auto* p = static_cast<uint8_t*>(out);
    while (bytes > 0) {
      // pread may deliver fewer bytes than asked, hence the loop. It leaves the file position
      // alone, so nested walkers can share one reader.
      const ssize_t n = ::pread(fd_, p, bytes, off_t(offset));
      if (n <= 0) return false;
      p += n;
      offset += uint64_t(n);
      bytes -= size_t(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}

struct Box {
  uint32_t type = 0;
  uint64_t body = 0;  // offset of the contents
  uint64_t end = 0;   // offset after the box
};

// Walks the boxes between two offsets of a file.
class BoxWalker final {
 public:
  BoxWalker(const FileReader& file, uint64_t begin, uint64_t end, int* budget)
      : file_(file), at_(begin), end_(end), budget_(budget) {}

  bool next(Box* box) {
    // Budget is spent only when a header still fits in the range. False means the end of the
    // range, a spent budget or a malformed box alike; callers cannot tell them apart.
    if (at_ >= end_ || end_ - at_ < 8 || --*budget_ < 0) return false;
    uint8_t header[16];
    if (!file_.read(at_, header, 8)) return false;
    uint64_t size = be32(header);
    uint64_t headerSize = 8;
    // Size 1 announces a 64-bit size after the type, making the header 16 bytes; size 0 means the
    // box runs to the end of the enclosing range.
    if (size == 1) {
      if (end_ - at_ < 16 || !file_.read(at_ + 8, header + 8, 8)) return false;
      size = be64(header + 8);
      headerSize = 16;
    } else if (size == 0) {
      size = end_ - at_;
    }
    // The size counts the header too. A smaller value would make body pass end and could stall the
    // walk; a larger one would leave the parent box.
    if (size < headerSize || size > end_ - at_) return false;
    box->type = be32(header + 4);
    box->body = at_ + headerSize;
    box->end = at_ + size;
    at_ = box->end;
    return true;
  }

 private:
  const FileReader& file_;
  uint64_t at_;
  uint64_t end_;
  int* budget_;
};

// The contents of a small box (the timing boxes are a few dozen bytes).
bool readBody(const FileReader& file, const Box& box, std::vector<uint8_t>* body, size_t limit) {
  const uint64_t size = box.end - box.body;
  if (size > limit) return false;
  body->resize(size_t(size));
  return size == 0 || file.read(box.body, body->data(), size_t(size));
}

// mvhd and mdhd share their layout: version, flags, two dates, timescale, duration.
bool readTimescaleAndDuration(const FileReader& file, const Box& box, uint32_t* timescale,
                              uint64_t* duration) {
  std::vector<uint8_t> b;
  if (!readBody(file, box, &b, 4096) || b.size() < 4) return false;
  // Version 1 has 8-byte dates, so the timescale sits at 4 + 8 + 8 = 20 and the duration is
  // 64-bit; version 0 has 4-byte dates, giving 12 and a 32-bit duration.
  if (b[0] == 1) {
    if (b.size() < 32) return false;
    *timescale = be32(&b[20]);
    *duration = be64(&b[24]);
  } else {
    if (b.size() < 20) return false;
    *timescale = be32(&b[12]);
    *duration = be32(&b[16]);
  }
  return true;
}

bool readTrackId(const FileReader& file, const Box& box, uint32_t* id) {
  std::vector<uint8_t> b;
  if (!readBody(file, box, &b, 4096) || b.size() < 4) return false;
  // The track id follows the same two dates, so its offset also depends on the version.
  const size_t at = b[0] == 1 ? 20 : 12;
  if (b.size() < at + 4) return false;
  *id = be32(&b[at]);
  return true;
}

bool readEdits(const FileReader& file, const Box& box, std::vector<Mp4TrackTiming::Edit>* edits) {
  std::vector<uint8_t> b;
  if (!readBody(file, box, &b, 8 + size_t(kMaxEdits) * 20) || b.size() < 8) return false;
  const bool wide = b[0] == 1;
  // An entry is a duration, a media time and a 4-byte rate: 8 + 8 + 4 or 4 + 4 + 4 bytes. The rate
  // is not read.
  const size_t entrySize = wide ? 20 : 12;
  const uint32_t count = be32(&b[4]);
  if (count > kMaxEdits || b.size() < 8 + size_t(count) * entrySize) return false;
  edits->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = &b[8 + size_t(i) * entrySize];
    Mp4TrackTiming::Edit edit;
    if (wide) {
      edit.segmentDuration = be64(e);
      edit.mediaTime = int64_t(be64(e + 8));
    } else {
      edit.segmentDuration = be32(e);
      // The signed cast keeps an empty edit negative: 0xFFFFFFFF becomes -1, not 4294967295.
      edit.mediaTime = int32_t(be32(e + 4));
    }
    edits->push_back(edit);
  }
  return true;
}

struct Track {
  uint32_t id = 0;
  bool haveId = false;
  uint32_t mediaTimescale = 0;
  uint64_t mediaDuration = 0;
  std::vector<Mp4TrackTiming::Edit> edits;
};

bool readTrack(const FileReader& file, const Box& trak, int* budget, Track* track) {
  BoxWalker children(file, trak.body, trak.end, budget);
  Box box;
  while (children.next(&box)) {
    if (box.type == boxType("tkhd")) {
      track->haveId = readTrackId(file, box, &track->id);
    } else if (box.type == boxType("edts")) {
      BoxWalker inner(file, box.body, box.end, budget);
      Box elst;
      while (inner.next(&elst)) {
        // An unreadable edit list rejects the whole track rather than passing as a track without
        // edits.
        if (elst.type == boxType("elst") && !readEdits(file, elst, &track->edits)) return false;
      }
    } else if (box.type == boxType("mdia")) {
      BoxWalker inner(file, box.body, box.end, budget);
      Box mdhd;
      while (inner.next(&mdhd)) {
        if (mdhd.type == boxType("mdhd") &&
            !readTimescaleAndDuration(file, mdhd, &track->mediaTimescale, &track->mediaDuration)) {
          return false;
        }
      }
    }
  }
  return track->haveId;
}

}  // namespace

std::optional<Mp4TrackTiming> readMp4TrackTiming(const std::string& path, uint32_t trackId) {
  const FileReader file(path);
  if (file.size() == 0) return std::nullopt;
  int budget = kMaxBoxes;
  BoxWalker top(file, 0, file.size(), &budget);
  Box moov;
  while (top.next(&moov)) {
    // Other top-level boxes cost one header read each, however large their contents.
    if (moov.type != boxType("moov")) continue;
    Mp4TrackTiming timing;
    std::optional<Track> found;
    BoxWalker children(file, moov.body, moov.end, &budget);
    Box box;
    while (children.next(&box)) {
      if (box.type == boxType("mvhd")) {
        uint64_t duration = 0;
        if (!readTimescaleAndDuration(file, box, &timing.movieTimescale, &duration)) return std::nullopt;
      } else if (box.type == boxType("trak")) {
        Track track;
        // A track that fails to parse is skipped, while a bad mvhd gives up on the file. If ids
        // repeat, the last match wins.
        if (readTrack(file, box, &budget, &track) && track.id == trackId) found = track;
      }
    }
    // Checked after the loop because mvhd and trak may come in either order. The first moov
    // decides the answer; later ones are not looked at.
    if (!found || timing.movieTimescale == 0 || found->mediaTimescale == 0) return std::nullopt;
    timing.mediaTimescale = found->mediaTimescale;
    timing.mediaDuration = found->mediaDuration;
    timing.edits = std::move(found->edits);
    return timing;
  }
  return std::nullopt;
}

std::optional<ITunesGaplessInfo> parseITunSMPB(const std::string& text) {
  std::istringstream in(text);
  std::string fields[4];
  for (std::string& field : fields) {
    if (!(in >> field)) return std::nullopt;
    // Sixteen hex digits fill 64 bits exactly, so the conversion cannot overflow. A value with the
    // top bit set turns negative and is refused below.
    if (field.size() > 16 || field.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
  }
  ITunesGaplessInfo info;
  const auto hex = [](const std::string& s) { return int64_t(std::strtoull(s.c_str(), nullptr, 16)); };
  // The first field must be valid hex but is otherwise ignored. A second field of 00000840 gives a
  // priming of 2112.
  info.priming = hex(fields[1]);
  info.padding = hex(fields[2]);
  info.length = hex(fields[3]);
  if (info.priming < 0 || info.padding < 0 || info.length <= 0) return std::nullopt;
  return info;
}

std::optional<int64_t> mp4EditedLength(const Mp4TrackTiming& timing, int sampleRate) {
  if (timing.edits.size() != 1 || sampleRate <= 0 || timing.movieTimescale == 0 ||
      timing.mediaTimescale == 0) {
    return std::nullopt;
  }
  const Mp4TrackTiming::Edit& edit = timing.edits.front();
  constexpr uint64_t kLimit = uint64_t(1) << 40;
  if (edit.mediaTime < 0 || edit.segmentDuration == 0 || edit.segmentDuration > kLimit ||
      uint64_t(edit.mediaTime) > kLimit || timing.mediaDuration > kLimit) {
    return std::nullopt;
  }
  // Below 2^40 ticks at rates below 2^22 the product stays in range.
  if (sampleRate > (1 << 22)) return std::nullopt;
  const auto frames = [sampleRate](uint64_t ticks, uint32_t timescale) {
    // Adding half the timescale rounds to the nearest frame: 2041 ticks of 1/1000 s at 44100 Hz
    // are 90008.1, so 90008.
    return int64_t((ticks * uint64_t(sampleRate) + timescale / 2) / timescale);
  };
  const int64_t edited = frames(edit.segmentDuration, timing.movieTimescale);
  // Guards the unsigned subtraction; an edit starting at or past the media's end is answered from
  // its own duration.
  if (timing.mediaDuration > uint64_t(edit.mediaTime)) {
    const int64_t mediaEnd = frames(timing.mediaDuration - uint64_t(edit.mediaTime), timing.mediaTimescale);
    // A movie tick, in frames, rounded up: the coarsest step the edit's
    // duration can take.
    const int64_t tick = (int64_t(sampleRate) + timing.movieTimescale - 1) / timing.movieTimescale;
    // With that 90008, a media duration of 92112 and a media time of 2112 at timescale 44100 end
    // at 90000. The gap of 8 is within the tick of 45, so 90000 is returned. A larger gap is taken
    // as a real cut, and the edit's duration stands.
    if (std::llabs(edited - mediaEnd) <= tick) return mediaEnd;
  }
  return edited;
}

}  // namespace orvalis
