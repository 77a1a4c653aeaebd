/*
 * Turns the delegate's state, the player's sample rate and the light or dark appearance into the
 * status item's normal and highlighted icons. Requests from other threads are passed to the main
 * thread, where configureI compares the result with what was last drawn and skips identical work.
 * The delegate is remembered so that an appearance change can redraw without a new request.
 */
#include "app/ui/StatusItemController.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cassert>

#include "CorePlayer/PlayerStatus.h"
#include "app/AppDelegate.h"
#include "app/services/SingletonRepository.h"
#include "app/ui/StatusGlyph.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/StatusItem.h"

namespace orvalis {
namespace {

QIcon iconOf(const StatusItemLook& look, QSize size) {
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(renderStatusGlyph(look, size)));
  const QScreen* screen = QGuiApplication::primaryScreen();
  const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  // On a dense screen a second pixmap is added: at ratio 2, an 18 x 18 item gets a 36 x 36 pixel
  // image beside the plain one.
  if (ratio > 1.0) icon.addPixmap(QPixmap::fromImage(renderStatusGlyph(look, size, ratio)));
  return icon;
}

}  // namespace

StatusItemController::StatusItemController(StatusItem& item) : item_(item) {
  appearance_ = Appearance::observe([this] {
    // Nothing is drawn before the first configuration. After it the delegate is used through a
    // stored pointer, so it must still be alive whenever the appearance changes.
    if (delegate_ != nullptr) configureI(*delegate_);
  });
}

StatusItemController::~StatusItemController() = default;

void StatusItemController::configureStatusItem(const AppDelegate& delegate) {
  // The toolkit's thread is the main thread, also before the main run loop
  // has first turned.
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) return configureI(delegate);
  // The lambda captures the caller's delegate by reference, which is valid because this call waits
  // for it to finish.
  RunLoop::main().postAndWait([&] { configureI(delegate); });
}

void StatusItemController::configureI(const AppDelegate& delegate) {
  assert(QThread::currentThread() == QCoreApplication::instance()->thread());
  delegate_ = &delegate;
  // Stays empty when no player is registered; the colour functions accept that.
  std::optional<int64_t> rate;
  if (const auto player = SingletonRepository::instance().instanceForProtocol<PlayerStatus>())
    rate = player->sampleRate();
  const bool dark = Appearance::isDark();
  const bool enabled = delegate.enabled();
  const bool playing = delegate.isPlaying();
  const StatusItemLook look = statusItemColorAttrs(enabled, playing, rate, dark);
  const StatusItemLook highlighted = highlightedStatusItemColorAttrs(enabled, playing, rate, dark);
  const QSize size = item_.size();
  // The first call gets past this test because an empty optional never equals a look. The size is
  // compared too, since the same colours in a resized item need new images.
  if (shown_ == look && shownHighlighted_ == highlighted && shownSize_ == size) return;
  shown_ = look;
  shownHighlighted_ = highlighted;
  shownSize_ = size;
  ++redraws_;
  item_.setImage(iconOf(look, size));
  item_.setAlternateImage(iconOf(highlighted, size));
}

}  // namespace orvalis
