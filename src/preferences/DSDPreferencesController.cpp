/*
 * Shows the switch for DSD over PCM and a table of device models with their allowed rates, backed
 * by DSDPreferences. The page works on a copy of the stored records, dsdCapabilities_, and
 * sortedUIDs_ maps each table row to a key in it; refreshCapabilities() rebuilds both together.
 * The table model holds no records and asks the page for each cell. An edit changes the copy and
 * then stores the whole map. Switching DSD on can first go through the prompt sheet, whose return
 * code decides the setting in sheetDidEnd().
 */
#include "preferences/DSDPreferencesController.h"

#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Dialogs.h"
#include "preferences/PageImages.h"
#include "preferences/PageLayout.h"
#include "preferences/PreferencesWindowController.h"

namespace orvalis {
namespace {

QString tr(const char* text) {
  return QCoreApplication::translate("DSDPreferences", text);
}

// The table as the view sees it: check boxes for the flags, asked of the page.
class CapabilityModel final : public QAbstractTableModel {
 public:
  explicit CapabilityModel(DSDPreferencesController& page, QObject* parent)
      : QAbstractTableModel(parent), page_(page) {}

  // Qt asks for the children of cells too; a flat table has none, hence 0 for a valid parent.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : page_.numberOfRowsInTableView();
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(DSDPreferencesController::columnIdentifiers().size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const std::string& column = columnAt(index);
    const QVariant value = page_.tableViewObjectValueForTableColumnRow(column, index.row());
    // The name is also the tool tip, so one cut short by the column can still be read.
    if (column == DSDPreferencesController::kDeviceNameColumn)
      return role == Qt::DisplayRole || role == Qt::ToolTipRole ? value : QVariant();
    // Flag columns answer only for the check state; answering for the display role as well would
    // put text beside the box.
    if (role == Qt::CheckStateRole && value.isValid()) return value.toBool() ? Qt::Checked : Qt::Unchecked;
    return {};
  }
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::CheckStateRole) return false;
    // Qt hands over the check state as a number in which checked is 2; the page gets a plain bool.
    page_.tableViewSetObjectValueForTableColumnRow(QVariant(value.toInt() == Qt::Checked), columnAt(index),
                                                   index.row());
    // The view repaints the cell on this signal.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    const std::string& column = columnAt(index);
    if (column == DSDPreferencesController::kDeviceNameColumn)
      return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // A box without the enabled flag is drawn grey and cannot be clicked, but it still shows its
    // stored value.
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    if (page_.tableViewWillDisplayCellForTableColumnRow(column, index.row())) flags |= Qt::ItemIsEnabled;
    return flags;
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // In the order of columnIdentifiers(); a new column needs a title here and a higher bound
    // below.
    static const char* const titles[] = {"Device", "DSD64", "DSD128", "DSD256", "dCS DoP"};
    return section >= 0 && section < 5 ? tr(titles[section]) : QVariant();
  }
  // A full reset, because both the number and the order of rows may have changed. It also clears
  // the selection.
  void reload() {
    beginResetModel();
    endResetModel();
  }

 private:
  static const std::string& columnAt(const QModelIndex& index) {
    return DSDPreferencesController::columnIdentifiers()[static_cast<size_t>(index.column())];
  }
  DSDPreferencesController& page_;
};

}  // namespace

// The position in this list is the column number used by the model, so the name has to stay first:
// build() stretches column 0 and fits the others to their contents.
const std::vector<std::string>& DSDPreferencesController::columnIdentifiers() {
  static const std::vector<std::string> columns{kDeviceNameColumn, kDSD64Column, kDSD128Column, kDSD256Column,
                                                kDCSDoPColumn};
  return columns;
}

// The shared cell holds the page's address. The observer keeps only a weak reference to it and so
// does not keep it alive.
DSDPreferencesController::DSDPreferencesController()
    : self_(std::make_shared<DSDPreferencesController*>(this)) {}

DSDPreferencesController::~DSDPreferencesController() {
  // Removal stops new notifications; clearing the cell covers those already queued.
  NotificationCenter::defaultCenter().removeObserver(capabilityHandle_);
  *self_ = nullptr;
  ctlr_.reset();
}

std::unique_ptr<DSDPreferencesController> DSDPreferencesController::build() {
  std::unique_ptr<DSDPreferencesController> page(new DSDPreferencesController);
  // Called directly because there is no table to reload yet; the model made below finds its rows
  // ready.
  page->refreshCapabilities();

  auto view = std::make_unique<QWidget>();
  view->setObjectName(kClassName);
  auto* layout = new QVBoxLayout(view.get());
  const int margin = view->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  layout->setContentsMargins(margin * 2, margin * 2, margin * 2, margin * 2);
  auto* p = page.get();
  p->enableDSD_ = new QCheckBox(tr("&Play DSD as DSD over PCM (DoP)"), view.get());
  p->enableDSD_->setObjectName("enableDSD");
  layout->addWidget(p->enableDSD_);
  layout->addWidget(makeNote(tr("Hybrid files' DSD goes to the device untouched, on the rates\n"
                                "each device model is allowed below."),
                             view.get()));
  p->deviceTable_ = new QTableView(view.get());
  p->deviceTable_->setObjectName("deviceTable");
  // The table is the model's parent and deletes it.
  auto* model = new CapabilityModel(*p, p->deviceTable_);
  p->model_ = model;
  p->deviceTable_->setModel(model);
  p->deviceTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
  p->deviceTable_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  p->deviceTable_->verticalHeader()->hide();
  p->deviceTable_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < 5; ++column)
    p->deviceTable_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  p->deviceTable_->setMinimumSize(480, 160);
  layout->addWidget(p->deviceTable_, 1);
  auto* buttons = new QHBoxLayout;
  p->removeButton_ = new QPushButton(tr("&Remove"), view.get());
  p->removeButton_->setObjectName("removeButton");
  buttons->addStretch(1);
  buttons->addWidget(p->removeButton_);
  layout->addLayout(buttons);

  QObject::connect(p->enableDSD_, &QCheckBox::clicked, view.get(), [p] { p->enableDSDToggled(); });
  QObject::connect(p->removeButton_, &QPushButton::clicked, view.get(), [p] { p->onRemove(); });
  page->setView(std::move(view));

  std::weak_ptr<DSDPreferencesController*> weak = page->self_;
  // The handler runs on the main loop, possibly after the page is gone, so it captures the weak
  // reference and not the page.
  page->capabilityHandle_ = NotificationCenter::defaultCenter().addObserver(
      DSDCapabilityProvider::kDeviceCapabilityUpdatedNotification, nullptr, &RunLoop::main(),
      [weak](const Notification&) {
        const auto self = weak.lock();
        if (self && *self != nullptr) (*self)->onDeviceCapabilityUpdated();
      });
  return page;
}

QIcon DSDPreferencesController::toolbarImage() {
  return bundleImage("dsd");
}

void DSDPreferencesController::viewWillAppear() {
  setEnabledState(DSDPreferences::instance().enableDSD());
}

// setChecked() does not send clicked, so this does not lead back into enableDSDToggled().
void DSDPreferencesController::setEnabledState(bool enabled) {
  enableDSD_->setChecked(enabled);
  deviceTable_->setEnabled(enabled);
  removeButton_->setEnabled(enabled);
}

void DSDPreferencesController::enableDSDToggled() {
  auto& preferences = DSDPreferences::instance();
  // The prompt comes only when switching on, and only while the warning is wanted. Nothing is
  // stored until the sheet ends, although the box already shows as checked.
  if (enableDSD_->isChecked() && preferences.showDSDWarning()) {
    // Kept in a member because the sheet stays open after this method returns.
    ctlr_ = DSDEnablePromptWindowController::build();
    QWidget* parent = windowController() ? windowController()->window() : nullptr;
    beginSheet(parent, ctlr_->dialog(), [this](int returnCode) { sheetDidEnd(returnCode); });
    return;
  }
  preferences.setEnableDSD(enableDSD_->isChecked());
  setEnabledState(enableDSD_->isChecked());
}

void DSDPreferencesController::sheetDidEnd(int returnCode) {
  // Every code but Yes counts as No, which unchecks the box again and disables the table.
  const bool yes = returnCode == DSDEnablePromptWindowController::kReturnCodeYes;
  DSDPreferences::instance().setEnableDSD(yes);
  setEnabledState(yes);
  // Called from the dialog's own signal: it goes on the next turn.
  if (ctlr_) {
    ctlr_->dialog()->hide();
    // The lambda holds the last reference until the timer fires, while ctlr_ is empty at once and
    // free for another prompt.
    std::shared_ptr<DSDEnablePromptWindowController> closing(std::move(ctlr_));
    QTimer::singleShot(0, [closing] {});
  }
  if (!yes) return;
  if (const auto provider = SingletonRepository::instance().instanceForClass<DSDCapabilityProvider>()) {
    QWidget* parent = windowController() ? windowController()->window() : nullptr;
    // The any holds exactly a QWidget*, possibly null; a reader has to cast to that same type.
    provider->refreshDSDCompatiblityForCurrentDeviceOnParentWindow(std::any(parent));
  }
}

void DSDPreferencesController::refreshCapabilities() {
  // Connected devices are refreshed before the records are read, so the copy is taken after that
  // work.
  if (const auto locator = OutputDeviceRepository::instance().configuredLocator())
    for (const auto& device : locator->allDevices())
      DSDCapabilityProvider::refreshCapabilityForDevice(*device);
  auto& preferences = DSDPreferences::instance();
  dsdCapabilities_ = preferences.dsdDeviceCapabilities();
  sortedUIDs_.clear();
  for (const auto& [uid, record] : dsdCapabilities_) sortedUIDs_.push_back(uid);
  // Rows are ordered by name, not by key: key "a" named "Beta" comes after key "b" named "Alpha".
  // Models of the same name keep the order in which the map lists them.
  std::stable_sort(sortedUIDs_.begin(), sortedUIDs_.end(),
                   [this](const std::string& a, const std::string& b) {
                     return dsdCapabilities_.at(a).name() < dsdCapabilities_.at(b).name();
                   });
  preferences.setDsdDeviceCapabilities(dsdCapabilities_);
}

void DSDPreferencesController::reloadTable() {
  // The cast holds because build() is where model_ is set, and it sets a CapabilityModel.
  static_cast<CapabilityModel*>(model_)->reload();
}

void DSDPreferencesController::onDeviceCapabilityUpdated() {
  // Rows are rebuilt before the reset, since the view then asks for the new count. model_ is null
  // until build() has made the table.
  refreshCapabilities();
  if (model_) reloadTable();
}

void DSDPreferencesController::onRemove() {
  // Row numbers stay valid throughout the loop, because erasing changes the map and not
  // sortedUIDs_: with rows 0 and 2 selected, removing the first does not shift the second.
  std::set<int> rows;
  for (const QModelIndex& index : deviceTable_->selectionModel()->selectedRows()) rows.insert(index.row());
  for (const int row : rows)
    if (row >= 0 && row < static_cast<int>(sortedUIDs_.size())) dsdCapabilities_.erase(sortedUIDs_[row]);
  // Stored before the refresh, which reads the records back from the preferences and would
  // otherwise restore the erased ones.
  DSDPreferences::instance().setDsdDeviceCapabilities(dsdCapabilities_);
  onDeviceCapabilityUpdated();
}

int DSDPreferencesController::numberOfRowsInTableView() const {
  return static_cast<int>(sortedUIDs_.size());
}

QVariant DSDPreferencesController::tableViewObjectValueForTableColumnRow(const std::string& column,
                                                                         int row) const {
  // An invalid value tells the model that there is nothing to show.
  if (row < 0 || row >= static_cast<int>(sortedUIDs_.size())) return {};
  // at() throws for an unknown key, so every entry of sortedUIDs_ must have its record in the map.
  const auto& record = dsdCapabilities_.at(sortedUIDs_[row]);
  if (column == kDeviceNameColumn) return QString::fromStdString(record.name());
  if (column == kDSD64Column) return record.dsd64Enabled();
  if (column == kDSD128Column) return record.dsd128Enabled();
  if (column == kDSD256Column) return record.dsd256Enabled();
  if (column == kDCSDoPColumn) return record.dCSDoP();
  return {};
}

void DSDPreferencesController::tableViewSetObjectValueForTableColumnRow(const QVariant& value,
                                                                        const std::string& column, int row) {
  if (row < 0 || row >= static_cast<int>(sortedUIDs_.size())) return;
  auto& record = dsdCapabilities_.at(sortedUIDs_[row]);
  // Accepts a bool as well as a number; anything but 0 is on.
  const bool on = value.toInt() != 0;
  if (column == kDSD64Column)
    record.setDsd64Enabled(on);
  else if (column == kDSD128Column)
    record.setDsd128Enabled(on);
  else if (column == kDSD256Column)
    record.setDsd256Enabled(on);
  else if (column == kDCSDoPColumn)
    record.setDCSDoP(on);
  else
    return;
  // Reached only when a flag was set; the name column and unknown columns return above without
  // storing.
  DSDPreferences::instance().setDsdDeviceCapabilities(dsdCapabilities_);
}

// Says whether a box can be changed, by what the device is capable of and not by what is enabled.
// The dCS column can be changed on every valid row.
bool DSDPreferencesController::tableViewWillDisplayCellForTableColumnRow(const std::string& column,
                                                                         int row) const {
  if (row < 0 || row >= static_cast<int>(sortedUIDs_.size())) return false;
  const auto& record = dsdCapabilities_.at(sortedUIDs_[row]);
  if (column == kDSD64Column) return record.dsd64Capable();
  if (column == kDSD128Column) return record.dsd128Capable();
  if (column == kDSD256Column) return record.dsd256Capable();
  return column == kDCSDoPColumn;
}

}  // namespace orvalis
