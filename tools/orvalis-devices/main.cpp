// Prints the output devices of the device layer (the sound cards, or the
// simulated devices where there is none) with their streams, formats and
// rates.
//
//   orvalis-devices [--devices FILE.json] [--uid UID] [--built-in-json]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioDevice.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace {

// Returns 2 so that a bad argument can end main with `return usage(...)`; the help branch drops
// that value and returns 0, with the text still going to stderr.
int usage(const char* problem) {
  std::fprintf(
      stderr,
      "orvalis-devices: %s\n"
      "usage: orvalis-devices [--devices FILE.json] [--uid UID] [--built-in-json]\n"
      "  --devices FILE   describe the simulated devices with FILE (default: the sound cards, else\n"
      "                   ORVALIS_DEVICES or the built-in set; ORVALIS_DRIVER=alsa|simulated|auto chooses)\n"
      "  --uid UID        print only the device with this UID\n"
      "  --built-in-json  print the built-in device description and exit\n",
      problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalis;
  std::string devicesFile, onlyUid;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The `i + 1 < argc` test sends an option that comes last without its value to the final
    // branch, which reports it as incomplete. `++i` consumes the value so that the loop doesn't
    // parse it as an option.
    if (arg == "--devices" && i + 1 < argc) {
      devicesFile = argv[++i];
    } else if (arg == "--uid" && i + 1 < argc) {
      onlyUid = argv[++i];
    } else if (arg == "--built-in-json") {
      // Returns from inside the loop, so arguments after this one are not parsed and no driver is
      // installed here.
      std::fputs(builtInSimulatedDevicesJson().c_str(), stdout);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      usage("prints the output devices");
      return 0;
    } else {
      return usage(("unknown or incomplete argument: " + arg).c_str());
    }
  }

  // The driver has to be in place before the device list is read, because the property calls
  // further down name only the system object.
  if (!devicesFile.empty()) {
    std::string error;
    auto driver = SimulatedDriver::createFromFile(devicesFile, &error);
    if (!driver) {
      std::fprintf(stderr, "orvalis-devices: %s: %s\n", devicesFile.c_str(), error.c_str());
      return 1;
    }
    HardwareServer::install(driver);
  } else {
    HardwareServer::driver();
    // The devices that cannot play are named below.
    const std::string problem = HardwareServer::defaultDriverProblem(false);
    // A problem ends the run with 1, while a note is only printed and the listing goes on. Both go
    // to stderr, which leaves stdout to the listing.
    if (!problem.empty()) {
      std::fprintf(stderr, "orvalis-devices: %s\n", problem.c_str());
      return 1;
    }
    if (const std::string note = HardwareServer::defaultDriverNote(); !note.empty())
      std::fprintf(stderr, "orvalis-devices: %s\n", note.c_str());
  }

  // Devices that the listing below leaves out, and why.
  if (const auto simulated = std::dynamic_pointer_cast<SimulatedDriver>(HardwareServer::driver()))
    for (const auto& line : simulated->unplayableDevices())
      std::fprintf(stderr, "orvalis-devices: %s\n", line.c_str());

  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeOutput, 0};
  uint32_t size = 0;
  // The list has no fixed length, so its size is asked for first and the buffer is made to fit.
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != 0) {
    std::fprintf(stderr, "orvalis-devices: the device list cannot be read\n");
    return 1;
  }
  // `size` counts bytes, not devices: with 4-byte IDs, 12 bytes make three entries.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data());
  // 0 is the unknown object in Core Audio, so if the call leaves this untouched, no real device is
  // marked as the default.
  AudioObjectID defaultId = 0;
  AudioObjectGetValue(kAudioObjectSystemObject,
                      {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeOutput, 0},
                      &defaultId);

  int printed = 0;
  for (AudioObjectID id : ids) {
    const auto device = AudioDevice::buildWithAudioDeviceID(id, nullptr);
    if (!device) continue;  // no stereo output
    // A device passed over here does not raise `printed`, which the check after the loop relies
    // on.
    if (!onlyUid.empty() && device->uid() != onlyUid) continue;
    // `printed` also serves as the separator test: a blank line goes before each block except the
    // first.
    std::printf("%s==== %s%s\n", printed ? "\n" : "", device->name().c_str(),
                id == defaultId ? " (default output)" : "");
    std::printf("%s\n", device->description().c_str());
    std::printf("Integer Mode Capable: %s\tIn Integer Mode: %s\tVolume: %s\n",
                device->isIntegerModeCapable() ? "YES" : "NO", device->isIntegerMode() ? "YES" : "NO",
                device->volumeControl() ? device->volumeControl()->hwVolumeStr().c_str() : "none");
    ++printed;
  }
  // Finding nothing is an error only when a UID was asked for. A device that has the UID but was
  // skipped for lack of a stereo output ends up here too.
  if (!onlyUid.empty() && printed == 0) {
    std::fprintf(stderr, "orvalis-devices: no output device has the UID %s\n", onlyUid.c_str());
    return 1;
  }
  HardwareServer::install(nullptr);
  return 0;
}
