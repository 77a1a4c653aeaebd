/*
 * Keeps text as an ordered list of attributed runs and renders them as plain text or as HTML. Each
 * run is rendered on its own, and the pieces are joined in list order.
 */
#include "platform/ui/AttributedString.h"

namespace orvalis {

AttributedString AttributedString::hyperlinkFromString(const std::string& text, const std::string& url) {
  AttributedString link;
  link.append(Run{.text = text, .link = url, .foreground = QColor(Qt::blue), .underlineStyle = 1});
  return link;
}

void AttributedString::append(const AttributedString& other) {
  runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
}

std::string AttributedString::string() const {
  std::string text;
  for (const auto& run : runs_) text += run.text;
  return text;
}

QString AttributedString::toHtml() const {
  QString html;
  for (const auto& run : runs_) {
    QString piece = QString::fromStdString(run.text).toHtmlEscaped();
    QString style;
    if (run.foreground) style += QStringLiteral("color:%1;").arg(run.foreground->name());
    // Written out even for no underline, since rich text underlines links by default.
    style += run.underlineStyle != 0 ? QStringLiteral("text-decoration:underline;")
                                     : QStringLiteral("text-decoration:none;");
    piece = QStringLiteral("<span style=\"%1\">%2</span>").arg(style, piece);
    // The link goes outside the span, so that the span's colour and underline win over the default
    // look of a link.
    if (!run.link.empty())
      piece = QStringLiteral("<a href=\"%1\">%2</a>")
                  .arg(QString::fromStdString(run.link).toHtmlEscaped(), piece);
    html += piece;
  }
  return html;
}

}  // namespace orvalis
