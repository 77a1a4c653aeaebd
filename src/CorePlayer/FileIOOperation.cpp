#include "CorePlayer/FileIOOperation.h"

#include <utility>

#include "CorePlayer/AudioChain.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CanonicalFormat.h"
#include "app/services/OVLogger.h"

namespace orvalis {

std::shared_ptr<FileIOOperation> FileIOOperation::buildWithChain(AudioChain* chain) {
  return std::make_shared<FileIOOperation>(Passkey{}, chain);
}

void FileIOOperation::main() {
  AudioChain& chain = *chain_;
  chain.beginReading();
  prepareBuffer();
  AudioFileIOStrategy& reader = *chain.strategy();
  const auto& filters = chain.audioFilters();
  // A chunk that found no room when the last operation ended comes first.
  std::shared_ptr<AudioChunk> chunk = std::move(chain.unplacedChunk_);
  while (const auto buffer = chain.buffer()) {
    if (buffer->buffer().isFull()) break;
    if (!chunk) {
      chunk = reader.readChunk();
      // Null goes through the filters too: a resampler hands out the frames
      // it keeps once the file has ended. Reading ends when a null read
      // finds the filters empty.
      if (!chunk && !chain.filtersMayHoldFrames_) {
        // A held resampled end too near the device to wait comes now.
        if (!chain.releaseUncoveredHeldEnd()) break;
        continue;
      }
      const bool input = chunk != nullptr;
      for (const auto& filter : filters) {
        if (isCancelled()) return;
        chunk = filter->applyWithCurrentChunk(std::move(chunk));
      }
      // Input may stay inside a filter even when it answered nothing (a
      // resampler's delay can swallow a short last chunk whole): only a null
      // pass that gives nothing shows the filters empty.
      chain.filtersMayHoldFrames_ = !filters.empty() && (input || chunk != nullptr);
      if (!chunk) continue;
    }
    if (!place(chunk)) return;
  }
  chain.unplacedChunk_ = std::move(chunk);
  finish();
}

void FileIOOperation::prepareBuffer() {
  AudioChain& chain = *chain_;
  auto buffer = chain.buffer();
  // A full buffer is one an earlier operation left behind: it is being
  // played and must not be described again.
  if (!buffer || buffer->buffer().isFull()) {
    buffer = chain.pool()->popBuffer();
    chain.setBuffer(buffer);
  }
  if (!buffer) return;
  AudioChainBuffer& target = buffer->buffer();
  const AudioFileIOStrategy& reader = *chain.strategy();
  const int64_t rate = chain.outputRate();
  if (!chain.startPositionTaken_) {
    chain.setFramesWritten(AudioChain::outputFramesFor(reader.currentFrame(), rate, reader.sampleRate()));
    chain.startPositionTaken_ = true;
  }
  // A buffer that already holds frames goes on where it stopped.
  if (!target.isEmpty()) return;
  target.setStartingFrame(chain.framesWritten());
  target.setTrackTotalFrames(AudioChain::outputFramesFor(reader.totalFrames(), rate, reader.sampleRate()));
  target.setSampleRate(static_cast<double>(rate));
  target.setUrl(reader.fileUrl());
  target.setVolumeAdjustment(reader.volumeAdjustment());
}

bool FileIOOperation::place(std::shared_ptr<AudioChunk>& chunk) {
  AudioChain& chain = *chain_;
  const auto buffer = chain.buffer();
  AudioChainBuffer& target = buffer->buffer();
  // Read before dispose: a disposed chunk may be taken from the recycling
  // cache by another thread at once.
  const int64_t frames = chunk->samples();
  if (frames < 0 || static_cast<uint64_t>(frames) > target.allocSize() / CanonicalFormat::kBytesPerFrame) {
    OV_LOG("Chunk of %lld frames does not fit in a chain buffer, dropped", static_cast<long long>(frames));
    chunk->dispose();
    chunk.reset();
    return true;
  }
  if (target.appendChunk(*chunk)) {
    chunk->dispose();
    chunk.reset();
    chain.bufferUpdatedSamplesWritten(static_cast<uint64_t>(frames));
    if (target.isFull()) {
      target.markAsFull();
      chain.notifyBufferFull(buffer);
      chain.replaceFullBuffer();
    } else if (isCancelled()) {
      return false;
    }
    return true;
  }
  // Too little room (a resampler's chunk can outgrow its predecessor): the
  // buffer has marked itself full and the whole chunk goes to the next one,
  // now or, when none is free, in the next operation.
  chain.notifyBufferFull(buffer);
  chain.replaceFullBuffer();
  return true;
}

void FileIOOperation::finish() {
  AudioChain& chain = *chain_;
  const AudioFileIOStrategy& reader = *chain.strategy();
  if (const auto buffer = chain.buffer()) {
    AudioChainBuffer& last = buffer->buffer();
    if (last.isEmpty()) {
      chain.setBuffer(nullptr);
    } else if (reader.eof()) {
      last.setTrackTotalFrames(
          AudioChain::outputFramesFor(reader.totalFrames(), chain.outputRate(), reader.sampleRate()));
      // A held resampled end is still to come into this buffer, unless the
      // next track's chain takes it.
      if (!chain.holdsResampledEnd()) last.markAsFull();
    }
  }
  chain.unwrittenFrames_.store(chain.unplacedChunk_ != nullptr || chain.filtersMayHoldFrames_,
                               std::memory_order_release);
  if (!isCancelled()) chain.notifyChainDone();
}

}  // namespace orvalis
