#include "services/projects/scan_processing_state.h"

#include <limits>

#include "app_localizations.h"
#include "utils/format.h"

namespace scan_progress_detail {

QString _bytesText(qint64 bytes) {
    constexpr qint64 mib = 1048576;
    constexpr qint64 gib = 1073741824;
    if (bytes >= gib)
        return format_detail::fixedDecimals(static_cast<double>(bytes) / gib, 2) + QStringLiteral(" GB");
    if (bytes < mib)
        return format_detail::fixedDecimals(static_cast<double>(bytes) / 1024.0, 0) + QStringLiteral(" KB");
    return format_detail::fixedDecimals(static_cast<double>(bytes) / mib, 1) + QStringLiteral(" MB");
}

QString _elapsedText(std::chrono::milliseconds elapsed) {
    const qint64 seconds =
        std::max<qint64>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0);
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

qint64 narrowed(quint64 value) {
    constexpr quint64 largest = static_cast<quint64>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(std::min(value, largest));
}

}  // namespace scan_progress_detail

// The catalogue is the messages object the screens pass.
template ProcessingState scanProcessingState<AppLocalizations>(
    const AppLocalizations&, const std::optional<core_bridge::ScanProgressStatus>&, qint64,
    std::chrono::milliseconds, const ScanProgressExtras&);
