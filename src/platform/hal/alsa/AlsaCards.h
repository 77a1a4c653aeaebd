#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

// One playback PCM of a sound card, as the card's control interface
// describes it.
struct AlsaCardPcm {
  int card = -1;
  int device = -1;
  std::string cardId;    // stable across reboots ("DAC", "PCH")
  std::string longName;  // the card's long name
  std::string driver;    // "USB-Audio", "HDA-Intel", ...
  std::string pcmName;   // the PCM's own name ("USB Audio", "HDMI 0")
  std::string usbId;     // "262a:9302" for a USB card, else empty

  // The PCM without any plug-in, named by the card's id so that the name
  // survives renumbering.
  std::string hwName() const;
  std::string uid() const;       // card id and device number
  std::string modelUid() const;  // driver and USB ids
  uint32_t transportType() const;
};

// The playback PCMs of every card. Any thread.
std::vector<AlsaCardPcm> alsaCardPcms();
// Whether the machine has a sound card at all.
bool alsaMachineHasSoundCard();

// The process that has a card's PCM open, from /proc/asound (-1 when the
// PCM is closed, nullopt when the kernel does not say).
std::optional<pid_t> alsaCardPcmOwner(int card, int device);

// A file a PCM keeps open (its device node, or a plug-in's file).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The device nodes and files this process has open now.
std::vector<FileIdentity> openFilesOfThisProcess();
// Another process that has one of the files open, as fuser finds it.
std::optional<pid_t> otherProcessHolding(const std::vector<FileIdentity>& files);

}  // namespace orvalis
