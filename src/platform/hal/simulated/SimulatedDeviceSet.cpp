#include "platform/hal/simulated/SimulatedDeviceSet.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvalis {

const char* builtInSimulatedDevicesJsonText();

namespace {

using nlohmann::json;

// Parse errors carry their reason out through the one exception type the
// parser throws; nothing escapes parseSimulatedDeviceSet.
struct BadDescription {
  std::string reason;
};

[[noreturn]] void fail(const std::string& reason) {
  throw BadDescription{reason};
}

uint32_t fourCharFromText(const std::string& text) {
  if (text.size() != 4) fail("a four-character code needs four characters: \"" + text + "\"");
  uint32_t code = 0;
  for (char c : text) code = (code << 8) | uint8_t(c);
  return code;
}

AudioValueRange rangeFrom(const json& value) {
  if (value.is_number()) return {value.get<double>(), value.get<double>()};
  if (value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number()) {
    AudioValueRange r{value[0].get<double>(), value[1].get<double>()};
    if (r.mMinimum > r.mMaximum) fail("a range's minimum is above its maximum");
    return r;
  }
  fail("a range is a number or [minimum, maximum]");
}

std::vector<AudioStreamRangedDescription> formatsFrom(const json& entry, uint32_t streamChannels) {
  const uint32_t bits = entry.value("bits", 16u);
  const bool isFloat = entry.value("type", std::string("int")) == "float";
  const uint32_t bytes = entry.value("bytes", (bits + 7) / 8);
  if (bits == 0 || bytes == 0 || bits > bytes * 8) fail("a format's bits do not fit its bytes");
  const bool mixable = entry.value("mixable", true);
  const uint32_t channels = entry.value("channels", streamChannels);
  if (channels == 0) fail("a format needs channels");
  std::vector<AudioStreamRangedDescription> out;
  if (entry.contains("rateRange")) {
    const AudioValueRange r = rangeFrom(entry["rateRange"]);
    out.push_back({makeLinearPCMFormat(bits, bytes, isFloat, mixable, channels, 0), r});
  }
  if (entry.contains("rates")) {
    for (const auto& rate : entry["rates"]) {
      if (!rate.is_number() || rate.get<double>() <= 0) fail("a rate must be a positive number");
      const double r = rate.get<double>();
      out.push_back({makeLinearPCMFormat(bits, bytes, isFloat, mixable, channels, r), {r, r}});
    }
  }
  if (out.empty()) fail("a format needs \"rates\" or \"rateRange\"");
  if (entry.contains("flags")) {
    for (auto& f : out) f.mFormat.mFormatFlags = entry["flags"].get<uint32_t>();
  }
  return out;
}

// "current" names an entry of the JSON list; the record chosen is the one of
// that entry that accepts the device's nominal rate.
SimulatedStreamDescription streamFrom(const json& entry, double nominalRate) {
  SimulatedStreamDescription s;
  s.output = entry.value("direction", std::string("output")) != "input";
  s.startingChannel = entry.value("startingChannel", 1u);
  s.channels = entry.value("channels", 2u);
  if (s.channels == 0) fail("a stream needs at least one channel");
  if (!entry.contains("formats") || !entry["formats"].is_array() || entry["formats"].empty())
    fail("a stream needs formats");
  std::vector<std::pair<size_t, size_t>> groups;
  for (const auto& f : entry["formats"]) {
    auto list = formatsFrom(f, s.channels);
    groups.emplace_back(s.formats.size(), list.size());
    s.formats.insert(s.formats.end(), list.begin(), list.end());
  }
  const size_t current = entry.value("current", size_t{0});
  if (current >= groups.size()) fail("a stream's current format is not in its list");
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
  if (entry.contains("ioClass")) s.ioClassChain = entry["ioClass"].get<std::vector<std::string>>();
  return s;
}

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
  d.name = entry.value("name", std::string());
  d.uid = entry.value("uid", std::string());
  if (d.uid.empty()) fail("a device needs a \"uid\"");
  d.modelUid = entry.value("modelUid", d.uid + "-model");
  d.transportType = fourCharFromText(entry.value("transport", std::string("usb ")));
  const double statedRate = entry.value("nominalRate", 0.0);
  if (entry.contains("streams"))
    for (const auto& s : entry["streams"]) d.streams.push_back(streamFrom(s, statedRate));
  if (entry.contains("nominalRates")) {
    for (const auto& r : entry["nominalRates"]) d.nominalRates.push_back(rangeFrom(r));
  } else {
    d.nominalRates = mergedRates(d.streams);
  }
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
    d.preferredLeft = p[0].get<uint32_t>();
    d.preferredRight = p[1].get<uint32_t>();
  }
  d.hogPid = entry.value("hogPid", -1);
  d.bufferFrameSize = entry.value("bufferFrameSize", 512u);
  if (entry.contains("bufferFrameSizeRange"))
    d.bufferFrameSizeRange = rangeFrom(entry["bufferFrameSizeRange"]);
  if (d.bufferFrameSize < d.bufferFrameSizeRange.mMinimum ||
      d.bufferFrameSize > d.bufferFrameSizeRange.mMaximum)
    fail("\"bufferFrameSize\" is outside its range");
  d.stickyMaximum = entry.value("stickyMaximum", false);
  d.ioCycleUsage = entry.value("ioCycleUsage", 1.0f);
  if (entry.contains("volume")) {
    const auto& v = entry["volume"];
    const std::string control = v.value("control", std::string("scalar"));
    if (control == "scalar") {
      d.volumeKind = SimulatedVolumeKind::scalar;
    } else if (control == "virtual") {
      d.volumeKind = SimulatedVolumeKind::virtualMaster;
    } else {
      fail("a volume \"control\" is \"scalar\" or \"virtual\"");
    }
    d.volume = std::clamp(v.value("scalar", 1.0f), 0.0f, 1.0f);
    d.decibelRange = {v.value("minDb", -96.0), v.value("maxDb", 0.0)};
  }
  d.hasMute = entry.contains("mute");
  d.mute = entry.value("mute", false);
  d.alive = entry.value("alive", true);
  d.sink = entry.value("sink", std::string("discard"));
  if (entry.contains("faults")) {
    const auto& f = entry["faults"];
    for (const char* kind : {"refuse", "unannounced"}) {
      if (!f.contains(kind)) continue;
      for (const auto& name : f[kind]) {
        const auto selector = faultSelectorForName(name.get<std::string>());
        if (selector == 0) fail("unknown fault \"" + name.get<std::string>() + "\"");
        (std::string(kind) == "refuse" ? d.refused : d.unannounced).insert(selector);
      }
    }
  }
  return d;
}

}  // namespace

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
    const json root = json::parse(text);
    if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array())
      fail("the top level needs a \"devices\" list");
    SimulatedDeviceSet set;
    for (const auto& d : root["devices"]) {
      set.devices.push_back(deviceFrom(d));
      for (size_t i = 0; i + 1 < set.devices.size(); ++i)
        if (set.devices[i].uid == set.devices.back().uid)
          fail("two devices share the uid " + set.devices[i].uid);
    }
    set.defaultOutputUid =
        root.value("defaultOutput", set.devices.empty() ? std::string() : set.devices[0].uid);
    set.changeDelaySeconds = root.value("changeDelayMs", 10.0) / 1000.0;
    if (set.changeDelaySeconds < 0) fail("\"changeDelayMs\" cannot be negative");
    return set;
  } catch (const BadDescription& bad) {
    if (error) *error = bad.reason;
  } catch (const json::exception& e) {
    if (error) *error = e.what();
  }
  return std::nullopt;
}

std::optional<SimulatedDeviceSet> loadSimulatedDeviceSet(const std::filesystem::path& path,
                                                         std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseSimulatedDeviceSet(text.str(), error);
}

const std::string& builtInSimulatedDevicesJson() {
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
