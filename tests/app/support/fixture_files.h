#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testing_support {

// Unpacks an xz-compressed fixture into `to`; false when xz fails.
inline bool unpackXz(const QString& xz, const QString& to) {
    QProcess xzProcess;
    xzProcess.setStandardOutputFile(to);
    xzProcess.start(QStringLiteral("xz"), {QStringLiteral("-dc"), xz});
    return xzProcess.waitForFinished(-1) && xzProcess.exitStatus() == QProcess::NormalExit &&
           xzProcess.exitCode() == 0;
}

}  // namespace testing_support
