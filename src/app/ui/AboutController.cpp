/*
 * Builds the About window in two steps. loadWindow creates the empty labels and their layout, then
 * windowDidLoad fills them with the display name, version, attribution and icon. The second step
 * dereferences the label pointers, so it depends on the first having run. The attribution is fixed
 * at construction.
 */
#include "app/ui/AboutController.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/ApplicationInfo.h"
#include "app/ui/StatusGlyph.h"
#include "platform/ui/AttributedString.h"

namespace orvalis {
namespace {
constexpr int kIconSize = 96;
constexpr int kAttributionPointSize = 11;
}  // namespace

AboutController::AboutController(Attribution attribution)
    : WindowController("AboutController"), attribution_(std::move(attribution)) {}

std::unique_ptr<AboutController> AboutController::build(Attribution attribution) {
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<AboutController>(new AboutController(std::move(attribution)));
}

std::unique_ptr<QWidget> AboutController::loadWindow() {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Dialog);
  auto* layout = new QVBoxLayout(window.get());
  // The window is the Qt parent of these labels and deletes them; the members are plain pointers,
  // valid as long as the window lives.
  imageView_ = new QLabel(window.get());
  appNameLbl_ = new QLabel(window.get());
  versionLbl_ = new QLabel(window.get());
  attributionLbl_ = new QLabel(window.get());
  for (QLabel* label : {imageView_, appNameLbl_, versionLbl_, attributionLbl_}) {
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  }
  QFont bold = appNameLbl_->font();
  bold.setBold(true);
  appNameLbl_->setFont(bold);
  return window;
}

void AboutController::windowDidLoad() {
  const QString name = QApplication::applicationDisplayName();
  window()->setWindowTitle(QStringLiteral("About %1").arg(name));
  appNameLbl_->setText(name);
  versionLbl_->setText(QStringLiteral("Version %1").arg(QString::fromUtf8(ApplicationInfo::shortVersion())));

  // With an empty name the label stays blank. Otherwise it reads as the name followed by the
  // domain in parentheses, and just the domain is a link.
  if (!attribution_.designerName.empty()) {
    AttributedString text(attribution_.designerName + " (");
    text.append(AttributedString::hyperlinkFromString(attribution_.designerDomain,
                                                      "http://" + attribution_.designerDomain + "/"));
    text.append(AttributedString(")"));
    // The text is HTML from here on, so the format is stated instead of leaving Qt to detect it.
    attributionLbl_->setTextFormat(Qt::RichText);
    attributionLbl_->setText(text.toHtml());
  }
  // Selectable, and the link reacts to a click.
  attributionLbl_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // Makes Qt open a clicked link itself; without it the label would merely emit linkActivated.
  attributionLbl_->setOpenExternalLinks(true);
  QFont small = attributionLbl_->font();
  small.setPointSize(kAttributionPointSize);
  attributionLbl_->setFont(small);
  attributionLbl_->setAlignment(Qt::AlignCenter);

  // The application's icon is its enabled glyph in the colour of 44.1 kHz.
  const StatusItemLook look{.enabledGlyph = true, .foreground = *rateColour(44100), .stroke = false};
  // No pixel ratio is passed, so the default of 1.0 gives an image of exactly 96 x 96 pixels.
  imageView_->setPixmap(QPixmap::fromImage(renderStatusGlyph(look, QSize(kIconSize, kIconSize))));
}

}  // namespace orvalis
