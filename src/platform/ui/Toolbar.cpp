/*
 * Fills a QToolBar with items made by a delegate and keeps items_ in the same order as the
 * toolbar's actions. Setting the delegate empties the bar, then reads the selectable identifiers
 * before inserting the default ones, since each insertion needs them to decide whether its action
 * can be checked. A click goes from the action to clicked(), which updates the selection and then
 * runs the item's own action.
 */
#include "platform/ui/Toolbar.h"

#include <QAction>
#include <QToolButton>
#include <algorithm>

namespace orvalis {

ToolbarItem::ToolbarItem(std::string identifier, const QIcon& image, const std::string& label, Action action)
    : identifier_(std::move(identifier)), action_(std::move(action)), qaction_(std::make_unique<QAction>()) {
  qaction_->setIcon(image);
  qaction_->setText(QString::fromStdString(label));
  qaction_->setObjectName(QString::fromStdString(identifier_));
}

ToolbarItem::~ToolbarItem() = default;

std::string ToolbarItem::label() const {
  return qaction_->text().toStdString();
}

QIcon ToolbarItem::image() const {
  return qaction_->icon();
}

void ToolbarItem::performAction() {
  if (action_) action_(*this);
}

Toolbar::Toolbar(const std::string& identifier) : qtoolbar_(new QToolBar) {
  qtoolbar_->setObjectName(QString::fromStdString(identifier));
  qtoolbar_->setMovable(false);
  qtoolbar_->setFloatable(false);
  qtoolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  qtoolbar_->setIconSize(QSize(32, 32));
  qtoolbar_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

Toolbar::~Toolbar() {
  // Our items' actions go with us: take them out first.
  if (qtoolbar_) {
    for (const auto& item : items_) qtoolbar_->removeAction(item->qaction());
    // A parent means that a window owns the widget and will delete it.
    if (qtoolbar_->parent() == nullptr) delete qtoolbar_.data();
  }
}

void Toolbar::setDelegate(ToolbarDelegate* delegate) {
  while (!items_.empty()) removeItemAtIndex(static_cast<int>(items_.size()) - 1);
  // selected_ is kept, so a selectable item with the same identifier from the new delegate shows
  // as selected again.
  delegate_ = delegate;
  if (delegate_ == nullptr) return;
  selectable_ = delegate_->toolbarSelectableItemIdentifiers(*this);
  for (const auto& identifier : delegate_->toolbarDefaultItemIdentifiers(*this))
    insertItemWithItemIdentifier(identifier, static_cast<int>(items_.size()));
}

void Toolbar::insertItemWithItemIdentifier(const std::string& identifier, int index) {
  if (delegate_ == nullptr) return;
  const auto allowed = delegate_->toolbarAllowedItemIdentifiers(*this);
  if (std::find(allowed.begin(), allowed.end(), identifier) == allowed.end()) return;
  // One item per identifier: a shown one stays where it is.
  for (const auto& shown : items_)
    if (shown->itemIdentifier() == identifier) return;
  auto item = delegate_->toolbarItemForItemIdentifier(*this, identifier);
  if (!item) return;
  // With three items, an index of 9 becomes 3 and `before` is null, which makes insertAction
  // append; -1 becomes 0, the front.
  index = std::clamp(index, 0, static_cast<int>(items_.size()));
  QAction* before = index < static_cast<int>(items_.size()) ? items_[index]->qaction() : nullptr;
  QAction* action = item->qaction();
  action->setCheckable(std::find(selectable_.begin(), selectable_.end(), identifier) != selectable_.end());
  // Drops earlier connections, so that an item handed out a second time does not answer one click
  // twice.
  QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
  ToolbarItem* raw = item.get();
  // The pointer does not keep the item alive; clicked() looks it up in items_ before using it.
  QObject::connect(action, &QAction::triggered, qtoolbar_, [this, raw] { clicked(*raw); });
  qtoolbar_->insertAction(before, action);
  // Reached with Tab like any other control, and pressed with Space.
  if (auto* button = qobject_cast<QToolButton*>(qtoolbar_->widgetForAction(action)))
    button->setFocusPolicy(Qt::TabFocus);
  items_.insert(items_.begin() + index, std::move(item));
  showSelection();
}

void Toolbar::removeItemAtIndex(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  // Detached before the erase, which may release the last reference to the item and delete its
  // action.
  QAction* action = items_[index]->qaction();
  if (qtoolbar_) qtoolbar_->removeAction(action);
  QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
  items_.erase(items_.begin() + index);
}

std::vector<std::string> Toolbar::itemIdentifiers() const {
  std::vector<std::string> identifiers;
  for (const auto& item : items_) identifiers.push_back(item->itemIdentifier());
  return identifiers;
}

void Toolbar::setSelectedItemIdentifier(const std::string& identifier) {
  // Stored even when no shown item has this identifier; insertion calls showSelection(), so it
  // takes effect once a selectable one appears.
  selected_ = identifier;
  showSelection();
}

void Toolbar::clicked(ToolbarItem& item) {
  // Keep the item alive while its action runs: the action may remove it.
  std::shared_ptr<ToolbarItem> held;
  for (const auto& candidate : items_)
    if (candidate.get() == &item) held = candidate;
  if (!held) return;
  if (held->qaction()->isCheckable()) selected_ = held->itemIdentifier();
  // Clicking the selected item has just toggled its action off; this checks it again.
  showSelection();
  held->performAction();
}

void Toolbar::showSelection() {
  for (const auto& item : items_) {
    QAction* action = item->qaction();
    // setChecked does not emit triggered, so this does not lead back to clicked().
    if (action->isCheckable()) action->setChecked(item->itemIdentifier() == selected_);
  }
}

}  // namespace orvalis
