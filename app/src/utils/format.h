#pragma once

#include <QString>
#include <QtGlobal>

// A byte count in 1024-based units for drive and size lists ("512 B", "1.3 KB", "100 KB", "1024 TB").
QString formatBytes(qint64 bytes);

namespace format_detail {

// Fixed-point text with the given decimals, ties rounding away from zero, no grouping.
QString fixedDecimals(double value, int decimals);

// B below 1 KiB, KB and MB with one decimal, GB with two (sizes of clips, projects and scans).
QString formatSizeWithGigabytes(qint64 bytes);

}  // namespace format_detail
