#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

class QScrollArea;
class RecoveryGoalChooser;
class CircularSpinner;

// Names a project, picks a disk image and a recovery goal; Create & Scan makes a scoped project,
// closes the dialog, opens the project and starts its scan.
class NewProjectDialog : public QDialog {
    Q_OBJECT
  public:
    explicit NewProjectDialog(QWidget* parent = nullptr);

    // Opens the dialog window-modal over the context's window.
    static NewProjectDialog* show(QWidget* context);

    bool _canCreate() const;
    const std::optional<QString>& imagePath() const { return _imagePath; }
    const QString& scanIntent() const { return _scanIntent; }
    const std::optional<QString>& error() const { return _error; }
    bool isCreating() const { return _isCreating; }

    QLineEdit* nameField() const { return _name; }
    QPushButton* browseButton() const { return _browse; }
    QPushButton* createButton() const { return _create; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* closeButton() const { return _close; }
    QLabel* fileLabel() const { return _fileName; }
    QLabel* errorLabel() const { return _errorText; }
    RecoveryGoalChooser* goalChooser() const { return _goals; }
    // The file dialog while it is open.
    QFileDialog* fileDialog() const { return _fileDialog; }

    void _selectImageFile();
    // Takes the picked file; fills an empty name from the file's name without its extension.
    void _takeImageFile(const QString& path);
    void _createProjectAndScan();

  protected:
    void done(int result) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    QHBoxLayout* buildHeader();
    QWidget* buildFields();
    QWidget* buildFileBox(QWidget* middle);
    QWidget* buildErrorRow(QWidget* middle);
    QHBoxLayout* buildFooter();
    static QCoro::Task<void> _runCreation(QPointer<NewProjectDialog> self);
    void render();
    void fitHeight();

    std::optional<QString> _imagePath;
    QString _scanIntent = QStringLiteral("deleted_files");
    bool _isCreating = false;
    bool _closed = false;
    std::optional<QString> _error;

    QLineEdit* _name;
    QLabel* _fileIcon;
    QLabel* _fileName;
    QPushButton* _browse;
    RecoveryGoalChooser* _goals;
    QWidget* _errorRow;
    QLabel* _errorText;
    QPushButton* _cancel;
    QPushButton* _create;
    QPushButton* _close;
    CircularSpinner* _busy;
    QScrollArea* _scroll;
    QPointer<QFileDialog> _fileDialog;
};
