/*
 * Moves audio bytes from a device's writer thread into memory or WAV files without making that
 * thread wait. The writer fills numbered blocks taken from free_ and passes them on through
 * filled_; whoever holds the feed's lock, its own thread or a reader in collect(), delivers them
 * in seq order and returns them to free_. Readers also see the unfinished block as far as
 * published_ announces it, and the memory and WAV sinks remember by seq how much of it they have
 * dealt with, so its later delivery skips that part. WavFileSink takes its own lock_ inside the
 * feed's lock, never the other way round.
 */
#include "platform/hal/simulated/AudioSink.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace orvalis {

// ---------------------------------------------------------------- feed

namespace {

// Layout of published_: block index in the top 12 bits, seq in the middle 28, used in the low 24.
// One atomic word gives readers three values that belong together. Twelve bits hold indices up to
// 4095, exactly what kMaxBlocks allows, so raising that limit means changing this split.
constexpr int kUsedBits = 24;
constexpr int kSeqBits = 28;
constexpr uint64_t kUsedMask = (uint64_t(1) << kUsedBits) - 1;
constexpr uint64_t kSeqMask = (uint64_t(1) << kSeqBits) - 1;
// A completely full block must still be countable: a larger count would spill into the seq bits.
static_assert(SinkFeed::kBlockBytes <= kUsedMask);

// pack(3, 5, 100) gives (3 << 52) | (5 << 24) | 100. The seq is cut to 28 bits so that a
// long-running counter cannot reach the index; whoever compares it must mask the other side too.
uint64_t pack(uint32_t index, uint64_t seq, size_t used) {
  return (uint64_t(index) << (kUsedBits + kSeqBits)) | ((seq & kSeqMask) << kUsedBits) | uint64_t(used);
}

}  // namespace

// Called by the ring's one producer: the writer for filled_, the holder of lock_ for free_. A
// block index is in one ring or with the writer, and a ring has room for kMaxBlocks of them, so
// callers need not check the result.
bool SinkFeed::Ring::push(uint32_t v) {
  const uint64_t t = tail.load(std::memory_order_relaxed);
  // head and tail only count up and are reduced modulo the capacity on access, so their difference
  // is the fill level, and full and empty stay distinct without a spare cell.
  if (t - head.load(std::memory_order_acquire) >= cells.size()) return false;
  cells[t % cells.size()].store(v, std::memory_order_relaxed);
  // The release makes the cell, and the plain fields and bytes of the block it names, visible to
  // the consumer that acquires tail.
  tail.store(t + 1, std::memory_order_release);
  return true;
}

bool SinkFeed::Ring::pop(uint32_t* v) {
  const uint64_t h = head.load(std::memory_order_relaxed);
  if (h == tail.load(std::memory_order_acquire)) return false;
  *v = cells[h % cells.size()].load(std::memory_order_relaxed);
  // Moved only after the cell was read: from here on the producer may overwrite it.
  head.store(h + 1, std::memory_order_release);
  return true;
}

// stockLocked asks this as the producer of free_. The writer may pop meanwhile, so the result can
// be too high but not too low, and at worst restocking waits for the next pass.
size_t SinkFeed::Ring::size() const {
  return size_t(tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire));
}

SinkFeed::SinkFeed(Deliver deliver) : deliver_(std::move(deliver)) {
  // Never reallocated: the writer reads blocks_ without the lock.
  blocks_.reserve(kMaxBlocks);
  {
    // Stocked before the thread exists, so the first begin() finds a free block at once.
    std::lock_guard lock(lock_);
    stockLocked();
  }
  thread_ = std::thread([this] { run(); });
}

// The order matters: the thread is joined first, then the unfinished block is queued behind the
// full ones, then everything is delivered from here. The owner's state that deliver_ touches must
// still be alive.
SinkFeed::~SinkFeed() {
  {
    std::lock_guard wake(wakeLock_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard lock(lock_);
  if (current_) {
    // The writer is done: its last block goes too.
    filled_.push(uint32_t(published_.load(std::memory_order_relaxed) >> (kUsedBits + kSeqBits)));
    current_ = nullptr;
  }
  deliverLocked();
}

// Works without a lock, since the writer is the only consumer of free_ and the only producer of
// filled_. The current block is passed on even when no free one is found; current_ is then null
// and write() tries again later.
bool SinkFeed::handOff() {
  uint32_t index = 0;
  const bool have = free_.pop(&index);
  if (current_) {
    // Handed on before the current one moves: a reader that still sees the
    // old one current can tell from its seq whether it was delivered.
    const uint32_t old = uint32_t(published_.load(std::memory_order_relaxed) >> (kUsedBits + kSeqBits));
    filled_.push(old);
    current_ = nullptr;
  }
  if (!have) return false;
  Block& next = *blocks_[index];
  next.format = format_;
  // The mark goes to the first block obtained after begin() and is cleared with it, so a format
  // change survives a time without free blocks and is reported once.
  next.begins = std::exchange(beginPending_, false);
  next.ends = false;
  next.seq = nextSeq_++;
  next.used = 0;
  current_ = &next;
  published_.store(pack(index, next.seq, 0), std::memory_order_release);
  return true;
}

void SinkFeed::begin(const AudioStreamBasicDescription& format) {
  // Without a free block the new format waits for the next one.
  format_ = format;
  beginPending_ = true;
  handOff();
}

void SinkFeed::write(const uint8_t* frames, size_t bytes) {
  while (bytes > 0) {
    if (!current_ && !handOff()) {
      // The whole remainder is counted as lost, not just one block's worth. The next write() tries
      // for a free block again.
      lost_.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
    const size_t n = std::min(bytes, current_->bytes.size() - current_->used);
    std::memcpy(current_->bytes.data() + current_->used, frames, n);
    current_->used += n;
    const uint64_t word = published_.load(std::memory_order_relaxed);
    // Published after the copy, with release: a reader that sees the new count also sees the bytes
    // below it. Index and seq stay as they are.
    published_.store((word & ~kUsedMask) | uint64_t(current_->used), std::memory_order_release);
    frames += n;
    bytes -= n;
    // A full block goes on at once instead of waiting for the next write. 300000 bytes into an
    // empty block fill two of 131072 and leave 37856 in a third.
    if (current_->used == current_->bytes.size()) handOff();
  }
}

void SinkFeed::end() {
  if (!current_) return;
  // Set before the hand-off, because afterwards the block belongs to the delivering side.
  current_->ends = true;
  handOff();
}

void SinkFeed::deliverLocked() {
  uint32_t index = 0;
  while (filled_.pop(&index)) {
    const Block& block = *blocks_[index];
    deliver_(block, block.bytes.data(), block.used);
    // Recorded before the block is freed; once its index is in free_, the writer may overwrite the
    // block, seq included.
    delivered_ = block.seq;
    free_.push(index);
  }
}

void SinkFeed::stockLocked() {
  // Allocation happens here, off the writer thread. Blocks are reused and not released before the
  // feed goes, so a burst raises memory use for good, up to kMaxBlocks.
  while (free_.size() < kSpareBlocks && blocks_.size() < kMaxBlocks) {
    auto block = std::make_unique<Block>();
    block->bytes.resize(kBlockBytes);
    blocks_.push_back(std::move(block));
    free_.push(uint32_t(blocks_.size() - 1));
  }
}

// The callback runs under lock_, which is not recursive, so it must not call collect() again. The
// pointer it gets is valid only during the call.
void SinkFeed::collect(const std::function<void(const Block* current, size_t used)>& look) {
  std::lock_guard lock(lock_);
  // Loaded before delivering: every block before it has been handed on by then.
  const uint64_t word = published_.load(std::memory_order_acquire);
  deliverLocked();
  const uint64_t seq = (word >> kUsedBits) & kSeqMask;
  const Block* current = nullptr;
  size_t used = 0;
  // Seqs are delivered without gaps, so only the one after delivered_ can still be pending. With
  // delivered_ at 4, a word of seq 5 is shown; if the loop above has just delivered 5, the test
  // wants 6 and the reader gets null, not the same bytes twice. A word of 0 means no block was
  // published yet.
  if (word != 0 && seq == ((delivered_ + 1) & kSeqMask)) {
    // Not handed on yet, so not reused while the lock is held.
    current = blocks_[size_t(word >> (kUsedBits + kSeqBits))].get();
    // Taken from the word, not from the block's own field, which the writer may be changing right
    // now.
    used = size_t(word & kUsedMask);
  }
  look(current, used);
}

void SinkFeed::run() {
  pthread_setname_np(pthread_self(), "Sink Feed");
  std::unique_lock wake(wakeLock_);
  while (!quit_) {
    // The writer does not signal, so delivery is polled every 2 ms; only the destructor notifies.
    // A notification that comes during delivery is not lost, since quit_ is checked again under
    // the lock.
    wake_.wait_for(wake, std::chrono::milliseconds(2));
    wake.unlock();
    {
      std::lock_guard lock(lock_);
      deliverLocked();
      stockLocked();
    }
    wake.lock();
  }
}

// ---------------------------------------------------------------- memory

MemorySink::MemorySink(size_t limitBytes)
    : limit_(limitBytes),
      feed_(
          std::make_unique<SinkFeed>([this](const SinkFeed::Block& block, const uint8_t* bytes, size_t size) {
            // Seqs start at 1, so a clearedSeq_ of 0 matches no block. If clear() came at 1000
            // bytes and the block arrives with 5000, the last 4000 are kept.
            size_t skip = 0;
            if (block.seq == clearedSeq_) skip = std::min(size, clearedUsed_);
            add(state_, block, bytes + skip, size - skip);
          })) {}

void MemorySink::begin(const AudioStreamBasicDescription& format) {
  feed_->begin(format);
}

void MemorySink::write(const uint8_t* frames, size_t bytes) {
  feed_->write(frames, bytes);
}

void MemorySink::end() {
  feed_->end();
}

// Works on the State it is given, so snapshot() can apply the same rules to a temporary one. A
// begin with an unchanged format continues the last segment; a new format opens a segment even if
// no bytes follow.
void MemorySink::add(State& state, const SinkFeed::Block& block, const uint8_t* bytes, size_t size) const {
  if (block.begins && (state.segments.empty() || !(state.segments.back().format == block.format)))
    state.segments.push_back({block.format, {}});
  if (size == 0) return;
  if (state.segments.empty()) state.segments.push_back({{}, {}});
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10, 8 kept and 5
  // arriving, 2 are stored and 3 counted as dropped.
  const size_t room = limit_ - std::min(limit_, state.kept);
  size_t keep = std::min(room, size);
  state.kept += keep;
  state.dropped += size - keep;
  auto& pieces = state.segments.back().pieces;
  while (keep > 0) {
    if (pieces.empty() || pieces.back().size() == kPieceBytes) {
      pieces.emplace_back();
      pieces.back().reserve(kPieceBytes);
    }
    auto& piece = pieces.back();
    const size_t n = std::min(keep, kPieceBytes - piece.size());
    piece.insert(piece.end(), bytes, bytes + n);
    bytes += n;
    keep -= n;
  }
}

std::vector<MemorySink::Segment> MemorySink::snapshot() const {
  std::vector<Segment> out;
  feed_->collect([&](const SinkFeed::Block* current, size_t used) {
    // The current block's bytes so far go into a copy of the last segment only.
    State tail;
    // Seeded with the last format and the kept count, so add() decides on continuation and limit
    // as it will at the real delivery, while state_ stays untouched.
    if (!state_.segments.empty()) tail.segments.push_back({state_.segments.back().format, {}});
    tail.kept = state_.kept;
    if (current) {
      const size_t skip = current->seq == clearedSeq_ ? std::min(used, clearedUsed_) : 0;
      add(tail, *current, current->bytes.data() + skip, used - skip);
    }
    for (size_t i = 0; i < state_.segments.size(); ++i) {
      const Stored& stored = state_.segments[i];
      Segment segment{stored.format, {}};
      size_t total = 0;
      for (const auto& piece : stored.pieces) total += piece.size();
      segment.bytes.reserve(total);
      for (const auto& piece : stored.pieces)
        segment.bytes.insert(segment.bytes.end(), piece.begin(), piece.end());
      out.push_back(std::move(segment));
    }
    for (size_t i = 0; i < tail.segments.size(); ++i) {
      const Stored& stored = tail.segments[i];
      // Entry 0 is the seed made above and extends the last stored segment; later entries, or all
      // of them when nothing was stored, are segments of their own.
      const bool continues = i == 0 && !state_.segments.empty();
      if (!continues) out.push_back({stored.format, {}});
      auto& bytes = out.back().bytes;
      for (const auto& piece : stored.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
  });
  return out;
}

std::vector<MemorySink::Segment> MemorySink::segments() const {
  return snapshot();
}

std::vector<uint8_t> MemorySink::bytes() const {
  std::vector<uint8_t> all;
  for (const auto& s : snapshot()) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

uint64_t MemorySink::droppedBytes() const {
  uint64_t dropped = 0;
  feed_->collect([&](const SinkFeed::Block* current, size_t used) {
    const size_t skip = current && current->seq == clearedSeq_ ? std::min(used, clearedUsed_) : 0;
    const size_t room = limit_ - std::min(limit_, state_.kept);
    // Counts what the current block would lose to the limit on delivery, without copying it: 30
    // bytes used with room for 10 add 20.
    dropped = state_.dropped + (used - skip > room ? used - skip - room : 0);
  });
  return dropped + feed_->lostBytes();
}

void MemorySink::clear() {
  feed_->collect([&](const SinkFeed::Block* current, size_t used) {
    state_ = State{};
    // The writer may still be filling this block, so its bytes cannot be taken back; they are
    // marked to be skipped instead.
    clearedSeq_ = current ? current->seq : 0;
    clearedUsed_ = used;
  });
}

namespace {

// Written byte by byte, low byte first as WAV wants it, whatever the host's byte order.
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

std::string deviceWordLayout(const AudioStreamBasicDescription& format) {
  const uint32_t channels = format.mChannelsPerFrame;
  // Bytes per frame shared among the channels: 8 bytes for 2 channels give 32-bit containers. Zero
  // channels give 0 instead of a division by zero.
  const uint32_t container = channels ? format.mBytesPerFrame / channels * 8 : 0;
  const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  std::string text = std::to_string(format.mBitsPerChannel) + "-bit " + (isFloat ? "float" : "integer");
  if (container != format.mBitsPerChannel)
    text += (format.mFormatFlags & kAudioFormatFlagIsAlignedHigh) ? ", high-aligned" : ", low-aligned";
  text += " in " + std::to_string(container) + "-bit " +
          ((format.mFormatFlags & kAudioFormatFlagIsBigEndian) ? "big" : "little") + "-endian words";
  if (format.mFormatFlags & kAudioFormatFlagIsNonMixable) text += ", integer mode";
  text += ", " + std::to_string(static_cast<uint32_t>(format.mSampleRate)) + " Hz";
  return text;
}

std::vector<uint8_t> wavHeader(const AudioStreamBasicDescription& format, uint64_t dataBytes) {
  const uint32_t channels = format.mChannelsPerFrame;
  const uint32_t blockAlign = format.mBytesPerFrame;
  const uint32_t container = channels ? blockAlign / channels * 8 : 0;
  const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  // Samples narrower than their container are declared as using all of it:
  // high-aligned ones then read as their exact values (common readers refuse
  // or misread padded containers); low-aligned ones keep their words.
  const uint32_t validBits = isFloat ? format.mBitsPerChannel : container;
  const bool noted = validBits != format.mBitsPerChannel;
  const bool extensible = isFloat || container > 16 || channels > 2;
  const uint32_t rate = static_cast<uint32_t>(format.mSampleRate);

  std::vector<uint8_t> list;
  if (noted) {
    std::string comment = "Orvalis capture; device words: " + deviceWordLayout(format);
    comment.push_back('\0');
    // RIFF chunks start on even offsets, so the terminated text is padded to an even length.
    if (comment.size() % 2) comment.push_back('\0');
    putTag(list, "LIST");
    put32(list, uint32_t(4 + 8 + comment.size()));
    putTag(list, "INFO");
    putTag(list, "ICMT");
    put32(list, uint32_t(comment.size()));
    list.insert(list.end(), comment.begin(), comment.end());
  }
  // 12 bytes of RIFF/WAVE, 8 + 16 or 8 + 40 of "fmt " and 8 of the data chunk's head make 44 or
  // 68.
  const uint32_t headerBytes = (extensible ? 68 : 44) + uint32_t(list.size());
  // The size fields have 32 bits. Capping here keeps the RIFF size below from wrapping for longer
  // captures; the samples themselves are not cut.
  const uint32_t data32 = static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu - headerBytes));

  std::vector<uint8_t> out;
  out.reserve(headerBytes);
  putTag(out, "RIFF");
  put32(out, headerBytes - 8 + data32);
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
  out.insert(out.end(), list.begin(), list.end());
  putTag(out, "data");
  put32(out, data32);
  return out;
}

WavFileSink::WavFileSink(std::filesystem::path path)
    : path_(std::move(path)),
      feed_(std::make_unique<SinkFeed>([this](const SinkFeed::Block& block, const uint8_t* bytes,
                                              size_t size) { deliver(block, bytes, size); })) {}

WavFileSink::~WavFileSink() {
  // Everything written reaches the file before it is closed.
  feed_.reset();
  // Locked only after the feed has gone: its last deliveries take lock_ themselves and would
  // deadlock otherwise.
  std::lock_guard lock(lock_);
  closeLocked();
}

void WavFileSink::failLocked(int error, const std::string& what) {
  // Only the first failure is reported; later ones would hide the cause.
  if (ok_) error_ = current_.string() + ": " + what + ": " + std::strerror(error);
  ok_ = false;
  if (file_) std::fclose(file_);
  file_ = nullptr;
  // A cut-short capture is no capture; never remove what is not our file.
  if (currentIsRegular_ && !current_.empty()) {
    std::error_code ec;
    std::filesystem::remove(current_, ec);
    files_.erase(std::remove(files_.begin(), files_.end(), current_), files_.end());
  }
  currentIsRegular_ = false;
}

void WavFileSink::begin(const AudioStreamBasicDescription& format) {
  feed_->begin(format);
}

void WavFileSink::write(const uint8_t* frames, size_t bytes) {
  feed_->write(frames, bytes);
}

void WavFileSink::end() {
  feed_->end();
}

void WavFileSink::deliver(const SinkFeed::Block& block, const uint8_t* bytes, size_t size) {
  std::lock_guard lock(lock_);
  if (!ok_) return;
  // If updateHeader has already opened the file for this block, the same format comes again and
  // beginLocked returns without starting another.
  if (block.begins) beginLocked(block.format);
  if (block.seq == partialSeq_) {
    // updateHeader wrote the start of this block already.
    const size_t skip = std::min(partialUsed_, size);
    bytes += skip;
    size -= skip;
    partialSeq_ = 0;
    partialUsed_ = 0;
  }
  writeLocked(bytes, size);
  // Keep the header true at every stop, so a later crash leaves a readable file.
  if (block.ends && file_) rewriteHeaderLocked();
}

void WavFileSink::writeLocked(const uint8_t* bytes, size_t size) {
  if (file_ && size > 0) {
    if (std::fwrite(bytes, 1, size, file_) != size) {
      failLocked(errno, "cannot be written");
      return;
    }
    dataBytes_ += size;
  }
}

void WavFileSink::beginLocked(const AudioStreamBasicDescription& format) {
  if (haveFormat_ && format == format_ && file_) return;
  // Closed before the new file takes over current_, so a failure while finishing the old one names
  // and removes the old one.
  closeLocked();
  if (!ok_) return;
  format_ = format;
  haveFormat_ = true;
  std::filesystem::path next = path_;
  if (!files_.empty()) {
    // Numbered by the files already listed: "take.wav" is followed by "take-2.wav", then
    // "take-3.wav".
    next = path_.parent_path() /
           (path_.stem().string() + "-" + std::to_string(files_.size() + 1) + path_.extension().string());
  }
  current_ = next;
  currentIsRegular_ = false;
  file_ = std::fopen(next.c_str(), "wb");
  if (!file_) {
    failLocked(errno, "cannot be created");
    return;
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer concerns the file really opened. A
  // device or pipe is left in place on failure.
  currentIsRegular_ = ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
  files_.push_back(next);
  dataBytes_ = 0;
  const auto header = wavHeader(format_, 0);
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
    failLocked(errno, "cannot be written");
}

// Overwrites the header in place, which works because its length does not depend on dataBytes_.
// The calls run left to right and stop at the first failure; the position is restored so that
// samples continue at the end. On failure failLocked has already closed the file.
bool WavFileSink::rewriteHeaderLocked() {
  const auto header = wavHeader(format_, dataBytes_);
  errno = 0;
  const long position = std::ftell(file_);
  if (position < 0 || std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      std::fseek(file_, position, SEEK_SET) != 0 || std::fflush(file_) != 0) {
    failLocked(errno ? errno : EIO, "cannot be written");
    return false;
  }
  return true;
}

void WavFileSink::updateHeader() {
  // Everything written so far reaches the file first, the block the I/O
  // thread is still filling too; its delivery later skips what went here.
  feed_->collect([this](const SinkFeed::Block* current, size_t used) {
    std::lock_guard lock(lock_);
    if (!ok_ || current == nullptr) return;
    if (current->begins) beginLocked(current->format);
    // Repeated calls write only what is new. With 1000 bytes of a block written by one call and
    // 1500 used at the next, 500 are added; a delivery at 4000 then writes the last 2500.
    const size_t from = current->seq == partialSeq_ ? partialUsed_ : 0;
    if (used > from) writeLocked(current->bytes.data() + from, used - from);
    partialSeq_ = current->seq;
    partialUsed_ = std::max(from, used);
  });
  std::lock_guard lock(lock_);
  if (file_) rewriteHeaderLocked();
}

void WavFileSink::closeLocked() {
  if (!file_) return;
  if (!rewriteHeaderLocked()) return;
  errno = 0;
  if (std::fclose(file_) != 0) {
    // fclose ends the stream even when it fails, so the pointer is dropped first; failLocked would
    // close it a second time.
    file_ = nullptr;
    failLocked(errno ? errno : EIO, "cannot be written");
    return;
  }
  file_ = nullptr;
}

std::vector<std::filesystem::path> WavFileSink::files() const {
  // Called for its delivery alone, so that a file begun in a block already handed on is listed. It
  // must come before lock_ is taken, as delivery needs that lock.
  feed_->collect([](const SinkFeed::Block*, size_t) {});
  std::lock_guard lock(lock_);
  return files_;
}

bool WavFileSink::ok() const {
  feed_->collect([](const SinkFeed::Block*, size_t) {});
  std::lock_guard lock(lock_);
  // Bytes lost for want of a free block leave a gap in the file, so they count as failure although
  // no write failed.
  return ok_ && feed_->lostBytes() == 0;
}

std::string WavFileSink::error() const {
  const uint64_t lost = feed_->lostBytes();
  std::lock_guard lock(lock_);
  // A write error takes precedence over lost bytes.
  if (error_.empty() && lost > 0)
    return path_.string() + ": " + std::to_string(lost) + " bytes were not written in time";
  return error_;
}

std::shared_ptr<AudioSink> makeAudioSink(const std::string& name) {
  if (name == "discard" || name.empty()) return std::make_shared<DiscardSink>();
  if (name == "memory") return std::make_shared<MemorySink>();
  // "wav:" without a path gives null. No file is created here; that happens when the first begin()
  // is delivered.
  if (name.rfind("wav:", 0) == 0 && name.size() > 4) return std::make_shared<WavFileSink>(name.substr(4));
  return nullptr;
}

}  // namespace orvalis
