/*
 * Lists the playback PCMs of the sound cards through ALSA's control interface and finds out from
 * /proc which process holds one. alsaCardPcms walks the cards and their devices and skips whatever
 * cannot be opened or has no playback side. The open-file functions compare files by device and
 * inode number, so a list from openFilesOfThisProcess can be handed to otherProcessHolding to look
 * for the same files elsewhere. Nothing is kept between calls.
 */
#include "platform/hal/alsa/AlsaCards.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/hal/HalTypes.h"

namespace orvalis {
namespace {

std::string readFirstLine(const std::string& path) {
  // A file that cannot be opened gives an empty string, which is how a card without a usbid entry
  // ends up with an empty usbId.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool contains(const std::string& text, const char* part) {
  // Only the text is lowered, so part must be given in lower case.
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(part) != std::string::npos;
}

}  // namespace

std::string AlsaCardPcm::hwName() const {
  return "hw:CARD=" + cardId + ",DEV=" + std::to_string(device);
}

std::string AlsaCardPcm::uid() const {
  return "alsa:" + cardId + ":" + std::to_string(device);
}

std::string AlsaCardPcm::modelUid() const {
  // Gives "USB-Audio:262a:9302" for a USB card and "HDA-Intel:PCH" for one without USB ids.
  return driver + (usbId.empty() ? ":" + cardId : ":" + usbId);
}

uint32_t AlsaCardPcm::transportType() const {
  // USB is decided before the name is looked at, so a USB device whose PCM is called HDMI still
  // counts as USB.
  if (driver == "USB-Audio" || !usbId.empty()) return kAudioDeviceTransportTypeUSB;
  if (contains(pcmName, "hdmi") || contains(pcmName, "displayport")) return kAudioDeviceTransportTypeHDMI;
  return kAudioDeviceTransportTypePCI;
}

std::vector<AlsaCardPcm> alsaCardPcms() {
  std::vector<AlsaCardPcm> pcms;
  int card = -1;
  // snd_card_next sets card to -1 after the last one, which ends the loop; a failing card is
  // passed over with continue.
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    const std::string ctlName = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, ctlName.c_str(), SND_CTL_NONBLOCK) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    AlsaCardPcm base;
    base.card = card;
    base.cardId = snd_ctl_card_info_get_id(info);
    base.longName = snd_ctl_card_info_get_longname(info);
    base.driver = snd_ctl_card_info_get_driver(info);
    base.usbId = readFirstLine("/proc/asound/card" + std::to_string(card) + "/usbid");
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      snd_pcm_info_t* pcmInfo;
      snd_pcm_info_alloca(&pcmInfo);
      snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(pcmInfo, 0);
      snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl, pcmInfo) < 0) continue;  // no playback side
      AlsaCardPcm pcm = base;
      pcm.device = device;
      pcm.pcmName = snd_pcm_info_get_name(pcmInfo);
      pcms.push_back(std::move(pcm));
    }
    snd_ctl_close(ctl);
  }
  return pcms;
}

bool alsaMachineHasSoundCard() {
  int card = -1;
  return snd_card_next(&card) == 0 && card >= 0;
}

std::optional<pid_t> alsaCardPcmOwner(int card, int device) {
  std::ifstream in("/proc/asound/card" + std::to_string(card) + "/pcm" + std::to_string(device) +
                   "p/sub0/status");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // A closed PCM has "closed" as its status; an open one has a line such as "owner_pid : 1234",
    // from which 1234 is taken, as stol skips the leading blanks.
    if (line.rfind("closed", 0) == 0) return -1;
    if (line.rfind("owner_pid", 0) == 0) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) break;
      return static_cast<pid_t>(std::stol(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

namespace {

template <class Visit>
void forEachOpenFile(const std::string& fdDir, Visit&& visit) {
  DIR* dir = ::opendir(fdDir.c_str());
  // A process that has ended, or whose descriptors this user may not list, is passed over as if it
  // had no files.
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (::stat((fdDir + "/" + entry->d_name).c_str(), &st) != 0) continue;
    // Device nodes and files only: pipes, sockets and event descriptors say
    // nothing about who holds a device.
    if (!S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    char target[512];
    const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      // Mixers keep the control node open; it is not the PCM.
      if (std::string(target).rfind("/dev/snd/control", 0) == 0) continue;
    }
    visit(FileIdentity{st.st_dev, st.st_ino});
  }
  ::closedir(dir);
}

}  // namespace

std::vector<FileIdentity> openFilesOfThisProcess() {
  std::vector<FileIdentity> files;
  forEachOpenFile("/proc/self/fd", [&](FileIdentity f) { files.push_back(f); });
  return files;
}

std::optional<pid_t> otherProcessHolding(const std::vector<FileIdentity>& files) {
  if (files.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  const pid_t self = ::getpid();
  std::optional<pid_t> found;
  while (const dirent* entry = ::readdir(proc)) {
    if (found) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Entries of /proc that are not wholly a number, such as "meminfo", are no processes. This
    // process is left out because it may hold the files itself.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    forEachOpenFile("/proc/" + std::string(entry->d_name) + "/fd", [&](FileIdentity f) {
      if (!found && std::find(files.begin(), files.end(), f) != files.end()) found = static_cast<pid_t>(pid);
    });
  }
  ::closedir(proc);
  return found;
}

}  // namespace orvalis
