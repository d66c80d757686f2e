#pragma once

#include "state/provider_container.h"

namespace state {

// A plain provider: a value computed from other providers, recomputed when a watched one changes.
template <typename T>
class Provider : public ProviderBase {
  public:
    using Value = T;
    using Create = std::function<T(Ref&)>;
    // A build that may reuse the value it replaces (null on the first build).
    using Update = std::function<T(Ref&, const T* previous)>;

    class Element : public ValueElement<T> {
      public:
        explicit Element(Create create)
            : _create([create = std::move(create)](Ref& ref, const T*) { return create(ref); }) {}
        explicit Element(Update update) : _create(std::move(update)) {}
        const T& value() const override { return *_value; }

      protected:
        void performBuild(Ref ref) override {
            T next = _create(ref, _value ? &*_value : nullptr);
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
        Update _create;
        std::optional<T> _value;
        std::optional<T> _pendingPrevious;
    };

    Provider(QString name, Create create, Lifetime lifetime = Lifetime::keepAlive,
             const void* family = nullptr)
        : ProviderBase(std::move(name), lifetime, family),
          _create([create = std::move(create)](Ref& ref, const T*) { return create(ref); }) {}
    Provider(QString name, Update update, Lifetime lifetime = Lifetime::keepAlive,
             const void* family = nullptr)
        : ProviderBase(std::move(name), lifetime, family), _create(std::move(update)) {}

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
    Update _create;
};

}  // namespace state
