/*
 * Builds a chain that ends in a signature check of the product description, with download and
 * unpack steps put before it only for what is absent from the temporary directory. Reused files
 * thus pass the same check as fresh ones. When the check fails, its signal leads to the removal of
 * the files, and the failing check task ends the chain.
 */
#include "inidownloadtaskspecification.h"

#include <QDebug>
#include <QFileInfo>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "slowfiletasks.h"

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(manager), m_Config(config) {}

void IniDownloadTaskSpecification::execute() {
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart() {
    const QString temp = m_Config->tempDir();
    // Only the file name is kept, since it serves both as the name to request and, with its
    // endings, as the local name: "x.ini" leads to "x.ini._lzma2_" and "x.ini.sig".
    const QString d =
        QFileInfo(MakeDownloadReplaceListFunc::productIniPath(temp, m_Config->type())).fileName();
    const QString p = d + QStringLiteral("._lzma2_");
    const QString s = d + QStringLiteral(".sig");
    qDebug() << "makeSubtasksAndStart" << d << p;
    qreal w = 1.0;
    // Only the unpacked file counts; a packed one left alone is downloaded again. The check's
    // weight shrinks with each download: 1.0 with both files present, 0.6667 with one missing,
    // 0.3334 with both missing.
    if (!QFileInfo::exists(temp + "/" + d)) {
        qDebug() << "Requesting" << p;
        addSubtask(new DownloadTaskSpecification(m_Manager, p, m_Config->version(), temp + "/" + p,
                                                 -1, this, 0.3333));
        addSubtask(new FileUnpackTaskSpecification_lzma2(nullptr, temp + "/" + p, temp + "/" + d,
                                                         this, 1.0));
        w = 0.6667;
    }
    if (!QFileInfo::exists(temp + "/" + s)) {
        qDebug() << "Requesting" << s;
        addSubtask(new DownloadTaskSpecification(m_Manager, s, m_Config->version(), temp + "/" + s,
                                                 -1, this, 0.3333));
        w -= 0.3333;
    }
    auto* check = new CheckSignatureTaskSpecification(temp + "/" + d, QString(), true, this, w);
    // The direct connection runs the slot inside the emit, so the files are gone before the check
    // task carries on after its signal.
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone, Qt::DirectConnection);
    addSubtask(check);
    setState(TASK_RUNNING);
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*) {
    if (pass) return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // A damaged description or signature must not block every later run of this version.
    MakeDownloadReplaceListFunc::removeProductIni(m_Config->tempDir(), m_Config->type());
    // The check task fails itself (it was made to fail on a mismatch), which ends this task.
}

void IniDownloadTaskSpecification::reset() {
    // Files already in the temporary directory stay, so the next execute plans its steps from what
    // it finds there.
    releaseSubtasks();
    TaskSpecification::reset();
}
