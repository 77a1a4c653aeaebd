// libFuzzer target: arbitrary bytes as the settings file. The store opens
// it, every key the system reads is read through the preferences objects
// and every typed getter, values are written back (with text taken from the
// input, which need not be UTF-8) and the file is saved. Any crash,
// sanitizer report, exception, hang or runaway allocation is a finding, and
// so is a saved file that the store cannot read back.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/OrvalisSettings.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDPreferences.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using namespace orvalis;

// A folder of its own, removed when the fuzzer exits.
struct Folder {
  std::filesystem::path path;
  Folder() {
    // Memory-backed when there is one: every save syncs to disk.
    std::error_code ec;
    const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                    : std::filesystem::temp_directory_path();
    std::string pattern = (base / "orvalis-settings-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& folder() {
  static const Folder dir;
  return dir.path;
}

void clearFolder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

// The input's top-level keys, when the store took the file (so its limits
// hold for this parse too).
std::vector<std::string> keysOf(const uint8_t* data, size_t size) {
  std::vector<std::string> keys;
  const auto parsed = SettingsValue::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object())
    for (const auto& item : parsed.items()) keys.push_back(item.key());
  return keys;
}

// Every read of every key, as the system's components make them.
void readEverything(OrvalisSettings& settings, const std::vector<std::string>& storedKeys) {
  auto& core = CorePlayerPreferences::instance();
  (void)core.integerMode();
  (void)core.bufferSize();
  (void)core.outputLocatorName();
  (void)core.outputDeviceUID();
  (void)core.srcStrategy();
  (void)core.forcedUpsampling();
  (void)core.pow2Upsampling();
  (void)core.ditherStrategy();
  (void)core.limitBitDepth();
  (void)core.limitSampleRate();
  (void)core.useMaxBufferSize();
  (void)core.defaultToInvertedPolarity();
  (void)core.disableGaplessPlayback();
  auto& dsd = DSDPreferences::instance();
  (void)dsd.enableDSD();
  (void)dsd.showDSDWarning();
  (void)dsd.dsdDeviceCapabilities();
  const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
  (void)advanced->ioCycleUsageLevel();
  (void)advanced->useScriptingBridge();
  (void)settings.firstLoad();
  (void)settings.cleanExit();
  (void)settings.analyticsEnabled();
  (void)settings.analyticsId();

  const std::string prefix = settings.processName();
  for (const auto& stored : storedKeys) {
    // Keys of this process are read without their prefix; others as they are.
    const std::string key = stored.rfind(prefix, 0) == 0 ? stored.substr(prefix.size()) : stored;
    (void)settings.boolForKey(key);
    (void)settings.integerForKey(key);
    (void)settings.doubleForKey(key);
    (void)settings.stringForKey(key);
    (void)settings.URLForKey(key);
    (void)settings.dataForKey(key);
    (void)settings.arrayForKey(key);
    (void)settings.dictionaryForKey(key);
  }
}

// Writes back what was read, and text from the input.
void writeBack(OrvalisSettings& settings, const std::vector<std::string>& storedKeys, const uint8_t* data,
               size_t size) {
  auto& core = CorePlayerPreferences::instance();
  core.setBufferSize(core.bufferSize());
  core.setOutputDeviceUID(core.outputDeviceUID());
  core.setSrcStrategy(core.srcStrategy());
  core.setLimitSampleRate(core.limitSampleRate());
  auto& dsd = DSDPreferences::instance();
  dsd.setDsdDeviceCapabilities(dsd.dsdDeviceCapabilities());
  const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
  advanced->setIoCycleUsageLevel(advanced->ioCycleUsageLevel());
  (void)settings.installationId();

  const std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
  settings.setString(text, "_FuzzText");
  settings.setURL(text, text);
  settings.setData(std::vector<uint8_t>(data, data + std::min<size_t>(size, 64)), "_FuzzData");
  const std::string prefix = settings.processName();
  for (const auto& stored : storedKeys) {
    if (stored.rfind(prefix, 0) != 0) continue;
    const std::string key = stored.substr(prefix.size());
    if (auto list = settings.arrayForKey(key)) settings.setArray(SettingsValue::array({*list, text}), key);
    if (auto map = settings.dictionaryForKey(key)) settings.setDictionary(SettingsValue{{text, *map}}, key);
    settings.setDouble(settings.doubleForKey(key) * 1e300, key + "Scaled");
  }
  settings.setCleanExit(true);
  settings.synchronize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clearFolder();
  const auto file = folder() / "defaults.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto& registry = SingletonRepository::instance();
  {
    UserDefaults store(file);
    const auto settings = std::make_shared<OrvalisSettings>(store, OrvalisSettings::kApplicationName);
    registry.registerInstanceForProtocol<Settings>(settings);
    CorePlayerPreferences::instance().registerDefaults();
    DSDPreferences::instance().registerDefaults();
    CoreAudioOutputAdvancedPreferences::instance()->registerDefaults();
    settings->commitDefaults();

    const auto keys = store.loadProblem().empty() ? keysOf(data, size) : std::vector<std::string>{};
    readEverything(*settings, keys);
    writeBack(*settings, keys, data, size);
    readEverything(*settings, keys);
    registry.unregisterInstanceForProtocol<Settings>();
  }
  // What the store saved, it reads back whole.
  UserDefaults again(file);
  if (!again.loadProblem().empty()) std::abort();
  return 0;
}
