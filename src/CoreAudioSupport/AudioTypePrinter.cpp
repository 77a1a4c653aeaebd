/*
 * Turns format records, flags and four-character codes into text without keeping any state. The
 * record printer builds on the flag and format ID printers, and status codes use the same
 * four-byte conversion but are rejected when the result is not printable.
 */
#include "CoreAudioSupport/AudioTypePrinter.h"

#include <cstdio>

namespace orvalis {

std::string AudioTypePrinter::stringForFormatFlags(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kNames[] = {
      {kAudioFormatFlagIsFloat, "kAudioFormatFlagIsFloat "},
      {kAudioFormatFlagIsBigEndian, "kAudioFormatFlagIsBigEndian "},
      {kAudioFormatFlagIsSignedInteger, "kAudioFormatFlagIsSignedInteger "},
      {kAudioFormatFlagIsPacked, "kAudioFormatFlagIsPacked "},
      {kAudioFormatFlagIsAlignedHigh, "kAudioFormatFlagIsAlignedHigh "},
      {kAudioFormatFlagIsNonInterleaved, "kAudioFormatFlagIsNonInterleaved "},
      {kAudioFormatFlagIsNonMixable, "kAudioFormatFlagIsNonMixable "},
  };
  std::string text = "[ ";
  // Names appear in table order, each bringing its own trailing space, which is why the closing
  // bracket needs none. Bits outside the table add nothing.
  for (const auto& name : kNames) {
    if (flags & name.bit) text += name.text;
  }
  return text + "]";
}

std::string AudioTypePrinter::stringForFormatID(uint32_t formatId) {
  return fourCharCodeText(formatId);
}

std::string AudioTypePrinter::stringForAudioStreamBasicDescription(const AudioStreamBasicDescription& f) {
  char text[512];
  // Output beyond 511 characters is cut, leaving room for the terminator. The temporary strings
  // behind c_str() live until this statement ends. Rates lose their fraction: 44100.5 prints as
  // 44100.
  std::snprintf(text, sizeof text,
                "Sample Rate: %d\nBit Depth: %d\nFormat Flags: %s\nFormat ID: %s\nChannels Per Frame: %d\n"
                "Bytes Per Frame: %d\nFrames Per Packet: %d\nBytes Per Packet: %d\n",
                static_cast<int>(f.mSampleRate), static_cast<int>(f.mBitsPerChannel),
                stringForFormatFlags(f.mFormatFlags).c_str(), stringForFormatID(f.mFormatID).c_str(),
                static_cast<int>(f.mChannelsPerFrame), static_cast<int>(f.mBytesPerFrame),
                static_cast<int>(f.mFramesPerPacket), static_cast<int>(f.mBytesPerPacket));
  return text;
}

std::optional<std::string> AudioTypePrinter::stringForOSStatus(OSStatus status) {
  const std::string text = fourCharCodeText(static_cast<uint32_t>(status));
  // Status 0x216F626A consists of printable bytes and gives "!obj", while -50 is 0xFFFFFFCE, whose
  // 0xFF bytes lead to nullopt.
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  return text;
}

}  // namespace orvalis
