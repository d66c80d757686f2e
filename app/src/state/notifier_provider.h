#pragma once

#include "state/provider_container.h"

namespace state {

template <typename N>
class NotifierProvider;

// Owns one immutable value; every change replaces it whole and tells listeners old and new.
template <typename S>
class Notifier {
  public:
    using State = S;

    Notifier() = default;
    virtual ~Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    const S& state() const {
        if (!_state) throw StateError("the notifier's state was read before it was built");
        return *_state;
    }
    // False once the notifier's provider was disposed; async work checks it after each wait.
    bool mounted() const { return _mounted; }

  protected:
    virtual S build() = 0;

    void setState(S next) {
        if (!_mounted) return;
        std::optional<S> previous = std::move(_state);
        _state = std::move(next);
        if (_publish && previous) _publish(&*previous, *_state);
    }

    // Only valid while mounted.
    Ref& ref() {
        if (!_ref || !_mounted)
            throw StateError("the notifier's ref was used after the notifier was disposed");
        return *_ref;
    }

  private:
    template <typename N>
    friend class NotifierProvider;

    std::optional<S> _state;
    std::optional<Ref> _ref;
    std::function<void(const S*, const S&)> _publish;
    bool _mounted = true;
};

template <typename N>
class NotifierProvider : public ProviderBase {
  public:
    using Notifier = N;
    using Value = typename N::State;
    using Factory = std::function<std::shared_ptr<N>()>;

    class Element : public ValueElement<Value> {
      public:
        explicit Element(Factory factory) : _factory(std::move(factory)) {}
        ~Element() override {
            if (_notifier) _notifier->_publish = nullptr;
        }

        const Value& value() const override { return _notifier->state(); }
        N& notifier() { return *_notifier; }
        std::shared_ptr<N> notifierHandle() { return _notifier; }

      protected:
        void performBuild(Ref ref) override {
            if (!_notifier) {
                _notifier = _factory();
                _notifier->_publish = [this](const Value* previous, const Value& next) {
                    if (this->isBuilt()) this->publish(previous, next);
                };
            }
            _notifier->_ref.emplace(ref);
            Value built = static_cast<state::Notifier<Value>&>(*_notifier).build();
            const bool hadState = _notifier->_state.has_value();
            if (hadState) _pendingPrevious = std::move(_notifier->_state);
            _notifier->_state = std::move(built);
            if (!hadState) _pendingPrevious.reset();
        }
        void flushPublish() override {
            if (!_pendingPrevious) return;
            std::optional<Value> previous = std::move(_pendingPrevious);
            _pendingPrevious.reset();
            this->publish(&*previous, _notifier->state());
        }
        void performDispose() override {
            if (!_notifier) return;
            _notifier->_mounted = false;
            _notifier->_publish = nullptr;
            _notifier->_ref.reset();
        }

      private:
        Factory _factory;
        std::shared_ptr<N> _notifier;
        std::optional<Value> _pendingPrevious;
    };

    NotifierProvider(QString name, Factory factory, Lifetime lifetime = Lifetime::keepAlive,
                     const void* family = nullptr)
        : ProviderBase(std::move(name), lifetime, family), _factory(std::move(factory)) {}

    std::unique_ptr<ProviderElementBase> createElement() const override {
        return std::make_unique<Element>(_factory);
    }

    Override overrideWith(Factory factory) const {
        return Override{this, [factory](const ProviderBase&) { return std::make_unique<Element>(factory); }};
    }

  private:
    Factory _factory;
};

template <typename N>
N& notifierOf(ProviderContainer& container, const NotifierProvider<N>& provider) {
    auto& element = container.typedElement(provider);
    element.ensureBuilt();
    container.scheduleDisposeCheck(provider);
    return element.notifier();
}

template <typename N>
std::shared_ptr<N> notifierHandleOf(ProviderContainer& container, const NotifierProvider<N>& provider) {
    auto& element = container.typedElement(provider);
    element.ensureBuilt();
    container.scheduleDisposeCheck(provider);
    return element.notifierHandle();
}

}  // namespace state
