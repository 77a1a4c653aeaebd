/*
 * Decides which DSD rates a device model may use and keeps the result in DSDPreferences. A device
 * change, whether observed or refreshed by hand, goes through onDeviceChanged: a known model can
 * only have its record updated, while an unknown one that is fast enough leads to a prompt. The
 * answer returns through promptDidEnd to sheetDidEnd, which stores a record and announces it.
 * Stored capabilities are handled as a copy of the whole map, so a change takes effect only once
 * that map is written back.
 */
#include "dsd/DSDCapabilityProvider.h"

#include <algorithm>
#include <utility>

#include "CoreAudioSupport/OutputDevice.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "dsd/DSDDevicePromptWindowController.h"
#include "dsd/DSDPreferences.h"

namespace orvalis {

namespace {

// The list is ascending, so this is its last entry; 0 for a device that
// reports no rates.
int64_t highestRate(const OutputDevice& device) {
  const std::vector<int64_t> rates = device.supportedSampleRates();
  if (rates.empty()) return 0;
  return *std::max_element(rates.begin(), rates.end());
}

Notification deviceNotification(std::string name, std::shared_ptr<OutputDevice> device,
                                std::any parentWindow) {
  Notification n;
  n.name = std::move(name);
  // The cast to void still shares ownership of the device. A null device leaves `object` null,
  // which onDeviceChanged treats as nothing to do.
  n.object = std::static_pointer_cast<void>(std::move(device));
  if (parentWindow.has_value())
    n.userInfo.emplace(DSDCapabilityProvider::kPreferencesWindowKey, std::move(parentWindow));
  return n;
}

}  // namespace

Notification makeOutputDeviceChangedNotification(std::shared_ptr<OutputDevice> device,
                                                 std::any parentWindow) {
  return deviceNotification(DSDCapabilityProvider::kOutputDeviceChangedNotification, std::move(device),
                            std::move(parentWindow));
}

std::shared_ptr<DSDCapabilityProvider> DSDCapabilityProvider::create() {
  auto provider = std::make_shared<DSDCapabilityProvider>(Passkey{});
  std::weak_ptr<DSDCapabilityProvider> weak = provider;
  // The observer holds only a weak pointer; a strong one would let the registration keep the
  // provider alive, and the destructor that removes it would not run. The weak pointer needs an
  // existing shared owner, which is why this happens here and not in the constructor.
  provider->observer_ = NotificationCenter::defaultCenter().addObserver(
      kOutputDeviceChangedNotification, nullptr, nullptr, [weak](const Notification& n) {
        if (const auto self = weak.lock()) self->onDeviceChanged(n);
      });
  return provider;
}

DSDCapabilityProvider::~DSDCapabilityProvider() {
  NotificationCenter::defaultCenter().removeObserver(observer_);
  closePrompt();
}

std::shared_ptr<DeviceDSDCapability> DSDCapabilityProvider::dsdCapabilityForModelUID(
    const std::string& modelUid) const {
  DSDPreferences& preferences = DSDPreferences::instance();
  if (!preferences.enableDSD()) return nullptr;
  DSDCapabilityMap capabilities = preferences.dsdDeviceCapabilities();
  const auto it = capabilities.find(modelUid);
  if (it == capabilities.end()) return nullptr;
  // The record is moved out of a local copy of the map, so setters called on the result do not
  // reach the stored settings.
  return std::make_shared<DSDCapabilityRecord>(std::move(it->second));
}

void DSDCapabilityProvider::refreshDSDCompatiblityForCurrentDeviceOnParentWindow(std::any parentWindow) {
  refreshDSDCompatiblityForDeviceOnParentWindow(OutputDeviceRepository::instance().configuredDevice(),
                                                std::move(parentWindow));
}

void DSDCapabilityProvider::refreshDSDCompatiblityForDeviceOnParentWindow(
    std::shared_ptr<OutputDevice> device, std::any parentWindow) {
  // Calls the flow directly without posting, so other observers of device changes hear nothing of
  // a manual refresh.
  onDeviceChanged(deviceNotification(kManualRefreshNotification, std::move(device), std::move(parentWindow)));
}

void DSDCapabilityProvider::onDeviceChanged(const Notification& notification) {
  DSDPreferences& preferences = DSDPreferences::instance();
  if (!preferences.enableDSD() || !notification.object) return;
  auto device = std::static_pointer_cast<OutputDevice>(notification.object);

  DSDCapabilityMap capabilities = preferences.dsdDeviceCapabilities();
  const int64_t highest = highestRate(*device);
  const auto it = capabilities.find(device->modelUid());
  if (it != capabilities.end()) {
    // Only the top class is raised for a known model, and its enabled flag stays as the user left
    // it. At 768000 dsd256Capable is stored; at 384000 nothing is written.
    if (highest >= kDSD256Rate) {
      it->second.setDsd256Capable(true);
      preferences.setDsdDeviceCapabilities(capabilities);
    }
    return;
  }
  // A device whose best rate is 96000, or that reports none, stops here; one at exactly 176400
  // goes on to the question.
  if (highest < kDSD64Rate) return;

  std::any parentWindow;
  if (const auto w = notification.userInfo.find(kPreferencesWindowKey); w != notification.userInfo.end()) {
    parentWindow = w->second;
  }
  askAbout(std::move(device), parentWindow);
}

void DSDCapabilityProvider::askAbout(std::shared_ptr<OutputDevice> device, const std::any& parentWindow) {
  const std::string modelUid = device->modelUid();
  // One question per model at a time; a question about another model that
  // is still open goes unanswered, as if the user had closed it.
  if (ctlr_ && ctlrModelUid_ == modelUid) return;
  closePrompt();

  std::shared_ptr<DSDDevicePromptWindowController> prompt = DSDDevicePromptWindowController::build();
  if (!prompt) return;
  // Both fields are set before beginSheet, so an answer is matched against this prompt however
  // early it comes.
  ctlr_ = prompt;
  ctlrModelUid_ = modelUid;
  std::weak_ptr<DSDCapabilityProvider> weak = weak_from_this();
  const DSDDevicePromptWindowController* identity = prompt.get();
  // `identity` is only compared, never dereferenced, so the callback does not own the prompt it is
  // handed to. `device` is captured by value to keep the device alive until the answer.
  prompt->beginSheet(parentWindow, device->name(), [weak, identity, device](int64_t returnCode) {
    if (const auto self = weak.lock()) self->promptDidEnd(identity, returnCode, device);
  });
}

void DSDCapabilityProvider::promptDidEnd(const DSDDevicePromptWindowController* prompt, int64_t returnCode,
                                         std::shared_ptr<OutputDevice> device) {
  // Once closePrompt has run or another model's prompt has taken over, a late answer no longer
  // matches and is dropped.
  if (ctlr_.get() != prompt) return;
  sheetDidEnd(returnCode, std::move(device));
}

void DSDCapabilityProvider::sheetDidEnd(int64_t returnCode, std::shared_ptr<OutputDevice> device) {
  if (!device) return;
  const int64_t highest = highestRate(*device);
  DSDCapabilityRecord record;
  record.setName(device->name());
  record.setUid(device->modelUid());
  record.setDCSDoP(false);
  // On Yes the tests are cumulative: a highest rate of 384000 sets the DSD128 and DSD64 flags and
  // leaves the DSD256 keys absent, which read as NO.
  if (returnCode == DSDDevicePromptWindowController::kReturnCodeYes) {
    if (highest >= kDSD256Rate) {
      record.setDsd256Capable(true);
      record.setDsd256Enabled(true);
    }
    if (highest >= kDSD128Rate) {
      record.setDsd128Capable(true);
      record.setDsd128Enabled(true);
    }
    if (highest >= kDSD64Rate) {
      record.setDsd64Capable(true);
      record.setDsd64Enabled(true);
    }
  } else {
    // Stored so that the question is not asked again.
    record.setDsd64Capable(false);
    record.setDsd128Capable(false);
    record.setDsd256Capable(false);
    record.setDsd64Enabled(false);
    record.setDsd128Enabled(false);
    record.setDsd256Enabled(false);
  }

  DSDPreferences& preferences = DSDPreferences::instance();
  DSDCapabilityMap capabilities = preferences.dsdDeviceCapabilities();
  // Copied out first, because the record is moved into the map on the next line and the identifier
  // is needed again below.
  const std::string modelUid = record.uid();
  capabilities.insert_or_assign(modelUid, std::move(record));
  preferences.setDsdDeviceCapabilities(capabilities);

  // A prompt open for a different model stays open. The record is already stored by now, so
  // observers of the notification below can read it.
  if (ctlr_ && ctlrModelUid_ == modelUid) closePrompt();
  Notification updated;
  updated.name = kDeviceCapabilityUpdatedNotification;
  NotificationCenter::defaultCenter().postNotification(updated);
}

void DSDCapabilityProvider::closePrompt() {
  std::shared_ptr<DSDDevicePromptWindowController> prompt = std::move(ctlr_);
  // The members are cleared before close(), so code reached from it finds no open prompt; the
  // local pointer keeps the controller alive during the call.
  ctlr_.reset();
  ctlrModelUid_.clear();
  if (prompt) prompt->close();
}

void DSDCapabilityProvider::refreshCapabilityForDevice(const OutputDevice& device) {
  DSDPreferences& preferences = DSDPreferences::instance();
  DSDCapabilityMap capabilities = preferences.dsdDeviceCapabilities();
  const auto it = capabilities.find(device.modelUid());
  if (it == capabilities.end()) return;
  const int64_t highest = highestRate(device);
  // Unlike sheetDidEnd, this sets just one class: 384000 sets dsd128Capable and leaves the DSD64
  // flag as stored. No flag is ever lowered here.
  if (highest >= kDSD256Rate) {
    it->second.setDsd256Capable(true);
  } else if (highest >= kDSD128Rate) {
    it->second.setDsd128Capable(true);
  } else if (highest >= kDSD64Rate) {
    it->second.setDsd64Capable(true);
  }
  preferences.setDsdDeviceCapabilities(capabilities);
}

}  // namespace orvalis
