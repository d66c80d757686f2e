#include "state/provider_container.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>

namespace state {

ProviderElementBase::ProviderElementBase() : _life(std::make_shared<detail::ElementLife>()) {
    _life->element = this;
}

ProviderElementBase::~ProviderElementBase() {
    _life->alive = false;
    _life->element = nullptr;
}

void ProviderElementBase::attach(ProviderContainer* container, const ProviderBase* provider) {
    _container = container;
    _provider = provider;
}

void ProviderElementBase::ensureBuilt() {
    if (!_dirty) return;
    if (_building) throw StateError("circular provider dependency on " + _provider->name().toStdString());
    _building = true;
    _dirty = false;
    try {
        performBuild(makeRef());
    } catch (...) {
        _building = false;
        _dirty = true;
        throw;
    }
    _building = false;
    flushPublish();
}

void ProviderElementBase::invalidate() {
    if (!_life->alive) return;
    tearDownBuild();
    _dirty = true;
    onInvalidated();
    if (isUsed()) ensureBuilt();
}

void ProviderElementBase::tearDownBuild() {
    auto callbacks = std::move(_disposeCallbacks);
    _disposeCallbacks.clear();
    for (auto& callback : callbacks) callback();
    auto subscriptions = std::move(_subscriptions);
    _subscriptions.clear();
    subscriptions.clear();
    auto dependencies = std::move(_dependencies);
    _dependencies.clear();
    for (auto* dependency : dependencies) dependency->removeDependent(this);
}

void ProviderElementBase::addDependency(ProviderElementBase* dependency) {
    if (std::find(_dependencies.begin(), _dependencies.end(), dependency) != _dependencies.end()) return;
    _dependencies.push_back(dependency);
    dependency->_dependents.push_back(this);
}

void ProviderElementBase::removeDependent(ProviderElementBase* dependent) {
    _dependents.erase(std::remove(_dependents.begin(), _dependents.end(), dependent), _dependents.end());
    if (_container && !_container->_destroying) _container->scheduleDisposeCheck(*_provider);
}

void ProviderElementBase::invalidateDependents() {
    auto dependents = _dependents;
    for (auto* dependent : dependents) {
        if (std::find(_dependents.begin(), _dependents.end(), dependent) == _dependents.end()) continue;
        dependent->invalidate();
    }
}

void ProviderElementBase::dispose() {
    tearDownBuild();
    _life->alive = false;
    performDispose();
}

ProviderContainer::ProviderContainer(std::vector<Override> overrides)
    : _overrides(std::move(overrides)),
      _context(std::make_unique<QObject>()),
      _alive(std::make_shared<int>(0)) {}

ProviderContainer::~ProviderContainer() {
    _destroying = true;
    _alive.reset();
    for (auto it = _creationOrder.rbegin(); it != _creationOrder.rend(); ++it) {
        auto found = _elements.find(*it);
        if (found != _elements.end()) found->second->dispose();
    }
    _elements.clear();
}

ProviderElementBase& ProviderContainer::elementFor(const ProviderBase& provider) {
    if (_destroying) throw StateError("the provider container is being destroyed");
    auto it = _elements.find(&provider);
    if (it != _elements.end()) return *it->second;

    std::unique_ptr<ProviderElementBase> element;
    for (const auto& override : _overrides) {
        if (override.target == &provider || (provider.family() && override.target == provider.family())) {
            element = override.factory(provider);
            break;
        }
    }
    if (!element) element = provider.createElement();
    element->attach(this, &provider);
    auto& ref = *element;
    _elements.emplace(&provider, std::move(element));
    _creationOrder.push_back(&provider);
    return ref;
}

void ProviderContainer::invalidate(const ProviderBase& provider) {
    auto it = _elements.find(&provider);
    if (it != _elements.end()) it->second->invalidate();
}

void ProviderContainer::invalidateFamily(const void* family) {
    std::vector<const ProviderBase*> members;
    for (auto& entry : _elements) {
        if (entry.first->family() == family) members.push_back(entry.first);
    }
    for (const auto* member : members) invalidate(*member);
}

void ProviderContainer::scheduleDisposeCheck(const ProviderBase& provider) {
    if (_destroying || !provider.autoDispose()) return;
    auto it = _elements.find(&provider);
    if (it == _elements.end() || it->second->isUsed()) return;
    const ProviderBase* key = &provider;
    std::weak_ptr<void> alive = _alive;
    QMetaObject::invokeMethod(
        _context.get(),
        [this, key, alive] {
            if (!alive.expired()) disposeIfUnused(key);
        },
        Qt::QueuedConnection);
}

void ProviderContainer::disposeIfUnused(const ProviderBase* provider) {
    auto it = _elements.find(provider);
    if (it == _elements.end() || !provider->autoDispose() || it->second->isUsed()) return;
    std::unique_ptr<ProviderElementBase> element = std::move(it->second);
    _elements.erase(it);
    _creationOrder.erase(std::remove(_creationOrder.begin(), _creationOrder.end(), provider),
                         _creationOrder.end());
    element->dispose();
}

void ProviderContainer::disposeUnused() {
    bool again = true;
    while (again) {
        again = false;
        std::vector<const ProviderBase*> unused;
        for (auto& entry : _elements) {
            if (entry.first->autoDispose() && !entry.second->isUsed()) unused.push_back(entry.first);
        }
        for (const auto* provider : unused) {
            if (_elements.count(provider)) {
                disposeIfUnused(provider);
                again = true;
            }
        }
    }
}

}  // namespace state
