/*
 * Puts alerts and file choices to the user as modal Qt dialogs. Each call blocks in exec() and
 * leaves its dialog in open_ for just that time, which is what openDialog() hands out. The open
 * panel is set up from the fields of OpenPanel, greys refused files through EnabledEntries, and
 * puts the final choice to the same test again before answering.
 */
#include "app/ui/WindowPrompter.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QSortFilterProxyModel>
#include <functional>
#include <memory>

namespace orvalis {
namespace {

// Greys out the files the panel does not enable; folders stay open to walk
// through.
class EnabledEntries final : public QSortFilterProxyModel {
 public:
  explicit EnabledEntries(std::function<bool(const std::filesystem::path&)> enable, QObject* parent)
      : QSortFilterProxyModel(parent), enable_(std::move(enable)) {}

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr || !enable_) return flags;
    // The view's index belongs to the proxy, while the file model understands only its own, so it
    // is mapped before the path is asked for.
    const QModelIndex source = mapToSource(index);
    if (files->isDir(source)) return flags;
    if (!enable_(std::filesystem::path(files->filePath(source).toStdString())))
      flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return flags;
  }

 private:
  std::function<bool(const std::filesystem::path&)> enable_;
};

}  // namespace

void WindowPrompter::showAlert(const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                  QMessageBox::Ok);
  open_ = &box;
  box.exec();
  open_ = nullptr;
}

std::optional<std::filesystem::path> WindowPrompter::runOpenPanel(const OpenPanel& panel) {
  QFileDialog dialog(nullptr, QString::fromStdString(panel.title));
  // The toolkit's own dialog: a desktop's native one takes no filter model.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // A panel that allows files, with or without folders, gets the file mode.
  if (panel.chooseDirectories && !panel.chooseFiles) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  dialog.setOption(QFileDialog::ReadOnly, true);
  if (panel.start) {
    std::error_code error;
    // With the error code, a path that cannot be examined does not throw but counts as no
    // directory. A start of /music/a.flac then opens /music with a.flac selected.
    if (std::filesystem::is_directory(*panel.start, error)) {
      dialog.setDirectory(QString::fromStdString(panel.start->string()));
    } else {
      dialog.setDirectory(QString::fromStdString(panel.start->parent_path().string()));
      dialog.selectFile(QString::fromStdString(panel.start->filename().string()));
    }
  }
  // The dialog is the proxy's parent and deletes it.
  if (panel.shouldEnable) dialog.setProxyModel(new EnabledEntries(panel.shouldEnable, &dialog));
  open_ = &dialog;
  const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  open_ = nullptr;
  if (!chosen) return std::nullopt;
  std::filesystem::path path(dialog.selectedFiles().front().toStdString());
  // A name typed into the dialog gets past the greying.
  if (panel.shouldEnable && !panel.shouldEnable(path)) return std::nullopt;
  return path;
}

}  // namespace orvalis
