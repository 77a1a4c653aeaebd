/*
 * Builds the preferences window from the registered page names and moves it from page to page.
 * build() resolves the names, prepares the toolbar items and shows the first page. A toolbar item
 * leads through switchTabs() to switchToVC(), which builds the new page, retires the old one and
 * animates the window's geometry; pageDidAppear() then puts the view into the window. currentVC_,
 * currentIdentifier_ and animation_ carry the state between these steps, and all of it depends on
 * the toolbar and content made in loadWindow().
 */
#include "preferences/PreferencesWindowController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/services/OVLogger.h"
#include "platform/info/PlatformInfo.h"
#include "preferences/PreferencesRepository.h"

namespace orvalis {
namespace {
// Where the window first stands, before its first page sizes it.
constexpr int kInitialWidth = 480;
}  // namespace

PreferencesWindowController::PreferencesWindowController()
    : WindowController("PreferencesWindowController") {}

PreferencesWindowController::~PreferencesWindowController() {
  if (animation_) animation_->stop();
  // The page's view may sit in the window: the page deletes it first.
  currentVC_.reset();
  // build() gave the toolbar a plain pointer to this object, so it is taken back before the object
  // goes.
  if (toolbar_) toolbar_->setDelegate(nullptr);
}

std::unique_ptr<PreferencesWindowController> PreferencesWindowController::build() {
  std::unique_ptr<PreferencesWindowController> controller(new PreferencesWindowController);
  // Loads the window first, because toolbar_ is created in loadWindow() and used below.
  controller->window();
  // Sorted by key, so the page with the lowest preferredPos() comes first and is the one shown at
  // the start.
  std::map<int64_t, std::string> positions;
  for (const auto& className : PreferencesRepository::instance().allControllers()) {
    const auto cls = PreferencesPageClasses::named(className);
    if (!cls) {
      OV_LOG("No preference page class named %s", className.c_str());
      continue;
    }
    const std::string identifier = cls->identifier();
    // A later page at the same position takes the place in the order.
    positions[cls->preferredPos()] = identifier;
    // A page hidden by default keeps its class and its place in the order but gets no item here;
    // toolbarItemForItemIdentifier() answers null for it until showPageWithIdentifier() makes one.
    controller->identifierToVC_.insert_or_assign(identifier, *cls);
    if (!cls->hiddenByDefault()) controller->addViewController(*cls);
  }
  for (const auto& [position, identifier] : positions) controller->orderedIdentifiers_.push_back(identifier);
  // The delegate methods answer from the order and the items, so both are complete before it is
  // set.
  controller->toolbar_->setDelegate(controller.get());
  if (!controller->orderedIdentifiers_.empty())
    controller->switchToVC(controller->identifierToVC_.at(controller->orderedIdentifiers_.front()));
  return controller;
}

std::unique_ptr<QWidget> PreferencesWindowController::loadWindow() {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toolbar_ = std::make_unique<Toolbar>("PreferencesToolbar");
  layout->addWidget(toolbar_->qtoolbar());
  // Has no layout of its own: a page is placed at its origin with a fixed size, so the changing
  // window size does not squeeze it.
  contentView_ = new QWidget(window.get());
  contentView_->setObjectName("PreferencesContent");
  layout->addWidget(contentView_, 1);
  return window;
}

void PreferencesWindowController::windowDidLoad() {
  QWidget* w = window();
  w->setWindowTitle(QStringLiteral("%1 Preferences").arg(QApplication::applicationDisplayName()));
  for (const QKeySequence& keys : {QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)}) {
    auto* shortcut = new QShortcut(keys, w);
    QObject::connect(shortcut, &QShortcut::activated, w, [w] { w->close(); });
  }
  // Pages by keyboard, as tabs go: Ctrl+PgDown and Ctrl+PgUp step through
  // the toolbar, Ctrl+1 to Ctrl+9 pick an item.
  const auto step = [this](int by) {
    const auto& items = toolbar_->items();
    if (items.empty()) return;
    const auto identifiers = toolbar_->itemIdentifiers();
    const auto at = std::find(identifiers.begin(), identifiers.end(), currentIdentifier_);
    const int count = static_cast<int>(items.size());
    // count is added before the remainder to keep the index from going negative: one step back
    // from the first of five items gives (0 - 1 + 5) % 5 = 4, the last. If the current page has no
    // item in the toolbar, the first item is taken.
    const int index =
        at == identifiers.end() ? 0 : (static_cast<int>(at - identifiers.begin()) + by + count) % count;
    items[index]->qaction()->trigger();
  };
  auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), w);
  QObject::connect(next, &QShortcut::activated, w, [step] { step(1); });
  auto* previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), w);
  QObject::connect(previous, &QShortcut::activated, w, [step] { step(-1); });
  for (int digit = 1; digit <= 9; ++digit) {
    auto* pick = new QShortcut(QKeySequence(Qt::CTRL | (Qt::Key_0 + digit)), w);
    QObject::connect(pick, &QShortcut::activated, w, [this, digit] {
      // Checked when the key is pressed, so it follows pages shown or hidden since; Ctrl+6 with
      // five items does nothing.
      if (digit <= static_cast<int>(toolbar_->items().size()))
        toolbar_->items()[digit - 1]->qaction()->trigger();
    });
  }
  // Near the top of the screen, centred; the first page sets the size.
  QRect area(0, 0, 1024, 768);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
  // An available area of 1920 by 1080 at the origin gives x = 720 and y = 180. The height is the
  // toolbar's alone, so the content starts at height 0.
  w->setGeometry(area.x() + (area.width() - kInitialWidth) / 2, area.y() + area.height() / 6, kInitialWidth,
                 chromeHeight());
}

int PreferencesWindowController::chromeHeight() const {
  // The size hint is usable before the window has been laid out, when the toolbar's real height is
  // not.
  return toolbar_->qtoolbar()->sizeHint().height();
}

void PreferencesWindowController::addViewController(const PreferencesViewControllerClass& cls) {
  const std::string identifier = cls.identifier();
  // The callback holds a plain pointer to this controller, so the item must not be triggered after
  // the controller is gone.
  auto item = std::make_shared<ToolbarItem>(identifier, cls.toolbarImage(), cls.toolbarTitle(),
                                            [this](ToolbarItem& sender) { switchTabs(sender); });
  identifierToToolbarItem_.insert_or_assign(identifier, std::move(item));
}

void PreferencesWindowController::showPageWithIdentifier(const std::string& identifier) {
  // An item is made once and kept after hiding, so showing the page again reuses it. An identifier
  // build() did not see is ignored. The item goes to the end of the toolbar, whatever its
  // preferred position.
  if (!identifierToToolbarItem_.contains(identifier)) {
    const auto cls = identifierToVC_.find(identifier);
    if (cls == identifierToVC_.end()) return;
    addViewController(cls->second);
  }
  toolbar_->insertItemWithItemIdentifier(identifier, static_cast<int>(toolbar_->items().size()));
}

void PreferencesWindowController::hidePageWithIdentifier(const std::string& identifier) {
  const auto identifiers = toolbar_->itemIdentifiers();
  const auto at = std::find(identifiers.begin(), identifiers.end(), identifier);
  // Takes away the toolbar item alone; if the page is the current one, it stays on screen.
  if (at != identifiers.end()) toolbar_->removeItemAtIndex(static_cast<int>(at - identifiers.begin()));
}

void PreferencesWindowController::switchTabs(ToolbarItem& item) {
  // Choosing the current page again must not rebuild it, as that would discard its state.
  if (currentVC_ && item.itemIdentifier() == currentIdentifier_) return;
  const auto cls = identifierToVC_.find(item.itemIdentifier());
  if (cls != identifierToVC_.end()) switchToVC(cls->second);
}

QRect PreferencesWindowController::newFrame(const QRect& frame, int chromeHeight, QSize pageSize) {
  // Splits off the toolbar, centres the new content on the old and adds the toolbar back. A frame
  // at (720, 180) of 480 by 40 with a toolbar of 40 and a page of 600 by 300 gives x = 720 - 60 =
  // 660 and the result (660, 180) of 600 by 340.
  const QRect content(frame.x(), frame.y() + chromeHeight, frame.width(), frame.height() - chromeHeight);
  const int x = content.x() + static_cast<int>((content.width() - pageSize.width()) * 0.5);
  // The content's top, and with it the window's, stays where it was.
  const QRect newContent(x, content.y(), pageSize.width(), pageSize.height());
  return QRect(newContent.x(), newContent.y() - chromeHeight, newContent.width(),
               newContent.height() + chromeHeight);
}

void PreferencesWindowController::switchToVC(const PreferencesViewControllerClass& cls) {
  QWidget* w = window();
  const QRect frame = w->geometry();
  auto page = cls.build();
  // Tested before any state changes, so a page that fails leaves the current page and a running
  // animation as they were.
  if (!page || page->view() == nullptr) {
    OV_LOG("The preference page %s could not be built", cls.className.c_str());
    return;
  }
  // A switch still running is overtaken: its page never appears.
  if (animation_) {
    // Stopping early does not emit finished(), and deleting the animation cancels the fallback
    // timer, whose context it is. Neither callback can then fire for the overtaken page.
    animation_->stop();
    delete animation_.data();
  }

  if (currentVC_) {
    currentVC_->viewWillDisappear();
    if (QWidget* old = currentVC_->view()) {
      old->hide();
      // Out of the window, the view still belongs to its page, which deletes it when currentVC_ is
      // replaced below.
      old->setParent(nullptr);
    }
    currentVC_->viewDidDisappear();
  }
  page->setWindowController(this);
  // Comes before the measuring, so changes the page makes to its controls here count towards its
  // size.
  page->viewWillAppear();

  QWidget* view = page->view();
  // Applies the style first, since fonts and margins affect the size hint.
  view->ensurePolished();
  QSize size = view->sizeHint().expandedTo(view->minimumSizeHint()).expandedTo(view->minimumSize());
  // The window never gets narrower than the toolbar wants, even for a small page.
  size.setWidth(std::max(size.width(), toolbar_->qtoolbar()->sizeHint().width()));
  const QRect target = newFrame(frame, chromeHeight(), size);

  PreferencesViewController* shown = page.get();
  auto* animation = new QPropertyAnimation(w, "geometry", w);
  animation->setDuration(kSwitchDurationMs);
  animation->setStartValue(frame);
  animation->setEndValue(target);
  animation_ = animation;
  if (PlatformInfo::current().coreFoundationVersionNumber >= kCompletionCallbackCoreFoundationVersion) {
    QObject::connect(animation, &QPropertyAnimation::finished, w, [this, shown, animation] {
      // A newer animation must not be cleared by mistake, hence the comparison. Deletion is
      // deferred because this runs inside the animation's own signal.
      if (animation_ == animation) animation_.clear();
      animation->deleteLater();
      pageDidAppear(shown);
    });
  } else {
    // Here the page appears after a fixed delay instead of at the animation's own end.
    QTimer::singleShot(kSwitchFallbackDelayMs, animation, [this, shown, animation] {
      if (animation_ == animation) animation_.clear();
      animation->deleteLater();
      pageDidAppear(shown);
    });
  }
  animation->start();

  // Fixed size at the content's origin; the window grows and shrinks round it.
  view->setFixedSize(size);
  view->move(0, 0);
  toolbar_->setSelectedItemIdentifier(cls.identifier());
  currentIdentifier_ = cls.identifier();
  // Destroys the old page. The new one must be current by the time the callback runs, since
  // pageDidAppear() ignores any other.
  currentVC_ = std::move(page);
}

void PreferencesWindowController::pageDidAppear(PreferencesViewController* page) {
  // Only the page still current appears; one switched away from is gone.
  if (page != currentVC_.get()) return;
  QWidget* view = page->view();
  // Until now the view had no parent and was hidden, so the window changed size without it.
  // setParent() also leaves a widget hidden, which is why show() follows.
  view->setParent(contentView_);
  view->move(0, 0);
  view->show();
  // Laid out at the size it was given, whatever it was laid out at before.
  if (QLayout* layout = view->layout()) {
    layout->invalidate();
    layout->activate();
  }
  // Keys reach the page at once: its first control takes the focus.
  for (QWidget* next = view->nextInFocusChain(); next != view && view->isAncestorOf(next);
       next = next->nextInFocusChain()) {
    // The focus chain is a ring, so the loop ends on leaving the page or returning to its view.
    // isVisibleTo() asks about visibility within the page, whether or not the window itself is on
    // screen yet.
    if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && next->isVisibleTo(view)) {
      next->setFocus(Qt::TabFocusReason);
      break;
    }
  }
  // The title names the page once it is there.
  const auto cls = identifierToVC_.find(currentIdentifier_);
  const QString name = QApplication::applicationDisplayName();
  window()->setWindowTitle(cls == identifierToVC_.end()
                               ? QStringLiteral("%1 Preferences").arg(name)
                               : QStringLiteral("%1 \u2014 %2 Preferences")
                                     .arg(QString::fromStdString(cls->second.toolbarTitle()), name));
  // Called last, when the view is shown, laid out and focused and the title is set.
  page->viewDidAppear();
}

std::shared_ptr<ToolbarItem> PreferencesWindowController::toolbarItemForItemIdentifier(
    Toolbar&, const std::string& identifier) {
  const auto item = identifierToToolbarItem_.find(identifier);
  return item == identifierToToolbarItem_.end() ? nullptr : item->second;
}

std::vector<std::string> PreferencesWindowController::toolbarDefaultItemIdentifiers(Toolbar&) {
  // The order fixed in build() serves all three lists; showing or hiding a page later does not
  // change it.
  return orderedIdentifiers_;
}

std::vector<std::string> PreferencesWindowController::toolbarAllowedItemIdentifiers(Toolbar&) {
  return orderedIdentifiers_;
}

std::vector<std::string> PreferencesWindowController::toolbarSelectableItemIdentifiers(Toolbar&) {
  return orderedIdentifiers_;
}

}  // namespace orvalis
