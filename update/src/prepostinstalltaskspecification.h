// The install commands: programs that arrived with the update, run from the temporary
// directory before or after the new files are installed, one after another. Exit code 0
// succeeds, 1010 succeeds and asks the window for a reboot, anything else fails the list.
#pragma once

#include <QList>

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "updateplan.h"

class Configuration;

class PrePostInstallListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    // The list is the plan's, read when this task executes; not owned.
    PrePostInstallListTaskSpecification(const QList<InstallCommand>* commands,
                                        Configuration* config, QObject* parent, qreal weight);
    void execute() override;
    void reset() override;

private:
    const QList<InstallCommand>* m_Commands;
    Configuration* m_Config;
};

class PrePostInstallTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    // command points into the plan, which outlives the task.
    PrePostInstallTaskSpecification(const InstallCommand* command, Configuration* config,
                                    QObject* parent, qreal weight);
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

private:
    const InstallCommand* m_Command;
    Configuration* m_Config;
};

class PrePostInstallFunc : public ASyncFunc {
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand* command, Configuration* config);
    // Blocks its pool thread while the program runs; no overall time-out.
    bool run() override;

    static const int kRebootExitCode = 1010;

signals:
    void reboot_with_confirmation();

private:
    InstallCommand m_Command;
    QString m_TempDir;
};
