#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

class PreferencesWindowController;

// One page of the preferences window: a view and the hooks the window calls
// around showing and hiding it. A page is made anew each time it is shown
// and keeps nothing between showings but what it stores in settings. Main
// thread.
class PreferencesViewController {
 public:
  PreferencesViewController();
  virtual ~PreferencesViewController();
  PreferencesViewController(const PreferencesViewController&) = delete;
  PreferencesViewController& operator=(const PreferencesViewController&) = delete;

  // The class operations every page may answer; these are the base answers.
  static int64_t preferredPos() { return 0; }
  static std::string identifier() { return {}; }
  static QIcon toolbarImage() { return {}; }
  static std::string toolbarTitle() { return {}; }
  static bool hiddenByDefault() { return false; }

  virtual void viewWillAppear() {}
  virtual void viewDidAppear() {}
  virtual void viewWillDisappear() {}
  virtual void viewDidDisappear() {}

  // Built by the page; owned by the page until the window shows it, then
  // by the window's content (and deleted with the page either way).
  QWidget* view() const { return view_; }
  // The window showing the page; set when it is shown.
  PreferencesWindowController* windowController() const { return windowController_; }
  void setWindowController(PreferencesWindowController* controller) { windowController_ = controller; }

 protected:
  // Called once, from the page's build.
  void setView(std::unique_ptr<QWidget> view);

 private:
  QPointer<QWidget> view_;
  PreferencesWindowController* windowController_ = nullptr;
};

// A page class: its class operations as functions, for the window to order,
// label and build pages by. Main thread.
struct PreferencesViewControllerClass {
  std::string className;
  std::unique_ptr<PreferencesViewController> (*build)() = nullptr;
  int64_t (*preferredPos)() = nullptr;
  std::string (*identifier)() = nullptr;
  QIcon (*toolbarImage)() = nullptr;
  std::string (*toolbarTitle)() = nullptr;
  bool (*hiddenByDefault)() = nullptr;

  template <class T>
  static PreferencesViewControllerClass of(std::string className) {
    return {std::move(className), []() -> std::unique_ptr<PreferencesViewController> { return T::build(); },
            &T::preferredPos,     &T::identifier,
            &T::toolbarImage,     &T::toolbarTitle,
            &T::hiddenByDefault};
  }
};

// The page classes the interface offers, found by the names the subsystems
// register with PreferencesRepository. Main thread.
class PreferencesPageClasses final {
 public:
  // A later class of the same name replaces the earlier one.
  static void add(const PreferencesViewControllerClass& cls);
  static void remove(std::string_view className);
  static std::optional<PreferencesViewControllerClass> named(std::string_view className);
};

}  // namespace orvalis
