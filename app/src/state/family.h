#pragma once

#include <map>

#include "state/future_provider.h"
#include "state/notifier_provider.h"
#include "state/provider.h"

namespace state {

// Providers keyed by an argument: one member provider per distinct argument, created on first use.
template <typename P, typename Arg>
class Family {
  public:
    using Member = P;
    using MemberFactory =
        std::function<std::unique_ptr<P>(const QString& name, const Arg& arg, const void* family)>;

    Family(QString name, MemberFactory factory) : _name(std::move(name)), _factory(std::move(factory)) {}
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    const P& operator()(const Arg& arg) const {
        auto it = _members.find(arg);
        if (it == _members.end()) {
            it = _members.emplace(arg, _factory(_name, arg, this)).first;
            _arguments.emplace(it->second.get(), arg);
        }
        return *it->second;
    }

    const QString& name() const { return _name; }
    const void* identity() const { return this; }

    const Arg& argumentOf(const ProviderBase& member) const { return _arguments.at(&member); }

  private:
    QString _name;
    MemberFactory _factory;
    mutable std::map<Arg, std::unique_ptr<P>> _members;
    mutable std::map<const ProviderBase*, Arg> _arguments;
};

template <typename T, typename Arg>
class ProviderFamily : public Family<Provider<T>, Arg> {
  public:
    using Create = std::function<T(Ref&, const Arg&)>;

    ProviderFamily(QString name, Create create, Lifetime lifetime = Lifetime::autoDispose)
        : Family<Provider<T>, Arg>(
              std::move(name), [create, lifetime](const QString& n, const Arg& arg, const void* f) {
                  return std::make_unique<Provider<T>>(
                      n, [create, arg](Ref& ref) { return create(ref, arg); }, lifetime, f);
              }) {}

    Override overrideWith(Create create) const {
        const auto* family = this;
        return Override{this->identity(),
                        [family, create](const ProviderBase& member) -> std::unique_ptr<ProviderElementBase> {
                            Arg arg = family->argumentOf(member);
                            return std::make_unique<typename Provider<T>::Element>(
                                [create, arg](Ref& ref) { return create(ref, arg); });
                        }};
    }
};

template <typename T, typename Arg>
class FutureProviderFamily : public Family<FutureProvider<T>, Arg> {
  public:
    using Create = std::function<QCoro::Task<T>(Ref, Arg)>;

    FutureProviderFamily(QString name, Create create, Lifetime lifetime = Lifetime::autoDispose)
        : Family<FutureProvider<T>, Arg>(
              std::move(name), [create, lifetime](const QString& n, const Arg& arg, const void* f) {
                  return std::make_unique<FutureProvider<T>>(
                      n, [create, arg](Ref ref) { return create(ref, arg); }, lifetime, f);
              }) {}

    Override overrideWith(Create create) const {
        const auto* family = this;
        return Override{this->identity(),
                        [family, create](const ProviderBase& member) -> std::unique_ptr<ProviderElementBase> {
                            Arg arg = family->argumentOf(member);
                            return std::make_unique<typename FutureProvider<T>::Element>(
                                [create, arg](Ref ref) { return create(ref, arg); });
                        }};
    }
};

template <typename N, typename Arg>
class NotifierProviderFamily : public Family<NotifierProvider<N>, Arg> {
  public:
    using Create = std::function<std::shared_ptr<N>(const Arg&)>;

    NotifierProviderFamily(QString name, Create create, Lifetime lifetime = Lifetime::autoDispose)
        : Family<NotifierProvider<N>, Arg>(
              std::move(name), [create, lifetime](const QString& n, const Arg& arg, const void* f) {
                  return std::make_unique<NotifierProvider<N>>(
                      n, [create, arg] { return create(arg); }, lifetime, f);
              }) {}

    Override overrideWith(Create create) const {
        const auto* family = this;
        return Override{this->identity(),
                        [family, create](const ProviderBase& member) -> std::unique_ptr<ProviderElementBase> {
                            Arg arg = family->argumentOf(member);
                            return std::make_unique<typename NotifierProvider<N>::Element>(
                                [create, arg] { return create(arg); });
                        }};
    }
};

}  // namespace state
