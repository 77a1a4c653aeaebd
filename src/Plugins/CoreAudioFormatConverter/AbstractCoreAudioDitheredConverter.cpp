/*
 * Builds and runs a conversion in one or two stages, with dither set on the first stage only. The
 * configure step picks the stages from the bit depths and returns either the filled converter or a
 * plain one in its place. Chunks then pass through first_ and, when it exists, second_, and the
 * reported formats are those of the two outer ends. The other methods use first_ unchecked, so a
 * dithering converter is handed out only once first_ is set.
 */
#include "Plugins/CoreAudioFormatConverter/AbstractCoreAudioDitheredConverter.h"

#include "app/services/OVLogger.h"

namespace orvalis {

std::unique_ptr<FormatConverter> AbstractCoreAudioDitheredConverter::configure(
    std::unique_ptr<AbstractCoreAudioDitheredConverter> c, const std::string& name, uint32_t algorithm,
    const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output, uint32_t bits) {
  // A 16-bit output asked to dither at 24 bits builds no stage and ends in the plain fallback.
  if (dithersAtDepth(bits) && output.mBitsPerChannel >= bits) {
    if (output.mBitsPerChannel < 32) {
      c->first_ = CoreAudioFormatConverter::buildWithInputFormat(input, output, bits);
    } else if (output.mBitsPerChannel == 32) {
      // Dither once, where the floats become b-bit integers; the 32-bit
      // layout then takes those values unchanged.
      AudioStreamBasicDescription middle = output;
      middle.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      middle.mBitsPerChannel = bits;
      // Two channels at 24 bits give 2 × 24 / 8 = 6 bytes, for the frame and the packet alike.
      middle.mBytesPerFrame = middle.mBytesPerPacket = output.mChannelsPerFrame * bits / 8;
      c->first_ = CoreAudioFormatConverter::buildWithInputFormat(input, middle, bits);
      c->second_ = CoreAudioFormatConverter::buildWithInputFormat(middle, output, bits);
      // One stage alone would take or leave the middle format, so both are dropped unless both
      // were built.
      if (!c->first_ || !c->second_) {
        c->first_.reset();
        c->second_.reset();
      }
    }
    if (c->first_) {
      if (c->first_->converter().setDithering(algorithm) != ConvertStatus::ok) {
        OV_LOG("%s could not set dithering algorithm", name.c_str());
        c->first_.reset();
      } else if (c->first_->converter().setDitherBitDepth(bits) != ConvertStatus::ok) {
        OV_LOG("%s could not set dither bit depth", name.c_str());
        c->first_.reset();
      }
    }
  }
  if (c->first_) {
    c->first_->setDisplayName(name);
    if (c->second_) c->second_->setDisplayName(name);
    return c;
  }
  OV_LOG("%s could not configure dithering", name.c_str());
  return CoreAudioFormatConverter::buildWithInputFormat(input, output, bits);
}

std::shared_ptr<AudioChunk> AbstractCoreAudioDitheredConverter::applyWithCurrentChunk(
    std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  auto out = first_->applyWithCurrentChunk(std::move(chunk));
  // A null from the first stage ends the chunk here.
  if (out && second_) out = second_->applyWithCurrentChunk(std::move(out));
  return out;
}

AudioStreamBasicDescription AbstractCoreAudioDitheredConverter::inputFormat() const {
  return first_->inputFormat();
}

AudioStreamBasicDescription AbstractCoreAudioDitheredConverter::outputFormat() const {
  return (second_ ? second_ : first_)->outputFormat();
}

}  // namespace orvalis
