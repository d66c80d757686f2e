/*
 * Copies a drive or partition into an image file and prepares what the dialog shows about it.
 * ImageCreationSession gets an id from its backend, polls the byte count while the copy runs, and
 * tells listeners as its state changes. Cancelling or disposing can happen during any await, so
 * start and poll look at the flags again afterwards. The free functions build the source list,
 * file name, progress view and error texts; imageDestinationRefusal checks a destination without
 * needing a session.
 */
#include "services/drives/image_creation.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_api.h"
#include "services/native_bridge/native_bridge.h"

QCoro::Task<quint32> NativeImageCreationBackend::prepare() {
    co_return co_await NativeBridge::instance().prepareImageCreation();
}

QCoro::Task<bool> NativeImageCreationBackend::run(quint32 creationId, QString sourceId,
                                                  QString destinationPath) {
    co_return co_await core_api::runImageCreation(creationId, sourceId, destinationPath);
}

QCoro::Task<qint64> NativeImageCreationBackend::bytes(quint32 creationId) {
    co_return co_await NativeBridge::instance().imageCreationBytes(creationId);
}

QCoro::Task<void> NativeImageCreationBackend::cancel(quint32 creationId) {
    co_await core_api::cancelImageCreation(creationId);
}

QCoro::Task<bool> NativeImageCreationBackend::destinationOnSource(QString sourcePath,
                                                                  QString destinationPath) {
    // This check needs no creation id and may come before any prepare, so it initialises the
    // bridge itself. run and cancel need an id, which prepare gets through the bridge.
    co_await NativeBridge::instance()._ensureInitialized();
    co_return co_await core_api::exportDestinationOnSource(core_api::SourcePath{sourcePath}, destinationPath);
}

ImageCreationSession::ImageCreationSession(std::shared_ptr<ImageCreationBackend> backend,
                                           std::shared_ptr<async::Clock> clock)
    : _backend(std::move(backend)), _clock(std::move(clock)) {}

// std::make_shared cannot reach the private constructor. A shared owner is required, since the
// coroutines call shared_from_this.
std::shared_ptr<ImageCreationSession> ImageCreationSession::create(
    std::shared_ptr<ImageCreationBackend> backend, std::shared_ptr<async::Clock> clock) {
    return std::shared_ptr<ImageCreationSession>(
        new ImageCreationSession(std::move(backend), std::move(clock)));
}

// Tokens count up from 1 and are not reused after a removal, so an old token cannot remove a newer
// listener.
int ImageCreationSession::addListener(std::function<void()> listener) {
    _listeners.append({_nextToken, std::move(listener)});
    return _nextToken++;
}

void ImageCreationSession::removeListener(int token) {
    _listeners.removeIf([token](const auto& entry) { return entry.first == token; });
}

void ImageCreationSession::changed() {
    if (_disposed) return;
    // Calling from a copy lets a listener add or remove listeners meanwhile; one removed during
    // the round is still called in that round.
    const auto listeners = _listeners;
    for (const auto& entry : listeners) entry.second();
}

// A call while a copy runs, or after dispose, does nothing. Failures end up in _error and are not
// thrown to the caller.
QCoro::Task<void> ImageCreationSession::start(QString sourceId, QString destinationPath) {
    if (_running || _disposed) co_return;
    // Keeps the session alive across the awaits, even if its other owners let go.
    auto self = shared_from_this();
    // Set before the first await, so a second start is turned away while prepare is still pending.
    _running = true;
    _cancelling = false;
    _succeeded = false;
    _bytesWritten = 0;
    _error.reset();
    changed();
    try {
        const quint32 id = co_await _backend->prepare();
        _operationId = id;
        bool runIt = true;
        // While prepare was pending there was no id to cancel, so cancel could only set its flag.
        // The request is passed on here, now that the id is known.
        if (_cancelling || _disposed) {
            // A copy whose dialog is gone never begins; one cancelled by the user ends at once in the core.
            runIt = !_disposed;
            try {
                co_await _backend->cancel(id);
            } catch (...) {
                const QString text = async::describeException(std::current_exception());
                qDebug().noquote() << QStringLiteral("Image cancellation before start failed: ") + text;
                // The copy goes on after a failed cancel, so the session stops showing itself as
                // cancelling and keeps the reason.
                _error = text;
                _cancelling = false;
                changed();
            }
        }
        // Checked again because dispose may have come during the await of the cancel above.
        if (runIt && !_disposed) {
            // The session owns the timer, so a strong pointer in its callback would form a cycle
            // and keep both alive.
            std::weak_ptr<ImageCreationSession> weak = self;
            _pollTimer = _clock->startPeriodic(kPollInterval, [weak, id] {
                if (auto session = weak.lock())
                    async::fireAndForget(session->poll(id), QStringLiteral("Image poll"));
            });
        }
        if (runIt && !_disposed) {
            _succeeded = co_await _backend->run(id, sourceId, destinationPath);
            // A failed cancel may have left its text behind; a copy that completed all the same
            // reports no error. A false answer leaves _error as it is.
            if (_succeeded) _error.reset();
        }
    } catch (...) {
        _error = async::describeException(std::current_exception());
        _succeeded = false;
    }
    // With the id cleared, a poll still waiting for its answer no longer matches and drops its
    // count. _running is cleared before the notification, so a listener may start the next copy
    // from it.
    _pollTimer.reset();
    _operationId.reset();
    _running = false;
    _cancelling = false;
    changed();
}

// The answer may arrive after the copy ended or another began, so it is used only if the id still
// matches. A failed poll is logged and leaves the copy alone; the next tick asks again.
QCoro::Task<void> ImageCreationSession::poll(quint32 id) {
    auto self = shared_from_this();
    try {
        const qint64 bytes = co_await _backend->bytes(id);
        if (_operationId == id && _running && !_disposed) {
            _bytesWritten = bytes;
            changed();
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Image progress poll failed: ") +
                                  async::describeException(std::current_exception());
    }
}

QCoro::Task<void> ImageCreationSession::cancel() {
    if (!_running || _cancelling) co_return;
    auto self = shared_from_this();
    _cancelling = true;
    changed();
    // No id yet: start sees the flag once prepare answers and cancels then.
    if (!_operationId) co_return;
    try {
        co_await _backend->cancel(*_operationId);
    } catch (...) {
        const QString text = async::describeException(std::current_exception());
        qDebug().noquote() << QStringLiteral("Image cancellation failed: ") + text;
        _error = text;
        // Clearing the flag lets the user try again, since a call during a pending cancel is
        // ignored.
        _cancelling = false;
        changed();
    }
}

// The flag is set first, so the cancel below no longer notifies listeners. Call it while a shared
// pointer still holds the session, not from a destructor: cancelling a running copy needs
// shared_from_this.
void ImageCreationSession::dispose() {
    if (_disposed) return;
    _disposed = true;
    _pollTimer.reset();
    async::fireAndForget(cancel(), QStringLiteral("Image cancellation"));
    _listeners.clear();
}

qint64 ImgSource::sizeBytes() const {
    return partition ? narrowToSigned(partition->sizeBytes) : drive.sizeBytes;
}

QString ImgSource::formattedSize() const { return formatDriveSize(sizeBytes()); }

QString ImgSource::deviceId() const { return partition ? partition->id : drive.id; }

// Only ids count, so a selection survives a fresh listing with a changed name or size. A whole
// drive never equals one of its partitions.
bool ImgSource::operator==(const ImgSource& other) const {
    return drive.id == other.drive.id &&
           (partition ? other.partition && other.partition->id == partition->id : !other.partition);
}

// Each drive comes directly before its partitions: two drives with two and no partitions give four
// entries.
QList<ImgSource> buildImageSources(const QList<ExternalDrive>& drives) {
    QList<ImgSource> sources;
    for (const ExternalDrive& drive : drives) {
        sources.append({drive, std::nullopt});
        for (const ExternalPartition& partition : drive.partitions) sources.append({drive, partition});
    }
    return sources;
}

QString imageSourceRawPath(const ImgSource& source, HostPlatform platform) {
    if (source.partition) return source.partition->rawPath;
    // On Windows the prefix goes before any drive id, so the id must arrive without it.
    return platform == HostPlatform::windows ? QStringLiteral("\\\\.\\") + source.drive.id : source.drive.id;
}

QString imagePartitionLabel(const ExternalPartition& partition) {
    // A volume may carry an empty label: the row still needs a name.
    if (partition.label && !partition.label->trimmed().isEmpty()) return *partition.label;
    if (partition.description && !partition.description->trimmed().isEmpty()) return *partition.description;
    // The drive pickers name partitions in fixed English.
    return QStringLiteral("Partition ") + QString::number(partition.number);
}

// Each forbidden character becomes one underscore, so "A<>B" turns into "A__B". Without a source,
// or when the name is empty, "." or "..", the base is "drive".
QString imageFileName(const std::optional<ImgSource>& source, QDate date) {
    QString base = source ? source->drive.name : QStringLiteral("drive");
    // Characters that no supported system allows in a file name, separators included.
    static const QRegularExpression unsafe(QStringLiteral(R"([<>:"/\\|?*\x00-\x1F])"));
    base.replace(unsafe, QStringLiteral("_"));
    if (base.isEmpty() || base == QStringLiteral(".") || base == QStringLiteral(".."))
        base = QStringLiteral("drive");
    return base + QStringLiteral("_") + date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".img");
}

QString joinDestination(const QString& folder, const QString& fileName) {
    QString path = QDir::fromNativeSeparators(folder);
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return QDir::toNativeSeparators(path + fileName);
}

// Only the text is split, so the image file need not exist yet.
QString destinationFolder(const QString& destinationPath) {
    return QDir::toNativeSeparators(QFileInfo(QDir::fromNativeSeparators(destinationPath)).path());
}

// Fractions are cut off, not rounded. 500000000000 bytes give 4768 seconds, shown as 1 hour and 19
// minutes.
QString estimatedImageTime(const AppLocalizations& messages, qint64 sizeBytes) {
    const double seconds = static_cast<double>(sizeBytes) / 104857600.0;
    if (seconds < 60) return messages.createImageDurationSeconds(static_cast<qint64>(seconds));
    if (seconds < 3600) return messages.createImageDurationMinutes(static_cast<qint64>(seconds / 60));
    const auto whole = static_cast<qint64>(seconds);
    return messages.createImageDurationHours(whole / 3600, (whole % 3600) / 60);
}

QString formatImageBytes(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576) return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1073741824) return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

// The markers may stand anywhere in the core's text, and the first one tested wins. Text without a
// marker is shown inside the general message.
QString imageCreationErrorText(const AppLocalizations& messages, const QString& coreText) {
    if (coreText.contains(QStringLiteral("destination_on_source:")))
        return messages.createImageDestinationOnSource();
    if (coreText.contains(QStringLiteral("image_too_large_for_fat:")))
        return messages.createImageTooLargeForFat();
    return messages.createImageCreateError(coreText);
}

ImageProgressView imageProgressView(const AppLocalizations& messages, const ImageCreationSession& session,
                                    qint64 totalBytes, qint64 elapsedMilliseconds) {
    ImageProgressView view;
    const qint64 written = session.bytesWritten();
    if (session.succeeded()) {
        view.progress = 1.0;
    } else {
        // Only success shows a full bar: until then the value stops at 0.99, even when every byte
        // is written or the total is 0. 50 of 200 bytes give 0.25.
        const double raw =
            totalBytes > 0 ? static_cast<double>(written) / static_cast<double>(totalBytes) : 1.0;
        view.progress = std::clamp(raw, 0.0, 0.99);
    }
    if (session.error()) view.error = imageCreationErrorText(messages, *session.error());
    if (session.isCancelling()) {
        view.line = messages.createImageCancelling();
    } else {
        const double seconds = static_cast<double>(elapsedMilliseconds) / 1000.0;
        // The average since the start, not the current rate: 1048576000 bytes in 10000 ms give
        // 100. Zero elapsed time gives 0 instead of a division by zero.
        const double speed = seconds > 0 ? static_cast<double>(written) / seconds / 1048576.0 : 0.0;
        view.line = messages.createImageCopyingProgress(QString::number(written / 1073741824.0, 'f', 1),
                                                        QString::number(totalBytes / 1073741824.0, 'f', 1),
                                                        QString::number(speed, 'f', 0));
    }
    return view;
}

// The order decides when a text fits several boxes: one that names Full Disk Access and a denied
// /dev/ path gets the first box. The first two tests are case-sensitive, the third is not.
ImageErrorBox imageErrorBox(const QString& text) {
    if (text.contains(QStringLiteral("Full Disk Access"))) return ImageErrorBox::fullDiskAccess;
    if (text.contains(QStringLiteral("Administrator privileges"))) return ImageErrorBox::administrator;
    if (isRawSourceAccessError(text)) return ImageErrorBox::rawSourceAccess;
    return ImageErrorBox::plain;
}

// Takes the first match anywhere in the id, so /dev/rdisk4s1 gives "disk4".
std::optional<QString> diskNameOf(const QString& driveId) {
    static const QRegularExpression disk(QStringLiteral(R"(disk\d+)"));
    const auto match = disk.match(driveId);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(0);
}

// The texts are copied into the coroutine, but messages is a reference and must outlive the task.
QCoro::Task<std::optional<QString>> imageDestinationRefusal(QString destinationPath,
                                                            DestinationOnSourceCheck check,
                                                            const AppLocalizations& messages,
                                                            QString sourcePath) {
    // Starts as true, so a check that throws refuses the folder.
    bool onSource = true;
    try {
        onSource = co_await check(sourcePath, destinationFolder(destinationPath));
    } catch (...) {
        qDebug().noquote() << QStringLiteral("image destination check failed; refusing the folder: ") +
                                  async::describeException(std::current_exception());
    }
    if (onSource) co_return messages.createImageDestinationOnSource();
    co_return std::nullopt;
}
