// usage: corecall <operation> [argument ...]
// Each argument is one JSON value (texts quoted; 64-bit integers may be strings).
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>
#include <cstdio>

#include "core_json.h"
#include "services/native_bridge/native_bridge.h"

namespace {

// Wrapping the text in brackets lets a bare scalar parse. The size check rejects "1, 2" (two
// values) and an empty argument (none).
QJsonValue parseArgument(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "]").toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw ArgumentError("argument is not one JSON value: " + text);
    return doc.array().at(0);
}

// Takes the arguments by value because they must outlive the suspension points.
QCoro::Task<void> run(QStringList arguments) {
    int code = 0;
    try {
        if (arguments.isEmpty())
            throw ArgumentError(QStringLiteral("usage: corecall <operation> [json-argument ...]"));
        const QString operation = arguments.takeFirst();
        QJsonArray args;
        for (const auto& a : arguments) args.append(parseArgument(a));
        co_await NativeBridge::instance().initialize();
        const QJsonValue result = co_await core_bridge::callCoreOperation(operation, args);
        QJsonArray wrapped{result};
        const QByteArray text = QJsonDocument(wrapped).toJson(QJsonDocument::Indented);
        // Drop the wrapping array's brackets so scalars print too.
        const qsizetype open = text.indexOf('['), close = text.lastIndexOf(']');
        // For the result 5, the text between the outer brackets is the digit with line breaks and
        // indentation around it; trimming leaves "5".
        std::fputs(text.mid(open + 1, close - open - 1).trimmed().constData(), stdout);
        std::fputs("\n", stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        code = 1;
    }
    // Reached after success and failure alike; without it app.exec() would not return.
    QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    // Deferred until the event loop runs, since exit() called before exec() has no effect.
    QTimer::singleShot(0, &app, [arguments] { run(arguments); });
    return app.exec();
}
