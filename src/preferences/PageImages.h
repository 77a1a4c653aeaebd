#pragma once

#include <QIcon>
#include <QString>
#include <string_view>

namespace orvalis {

// The toolbar images of the pages. Main thread.
//
// The platform theme's icon of that name, else `fallback`.
QIcon themeImage(const QString& name, const QIcon& fallback);
// The application's own images, drawn as shapes: "itunes" (a note on a
// record: the library player) and "dsd" (a one-bit pulse train under its
// envelope).
// An unknown name gives a null icon.
QIcon bundleImage(std::string_view name);
// The theme's general and advanced settings images, else drawn ones.
QIcon generalImage();
QIcon advancedImage();
// The application's icon: the window icon the application set, else the
// theme's audio icon.
QIcon applicationImage();

}  // namespace orvalis
