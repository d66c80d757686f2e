#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <optional>

#include "models/project.h"
#include "state/provider.h"
#include "workflows/tesla/live_decrypt.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The system's file dialog for one disk image; none when the user cancels. Tests replace it.
extern const state::Provider<
    std::function<QCoro::Task<std::optional<QString>>(QWidget* context, QString title)>>
    diskImagePickerProvider;

// The entry to a live decrypt: a mounted Tesla drive or a disk image becomes a project that opens and
// lists its clips.
class DecryptDrivePickerDialog : public QDialog {
    Q_OBJECT
  public:
    explicit DecryptDrivePickerDialog(QWidget* parent = nullptr);
    static DecryptDrivePickerDialog* show(QWidget* context);

    const QList<MountedTarget>& targets() const { return _targets; }
    const std::optional<MountedTarget>& selected() const { return _selected; }
    bool isLoading() const { return _loading; }

    void _refresh();
    void _start();
    void _pickImage();

  private:
    static QCoro::Task<void> runRefresh(QPointer<DecryptDrivePickerDialog> self);
    static QCoro::Task<void> runPickImage(QPointer<DecryptDrivePickerDialog> self);
    void _startWith(const QString& label, const QString& path, ProjectSource source);
    void select(const MountedTarget& target);
    void render();
    void renderContent();

    QList<MountedTarget> _targets;
    std::optional<MountedTarget> _selected;
    bool _loading = true;
    std::optional<QString> _error;
    bool _closed = false;

    QWidget* _content;
    QVBoxLayout* _contentLayout;
    QButtonGroup* _group;
    QPushButton* _refreshButton;
    QPushButton* _startButton;
};
