/*
 * Takes the volume and mute keys for the whole X11 desktop and passes their presses and releases
 * to a handler. The constructor grabs the keys on the root window of each screen; if that
 * succeeds, a native event filter turns the X events into key codes and modifier flags. The keys
 * are taken all together or not at all, and problem_ then holds the reason. The toolkit's
 * application must exist before the grabber is created and until it is destroyed. Without xcb
 * support, grab() just records a problem.
 */
#include "platform/ui/MediaKeyGrabber.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "orvalis/Features.h"

#if ORVALIS_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <string>
#endif

namespace orvalis {
namespace {

#if ORVALIS_HAVE_XCB
// The keys' symbols (XF86keysym.h).
constexpr xcb_keysym_t kRaiseVolume = 0x1008FF13;
constexpr xcb_keysym_t kLowerVolume = 0x1008FF11;
constexpr xcb_keysym_t kMute = 0x1008FF12;
constexpr xcb_keysym_t kNumLock = 0xFF7F;
// The X error for a key and modifier combination that another client has already grabbed on the
// same window.
constexpr uint8_t kBadAccess = 10;

struct KeyName {
  xcb_keysym_t symbol;
  int code;
  const char* name;
};
constexpr KeyName kKeys[] = {
    {kRaiseVolume, MediaKeyGrabber::kVolumeUpCode, "XF86AudioRaiseVolume"},
    {kLowerVolume, MediaKeyGrabber::kVolumeDownCode, "XF86AudioLowerVolume"},
    {kMute, MediaKeyGrabber::kMuteCode, "XF86AudioMute"},
};

// The modifier bit Num Lock sits on (commonly Mod2).
uint16_t numLockMask(xcb_connection_t* connection, xcb_key_symbols_t* symbols) {
  uint16_t mask = 0;
  xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(symbols, kNumLock);
  auto* reply = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
  if (numLock != nullptr && reply != nullptr) {
    const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    // The map has eight rows, one per modifier bit, of perModifier keycodes each. With 4 per row,
    // a match at index 17 lies in row 4, so the mask is 1 << 4 = 0x10, which is Mod2.
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
      for (int i = 0; i < perModifier; ++i)
        for (const xcb_keycode_t* k = numLock; *k != XCB_NO_SYMBOL; ++k)
          if (map[modifier * perModifier + i] == *k) mask = uint16_t(1u << modifier);
  }
  std::free(reply);
  std::free(numLock);
  // Without a Num Lock key, a reply or a match, the usual position is assumed.
  return mask != 0 ? mask : uint16_t(XCB_MOD_MASK_2);
}
#endif

}  // namespace

MediaKeyGrabber::MediaKeyGrabber(Handler handler) : handler_(std::move(handler)) {
  grab();
}

MediaKeyGrabber::~MediaKeyGrabber() {
  ungrab();
}

// Lock bits are dropped, so the handler sees the same flags whatever their state: 0x0013 (Shift,
// Caps Lock, Mod2) gives kShiftFlag alone.
uint64_t MediaKeyGrabber::modifierFlagsForState(uint16_t state) {
  uint64_t flags = 0;
  if ((state & 0x0001) != 0) flags |= kShiftFlag;   // ShiftMask
  if ((state & 0x0008) != 0) flags |= kOptionFlag;  // Mod1Mask: Alt
  return flags;
}

#if ORVALIS_HAVE_XCB

void MediaKeyGrabber::grab() {
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("xcb")) {
    problem_ = platform.startsWith(QLatin1String("wayland"))
                   ? "the volume keys cannot be taken on Wayland, where no application may grab keys"
                   : "the volume keys cannot be taken on the " + platform.toStdString() + " platform";
    return;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  auto* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) {
    problem_ = "the volume keys cannot be taken: no X connection";
    return;
  }
  // Borrowed from the toolkit, which owns and closes it; kept for ungrab().
  connection_ = connection;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
  const uint16_t numLock = numLockMask(connection, symbols);
  // A passive grab matches its modifiers exactly, so each combination the
  // table reads is grabbed with every state of Caps Lock and Num Lock.
  const uint16_t wanted[] = {0, XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_1, XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT};
  // Four combinations times four lock states make 16 grabs per keycode and screen. Shift with both
  // locks on, and Num Lock on Mod2, is 0x01 | 0x02 | 0x10 = 0x13.
  const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, numLock, uint16_t(XCB_MOD_MASK_LOCK | numLock)};

  struct Pending {
    xcb_void_cookie_t cookie;
    const char* name;
  };
  // The requests are all sent before the first answer is awaited, which saves a round trip to the
  // server for each grab.
  std::vector<Pending> pending;
  for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection)); roots.rem > 0;
       xcb_screen_next(&roots)) {
    const xcb_window_t root = roots.data->root;
    for (const KeyName& key : kKeys) {
      xcb_keycode_t* keycodes = xcb_key_symbols_get_keycode(symbols, key.symbol);
      for (const xcb_keycode_t* k = keycodes; k != nullptr && *k != XCB_NO_SYMBOL; ++k) {
        codes_[*k] = key.code;
        for (uint16_t base : wanted)
          for (uint16_t lock : locks) {
            const uint16_t modifiers = base | lock;
            pending.push_back({xcb_grab_key_checked(connection, 1, root, modifiers, *k, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC),
                               key.name});
            // Recorded before the outcome is known; releasing a combination that was refused does
            // nothing in X.
            grabs_.push_back({root, *k, modifiers});
          }
      }
      std::free(keycodes);
    }
  }
  xcb_key_symbols_free(symbols);

  for (const Pending& p : pending) {
    xcb_generic_error_t* error = xcb_request_check(connection, p.cookie);
    if (error == nullptr) continue;
    // The first refusal supplies the message, but the loop goes on so that each remaining reply is
    // collected and its error freed.
    if (problem_.empty())
      problem_ = error->error_code == kBadAccess
                     ? std::string("the volume keys are not taken: another application holds ") + p.name
                     : std::string("the volume keys are not taken: the X server refused ") + p.name +
                           " (error " + std::to_string(error->error_code) + ")";
    std::free(error);
  }
  if (!problem_.empty()) {
    // One refused combination gives up the rest too, so a key never works with some modifiers or
    // lock states and not with others.
    ungrab();
    return;
  }
  if (codes_.empty()) {
    problem_ = "the volume keys are not taken: the keyboard has none";
    return;
  }
  QCoreApplication::instance()->installNativeEventFilter(this);
  active_ = true;
}

// Runs after a failed grab as well as from the destructor. The emptied grabs_ makes a repeated
// call harmless, and active_ tells whether the filter was ever installed.
void MediaKeyGrabber::ungrab() {
  if (active_) QCoreApplication::instance()->removeNativeEventFilter(this);
  active_ = false;
  auto* connection = static_cast<xcb_connection_t*>(connection_);
  if (connection == nullptr || grabs_.empty()) return;
  for (const Grab& g : grabs_) xcb_ungrab_key(connection, g.keycode, g.root, g.modifiers);
  // The ungrab requests are merely buffered until flushed; without this the keys could stay taken
  // for a while.
  xcb_flush(connection);
  grabs_.clear();
}

bool MediaKeyGrabber::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!active_ || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by a client and is not part of the type: 0x82 reads as 2, a key
  // press.
  const uint8_t type = event->response_type & 0x7F;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  // Press and release events share one layout, so one cast serves both.
  const auto* key = static_cast<const xcb_key_press_event_t*>(message);
  const auto it = codes_.find(key->detail);
  if (it == codes_.end()) return false;
  // Only what reaches the root through our grabs; a focused window of ours
  // gets its own key events as usual.
  bool ours = false;
  for (const Grab& g : grabs_) ours = ours || g.root == key->event;
  if (!ours) return false;
  if (handler_) handler_(it->second, type == XCB_KEY_PRESS, modifierFlagsForState(key->state));
  // True ends the toolkit's own handling of the event; the paths above return false so that other
  // events go on as usual.
  return true;
}

#else

void MediaKeyGrabber::grab() {
  problem_ = "the volume keys cannot be taken: this build has no X11 support (xcb)";
}

void MediaKeyGrabber::ungrab() {}

bool MediaKeyGrabber::nativeEventFilter(const QByteArray&, void*, qintptr*) {
  return false;
}

#endif

}  // namespace orvalis
