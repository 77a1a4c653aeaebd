#include "platform/hal/simulated/AudioSink.h"

#include <algorithm>
#include <cstring>

namespace orvalis {

void MemorySink::begin(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(lock_);
  if (!segments_.empty() && segments_.back().format == format) return;
  segments_.push_back({format, {}});
}

void MemorySink::write(const uint8_t* frames, size_t bytes) {
  std::lock_guard lock(lock_);
  if (segments_.empty()) segments_.push_back({{}, {}});
  const size_t room = limit_ - std::min(limit_, kept_);
  const size_t keep = std::min(room, bytes);
  auto& out = segments_.back().bytes;
  out.insert(out.end(), frames, frames + keep);
  kept_ += keep;
  dropped_ += bytes - keep;
}

std::vector<MemorySink::Segment> MemorySink::segments() const {
  std::lock_guard lock(lock_);
  return segments_;
}

std::vector<uint8_t> MemorySink::bytes() const {
  std::lock_guard lock(lock_);
  std::vector<uint8_t> all;
  for (const auto& s : segments_) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

uint64_t MemorySink::droppedBytes() const {
  std::lock_guard lock(lock_);
  return dropped_;
}

void MemorySink::clear() {
  std::lock_guard lock(lock_);
  segments_.clear();
  kept_ = 0;
  dropped_ = 0;
}

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag[i]));
}

}  // namespace

std::vector<uint8_t> wavHeader(const AudioStreamBasicDescription& format, uint64_t dataBytes) {
  const uint32_t channels = format.mChannelsPerFrame;
  const uint32_t blockAlign = format.mBytesPerFrame;
  const uint32_t container = channels ? blockAlign / channels * 8 : 0;
  const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool alignedLow =
      container != format.mBitsPerChannel && (format.mFormatFlags & kAudioFormatFlagIsAlignedHigh) == 0;
  // WAV keeps valid bits in the high part of the container; low-aligned
  // samples are declared as using the whole container.
  const uint32_t validBits = alignedLow ? container : format.mBitsPerChannel;
  const bool extensible = isFloat || validBits != container || container > 16 || channels > 2;
  const uint32_t rate = static_cast<uint32_t>(format.mSampleRate);
  const uint32_t data32 = static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu - 60));

  std::vector<uint8_t> out;
  out.reserve(68);
  putTag(out, "RIFF");
  put32(out, (extensible ? 60 : 36) + data32);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, extensible ? 40 : 16);
  put16(out, extensible ? 0xFFFE : 1);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * blockAlign);
  put16(out, blockAlign);
  put16(out, container);
  if (extensible) {
    put16(out, 22);
    put16(out, validBits);
    put32(out, channels == 2 ? 0x3 : 0);  // front left | front right
    // KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT: tag, then the fixed GUID tail.
    put32(out, isFloat ? 3 : 1);
    static const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (uint8_t b : tail) out.push_back(b);
  }
  putTag(out, "data");
  put32(out, data32);
  return out;
}

WavFileSink::WavFileSink(std::filesystem::path path) : path_(std::move(path)) {}

WavFileSink::~WavFileSink() {
  std::lock_guard lock(lock_);
  closeLocked();
}

void WavFileSink::begin(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(lock_);
  if (haveFormat_ && format == format_ && file_) return;
  closeLocked();
  format_ = format;
  haveFormat_ = true;
  std::filesystem::path next = path_;
  if (!files_.empty()) {
    next = path_.parent_path() /
           (path_.stem().string() + "-" + std::to_string(files_.size() + 1) + path_.extension().string());
  }
  file_ = std::fopen(next.c_str(), "wb");
  if (!file_) {
    ok_ = false;
    return;
  }
  files_.push_back(next);
  dataBytes_ = 0;
  const auto header = wavHeader(format_, 0);
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) ok_ = false;
}

void WavFileSink::write(const uint8_t* frames, size_t bytes) {
  std::lock_guard lock(lock_);
  if (!file_) return;
  if (std::fwrite(frames, 1, bytes, file_) != bytes) ok_ = false;
  dataBytes_ += bytes;
}

void WavFileSink::end() {
  std::lock_guard lock(lock_);
  if (!file_) return;
  // Keep the header true at every stop, so a later crash leaves a readable file.
  const auto header = wavHeader(format_, dataBytes_);
  const long position = std::ftell(file_);
  if (std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), file_) != header.size())
    ok_ = false;
  std::fseek(file_, position, SEEK_SET);
  std::fflush(file_);
}

void WavFileSink::closeLocked() {
  if (!file_) return;
  const auto header = wavHeader(format_, dataBytes_);
  if (std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), file_) != header.size())
    ok_ = false;
  if (std::fclose(file_) != 0) ok_ = false;
  file_ = nullptr;
}

std::vector<std::filesystem::path> WavFileSink::files() const {
  std::lock_guard lock(lock_);
  return files_;
}

bool WavFileSink::ok() const {
  std::lock_guard lock(lock_);
  return ok_;
}

std::shared_ptr<AudioSink> makeAudioSink(const std::string& name) {
  if (name == "discard" || name.empty()) return std::make_shared<DiscardSink>();
  if (name == "memory") return std::make_shared<MemorySink>();
  if (name.rfind("wav:", 0) == 0 && name.size() > 4) return std::make_shared<WavFileSink>(name.substr(4));
  return nullptr;
}

}  // namespace orvalis
