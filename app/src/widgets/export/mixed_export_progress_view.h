#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

class MixedExportProgress;
class QLabel;
class QProgressBar;

// The overall line and bar of an export, then two lines for each of its encrypted (when it has any) and
// plain clips.
class MixedExportProgressView : public QWidget {
    Q_OBJECT
  public:
    explicit MixedExportProgressView(std::shared_ptr<MixedExportProgress> progress,
                                     QWidget* parent = nullptr);

    QLabel* overallLabel() const { return _overall; }
    QProgressBar* bar() const { return _bar; }
    QWidget* encryptedPart() const { return _encryptedPart; }
    QLabel* encryptedLabel() const { return _encrypted; }
    QLabel* encryptedCounts() const { return _encryptedCounts; }
    QLabel* plainLabel() const { return _plain; }
    QLabel* plainCounts() const { return _plainCounts; }

  private:
    void render();

    std::shared_ptr<MixedExportProgress> _progress;
    QLabel* _overall;
    QProgressBar* _bar;
    QWidget* _encryptedPart;
    QLabel* _encrypted;
    QLabel* _encryptedCounts;
    QLabel* _plain;
    QLabel* _plainCounts;
};
