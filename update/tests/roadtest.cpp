/*
 * Prepares and runs one update task inside the test process. SetUp lays out the directories,
 * serve() starts the file server, and config() builds a parsed Configuration. Both serve() and
 * config() set the static Configuration::s_baseUrl, so a test may call them in either order.
 * runToEnd() then executes a task and returns the texts it emitted.
 */
#include "roadtest.h"

#include <QDir>
#include <QNetworkProxy>
#include <QThreadPool>

#include "rsafunctions.h"

namespace testsupport {

void RoadTest::SetUp() {
    InProcessTest::SetUp();
    initCrypto();
    QDir().mkpath(temp());
    QDir().mkpath(inst());
    QDir().mkpath(root() + "/srv/files");
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void RoadTest::TearDown() {
    // Jobs still in the global pool could touch the test's files, so they finish before the base
    // teardown runs.
    QThreadPool::globalInstance()->waitForDone();
    InProcessTest::TearDown();
}

Configuration* RoadTest::config(int type) {
    // This destroys the previous Configuration, so a pointer returned by an earlier call is no
    // longer valid.
    m_config = std::make_unique<Configuration>();
    const QStringList args =
        type == 1 ? QStringList{"update", "--clientupdate", "client_linux_amd64", "2", "#"}
                  : QStringList{"update", "update_linux_amd64", "2"};
    EXPECT_TRUE(m_config->parseCommandLineOptions(args));
    m_config->readUpdateSettings();
    EXPECT_TRUE(m_config->initalizeStart(temp(), inst()));
    if (m_service) Configuration::s_baseUrl = QString("http://%1/files/").arg(m_service->host());
    return m_config.get();
}

UpdateServiceStandin* RoadTest::serve(const QByteArray& faults) {
    StandinOptions options;
    options.root = root() + "/srv";
    options.faults = faults;
    m_service = std::make_unique<UpdateServiceStandin>(options);
    EXPECT_TRUE(m_service->started());
    Configuration::s_baseUrl = QString("http://%1/files/").arg(m_service->host());
    return m_service.get();
}

QStringList RoadTest::runToEnd(TaskSpecification* task, std::chrono::milliseconds timeout) {
    auto texts = recordTexts(task, &TaskSpecification::message);
    QObject::connect(task, &TaskSpecification::error,
                     [texts](const QString& text) { texts->append("error: " + text); });
    task->execute();
    EXPECT_TRUE(waitFor(
        [&] {
            // Idle also counts as unfinished, so a task that has not begun is not taken for ended.
            return task->state() != TaskSpecification::TASK_RUNNING &&
                   task->state() != TaskSpecification::TASK_IDLE;
        },
        timeout));
    return *texts;
}

}  // namespace testsupport
