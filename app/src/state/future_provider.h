#pragma once

#include <QCoro/QCoroTask>

#include "async/shared_future.h"
#include "state/async_value.h"
#include "state/provider_container.h"

namespace state {

// A provider whose value comes from one asynchronous computation; invalidating it runs it again.
template <typename T>
class FutureProvider : public ProviderBase {
  public:
    using Value = AsyncValue<T>;
    using Create = std::function<QCoro::Task<T>(Ref)>;

    class Element : public ValueElement<Value> {
      public:
        explicit Element(Create create) : _create(std::move(create)) {}

        const Value& value() const override { return *_value; }
        async::SharedFuture<T> future() const { return _future; }

      protected:
        void performBuild(Ref ref) override {
            const quint64 generation = ++_generation;
            std::optional<T> previous = _value ? _value->value() : std::nullopt;
            try {
                _future = async::SharedFuture<T>(_create(ref));
            } catch (...) {
                async::Completer<T> failed;
                failed.fail(std::current_exception());
                _future = failed.future();
            }
            Value next = _future.isReady() ? settled(_future, previous) : Value::loading(previous);
            if (_value) _pendingPrevious = std::move(_value);
            _value = std::move(next);
            if (!_future.isReady()) {
                std::weak_ptr<bool> alive = _alive;
                auto future = _future;
                _future.onReady([this, alive, generation, future] {
                    if (alive.expired() || generation != _generation) return;
                    Value previousValue = *_value;
                    _value = settled(future, previousValue.value());
                    this->publish(&previousValue, *_value);
                });
            }
        }
        void flushPublish() override {
            if (!_pendingPrevious) return;
            std::optional<Value> previous = std::move(_pendingPrevious);
            _pendingPrevious.reset();
            this->publish(&*previous, *_value);
        }
        void onInvalidated() override { ++_generation; }
        void performDispose() override { _alive.reset(); }

      private:
        static Value settled(const async::SharedFuture<T>& future, std::optional<T> previous) {
            try {
                return Value::data(future.resultNow());
            } catch (...) {
                return Value::failure(std::current_exception(), std::move(previous));
            }
        }

        Create _create;
        std::optional<Value> _value;
        std::optional<Value> _pendingPrevious;
        async::SharedFuture<T> _future;
        quint64 _generation = 0;
        std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    };

    FutureProvider(QString name, Create create, Lifetime lifetime = Lifetime::keepAlive,
                   const void* family = nullptr)
        : ProviderBase(std::move(name), lifetime, family), _create(std::move(create)) {}

    std::unique_ptr<ProviderElementBase> createElement() const override {
        return std::make_unique<Element>(_create);
    }

    Override overrideWith(Create create) const {
        return Override{this, [create](const ProviderBase&) { return std::make_unique<Element>(create); }};
    }
    Override overrideWithValue(T value) const {
        return overrideWith([value](Ref) -> QCoro::Task<T> { co_return value; });
    }

  private:
    Create _create;
};

namespace detail {
template <typename T>
QCoro::Task<T> awaitShared(async::SharedFuture<T> future) {
    co_return co_await future;
}
}  // namespace detail

// The result of the provider's current computation (its next one when it is stale).
template <typename T>
QCoro::Task<T> futureOf(ProviderContainer& container, const FutureProvider<T>& provider) {
    auto& element = container.typedElement(provider);
    element.ensureBuilt();
    return detail::awaitShared(element.future());
}

}  // namespace state
