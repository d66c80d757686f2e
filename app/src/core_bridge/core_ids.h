#pragma once
#include <QHash>
#include <QString>
#include <utility>

namespace core_api {

// A text that names one kind of thing. Each kind is its own type, so a project id
// passed where a source path belongs does not compile.
template <class Tag>
class TextId {
  public:
    TextId() = default;
    explicit TextId(QString value) : _value(std::move(value)) {}

    const QString& value() const { return _value; }
    bool isEmpty() const { return _value.isEmpty(); }

    bool operator==(const TextId&) const = default;
    friend size_t qHash(const TextId& id, size_t seed = 0) noexcept { return qHash(id._value, seed); }

  private:
    QString _value;
};

using ProjectId = TextId<struct ProjectIdTag>;
// An image file, a raw device or a mounted folder that a project reads.
using SourcePath = TextId<struct SourcePathTag>;
// The id of a core operation bracket (export, thumbnail store, key readiness).
using OperationId = TextId<struct OperationIdTag>;

}  // namespace core_api
