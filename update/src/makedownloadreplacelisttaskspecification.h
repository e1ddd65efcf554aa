// The planning step: reads the verified product description in the temporary directory and,
// comparing with the installed files and the downloads already present, fills the update plan.
// Runs on the worker pool; the plan reaches the main task's plan only on success, on the GUI
// thread. A description that names a path outside the install or temporary directory is
// refused: the run fails, and the description is removed with its packed form and signature
// (removeProductIni), so that a later run fetches it anew instead of refusing it for ever.
#pragma once

#include <QHash>
#include <QList>
#include <QStringList>

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "updateplan.h"

class Configuration;

class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    // output: the main task's plan, written only when planning succeeded.
    MakeDownloadReplaceListTaskSpecification(Configuration* config, UpdatePlan* output,
                                             QObject* parent, qreal weight);
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

signals:
    // The description was refused and removed; emitted before the task fails.
    void descriptionRefused();

private:
    Configuration* m_Config;
    UpdatePlan* m_Output;
    UpdatePlan m_Plan;
    bool m_Refused = false;  // written by the func on the pool, read after its result
};

class MakeDownloadReplaceListFunc : public ASyncFunc {
    Q_OBJECT
public:
    // refused, when given, is set when run fails on a refused line.
    MakeDownloadReplaceListFunc(Configuration* config, UpdatePlan* plan, bool* refused = nullptr);
    bool run() override;

    // The product description's path for a run of the given type.
    static QString productIniPath(const QString& tempDir, int type);
    // Removes the description with its packed form and signature; failures are ignored.
    static void removeProductIni(const QString& tempDir, int type);

    // Operating-system code of a name in an install line (4 = linux64).
    static int osCode(const QString& name);

private:
    void planFile(const QString& section, const QString& key, const QStringList& fields);
    void copyUnchangedCommands();

    UpdatePlan* m_Plan;
    bool* m_Refused;
    int m_Type;
    QString m_TempDir;
    QString m_InstallDir;
    // Patches by section and target name, in the order read.
    QHash<QString, QList<PatchEntry>> m_Patches;
    // File keys whose installed file is already the wanted one -> that file.
    QHash<QString, QString> m_Unchanged;
};
