#pragma once

#include "state/provider_container.h"

namespace state {

// A plain provider: a value computed from other providers, recomputed when a watched one changes.
template <typename T>
class Provider : public ProviderBase {
  public:
    using Value = T;
    using Create = std::function<T(Ref&)>;

    class Element : public ValueElement<T> {
      public:
        explicit Element(Create create) : _create(std::move(create)) {}
        const T& value() const override { return *_value; }

      protected:
        void performBuild(Ref ref) override {
            T next = _create(ref);
            if (_value && detail::valueChanged(*_value, next)) _pendingPrevious = std::move(_value);
            _value = std::move(next);
        }
        void flushPublish() override {
            if (!_pendingPrevious) return;
            std::optional<T> previous = std::move(_pendingPrevious);
            _pendingPrevious.reset();
            this->publish(&*previous, *_value);
        }

      private:
        Create _create;
        std::optional<T> _value;
        std::optional<T> _pendingPrevious;
    };

    Provider(QString name, Create create, Lifetime lifetime = Lifetime::keepAlive,
             const void* family = nullptr)
        : ProviderBase(std::move(name), lifetime, family), _create(std::move(create)) {}

    std::unique_ptr<ProviderElementBase> createElement() const override {
        return std::make_unique<Element>(_create);
    }

    Override overrideWith(Create create) const {
        return Override{this, [create](const ProviderBase&) { return std::make_unique<Element>(create); }};
    }
    Override overrideWithValue(T value) const {
        return overrideWith([value](Ref&) { return value; });
    }

  private:
    Create _create;
};

}  // namespace state
