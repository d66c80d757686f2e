#pragma once
#include <QString>
#include <exception>
#include <stdexcept>
#include <string>

// Errors the bridge raises. Each one's what() is its string form: callers classify
// core failures by substrings of it.

// A core error message raised as is (operations with a text error decoder).
class CoreMessageError : public std::runtime_error {
  public:
    explicit CoreMessageError(const QString& text) : std::runtime_error(text.toStdString()), message(text) {}
    QString message;
};

class CorePanicException : public std::runtime_error {
  public:
    explicit CorePanicException(const QString& text)
        : std::runtime_error((QLatin1String("CorePanicException(") + text + u')').toStdString()),
          message(text) {}
    QString message;
};

class CoreErrorException : public std::runtime_error {
  public:
    explicit CoreErrorException(const QString& text)
        : std::runtime_error((QLatin1String("CoreErrorException(") + text + u')').toStdString()),
          message(text) {}
    QString message;
};

// A call or object used in a state that does not allow it.
class StateError : public std::runtime_error {
  public:
    explicit StateError(const QString& text) : std::runtime_error(text.toStdString()), message(text) {}
    QString message;
};

class ArgumentError : public std::runtime_error {
  public:
    explicit ArgumentError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A reply value that does not have the shape its decoder expects.
class WireDecodeError : public std::runtime_error {
  public:
    explicit WireDecodeError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

class WireRangeError : public WireDecodeError {
  public:
    using WireDecodeError::WireDecodeError;
};

// Code 2 in the reply of a call that is not a stream.
class CoreCloseSignal : public std::runtime_error {
  public:
    CoreCloseSignal() : std::runtime_error("core closed the reply stream") {}
};

QString errorText(const std::exception_ptr& error);
QString errorText(const std::exception& error);
