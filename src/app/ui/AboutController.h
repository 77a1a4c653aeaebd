#pragma once

#include <memory>
#include <string>

#include "platform/ui/WindowController.h"

class QLabel;

namespace orvalis {

// The About window: the application's icon, name, version and its
// designer's attribution with a link to the designer's site. Main thread.
class AboutController final : public WindowController {
 public:
  // Configuration text of the window: who designed it, and the web domain
  // whose home page the attribution links to. No attribution while the name
  // is empty.
  struct Attribution {
    std::string designerName;
    std::string designerDomain;
  };

  static std::unique_ptr<AboutController> build(Attribution attribution = {});

  QLabel* imageView() const { return imageView_; }
  QLabel* appNameLbl() const { return appNameLbl_; }
  QLabel* versionLbl() const { return versionLbl_; }
  QLabel* attributionLbl() const { return attributionLbl_; }

 protected:
  std::unique_ptr<QWidget> loadWindow() override;
  void windowDidLoad() override;

 private:
  explicit AboutController(Attribution attribution);

  const Attribution attribution_;
  QLabel* imageView_ = nullptr;
  QLabel* appNameLbl_ = nullptr;
  QLabel* versionLbl_ = nullptr;
  QLabel* attributionLbl_ = nullptr;
};

}  // namespace orvalis
