#pragma once

#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QSize>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Toolbar.h"
#include "platform/ui/WindowController.h"
#include "preferences/PreferencesViewController.h"

namespace orvalis {

// The preferences window: a toolbar whose items select the registered pages,
// ordered by their preferred position, and the page shown below it. A switch
// resizes the window in a short animation that keeps its top edge where it
// is. Built once, the first time it is asked for; pages registered or
// unregistered afterwards do not change it. Main thread.
class PreferencesWindowController final : public WindowController, public ToolbarDelegate {
 public:
  static constexpr int kSwitchDurationMs = 200;
  // Without a completion callback on the oldest systems, the new page's view
  // is added this long after the switch instead.
  static constexpr int kSwitchFallbackDelayMs = 300;
  static constexpr double kCompletionCallbackCoreFoundationVersion = 636;

  // The window with a toolbar item per registered page that is not hidden,
  // showing the first page.
  static std::unique_ptr<PreferencesWindowController> build();
  ~PreferencesWindowController() override;

  // A toolbar item for the page class, kept until the toolbar asks for it.
  void addViewController(const PreferencesViewControllerClass& cls);
  // Puts the page's item at the end of the toolbar, making the item first
  // when there is none yet.
  void showPageWithIdentifier(const std::string& identifier);
  // Takes the first item of that identifier out of the toolbar.
  void hidePageWithIdentifier(const std::string& identifier);
  // A click on a toolbar item: the page of the item, unless it is shown.
  void switchTabs(ToolbarItem& item);
  void switchToVC(const PreferencesViewControllerClass& cls);

  // The window's new frame for a page of `pageSize`, from its `frame` (the
  // window's area in screen coordinates, y down) whose top `chromeHeight`
  // pixels are the toolbar: the same top edge, centred on the old content.
  static QRect newFrame(const QRect& frame, int chromeHeight, QSize pageSize);

  Toolbar* toolbar() const { return toolbar_.get(); }
  PreferencesViewController* currentVC() const { return currentVC_.get(); }
  const std::map<std::string, std::shared_ptr<ToolbarItem>>& identifierToToolbarItem() const {
    return identifierToToolbarItem_;
  }
  const std::map<std::string, PreferencesViewControllerClass>& identifierToVC() const {
    return identifierToVC_;
  }
  const std::vector<std::string>& orderedIdentifiers() const { return orderedIdentifiers_; }
  // Where page views are shown, below the toolbar.
  QWidget* contentView() const { return contentView_; }
  // The running page switch; null once its page has appeared.
  QPropertyAnimation* animation() const { return animation_.data(); }
  // The height of the window above the content.
  int chromeHeight() const;

  // ToolbarDelegate.
  std::shared_ptr<ToolbarItem> toolbarItemForItemIdentifier(Toolbar& toolbar,
                                                            const std::string& identifier) override;
  std::vector<std::string> toolbarDefaultItemIdentifiers(Toolbar& toolbar) override;
  std::vector<std::string> toolbarAllowedItemIdentifiers(Toolbar& toolbar) override;
  std::vector<std::string> toolbarSelectableItemIdentifiers(Toolbar& toolbar) override;

 protected:
  std::unique_ptr<QWidget> loadWindow() override;
  void windowDidLoad() override;

 private:
  PreferencesWindowController();
  void pageDidAppear(PreferencesViewController* page);

  std::unique_ptr<Toolbar> toolbar_;
  std::unique_ptr<PreferencesViewController> currentVC_;
  std::string currentIdentifier_;
  std::map<std::string, std::shared_ptr<ToolbarItem>> identifierToToolbarItem_;
  std::map<std::string, PreferencesViewControllerClass> identifierToVC_;
  std::vector<std::string> orderedIdentifiers_;
  QWidget* contentView_ = nullptr;  // owned by the window
  QPointer<QPropertyAnimation> animation_;
};

}  // namespace orvalis
