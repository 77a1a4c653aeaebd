#pragma once

namespace orvalis {

// Offers the window the five page classes of the system, and registers the
// two the player's own interface brings (General and Sound); the plugins
// register the others as they load and start. Main thread; once, before
// the window is first built (later calls change nothing).
void installPreferencePages();

}  // namespace orvalis
