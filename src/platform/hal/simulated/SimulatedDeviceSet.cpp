/*
 * Turns a JSON text into checked descriptions of simulated audio devices, or refuses it with a
 * readable reason. The text comes from a file or from the compiled-in set, and both routes end in
 * parseSimulatedDeviceSet, which builds devices, their streams and the streams' format records
 * from the outside in. The helpers refuse a value by throwing BadDescription through fail; the
 * device loop puts the device's label in front of the reason, and the outer handlers turn it into
 * nullopt and *error. Devices whose stereo pair cannot be played stay in the set and are listed
 * with a reason.
 */
#include "platform/hal/simulated/SimulatedDeviceSet.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvalis {

// Its text is copied once, into the static string of builtInSimulatedDevicesJson.
const char* builtInSimulatedDevicesJsonText();

namespace {

using nlohmann::json;

// Parse errors carry their reason out through the one exception type the
// parser throws; nothing escapes parseSimulatedDeviceSet.
struct BadDescription {
  std::string reason;
};

// Being noreturn lets a function with a result, such as rangeFrom, end on this call without a
// return statement.
[[noreturn]] void fail(const std::string& reason) {
  throw BadDescription{reason};
}

// What a simulated device can serve: beyond these a description is refused
// when it is read, rather than failing (or exhausting memory) once in use.
constexpr double kMinRate = 1000;
constexpr double kMaxRate = 1536000;
constexpr double kMaxBufferFrames = 65536;
constexpr double kMaxChannels = 128;
// Over all streams of a device: the I/O buffers of one cycle stay within
// 128 MB (65536 frames of 256 8-byte samples).
constexpr uint32_t kMaxDeviceChannels = 256;
constexpr double kMaxChannelNumber = 65535;
// In milliseconds; the parser divides by 1000, so the longest delay is 60 seconds.
constexpr double kMaxChangeDelayMs = 60000;
// Counts expanded records, not JSON entries: one entry with a rateRange and three rates uses four.
constexpr size_t kMaxFormatsPerStream = 1024;
constexpr size_t kMaxDevices = 256;
constexpr size_t kMaxStreams = 64;

// Prints without trailing zeros, so 1000.0 reads "1000". The stream's default of six significant
// digits shows a large bound such as 1536000 as "1.536e+06".
std::string numberText(double v) {
  std::ostringstream text;
  text << v;
  return text.str();
}

// Typed fields: a missing key gives the fallback; a value of the wrong type
// or outside [lo, hi] is refused with the field's name.
double numberField(const json& entry, const char* key, double fallback, double lo, double hi) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_number()) fail(std::string("\"") + key + "\" must be a number");
  const double v = it->get<double>();
  // Written as a negated "inside" test so that a NaN, for which both comparisons are false, is
  // refused as well.
  if (!(v >= lo && v <= hi))
    fail(std::string("\"") + key + "\" is " + it->dump() + ", outside " + numberText(lo) + " to " +
         numberText(hi));
  return v;
}

// Takes 48000 and 48000.0 alike and refuses 0.5. The range is compared as double before the
// conversion, so a float too large for int64_t does not reach the cast. The bounds passed in this
// file go up to 2^48 and are exact as doubles.
int64_t wholeField(const json& entry, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  const auto it = entry.find(key);
  // The fallback is not checked against [lo, hi], which lets a caller use a value outside the
  // range to mean "absent".
  if (it == entry.end()) return fallback;
  const bool whole = it->is_number_integer() ||
                     (it->is_number_float() && std::nearbyint(it->get<double>()) == it->get<double>());
  if (!whole) fail(std::string("\"") + key + "\" must be a whole number");
  const double v = it->get<double>();
  if (!(v >= double(lo) && v <= double(hi)))
    fail(std::string("\"") + key + "\" is " + it->dump() + ", outside " + std::to_string(lo) + " to " +
         std::to_string(hi));
  return it->is_number_float() ? int64_t(v) : it->get<int64_t>();
}

bool boolField(const json& entry, const char* key, bool fallback) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_boolean()) fail(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

std::string stringField(const json& entry, const char* key, const std::string& fallback) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_string()) fail(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Hands back the same reference so that the check fits inside an expression; the value passed in
// has to outlive the result.
const json& objectOf(const json& value, const char* what) {
  if (!value.is_object()) fail(std::string(what) + " must be an object");
  return value;
}

// A missing key makes at() throw the library's own exception, so the callers test contains()
// first.
const json& listField(const json& entry, const char* key) {
  const json& list = entry.at(key);
  if (!list.is_array()) fail(std::string("\"") + key + "\" must be a list");
  return list;
}

// The library's message without its "[json.exception.type_error.302] ".
std::string withoutExceptionName(const json::exception& e) {
  const std::string text = e.what();
  // The search runs backwards from the first space, so it finds the bracket that closes the prefix
  // and not a later "] " inside the message itself.
  const size_t end = text.rfind("] ", text.find(' '));
  return text.rfind("[json.exception.", 0) == 0 && end != std::string::npos ? text.substr(end + 2) : text;
}

// The first character lands in the highest byte: "usb " gives 0x75736220, trailing space included.
// The cast to uint8_t keeps a character of 0x80 or above from sign-extending over the bytes
// already packed.
uint32_t fourCharFromText(const std::string& text) {
  if (text.size() != 4) fail("a four-character code needs four characters: \"" + text + "\"");
  uint32_t code = 0;
  for (char c : text) code = (code << 8) | uint8_t(c);
  return code;
}

// A number or [minimum, maximum], each within [lo, hi].
AudioValueRange rangeFrom(const json& value, const char* what, double lo, double hi) {
  const auto within = [&](const json& v) {
    if (!v.is_number()) fail(std::string(what) + " is a number or [minimum, maximum]");
    const double d = v.get<double>();
    if (!(d >= lo && d <= hi))
      fail(std::string(what) + " holds " + v.dump() + ", outside " + numberText(lo) + " to " +
           numberText(hi));
    return d;
  };
  // A single number becomes a range with equal ends, 44100 giving {44100, 44100}; formatsFrom
  // reads a listed rate back from mMinimum.
  if (value.is_number()) return {within(value), within(value)};
  if (value.is_array() && value.size() == 2) {
    AudioValueRange r{within(value[0]), within(value[1])};
    if (r.mMinimum > r.mMaximum) fail(std::string(what) + ": a range's minimum is above its maximum");
    return r;
  }
  fail(std::string(what) + " is a number or [minimum, maximum]");
}

// Linear PCM the I/O thread can carry: integers of 1 to 32 bits in 1 to 4
// bytes, or floats in 4- or 8-byte words.
void checkSampleLayout(const AudioStreamBasicDescription& f) {
  // The sample's container size is recovered from the frame: 8 bytes over 2 channels give 4. With
  // no channels it is 0, which both branches below refuse.
  const uint32_t bytes = f.mChannelsPerFrame ? f.mBytesPerFrame / f.mChannelsPerFrame : 0;
  const uint32_t bits = f.mBitsPerChannel;
  if ((f.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
    if ((bytes != 4 && bytes != 8) || bits == 0 || bits > 8 * bytes)
      fail("a float format has up to 32 bits in 4 bytes or up to 64 in 8, not " + std::to_string(bits) +
           " in " + std::to_string(bytes));
  } else if (bits == 0 || bits > 32 || bytes == 0 || bytes > 4 || bits > 8 * bytes) {
    fail("an integer format has 1 to 32 bits in 1 to 4 bytes, not " + std::to_string(bits) + " in " +
         std::to_string(bytes));
  }
  if ((f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) fail("formats are interleaved");
}

// Expands one JSON entry into records: first one for the rate range, if given, then one per listed
// rate. They share a single layout, so "rates": [44100, 48000] gives two records that differ in
// rate alone. Channels default to those of the stream.
std::vector<AudioStreamRangedDescription> formatsFrom(const json& entry, uint32_t streamChannels) {
  objectOf(entry, "a format");
  const std::string type = stringField(entry, "type", "int");
  if (type != "int" && type != "float") fail("a format's \"type\" is \"int\" or \"float\"");
  const bool isFloat = type == "float";
  const auto bits = uint32_t(wholeField(entry, "bits", isFloat ? 32 : 16, 1, 64));
  // Without "bytes" the bits are rounded up to whole bytes: 20 bits give (20 + 7) / 8 = 3.
  const auto bytes = uint32_t(wholeField(entry, "bytes", (bits + 7) / 8, 1, 8));
  if (bits > bytes * 8) fail("a format's bits do not fit its bytes");
  const bool mixable = boolField(entry, "mixable", true);
  const auto channels = uint32_t(wholeField(entry, "channels", streamChannels, 1, int64_t(kMaxChannels)));
  std::vector<AudioStreamRangedDescription> out;
  if (entry.contains("rateRange")) {
    const AudioValueRange r = rangeFrom(entry["rateRange"], "\"rateRange\"", kMinRate, kMaxRate);
    // A sample rate of 0 in the record marks it as a range; streamFrom and the driver's
    // entryAccepts then test the range instead of one fixed rate.
    out.push_back({makeLinearPCMFormat(bits, bytes, isFloat, mixable, channels, 0), r});
  }
  if (entry.contains("rates")) {
    for (const auto& rate : listField(entry, "rates")) {
      if (!rate.is_number()) fail("\"rates\" lists numbers");
      const double r = rangeFrom(rate, "\"rates\"", kMinRate, kMaxRate).mMinimum;
      out.push_back({makeLinearPCMFormat(bits, bytes, isFloat, mixable, channels, r), {r, r}});
    }
  }
  if (out.empty()) fail("a format needs \"rates\" or \"rateRange\"");
  // Replaces the flags derived from type, bits and mixable as a whole, so the layout check has to
  // come afterwards to judge the final ones. Checking the first record is enough because the
  // records share their layout.
  if (entry.contains("flags")) {
    const auto flags = uint32_t(wholeField(entry, "flags", 0, 0, UINT32_MAX));
    for (auto& f : out) f.mFormat.mFormatFlags = flags;
  }
  checkSampleLayout(out.front().mFormat);
  return out;
}

// "current" names an entry of the JSON list; the record chosen is the one of
// that entry that accepts the device's nominal rate.
SimulatedStreamDescription streamFrom(const json& entry, double nominalRate) {
  objectOf(entry, "a stream");
  SimulatedStreamDescription s;
  const std::string direction = stringField(entry, "direction", "output");
  if (direction != "output" && direction != "input")
    fail("a stream's \"direction\" is \"output\" or \"input\"");
  s.output = direction == "output";
  s.startingChannel = uint32_t(wholeField(entry, "startingChannel", 1, 0, int64_t(kMaxChannelNumber)));
  s.channels = uint32_t(wholeField(entry, "channels", 2, 1, int64_t(kMaxChannels)));
  if (!entry.contains("formats") || !entry["formats"].is_array() || entry["formats"].empty())
    fail("a stream needs formats");
  // First index and count of the records that each JSON entry added to the flat s.formats. Entries
  // of 2 and 3 records give (0, 2) and (2, 3), so "current": 1 searches records 2 to 4.
  std::vector<std::pair<size_t, size_t>> groups;
  for (const auto& f : entry["formats"]) {
    auto list = formatsFrom(f, s.channels);
    groups.emplace_back(s.formats.size(), list.size());
    s.formats.insert(s.formats.end(), list.begin(), list.end());
    if (s.formats.size() > kMaxFormatsPerStream)
      fail("a stream has more than " + std::to_string(kMaxFormatsPerStream) + " formats");
  }
  const auto current = size_t(wholeField(entry, "current", 0, 0, int64_t(groups.size()) - 1));
  // Remains the choice when no record of the entry accepts the rate. That is also the case for a
  // device without a stated rate: it arrives as 0, and accepted rates start at 1000.
  s.currentFormat = groups[current].first;
  for (size_t i = groups[current].first; i < groups[current].first + groups[current].second; ++i) {
    const auto& f = s.formats[i];
    const bool accepts = f.mFormat.mSampleRate != 0 ? f.mFormat.mSampleRate == nominalRate
                                                    : f.mSampleRateRange.mMinimum <= nominalRate &&
                                                          nominalRate <= f.mSampleRateRange.mMaximum;
    if (accepts) {
      s.currentFormat = i;
      break;
    }
  }
  if (entry.contains("ioClass")) {
    // The list replaces the default chain instead of adding to it.
    s.ioClassChain.clear();
    for (const auto& name : listField(entry, "ioClass")) {
      if (!name.is_string()) fail("\"ioClass\" lists strings");
      s.ioClassChain.push_back(name.get<std::string>());
    }
  }
  return s;
}

// Collects the streams' rate ranges, equal ones once, ordered by minimum and then maximum.
// Overlapping ranges are not joined: 44100 alone and [44100, 96000] stay two entries in that
// order. deviceFrom depends on the order when it takes the first minimum as the device's rate.
std::vector<AudioValueRange> mergedRates(const std::vector<SimulatedStreamDescription>& streams) {
  std::vector<AudioValueRange> out;
  for (const auto& s : streams)
    for (const auto& f : s.formats)
      if (std::find(out.begin(), out.end(), f.mSampleRateRange) == out.end())
        out.push_back(f.mSampleRateRange);
  std::sort(out.begin(), out.end(), [](const AudioValueRange& a, const AudioValueRange& b) {
    return a.mMinimum != b.mMinimum ? a.mMinimum < b.mMinimum : a.mMaximum < b.mMaximum;
  });
  return out;
}

SimulatedDeviceDescription deviceFrom(const json& entry) {
  SimulatedDeviceDescription d;
  d.uid = stringField(entry, "uid", "");
  if (d.uid.empty()) fail("a device needs a \"uid\"");
  d.name = stringField(entry, "name", "");
  d.modelUid = stringField(entry, "modelUid", d.uid + "-model");
  d.transportType = fourCharFromText(stringField(entry, "transport", "usb "));
  // 0 stands for "not stated", so it has to pass the field check; the gap between 0 and 1000 is
  // refused separately, as for 500.
  const double statedRate = numberField(entry, "nominalRate", 0.0, 0.0, kMaxRate);
  if (statedRate != 0 && statedRate < kMinRate)
    fail("\"nominalRate\" is " + numberText(statedRate) + ", outside " + numberText(kMinRate) + " to " +
         numberText(kMaxRate));
  if (entry.contains("streams")) {
    const json& streams = listField(entry, "streams");
    if (streams.size() > kMaxStreams)
      fail("a device has more than " + std::to_string(kMaxStreams) + " streams");
    uint32_t channels = 0;
    for (const auto& s : streams) {
      d.streams.push_back(streamFrom(s, statedRate));
      // A format may be wider than its stream, so the widest counts: a 2-channel stream with an
      // 8-channel format adds 8. A stream adds at most 128 and the total is tested after each one,
      // so the sum cannot overflow.
      uint32_t widest = d.streams.back().channels;
      for (const auto& f : d.streams.back().formats) widest = std::max(widest, f.mFormat.mChannelsPerFrame);
      channels += widest;
      if (channels > kMaxDeviceChannels)
        fail("a device's streams have more than " + std::to_string(kMaxDeviceChannels) + " channels in all");
    }
  }
  if (entry.contains("nominalRates")) {
    for (const auto& r : listField(entry, "nominalRates"))
      d.nominalRates.push_back(rangeFrom(r, "\"nominalRates\"", kMinRate, kMaxRate));
  } else {
    d.nominalRates = mergedRates(d.streams);
  }
  // A stated rate wins, then the lowest available one, then 44100 for a device without rates. When
  // none is stated, the loop below overrides this with the fixed rate of a stream's chosen record;
  // among several such streams the last one decides.
  d.nominalRate =
      statedRate > 0 ? statedRate : (d.nominalRates.empty() ? 44100.0 : d.nominalRates.front().mMinimum);
  if (statedRate <= 0) {
    // Without a stated rate each stream starts on its chosen entry's rate.
    for (auto& s : d.streams)
      if (s.formats[s.currentFormat].mFormat.mSampleRate != 0)
        d.nominalRate = s.formats[s.currentFormat].mFormat.mSampleRate;
  }
  if (entry.contains("preferredStereo")) {
    const auto& p = entry["preferredStereo"];
    if (!p.is_array() || p.size() != 2) fail("\"preferredStereo\" is [left, right]");
    // The two numbers are put into an object so that wholeField can check them and name the side
    // at fault.
    const json pair{{"left", p[0]}, {"right", p[1]}};
    d.preferredLeft = uint32_t(wholeField(pair, "left", 1, 0, int64_t(kMaxChannelNumber)));
    d.preferredRight = uint32_t(wholeField(pair, "right", 2, 0, int64_t(kMaxChannelNumber)));
  }
  d.hogPid = int32_t(wholeField(entry, "hogPid", -1, -1, INT32_MAX));
  if (d.hogPid == 0) fail("\"hogPid\" is -1 (free) or a process id");
  if (entry.contains("bufferFrameSizeRange"))
    d.bufferFrameSizeRange =
        rangeFrom(entry["bufferFrameSizeRange"], "\"bufferFrameSizeRange\"", 1, kMaxBufferFrames);
  d.bufferFrameSize = uint32_t(wholeField(entry, "bufferFrameSize", 512, 1, int64_t(kMaxBufferFrames)));
  // This also applies to the default size: a range of [1024, 4096] without a "bufferFrameSize" is
  // refused because 512 lies below it.
  if (d.bufferFrameSize < d.bufferFrameSizeRange.mMinimum ||
      d.bufferFrameSize > d.bufferFrameSizeRange.mMaximum)
    fail("\"bufferFrameSize\" is outside its range");
  d.stickyMaximum = boolField(entry, "stickyMaximum", false);
  d.ioCycleUsage = float(numberField(entry, "ioCycleUsage", 1.0, 0.0, 1.0));
  if (entry.contains("volume")) {
    const auto& v = objectOf(entry["volume"], "\"volume\"");
    const std::string control = stringField(v, "control", "scalar");
    if (control == "scalar") {
      d.volumeKind = SimulatedVolumeKind::scalar;
    } else if (control == "virtual") {
      d.volumeKind = SimulatedVolumeKind::virtualMaster;
    } else {
      fail("a volume \"control\" is \"scalar\" or \"virtual\"");
    }
    d.volume = float(numberField(v, "scalar", 1.0, 0.0, 1.0));
    d.decibelRange = {numberField(v, "minDb", -96.0, -1000.0, 1000.0),
                      numberField(v, "maxDb", 0.0, -1000.0, 1000.0)};
    if (d.decibelRange.mMinimum > d.decibelRange.mMaximum) fail("\"minDb\" is above \"maxDb\"");
  }
  // The key's presence creates the control, so "mute": false describes a device that can be muted
  // and starts unmuted.
  d.hasMute = entry.contains("mute");
  d.mute = boolField(entry, "mute", false);
  d.alive = boolField(entry, "alive", true);
  d.sink = stringField(entry, "sink", "discard");
  if (entry.contains("faults")) {
    const auto& f = objectOf(entry["faults"], "\"faults\"");
    // An unknown name fails instead of being skipped; otherwise a misspelled fault would leave a
    // device that works normally.
    for (const char* kind : {"refuse", "unannounced"}) {
      if (!f.contains(kind)) continue;
      for (const auto& name : listField(f, kind)) {
        if (!name.is_string()) fail(std::string("\"") + kind + "\" lists fault names");
        const auto selector = faultSelectorForName(name.get<std::string>());
        if (selector == 0) fail("unknown fault \"" + name.get<std::string>() + "\"");
        (std::string(kind) == "refuse" ? d.refused : d.unannounced).insert(selector);
      }
    }
    // The range starts at 1, so a written 0 is refused, while a missing key gives the fallback 0
    // for "never".
    d.removeAfterCycles = uint64_t(wholeField(f, "removeAfterCycles", 0, 1, int64_t(1) << 48));
  }
  return d;
}

// Why the output subsystem cannot play on a device, as its device objects
// place the stereo pair; empty when it can.
std::string unplayableReason(const SimulatedDeviceDescription& d) {
  std::vector<const SimulatedStreamDescription*> outputs;
  for (const auto& s : d.streams)
    if (s.output) outputs.push_back(&s);
  if (outputs.empty()) return "it has no output stream";
  const auto channelsOf = [](const SimulatedStreamDescription* s) {
    return s->formats[s->currentFormat].mFormat.mChannelsPerFrame;
  };
  uint32_t left = d.preferredLeft, right = d.preferredRight;
  // Here the stream's channels are numbered from 0, so the default pair 1 and 2 is looked up as 0
  // and 1. Without the shift channel 2 would fall outside the stream.
  if (d.transportType == kAudioDeviceTransportTypeAirPlay && outputs.size() == 1 &&
      channelsOf(outputs[0]) == 2 && outputs[0]->startingChannel == 0 && left == 1 && right == 2) {
    left = 0;
    right = 1;
  }
  // The end is exclusive: a stream that starts at channel 3 with 2 channels carries 3 and 4.
  const auto carrying = [&](uint32_t channel) -> const SimulatedStreamDescription* {
    for (const auto* s : outputs)
      if (s->startingChannel <= channel && channel < s->startingChannel + channelsOf(s)) return s;
    return nullptr;
  };
  const auto* l = carrying(left);
  const auto* r = carrying(right);
  if (l && r) return {};
  // One side found is enough if its stream has two channels or more; a mono stream is not.
  const auto* only = l ? l : r;
  if (only && channelsOf(only) >= 2) return {};
  std::string reason = "its stereo pair (channels " + std::to_string(d.preferredLeft) + " and " +
                       std::to_string(d.preferredRight) + ") ";
  if (!only) return reason + "lies beyond its output channels";
  return reason + "has only one channel on its output streams";
}

// Name and uid give device "Name" ("uid"), and one alone is simply quoted. With neither, the bare
// word comes back, which the overload below recognizes and replaces by the entry's position,
// counted from 1.
std::string deviceLabel(const std::string& uid, const std::string& name) {
  std::string label = "device";
  if (!name.empty()) label += " \"" + name + "\"";
  if (!uid.empty()) label += (name.empty() ? " \"" : " (\"") + uid + (name.empty() ? "\"" : "\")");
  return label;
}

// The label of a device entry that may not even be an object.
std::string deviceLabel(const json& entry, size_t index) {
  const auto text = [&](const char* key) {
    const auto it = entry.is_object() ? entry.find(key) : entry.end();
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string label = deviceLabel(text("uid"), text("name"));
  return label == "device" ? "device " + std::to_string(index + 1) : label;
}

}  // namespace

// Valid bits that fill the container are packed; otherwise they sit at its high end. 24 bits in 3
// bytes are packed with 6-byte stereo frames, 24 in 4 are aligned high with 8-byte frames. A
// packet is one frame, so both byte counts are equal.
AudioStreamBasicDescription makeLinearPCMFormat(uint32_t bits, uint32_t bytesPerSample, bool isFloat,
                                                bool mixable, uint32_t channels, double rate) {
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger;
  if (bits == bytesPerSample * 8) {
    f.mFormatFlags |= kAudioFormatFlagIsPacked;
  } else {
    f.mFormatFlags |= kAudioFormatFlagIsAlignedHigh;
  }
  if (!mixable) f.mFormatFlags |= kAudioFormatFlagIsNonMixable;
  f.mBytesPerFrame = bytesPerSample * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerPacket = f.mBytesPerFrame;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = bits;
  return f;
}

// The result is the key looked up in a device's refused and unannounced sets. "running" has no
// property write behind it: the driver consults it in startIOProc.
AudioObjectPropertySelector faultSelectorForName(const std::string& name) {
  if (name == "hog") return kAudioDevicePropertyHogMode;
  if (name == "rate") return kAudioDevicePropertyNominalSampleRate;
  if (name == "format") return kAudioStreamPropertyPhysicalFormat;
  if (name == "bufferSize") return kAudioDevicePropertyBufferFrameSize;
  if (name == "ioCycleUsage") return kAudioDevicePropertyIOCycleUsage;
  if (name == "running") return kAudioDevicePropertyDeviceIsRunning;
  if (name == "volume") return kAudioDevicePropertyVolumeScalar;
  if (name == "mute") return kAudioDevicePropertyMute;
  return 0;
}

std::optional<SimulatedDeviceSet> parseSimulatedDeviceSet(const std::string& text, std::string* error) {
  try {
    if (text.size() > kMaxDeviceFileBytes)
      fail("the description is larger than " + std::to_string(kMaxDeviceFileBytes) + " bytes");
    const json root = json::parse(text);
    if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array())
      fail("the top level needs a \"devices\" list");
    if (root["devices"].size() > kMaxDevices) fail("more than " + std::to_string(kMaxDevices) + " devices");
    SimulatedDeviceSet set;
    size_t index = 0;
    for (const auto& entry : root["devices"]) {
      try {
        set.devices.push_back(deviceFrom(objectOf(entry, "a device")));
      } catch (const BadDescription& bad) {
        // Thrown again from inside the handler, so the outer BadDescription handler receives the
        // reason with the device's label in front.
        fail(deviceLabel(entry, index) + ": " + bad.reason);
      } catch (const json::exception& e) {
        fail(deviceLabel(entry, index) + ": " + withoutExceptionName(e));
      }
      ++index;
      // Compares the newest device with those before it. This stands outside the inner try because
      // the message already names the uid.
      for (size_t i = 0; i + 1 < set.devices.size(); ++i)
        if (set.devices[i].uid == set.devices.back().uid)
          fail("two devices share the uid " + set.devices[i].uid);
    }
    // A uid that matches no device is accepted here; the driver then falls back to its first
    // listed device with an output stream.
    set.defaultOutputUid =
        stringField(root, "defaultOutput", set.devices.empty() ? std::string() : set.devices[0].uid);
    set.changeDelaySeconds = numberField(root, "changeDelayMs", 10.0, 0.0, kMaxChangeDelayMs) / 1000.0;
    for (const auto& d : set.devices)
      if (const auto reason = unplayableReason(d); !reason.empty())
        set.unplayable.push_back(deviceLabel(d.uid, d.name) + " cannot play: " + reason);
    return set;
  } catch (const BadDescription& bad) {
    if (error) *error = bad.reason;
  } catch (const json::parse_error& e) {
    // parse_error derives from json::exception, so its handler has to stand before the general
    // one.
    if (error) *error = "is not valid JSON (" + withoutExceptionName(e) + ")";
  } catch (const json::exception& e) {
    if (error) *error = withoutExceptionName(e);
  }
  return std::nullopt;
}

std::optional<SimulatedDeviceSet> loadSimulatedDeviceSet(const std::filesystem::path& path,
                                                         std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::string("cannot be read (") + std::strerror(errno) + ")";
    return std::nullopt;
  }
  // One byte above the limit is enough to tell: a larger file fills the buffer and is then refused
  // by size in parseSimulatedDeviceSet, without the rest being read.
  std::string text(kMaxDeviceFileBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // Reaching the end of a shorter file sets the eof and fail bits, which is the normal case here,
  // so the test is for bad() alone.
  if (in.bad()) {
    if (error) *error = "cannot be read";
    return std::nullopt;
  }
  text.resize(size_t(in.gcount()));
  if (text.empty()) {
    if (error) *error = "is empty";
    return std::nullopt;
  }
  return parseSimulatedDeviceSet(text, error);
}

const std::string& builtInSimulatedDevicesJson() {
  // Copied on first use; the language guarantees a single initialization even when several threads
  // arrive together.
  static const std::string text = builtInSimulatedDevicesJsonText();
  return text;
}

SimulatedDeviceSet builtInSimulatedDeviceSet() {
  std::string error;
  auto set = parseSimulatedDeviceSet(builtInSimulatedDevicesJson(), &error);
  // The built-in text is tested; a failure here is a bug in it.
  return set ? std::move(*set) : SimulatedDeviceSet{};
}

}  // namespace orvalis
