#include "updateengine.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrl>

#include "abandonedsessions.h"
#include "banner.h"
#include "bannercache.h"
#include "buildsettings.h"
#include "configuration.h"
#include "installlock.h"
#include "maintaskspecification.h"
#include "replybodylimit.h"
#include "rsafunctions.h"
#include "sessionlock.h"
#include "sessionremoval.h"
#include "treeremoval.h"
#include "updateinidata.h"

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent), m_config(config), m_timer(this), m_networkManager(this) {
    connect(m_config, &Configuration::message, this, &UpdateEngine::message);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_config->readUpdateSettings();
    applyProxy();
}

void UpdateEngine::applyProxy() {
    const QString proxy = m_config->proxy();
    if (proxy.isEmpty()) {
        m_networkManager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    // "host:port" without a scheme would parse as a scheme and a path; the scheme plays no
    // part in the proxy, so read such a text as an HTTP URL.
    const QString text = proxy.contains(QLatin1String("://")) ? proxy : "http://" + proxy;
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty()) {
        m_proxyWarning = QStringLiteral("'%1' is an invalid proxy specification").arg(proxy);
        return;
    }
    m_networkManager.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded), url.port(3128)));
}

bool UpdateEngine::isSessionDirectory(const QString& dir) {
    static const QRegularExpression sessionName(
        QStringLiteral("^%1$").arg(QLatin1String(sessionremoval::kSessionNamePattern)));
    const QFileInfo info(dir);
    return sessionName.match(info.fileName()).hasMatch() && !info.isSymLink();
}

bool UpdateEngine::removeSessionDirectory(const QString& dir, bool* removed) {
    *removed = sessionremoval::remove(dir);
    return QFileInfo(dir).dir().exists();
}

bool UpdateEngine::initialize() {
    if (m_State != PRE_INIT) qFatal("UpdateEngine::initialize outside PRE_INIT");
    try {
        initCrypto();
    } catch (const crypt_exception& e) {
        emit fatalError(QString::fromUtf8(e.what()));
        return false;
    }
    if (!m_proxyWarning.isEmpty()) {
        emit message(m_proxyWarning);
        m_proxyWarning.clear();
    }

    sessionlock::adoptHandedOver();
    // A client phase started from a session directory continues the run its record hands over.
    const bool handOver = m_config->type() == 1 && isSessionDirectory(Configuration::updaterDir());
    // Any other run works in its own directory, whose lock it holds (main): an updater file there
    // that it may not write is a dead run's of another user (root's in this user's installation),
    // and what else another user put at its name is no run's.
    QString unusable;
    if (!handOver && !UpdateIniData::makeOwn(&unusable)) {
        emit fatalError(unusable);
        return false;
    }
    int storedVersion = 0;
    QString dir, hw3dir;
    bool recorded = UpdateIniData::get(&storedVersion, nullptr, &dir, &hw3dir);
    sessionlock::Lock session;
    if (recorded) {
        // The install this run updates: the one handed over, else the updater's own directory.
        const QString install =
            handOver && !hw3dir.isEmpty() ? hw3dir : Configuration::updaterDir();
        const Claim claim = claimRecordedSession(dir, hw3dir, install, &session);
        if (claim != Claim::Taken) {
            // Whatever the run found or wrote there, and any program it started from there,
            // could be another user's, another installation's or another live run's. A
            // hand-over record is left unwritten in the directory it came with, and the run ends
            // saying why.
            qDebug() << refusalText(claim) << "record dropped:" << dir;
            if (handOver) {
                emit fatalError(handOverRefusal(claim, dir, install));
                return false;
            }
            recorded = false;
            dir.clear();
            hw3dir.clear();
            if (!handOver) UpdateIniData::removeRecord();
        }
    }
    if (recorded) {
        qDebug() << "Current version =" << storedVersion
                 << "/ new version =" << m_config->version();
        if (storedVersion == m_config->version()) {
            qDebug() << "Continuing previous session";
            emit message(
                QStringLiteral("Previous update session for v. %1 found").arg(storedVersion));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                             .arg(storedVersion)
                             .arg(dir));
            if (isSessionDirectory(dir)) {
                bool removed = false;
                if (removeSessionDirectory(dir, &removed))
                    emit message(removed ? QStringLiteral("Ok")
                                         : QStringLiteral("Failed to remove directory"));
            } else {
                qDebug() << "Not a session directory, record dropped:" << dir;
            }
            session = sessionlock::Lock();
            dir.clear();
            hw3dir.clear();
            UpdateIniData::removeRecord();
        }
    } else if (handOver) {
        // A client phase started from a session directory is a hand-over; without its record
        // it would install the client into the temporary directory.
        emit fatalError(QStringLiteral("No update session record found in %1; the client "
                                       "update cannot continue.")
                            .arg(UpdateIniData::iniPath()));
        return false;
    }

    const bool newSession = dir.isEmpty();
    if (!m_config->initalizeStart(dir, hw3dir)) return false;
    if (newSession) {
        // Nothing names the new directory yet, so no one else can have taken its lock.
        sessionlock::Outcome outcome;
        session = sessionlock::Lock::take(m_config->tempDir(), &outcome);
    }
    qDebug() << "initialize"
             << "modifying update.ini" << m_config->type();
    QString why;
    if (!UpdateIniData::modify(m_config->version(), m_config->tempDir(), m_config->installDir(),
                               m_config->clientType(), &why)) {
        if (newSession) QDir().rmdir(m_config->tempDir());  // nothing refers to it
        emit fatalError(UpdateIniData::notWrittenText(UpdateIniData::iniPath(), why));
        return false;
    }
    // A new session's own record ties it to this install from its first moment on, for the
    // checks of a later run and of the sweep.
    if (newSession) {
        if (!session.held())
            why = QStringLiteral("the session directory's lock could not be taken");
        if (!session.held() || !UpdateIniData::modifyTempIni(m_config->tempDir(), &why)) {
            UpdateIniData::removeRecord();
            sessionremoval::remove(m_config->tempDir());
            emit fatalError(
                UpdateIniData::notWrittenText(m_config->tempDir() + "/update.ini", why));
            return false;
        }
    }
    sessionlock::keep(std::move(session));
    if (newSession) removeAbandonedSessions();
    m_State = POST_INIT;
    return true;
}

UpdateEngine::Claim UpdateEngine::claimRecordedSession(const QString& dir, const QString& hw3dir,
                                                       const QString& install,
                                                       sessionlock::Lock* lock) {
    sessionlock::Outcome outcome;
    sessionlock::Lock taken = sessionlock::takeForRun(dir, &outcome);
    if (outcome == sessionlock::Outcome::NotPrivate) return Claim::NotPrivate;
    if (outcome == sessionlock::Outcome::InUse) return Claim::InUse;
    // A copied or moved install still records the original's session: that one is not its.
    const QString recordedInstall = hw3dir.isEmpty() ? Configuration::updaterDir() : hw3dir;
    if (QFileInfo(recordedInstall).canonicalFilePath() != QFileInfo(install).canonicalFilePath() ||
        !UpdateIniData::recordsSession(dir, install))
        return Claim::OtherInstall;
    *lock = std::move(taken);
    return Claim::Taken;
}

QString UpdateEngine::handOverRefusal(Claim claim, const QString& dir, const QString& install) {
    QString why;
    switch (claim) {
        case Claim::NotPrivate:
            why = QStringLiteral("is not a private directory of this user");
            break;
        case Claim::InUse:
            why = QStringLiteral("is in use by another run");
            break;
        case Claim::OtherInstall:
            why =
                QStringLiteral("is not recorded as a session of the installation %1").arg(install);
            break;
        case Claim::Taken:
            break;
    }
    return QStringLiteral("The update session %1 %2; the client update cannot continue.")
        .arg(dir, why);
}

const char* UpdateEngine::refusalText(Claim claim) {
    switch (claim) {
        case Claim::NotPrivate:
            return "Recorded session directory is not this user's private directory,";
        case Claim::InUse:
            return "Recorded session is in use by another run,";
        case Claim::OtherInstall:
            return "Recorded session is not this installation's,";
        case Claim::Taken:
            break;
    }
    return "";
}

void UpdateEngine::removeAbandonedSessions() {
    const QList<AbandonedSessions::Removal> removals =
        AbandonedSessions::sweep(QDir::tempPath(), m_config->installDir(), m_config->tempDir());
    for (const AbandonedSessions::Removal& removal : removals) {
        const QString& dir = removal.dir;
        qDebug() << "Removed abandoned update session" << dir << removal.removed;
        emit message(removal.removed
                         ? QStringLiteral("Removed abandoned update session %1").arg(dir)
                         : QStringLiteral("Failed to remove abandoned update session %1").arg(dir));
    }
}

bool UpdateEngine::startUpdate() {
    if (m_State != POST_INIT) qFatal("UpdateEngine::startUpdate outside POST_INIT");
    qDebug() << "Starting update";
    m_mainTask = new MainTaskSpecification(&m_networkManager, m_config, this, 1.0);
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    m_timer.start();
    m_mainTask->execute();
    return true;
}

void UpdateEngine::cancelUpdate() {
    if (m_State == RUNNING && m_mainTask != nullptr) m_mainTask->cancel();
}

void UpdateEngine::onTimer() {
    if (m_State != RUNNING || m_mainTask == nullptr) return;
    qint64 received = 0, total = 0, sinceLastPoll = 0;
    bool active = false;
    m_mainTask->getDownloadStats(&received, &total, &sinceLastPoll, &active);
    emit downloadProgress(static_cast<quint64>(received), static_cast<quint64>(total),
                          static_cast<quint64>(sinceLastPoll), active);
}

void UpdateEngine::releaseMainTask() {
    if (m_mainTask == nullptr) return;
    disconnect(m_mainTask, nullptr, this, nullptr);
    m_mainTask->deleteLater();
    m_mainTask = nullptr;
}

void UpdateEngine::onTaskFinished() {
    m_timer.stop();
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled() {
    m_timer.stop();
    m_State = CANCELED;
    if (m_mainTask != nullptr && m_mainTask->state() == TaskSpecification::TASK_CANCELED)
        emit message(QStringLiteral("User aborted update"));
    if (m_mainTask != nullptr && m_mainTask->descriptionRefused()) endRefusedSession();
    releaseMainTask();
    // The run is over: nothing of it works on the installation any more, though its window may
    // stay open to say why for as long as the user leaves it. Its lock file goes now, as a
    // finished run's does, whatever ends the process later.
    installlock::release(m_config->installDir());
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::endRefusedSession() {
    const QString dir = m_config->tempDir();
    qDebug() << "Product ini refused, ending the session" << dir;
    UpdateIniData::removeRecord();
    if (isSessionDirectory(dir)) {
        bool removed = false;
        removeSessionDirectory(dir, &removed);
    }
}

void UpdateEngine::resetAfterCancel() {
    if (m_State != CANCELED) qFatal("UpdateEngine::resetAfterCancel outside CANCELED");
    m_State = PRE_INIT;
    releaseMainTask();
}

void UpdateEngine::cleanup() {
    qDebug() << "cleanup";
    if (m_config->type() == 0) {
        UpdateIniData::removeRecord();
        qDebug() << "Deleted local update.ini" << UpdateIniData::iniPath();
        emit message(QStringLiteral("Removed temporary update.ini"));
        return;
    }
    qDebug() << "Removing temporary files";
    emit message(QStringLiteral("Remove temporary files..."));
    QString dir;
    if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
        if (isSessionDirectory(dir)) {
            bool removed = false;
            removeSessionDirectory(dir, &removed);
        }
        UpdateIniData::removeRecord();
    }
    emit message(QStringLiteral("Temporary files removed."));
}

void UpdateEngine::removeDirContents(const QString& dir) {
    treeremoval::removeContents(dir);
}

void UpdateEngine::removeOldFiles(const QString& dir) {
    static const char* const names[] = {
        "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
        "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
        "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
        "libsqlite.so"};
    for (const char* name : names) {
        const QString path = QDir(dir).absoluteFilePath(QStringLiteral("_old_") + name);
        if (QFileInfo::exists(path)) qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

void UpdateEngine::removeQt4Files(const QString& dir) {
    static const char* const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4",
                                        "libQtSql.so.4"};
    for (const char* name : names) {
        const QString path = QDir(dir).absoluteFilePath(QString::fromLatin1(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

namespace {
const qint64 kMaxBannerBytes = bannercache::kMaxImageBytes;
// The banner is never worth holding a connection for long.
const int kBannerDeadlineMs = 30000;
}  // namespace

void UpdateEngine::getBanner() {
    QByteArray image;
    QString clickUrl;
    if (bannercache::read(&image, &clickUrl)) {
        qDebug() << "Found temp banner" << clickUrl;
        emit bannerFound(image, clickUrl);
        return;
    }
    if (p_BannerReply != nullptr) return;
    auto* banner = new Banner(this);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(const QString& bannerUrl, const QString& clickUrl) {
    qDebug() << "Found banner" << bannerUrl << clickUrl;
    // A late reply to the first request must not disturb the download already under way.
    if (p_BannerReply != nullptr) return;
    const QUrl url(bannerUrl, QUrl::TolerantMode);
    if (!url.isValid() || bannerUrl.isEmpty()) {
        qDebug() << "Banner url is invalid:" << bannerUrl;
        return;
    }
    qDebug() << "Requesting banner from" << url;
    m_clickUrl = clickUrl;
    p_BannerReply = m_networkManager.get(identityRequest(url));
    connect(p_BannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this,
            &UpdateEngine::onBannermetaDataChanged);
    // Also bounds a body that comes without Content-Length, or never ends.
    const int testDeadline =
        BuildSettings::testVariable("HW3_UPDATE_TEST_BANNER_TIMEOUT_MS").toInt();
    m_bannerLimit = new ReplyBodyLimit(p_BannerReply, kMaxBannerBytes,
                                       testDeadline > 0 ? testDeadline : kBannerDeadlineMs);
}

void UpdateEngine::onBannermetaDataChanged() {
    if (p_BannerReply == nullptr) return;
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid() || length.toLongLong() <= kMaxBannerBytes) return;
    qDebug() << "Banner size too large: " << length.toLongLong();
    disconnect(p_BannerReply, nullptr, this, nullptr);
    p_BannerReply->abort();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
}

void UpdateEngine::onBannerDownloadFinished() {
    if (p_BannerReply == nullptr) return;
    qDebug() << "Banner download finished";
    // A failed download hands over nothing, which the window fails to decode; one stopped by
    // its limits is abandoned.
    const bool refused = m_bannerLimit->refused();
    if (refused) qDebug() << "Banner download abandoned:" << m_bannerLimit->failure();
    const QByteArray bytes = refused ? QByteArray() : m_bannerLimit->takeBody();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    if (!refused) emit bannerFound(bytes, m_clickUrl);
}
