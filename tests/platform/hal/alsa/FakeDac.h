#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvalis::test {

// One fake DAC of the test configuration.
struct FakeDacSpec {
  std::string name;
  std::string formats;  // "S24_3LE S16_LE"
  std::string rates;    // "44100 96000"
  double speed = 4;     // its clock runs this many times real time
};

// The ALSA configuration of a test process: the fake DACs (the plug-in the
// tests build), a null PCM and a file PCM over it, in a folder of its own
// that ALSA_CONFIG_PATH names. Written once, before alsa-lib first reads
// its configuration.
class FakeDacConfig {
 public:
  static FakeDacConfig& instance() {
    static FakeDacConfig config;
    return config;
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file(const std::string& dac) const { return dir_ / (dac + ".raw"); }
  std::filesystem::path unplug(const std::string& dac) const { return dir_ / (dac + ".unplug"); }
  std::filesystem::path lock(const std::string& dac) const { return dir_ / (dac + ".lock"); }
  std::filesystem::path config() const { return dir_ / "asound.conf"; }

  static const std::vector<FakeDacSpec>& dacs() {
    static const std::vector<FakeDacSpec> all{
        {.name = "fakedac_s16", .formats = "S16_LE", .rates = "44100 48000"},
        {.name = "fakedac_s24_3", .formats = "S24_3LE", .rates = "44100 96000 192000"},
        {.name = "fakedac_s32", .formats = "S32_LE", .rates = "44100 96000 192000"},
        {.name = "fakedac_all",
         .formats = "S16_LE S24_3LE S24_LE S32_LE FLOAT_LE",
         .rates = "44100 48000 88200 96000 176400 192000"},
        {.name = "fakedac_held", .formats = "S16_LE", .rates = "44100"},
        {.name = "fakedac_unplug", .formats = "S16_LE", .rates = "44100"},
        {.name = "fakedac_slow", .formats = "S16_LE", .rates = "44100", .speed = 1},
    };
    return all;
  }

  // Empties a DAC's file and plugs it back in.
  void reset(const std::string& dac) const {
    std::error_code ec;
    std::filesystem::remove(file(dac), ec);
    std::filesystem::remove(unplug(dac), ec);
  }
  std::vector<uint8_t> received(const std::string& dac) const {
    std::ifstream in(file(dac), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  FakeDacConfig() {
    dir_ = std::filesystem::temp_directory_path() / ("orvalis-alsa-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream out(config());
    out << "pcm_type.orvalis_fakedac { lib \"" << ORVALIS_FAKEDAC_PLUGIN << "\" }\n";
    for (const auto& d : dacs()) {
      out << "pcm." << d.name << " {\n  type orvalis_fakedac\n  formats \"" << d.formats << "\"\n  rates \""
          << d.rates << "\"\n  file \"" << file(d.name).string() << "\"\n  lock \"" << lock(d.name).string()
          << "\"\n  unplug \"" << unplug(d.name).string() << "\"\n  speed " << d.speed << "\n}\n";
    }
    out << "pcm.orvalis_null { type null }\n";
    // Layers that convert: never devices.
    out << "pcm.orvalis_plug { type plug slave.pcm \"orvalis_null\" }\n";
    out << "pcm.orvalis_softvol { type softvol slave.pcm \"orvalis_null\" control.name \"Orvalis\" }\n";
    out << "pcm.orvalis_file {\n  type file\n  slave.pcm \"orvalis_null\"\n  file \""
        << file("orvalis_file").string() << "\"\n  format \"raw\"\n}\n";
    out.close();
    ::setenv("ALSA_CONFIG_PATH", config().c_str(), 1);
  }
  ~FakeDacConfig() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace orvalis::test
