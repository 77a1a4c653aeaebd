#pragma once

#include <QSize>
#include <memory>
#include <optional>

#include "app/StatusBarFace.h"
#include "app/StatusItemColours.h"
#include "platform/ui/Appearance.h"

namespace orvalis {

class StatusItem;

// Draws the status item's glyph in the colour of the output rate. Redraws
// only when what it shows changes; follows the appearance. Main thread,
// except configureStatusItem, which any thread may call.
class StatusItemController final : public StatusBarFace {
 public:
  // The item stays the caller's and must outlive the controller.
  explicit StatusItemController(StatusItem& item);
  ~StatusItemController() override;

  void configureStatusItem(const AppDelegate& delegate) override;

  // What the item shows now; for tests.
  const std::optional<StatusItemLook>& shownLook() const { return shown_; }
  uint64_t redraws() const { return redraws_; }

 private:
  void configureI(const AppDelegate& delegate);

  StatusItem& item_;
  std::unique_ptr<Appearance::Observation> appearance_;
  const AppDelegate* delegate_ = nullptr;  // the last one drawn for
  std::optional<StatusItemLook> shown_;
  std::optional<StatusItemLook> shownHighlighted_;
  QSize shownSize_;
  uint64_t redraws_ = 0;
};

}  // namespace orvalis
