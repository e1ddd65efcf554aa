#include "prepostinstalltaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

#include "commandprocess.h"
#include "configuration.h"
#include "installlock.h"
#include "mainwindow.h"
#include "sessionlock.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(
    const QList<InstallCommand>* commands, Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Commands(commands), m_Config(config) {}

void PrePostInstallListTaskSpecification::execute() {
    if (!m_Commands->isEmpty()) emit message(QStringLiteral("Starting install condition"));
    for (const InstallCommand& command : *m_Commands)
        addSubtask(new PrePostInstallTaskSpecification(&command, m_Config, this, 0.1));
    setState(TASK_RUNNING);
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset() {
    releaseSubtasks();
    TaskSpecification::reset();
}

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand* command,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config) {}

ASyncFunc* PrePostInstallTaskSpecification::createFunc() {
    auto* func = new PrePostInstallFunc(m_Command, m_Config);
    if (MainWindow::s_instance != nullptr)
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, MainWindow::s_instance,
                &MainWindow::onRebootWithConfirmation, Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool ok) {
    if (ok)
        setFinished();
    else
        setFailed();
}

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand* command, Configuration* config)
    : m_Command(*command), m_TempDir(config->tempDir()) {}

bool PrePostInstallFunc::run() {
    QStringList args;
    for (const QString& arg : m_Command.args) args << QStringLiteral("--") + arg;
    qDebug() << "Starting" << m_Command.command << "args" << args << "temp dir:" << m_TempDir;
    emit message(QStringLiteral("Starting %1").arg(m_Command.command));

    const QString program = m_TempDir + QDir::separator() + m_Command.command;
    // Verified programs become runnable by their owner only, just before they run.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The command and whatever it starts hold the run's session and the install's lock: should
    // the updater be killed, what is left of the command keeps a next run out until it ends.
    CommandProcess process({sessionlock::keptDescriptor()});
    // The output is not read here; forwarding it means a talkative program never blocks on a
    // full pipe.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    {
        // An inheritable copy of the install's lock for the command's start only; no other
        // program starts meanwhile, the main task running one step at a time.
        const installlock::HandOver installLock;
        process.start(program, args, QIODevice::ReadOnly);
    }
    qDebug() << "Starting" << m_Command.command << "state" << process.state();
    if (process.state() == QProcess::NotRunning) {
        qDebug() << "Failed to start process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(
            QStringLiteral("Failed to start %1: %2").arg(m_Command.command, process.errorString()));
        return false;
    }
    if (!process.waitForStarted(5000) && process.state() != QProcess::Running) {
        qDebug() << "Failed to run process, state" << process.state();
        emit message(QStringLiteral("Failed to run %1").arg(m_Command.command));
        return false;
    }
    while (process.state() != QProcess::NotRunning) process.waitForFinished(30000);
    process.endGroup();
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;
    switch (exitCode) {
        case 0:
            emit message(QStringLiteral("%1 completed sucessfully").arg(m_Command.command));
            return true;
        case 1:
            emit message(QStringLiteral("Failed to complete %1, exit code: %2")
                             .arg(m_Command.command)
                             .arg(exitCode));
            return false;
        case kRebootExitCode:
            emit message(
                QStringLiteral("%1 completed sucessfully, reboot required").arg(m_Command.command));
            emit reboot_with_confirmation();
            return true;
        default:
            return false;
    }
}
