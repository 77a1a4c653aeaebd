#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QTableView>
#include <QVariant>
#include <memory>
#include <string>
#include <vector>

#include "dsd/DSDPreferences.h"
#include "platform/foundation/NotificationCenter.h"
#include "preferences/DSDEnablePromptWindowController.h"
#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesViewController.h"

class QAbstractTableModel;

namespace orvalis {

// DSD playback on and off (with a warning the first times), and the DSD
// capability record of each known device model: which DSD rates it plays as
// DoP, and whether it takes the dCS variant. Registered by the DSD plugin
// while it runs. Main thread.
class DSDPreferencesController final : public PreferencesViewController {
 public:
  static constexpr const char* kClassName = preference_pages::kDSD;
  // Column identifiers of the table, in order.
  static constexpr const char* kDeviceNameColumn = "DeviceName";
  static constexpr const char* kDSD64Column = "DSD64";
  static constexpr const char* kDSD128Column = "DSD128";
  static constexpr const char* kDSD256Column = "DSD256";
  static constexpr const char* kDCSDoPColumn = "dCSDoP";
  static const std::vector<std::string>& columnIdentifiers();

  // Refreshes the records and observes "DSDPreferences_DeviceCapabilityUpdated"
  // until it is destroyed.
  static std::unique_ptr<DSDPreferencesController> build();
  ~DSDPreferencesController() override;

  static int64_t preferredPos() { return 4; }
  static std::string identifier() { return "DSDPreferencesController"; }
  static QIcon toolbarImage();
  static std::string toolbarTitle() { return "DSD"; }

  void viewWillAppear() override;
  void enableDSDToggled();
  // The selected rows' records are forgotten.
  void onRemove();
  void sheetDidEnd(int returnCode);
  void onDeviceCapabilityUpdated();
  void refreshCapabilities();

  // The table's data source: a boolean for the flag columns, the name for
  // the name column, nothing for any other.
  int numberOfRowsInTableView() const;
  QVariant tableViewObjectValueForTableColumnRow(const std::string& column, int row) const;
  void tableViewSetObjectValueForTableColumnRow(const QVariant& value, const std::string& column, int row);
  // Whether the cell can be edited: a DSD rate only where the device can.
  bool tableViewWillDisplayCellForTableColumnRow(const std::string& column, int row) const;

  const DSDCapabilityMap& dsdCapabilities() const { return dsdCapabilities_; }
  const std::vector<std::string>& sortedUIDs() const { return sortedUIDs_; }
  QCheckBox* enableDSD() const { return enableDSD_; }
  QTableView* deviceTable() const { return deviceTable_; }
  QPushButton* removeButton() const { return removeButton_; }
  // The open warning, if any.
  DSDEnablePromptWindowController* ctlr() const { return ctlr_.get(); }

 private:
  DSDPreferencesController();
  void setEnabledState(bool enabled);
  void reloadTable();

  QCheckBox* enableDSD_ = nullptr;
  QTableView* deviceTable_ = nullptr;
  QPushButton* removeButton_ = nullptr;
  QAbstractTableModel* model_ = nullptr;  // owned by the view
  DSDCapabilityMap dsdCapabilities_;
  std::vector<std::string> sortedUIDs_;
  std::unique_ptr<DSDEnablePromptWindowController> ctlr_;
  NotificationCenter::Token capabilityHandle_ = 0;
  std::shared_ptr<DSDPreferencesController*> self_;
};

}  // namespace orvalis
