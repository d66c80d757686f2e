// Saves the registry over and over until it is killed; the test kills it mid-save.
#include <QCoreApplication>

#include "async/blocking_wait.h"
#include "providers/projects_provider.h"
#include "state/provider_container.h"

// Puts projects straight into the notifier's state, so a round needs nothing but the save.
class FilledProjects : public ProjectsNotifier {
  public:
    using ProjectsNotifier::ProjectsNotifier;
    void fill(int count) {
        QList<Project> list;
        for (int i = 0; i < count; ++i) {
            // Odd numbers get scoped ids and even ones plain ids, so both registry files are
            // written. With 20 projects each file receives 10, the least the test accepts.
            const QString id =
                i % 2 ? QStringLiteral("@scope-v1-p%1").arg(i) : QStringLiteral("drive_%1").arg(1000 + i);
            list.append(Project::create(id,
                                        QStringLiteral("Drive %1 ").arg(i) + QString(200, QLatin1Char('x')),
                                        QStringLiteral("/images/%1.img").arg(i)));
        }
        setState(state().copyWith({.projects = list}));
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    state::ProviderContainer container(
        {projectsProvider.overrideWith([dir] { return std::make_shared<FilledProjects>(dir); })});
    auto& projects = static_cast<FilledProjects&>(state::notifierOf(container, projectsProvider));
    for (int round = 0;; ++round) {
        // Runs from 20 to 59 and starts over at round 40, so successive saves differ in length.
        projects.fill(20 + round % 40);
        // Finishing each save first keeps two rounds from overlapping.
        async::waitUntilDone(projects._saveProjects(true));
    }
}
