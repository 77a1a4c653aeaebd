/*
 * Manages the lifetime of a page's view and keeps the table of page classes that the window
 * searches by name.
 */
#include "preferences/PreferencesViewController.h"

#include <vector>

namespace orvalis {
namespace {
std::vector<PreferencesViewControllerClass>& classes() {
  static std::vector<PreferencesViewControllerClass> all;
  return all;
}
}  // namespace

PreferencesViewController::PreferencesViewController() = default;

PreferencesViewController::~PreferencesViewController() {
  // The view may already have been deleted by its Qt parent; the QPointer is then null and the
  // delete does nothing.
  delete view_.data();
}

void PreferencesViewController::setView(std::unique_ptr<QWidget> view) {
  delete view_.data();
  view_ = view.release();
}

void PreferencesPageClasses::add(const PreferencesViewControllerClass& cls) {
  // Removing first keeps names unique, so named() can stop at its first match. A replaced class
  // moves to the end.
  remove(cls.className);
  classes().push_back(cls);
}

void PreferencesPageClasses::remove(std::string_view className) {
  std::erase_if(classes(), [&](const auto& cls) { return cls.className == className; });
}

std::optional<PreferencesViewControllerClass> PreferencesPageClasses::named(std::string_view className) {
  for (const auto& cls : classes())
    if (cls.className == className) return cls;
  return std::nullopt;
}

}  // namespace orvalis
