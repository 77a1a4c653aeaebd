/*
 * Walks the top-level atoms of a file from offset 0 and indexes them by name. readAtoms() repeats
 * readAtom() until it answers nullopt or the step limit is reached; each successful step leaves
 * the stream at the start of the next atom, where the following step begins. An atom that cannot
 * be read ends the walk, but those found before it stay available to atom().
 */
#include "Plugins/CoreAudioFileIO/MP4AtomicParser.h"

#include <array>
#include <utility>

namespace orvalis {

namespace {

constexpr uint64_t kHeaderSize = 8;

uint32_t bigEndian32(const unsigned char* b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

}  // namespace

std::shared_ptr<MP4AtomicParser> MP4AtomicParser::buildWithFileURL(const std::string& path) {
  return buildWithStream(FileInputStream::open(path));
}

std::shared_ptr<MP4AtomicParser> MP4AtomicParser::buildWithStream(std::unique_ptr<FileInputStream> stream) {
  if (!stream) return nullptr;
  auto parser = std::make_shared<MP4AtomicParser>(std::move(stream));
  parser->readAtoms();
  return parser;
}

MP4AtomicParser::MP4AtomicParser(std::unique_ptr<FileInputStream> stream) : stream_(std::move(stream)) {}

void MP4AtomicParser::readAtoms() {
  atoms_.clear();
  if (!stream_) return;
  stream_->seek(0);
  for (size_t step = 0; step < kMaxAtoms; ++step) {
    std::optional<MP4Atom> atom = readAtom();
    if (!atom) break;
    // Copied out first, since the atom holding the name is moved in the same call. A repeated name
    // replaces the earlier atom, so lookups find the later one.
    std::string name = atom->name;
    atoms_.insert_or_assign(std::move(name), std::move(*atom));
  }
}

std::optional<MP4Atom> MP4AtomicParser::readAtom() {
  if (!stream_) return std::nullopt;
  const uint64_t start = stream_->position();
  const uint64_t fileSize = stream_->size();
  if (start >= fileSize || fileSize - start < kHeaderSize) return std::nullopt;

  std::array<unsigned char, kHeaderSize> header{};
  if (stream_->read(header.data(), int64_t(header.size())) != int64_t(header.size())) return std::nullopt;
  const uint64_t size = bigEndian32(header.data());
  // 0 and 1 are the format's "to the end" and "64-bit size follows", which
  // this walk does not interpret; anything below the header cannot be.
  if (size < kHeaderSize) return std::nullopt;
  // In a 120-byte file, an atom at offset 50 that claims 100 bytes exceeds the 70 left and ends
  // the walk.
  if (size > fileSize - start) return std::nullopt;

  MP4Atom atom;
  atom.name.assign(reinterpret_cast<const char*>(header.data() + 4), 4);
  atom.size = size;
  atom.dataOffset = start + kHeaderSize;
  // An atom of size 11 has only 3 payload bytes: its integerValue stays 0 and the walk goes on.
  if (size - kHeaderSize >= 4) {
    std::array<unsigned char, 4> payload{};
    if (stream_->read(payload.data(), int64_t(payload.size())) != int64_t(payload.size()))
      return std::nullopt;
    atom.integerValue = int64_t(bigEndian32(payload.data()));
  }
  // Strictly forward (size is at least the header), so the walk cannot
  // revisit an atom.
  stream_->seek(start + size);
  return atom;
}

const MP4Atom* MP4AtomicParser::atom(std::string_view name) const {
  const auto it = atoms_.find(std::string(name));
  // The pointer leads into the parser's own table, so it must not be used after the parser is
  // gone.
  return it == atoms_.end() ? nullptr : &it->second;
}

}  // namespace orvalis
