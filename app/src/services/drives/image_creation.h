#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "services/drives/external_drives.h"

class AppLocalizations;

// What the copy of a drive into an image needs from the core.
class ImageCreationBackend {
  public:
    virtual ~ImageCreationBackend() = default;
    virtual QCoro::Task<quint32> prepare() = 0;
    virtual QCoro::Task<bool> run(quint32 creationId, QString sourceId, QString destinationPath) = 0;
    virtual QCoro::Task<qint64> bytes(quint32 creationId) = 0;
    virtual QCoro::Task<void> cancel(quint32 creationId) = 0;
    virtual QCoro::Task<bool> destinationOnSource(QString sourcePath, QString destinationPath) = 0;
};

class NativeImageCreationBackend : public ImageCreationBackend {
  public:
    QCoro::Task<quint32> prepare() override;
    QCoro::Task<bool> run(quint32 creationId, QString sourceId, QString destinationPath) override;
    QCoro::Task<qint64> bytes(quint32 creationId) override;
    QCoro::Task<void> cancel(quint32 creationId) override;
    QCoro::Task<bool> destinationOnSource(QString sourcePath, QString destinationPath) override;
};

// One copy of a drive or partition into an image file, with its byte count polled every 500 ms.
class ImageCreationSession : public std::enable_shared_from_this<ImageCreationSession> {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{500};

    static std::shared_ptr<ImageCreationSession> create(std::shared_ptr<ImageCreationBackend> backend,
                                                        std::shared_ptr<async::Clock> clock);

    QCoro::Task<void> start(QString sourceId, QString destinationPath);
    QCoro::Task<void> cancel();
    void dispose();

    // Listeners are told after every change; a token removes its listener.
    int addListener(std::function<void()> listener);
    void removeListener(int token);

    std::optional<quint32> operationId() const { return _operationId; }
    bool isDisposed() const { return _disposed; }
    bool isRunning() const { return _running; }
    bool isCancelling() const { return _cancelling; }
    bool succeeded() const { return _succeeded; }
    qint64 bytesWritten() const { return _bytesWritten; }
    const std::optional<QString>& error() const { return _error; }

  private:
    ImageCreationSession(std::shared_ptr<ImageCreationBackend> backend, std::shared_ptr<async::Clock> clock);
    void changed();
    QCoro::Task<void> poll(quint32 id);

    std::shared_ptr<ImageCreationBackend> _backend;
    std::shared_ptr<async::Clock> _clock;
    std::unique_ptr<async::TimerHandle> _pollTimer;
    std::optional<quint32> _operationId;
    bool _disposed = false;
    bool _running = false;
    bool _cancelling = false;
    bool _succeeded = false;
    qint64 _bytesWritten = 0;
    std::optional<QString> _error;
    QList<std::pair<int, std::function<void()>>> _listeners;
    int _nextToken = 1;
};

// One source the image dialog offers: a whole drive, or one of its partitions.
struct ImgSource {
    ExternalDrive drive;
    std::optional<ExternalPartition> partition;

    qint64 sizeBytes() const;
    QString formattedSize() const;
    // The device the core reads: the partition's id, or the drive's.
    QString deviceId() const;
    bool operator==(const ImgSource& other) const;
};

QList<ImgSource> buildImageSources(const QList<ExternalDrive>& drives);
// The path that the destination is checked against; only Windows names whole drives as \\.\<id>.
QString imageSourceRawPath(const ImgSource& source, HostPlatform platform = hostPlatform());
// The partition's label, else its description, else "Partition " and its number.
QString imagePartitionLabel(const ExternalPartition& partition);

// The proposed file name: the drive's name made safe for a file name, "_" and the date, ".img".
QString imageFileName(const std::optional<ImgSource>& source, QDate date);
// The folder and file name joined with the platform's separator.
QString joinDestination(const QString& folder, const QString& fileName);
// The folder of a destination path.
QString destinationFolder(const QString& destinationPath);

// The time a copy takes at 100 MiB/s, as the dialog words it.
QString estimatedImageTime(const AppLocalizations& messages, qint64 sizeBytes);
// Bytes with GB shown to two decimals.
QString formatImageBytes(qint64 bytes);

// What the dialog shows of a session at one moment.
struct ImageProgressView {
    double progress = 0;
    std::optional<QString> error;
    QString line;
};
ImageProgressView imageProgressView(const AppLocalizations& messages, const ImageCreationSession& session,
                                    qint64 totalBytes, qint64 elapsedMilliseconds);
// The message of a core failure of the copy.
QString imageCreationErrorText(const AppLocalizations& messages, const QString& coreText);

// Which box the form shows for an error text.
enum class ImageErrorBox { fullDiskAccess, administrator, rawSourceAccess, plain };
ImageErrorBox imageErrorBox(const QString& text);

// The BSD disk name in a drive id ("disk4"), used by the macOS grant.
std::optional<QString> diskNameOf(const QString& driveId);

using DestinationOnSourceCheck = std::function<QCoro::Task<bool>(QString sourcePath, QString destination)>;
// A refusal text when the destination's folder lies on the source, or the check cannot tell.
QCoro::Task<std::optional<QString>> imageDestinationRefusal(QString destinationPath,
                                                            DestinationOnSourceCheck check,
                                                            const AppLocalizations& messages,
                                                            QString sourcePath);
