#pragma once

#include <QColor>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

// Text in runs that carry attributes: a link, a foreground colour, an
// underline. Shown by labels as rich text. Main thread.
class AttributedString final {
 public:
  struct Run {
    std::string text;
    std::string link;  // empty: none
    std::optional<QColor> foreground;
    int underlineStyle = 0;  // 0 none, 1 single
  };

  AttributedString() = default;
  explicit AttributedString(std::string text) {
    Run run;
    run.text = std::move(text);
    append(std::move(run));
  }

  // The text carrying, over its whole length, a link to `url`, blue and
  // underlined once.
  static AttributedString hyperlinkFromString(const std::string& text, const std::string& url);

  void append(Run run) { runs_.push_back(std::move(run)); }
  void append(const AttributedString& other);
  const std::vector<Run>& runs() const { return runs_; }
  std::string string() const;
  // Rich text for a label; every text and link is escaped.
  QString toHtml() const;

 private:
  std::vector<Run> runs_;
};

}  // namespace orvalis
