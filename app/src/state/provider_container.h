/*
 * Builds provider values on demand, keeps them in elements, and tracks which element relies on
 * which. A read, watch or listen looks up the element by the provider's address, runs ensureBuilt
 * and only then takes the value. During a build a Ref records links, subscriptions and dispose
 * callbacks on the element being built. When a value is published, listeners run first and
 * dependents are invalidated after them. Subscriptions and refs check shared life tokens before
 * they touch a container or element that may be gone.
 */
#pragma once

#include <QObject>
#include <QString>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "state/change_test.h"

namespace state {

class ProviderContainer;
class ProviderElementBase;
class Ref;

enum class Lifetime { keepAlive, autoDispose };

// Raised when a provider is used in a way the container cannot honour (a cycle, a dead ref).
class StateError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// A provider is known by its address, the key of the container's map, so copying is deleted and
// the object must stay alive while a container holds an element for it.
class ProviderBase {
  public:
    ProviderBase(QString name, Lifetime lifetime, const void* family = nullptr)
        : _name(std::move(name)), _lifetime(lifetime), _family(family) {}
    virtual ~ProviderBase() = default;
    ProviderBase(const ProviderBase&) = delete;
    ProviderBase& operator=(const ProviderBase&) = delete;

    const QString& name() const { return _name; }
    bool autoDispose() const { return _lifetime == Lifetime::autoDispose; }
    const void* family() const { return _family; }

    // The caller owns the new element. The value lives there and not in the const provider, so two
    // containers can hold separate state for one provider.
    virtual std::unique_ptr<ProviderElementBase> createElement() const = 0;

  private:
    QString _name;
    Lifetime _lifetime;
    const void* _family;
};

// Replaces how one provider (or every member of one family) builds its element.
struct Override {
    const void* target = nullptr;
    std::function<std::unique_ptr<ProviderElementBase>(const ProviderBase& provider)> factory;
};

// A listener registration; closing it (or destroying it) removes the listener.
class ProviderSubscription {
  public:
    ProviderSubscription() = default;
    ProviderSubscription(std::weak_ptr<void> containerAlive, std::function<void()> closer)
        : _alive(std::move(containerAlive)), _closer(std::move(closer)) {}
    // The members are default-constructed first, so the close() inside the assignment finds no
    // closer and does nothing.
    ProviderSubscription(ProviderSubscription&& other) noexcept { *this = std::move(other); }
    ProviderSubscription& operator=(ProviderSubscription&& other) noexcept {
        if (this != &other) {
            // Removes the listener held so far; overwriting its closer would leave it registered
            // with no handle to remove it.
            close();
            _alive = std::move(other._alive);
            _closer = std::move(other._closer);
            // A moved-from std::function has an unspecified state, so it is cleared; otherwise the
            // source could close what this object now owns.
            other._closer = nullptr;
        }
        return *this;
    }
    ProviderSubscription(const ProviderSubscription&) = delete;
    ProviderSubscription& operator=(const ProviderSubscription&) = delete;
    ~ProviderSubscription() { close(); }

    bool isActive() const { return _closer && !_alive.expired(); }
    void close() {
        // Moved out before the call, so a second close(), or one made from inside the closer,
        // finds nothing to run.
        auto closer = std::move(_closer);
        _closer = nullptr;
        // The closer captures the container by raw pointer, so it may run only while the
        // container's token is alive.
        if (closer && !_alive.expired()) closer();
    }

  private:
    std::weak_ptr<void> _alive;
    std::function<void()> _closer;
};

struct ListenOptions {
    bool fireImmediately = false;
};

// A derived view of one provider's value; watchers and listeners react only when it changes.
template <typename P, typename R>
struct Selection {
    // Not owned: the provider must outlive the selection.
    const P* provider;
    std::function<R(const typename P::Value&)> selector;
};

// The decay makes R an owned value: a selector returning const QString& gives R = QString, so the
// result doesn't refer into a provider value that may be replaced.
template <typename P, typename F>
auto select(const P& provider, F&& fn) {
    using R = std::decay_t<std::invoke_result_t<F, const typename P::Value&>>;
    return Selection<P, R>{&provider, std::function<R(const typename P::Value&)>(std::forward<F>(fn))};
}

namespace detail {

// Shared by an element and its refs, so a ref kept past the build can test alive before it follows
// the raw pointer.
struct ElementLife {
    ProviderElementBase* element = nullptr;
    bool alive = true;
};

}  // namespace detail

// A node of the dependency graph. Links in both directions are raw pointers, so an element has to
// leave its neighbours' lists before it is freed.
class ProviderElementBase {
  public:
    ProviderElementBase();
    virtual ~ProviderElementBase();
    ProviderElementBase(const ProviderElementBase&) = delete;
    ProviderElementBase& operator=(const ProviderElementBase&) = delete;

    const ProviderBase& provider() const { return *_provider; }
    ProviderContainer& container() const { return *_container; }
    // One-off reads don't count as use; listeners and dependents do, and a watched selection
    // counts as a listener.
    bool isUsed() const { return listenerCount() > 0 || !_dependents.empty(); }
    bool isBuilt() const { return !_dirty; }
    virtual int listenerCount() const = 0;

    void ensureBuilt();
    void invalidate();

  protected:
    virtual void performBuild(Ref ref) = 0;
    virtual void flushPublish() {}
    virtual void performDispose() {}
    virtual void onInvalidated() {}
    void invalidateDependents();
    Ref makeRef();

  private:
    friend class ProviderContainer;
    friend class Ref;

    void attach(ProviderContainer* container, const ProviderBase* provider);
    void tearDownBuild();
    void addDependency(ProviderElementBase* dependency);
    void removeDependent(ProviderElementBase* dependent);
    void dispose();

    ProviderContainer* _container = nullptr;
    const ProviderBase* _provider = nullptr;
    std::shared_ptr<detail::ElementLife> _life;
    std::vector<ProviderElementBase*> _dependencies;
    std::vector<ProviderElementBase*> _dependents;
    std::vector<std::function<void()>> _disposeCallbacks;
    // Holds what Ref::listen and selection watches register, so those listeners go no later than
    // this element.
    std::vector<ProviderSubscription> _subscriptions;
    bool _dirty = true;
    bool _building = false;
};

// An element that holds a value of type T and tells listeners about its changes.
template <typename T>
class ValueElement : public ProviderElementBase {
  public:
    using Listener = std::function<void(const T* previous, const T& next)>;

    virtual const T& value() const = 0;

    // Ids rise from 1 and are not reused, so the map's order is the order of registration.
    quint64 addListener(Listener listener) {
        const quint64 id = _nextListenerId++;
        _listeners.emplace(id, std::move(listener));
        return id;
    }
    bool removeListener(quint64 id) { return _listeners.erase(id) > 0; }
    int listenerCount() const override { return static_cast<int>(_listeners.size()); }

  protected:
    void publish(const T* previous, const T& next) {
        // Works from a snapshot of ids because listeners may add or remove others. With ids 1, 2
        // and 3, if 1 removes 2 and adds 4, this pass goes on to 3 and leaves 4 out.
        std::vector<quint64> ids;
        ids.reserve(_listeners.size());
        for (const auto& entry : _listeners) ids.push_back(entry.first);
        for (quint64 id : ids) {
            auto it = _listeners.find(id);
            if (it == _listeners.end()) continue;
            // The copy keeps the callable alive if the listener removes itself while running.
            auto listener = it->second;
            listener(previous, next);
        }
        invalidateDependents();
    }

  private:
    std::map<quint64, Listener> _listeners;
    quint64 _nextListenerId = 1;
};

class ProviderContainer {
  public:
    explicit ProviderContainer(std::vector<Override> overrides = {});
    ~ProviderContainer();
    ProviderContainer(const ProviderContainer&) = delete;
    ProviderContainer& operator=(const ProviderContainer&) = delete;

    template <typename P>
    typename P::Value read(const P& provider) {
        auto& element = typedElement(provider);
        element.ensureBuilt();
        // Copied out before the dispose check is scheduled, so the result doesn't depend on the
        // element surviving.
        typename P::Value value = element.value();
        scheduleDisposeCheck(provider);
        return value;
    }

    template <typename P, typename R>
    R read(const Selection<P, R>& selection) {
        return selection.selector(read(*selection.provider));
    }

    // The returned subscription closes in its destructor, so dropping it removes the listener at
    // once.
    template <typename P, typename F>
    [[nodiscard]] ProviderSubscription listen(const P& provider, F&& listener, ListenOptions options = {}) {
        using T = typename P::Value;
        auto& element = typedElement(provider);
        element.ensureBuilt();
        typename P::Element::Listener callback(std::forward<F>(listener));
        const quint64 id = element.addListener(callback);
        if (options.fireImmediately) {
            // A copy, so the reference passed to the callback stays valid even if the callback
            // changes this provider.
            T current = element.value();
            callback(nullptr, current);
        }
        const ProviderBase* key = &provider;
        return ProviderSubscription(_alive,
                                    [this, key, id] { removeListener<typename P::Element>(key, id); });
    }

    template <typename P, typename R, typename F>
    [[nodiscard]] ProviderSubscription listen(const Selection<P, R>& selection, F&& listener,
                                              ListenOptions options = {}) {
        // Shared with the lambda below, which outlives this call; it stays empty until a first
        // selection is stored.
        auto last = std::make_shared<std::optional<R>>();
        auto selector = selection.selector;
        std::function<void(const R*, const R&)> callback(std::forward<F>(listener));
        auto subscription =
            listen(*selection.provider,
                   [last, selector, callback](const typename P::Value*, const typename P::Value& next) {
                       R selected = selector(next);
                       // If the selections run 2, 2, 5 and valueChanged treats 2 and 2 as equal,
                       // the callback runs once, with previous 2 and next 5.
                       if (last->has_value() && !detail::valueChanged(**last, selected)) return;
                       // The old selection moves to a local and the new one is stored before the
                       // callback, so a nested publish compares against the newest selection.
                       std::optional<R> previous = std::move(*last);
                       *last = selected;
                       callback(previous ? &*previous : nullptr, selected);
                   });
        *last = selector(read(*selection.provider));
        // Handled here and not passed to the inner listen, because the callback expects the
        // selected value.
        if (options.fireImmediately) callback(nullptr, **last);
        return subscription;
    }

    void invalidate(const ProviderBase& provider);
    // Invalidates every live member of a family (pass the family's identity()).
    void invalidateFamily(const void* family);

    // Whether the provider currently has a live element (used by tests of auto-dispose).
    bool exists(const ProviderBase& provider) const { return _elements.count(&provider) > 0; }

    // The cast is unchecked: the element stored for a provider, even one made by an Override's
    // factory, must really be a P::Element.
    template <typename P>
    typename P::Element& typedElement(const P& provider) {
        return static_cast<typename P::Element&>(elementFor(provider));
    }

    ProviderElementBase& elementFor(const ProviderBase& provider);

    // Lets an unused auto-dispose provider go on the next event-loop turn.
    void scheduleDisposeCheck(const ProviderBase& provider);

    // Disposes every unused auto-dispose element now instead of on the next event-loop turn.
    void disposeUnused();

  private:
    friend class ProviderElementBase;
    template <typename E>
    void removeListener(const ProviderBase* key, quint64 id) {
        auto it = _elements.find(key);
        // A subscription may be closed after its element has gone; then there is nothing to
        // remove.
        if (it == _elements.end()) return;
        static_cast<E&>(*it->second).removeListener(id);
        scheduleDisposeCheck(*key);
    }
    void disposeIfUnused(const ProviderBase* provider);

    std::vector<Override> _overrides;
    // Elements sit behind unique_ptr, so their addresses hold when the map rehashes, as the raw
    // links between them require.
    std::unordered_map<const ProviderBase*, std::unique_ptr<ProviderElementBase>> _elements;
    std::vector<const ProviderBase*> _creationOrder;
    std::unique_ptr<QObject> _context;
    std::shared_ptr<void> _alive;
    bool _destroying = false;
};

// Handed to a provider's build; ties watches, listens and dispose callbacks to that element.
class Ref {
  public:
    Ref(ProviderContainer* container, std::shared_ptr<detail::ElementLife> life)
        : _container(container), _life(std::move(life)) {}

    bool mounted() const { return _life && _life->alive; }
    ProviderContainer& container() const { return *_container; }

    template <typename P>
    typename P::Value watch(const P& provider) {
        auto& self = checkedSelf();
        auto& element = _container->typedElement(provider);
        // Catches a provider watching itself, and a loop such as A watching B while B's build
        // watches A, which would otherwise recurse without end.
        if (&element == &self || element._building) {
            throw StateError("circular provider dependency on " + provider.name().toStdString());
        }
        // Comes before the link is added, so a build that throws leaves no dependency behind.
        element.ensureBuilt();
        self.addDependency(&element);
        return element.value();
    }

    template <typename P, typename R>
    R watch(const Selection<P, R>& selection) {
        auto& self = checkedSelf();
        auto life = _life;
        // Adds a listener instead of a dependency, so this element is invalidated only when the
        // selected part changes. The lambda captures the life record, which makes a late call
        // harmless.
        auto subscription = _container->listen(selection, [life](const R*, const R&) {
            if (life->alive && life->element) life->element->invalidate();
        });
        self._subscriptions.push_back(std::move(subscription));
        return _container->read(selection);
    }

    template <typename P>
    typename P::Value read(const P& provider) {
        // Only checks that the ref is still mounted; no link is recorded, so later changes don't
        // rebuild this element.
        checkedSelf();
        return _container->read(provider);
    }

    template <typename P, typename F>
    void listen(const P& provider, F&& listener, ListenOptions options = {}) {
        auto& self = checkedSelf();
        self._subscriptions.push_back(_container->listen(provider, std::forward<F>(listener), options));
    }

    void onDispose(std::function<void()> callback) {
        checkedSelf()._disposeCallbacks.push_back(std::move(callback));
    }

    // Does nothing on a dead ref instead of throwing, so a late callback may call it.
    void invalidateSelf() {
        if (mounted()) _life->element->invalidate();
    }

    void invalidate(const ProviderBase& provider) {
        checkedSelf();
        _container->invalidate(provider);
    }

  private:
    ProviderElementBase& checkedSelf() const {
        if (!mounted()) throw StateError("a provider's ref was used after the provider was disposed");
        return *_life->element;
    }

    ProviderContainer* _container;
    std::shared_ptr<detail::ElementLife> _life;
};

// Defined down here because returning a Ref by value needs its complete type.
inline Ref ProviderElementBase::makeRef() { return Ref(_container, _life); }

}  // namespace state
