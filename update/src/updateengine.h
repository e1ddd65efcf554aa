// Drives one update run: continues or cleans up the previous session from the run record,
// records the new one, runs the main task, relays its progress, messages and errors, and ends
// the run as finished or cancelled. Owns the process's one network access manager.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace sessionlock {
class Lock;
}

class Configuration;
class QNetworkReply;
class ReplyBodyLimit;
class MainTaskSpecification;
class TaskSpecification;

class UpdateEngine : public QObject {
    Q_OBJECT
public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

    UpdateEngine(Configuration* config, QObject* parent);

    // Prepares the run (session record, directories); true moves to POST_INIT. A recorded
    // session is continued, or removed when it is of another version, only while its directory
    // is still this user's private directory (owndirectory), its own record names this install
    // and itself (UpdateIniData::recordsSession), and no live run holds it (sessionlock);
    // otherwise its record is dropped and the directory left, and the run starts a new session
    // (a hand-over ends with a fatal error that names the session and says which of these
    // fails). Outside a hand-over the updater file is first made one the run may use
    // (UpdateIniData::makeOwn); what can neither be used nor put aside ends the run with a fatal
    // error that says so. The run's session stays locked until the process ends; a new session
    // gets its own record at once.
    bool initialize();
    // Starts the main task; only right after a successful initialize.
    bool startUpdate();
    bool isActive() const { return m_State == POST_INIT || m_State == RUNNING; }
    // From CANCELED back to PRE_INIT, releasing the main task.
    void resetAfterCancel();
    void cleanup();
    // Emits bannerFound from the cache in the temporary directory, or starts a banner query.
    void getBanner();

    int state() const { return m_State; }
    QNetworkAccessManager* networkManager() { return &m_networkManager; }

    // Start-up clean-up of what older updater versions left behind; failures are ignored.
    static void removeOldFiles(const QString& dir);
    static void removeQt4Files(const QString& dir);
    // Deletes everything below dir (links are removed, never followed, also when the tree
    // changes meanwhile, and no mount is entered: treeremoval) and keeps dir itself; a dir
    // that is a link or a mount point is left.
    static void removeDirContents(const QString& dir);
    // Only directories named hollerwire_temp_<n> (and not links) are ever deleted as sessions.
    static bool isSessionDirectory(const QString& dir);

signals:
    void fatalError(const QString& errorMessage);
    void error(const QString& errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed,
                          bool downloading);
    void message(const QString& message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(const QByteArray& bannerImage, const QString& clickUrl);

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(const QString& bannerUrl, const QString& clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();

private:
    void applyProxy();
    // Whether this run, which updates install, may continue or remove the recorded session dir:
    // Taken, with its lock then taken into lock, or why not.
    enum class Claim { Taken, NotPrivate, InUse, OtherInstall };
    static Claim claimRecordedSession(const QString& dir, const QString& hw3dir,
                                      const QString& install, sessionlock::Lock* lock);
    // The log's words for a refused claim.
    static const char* refusalText(Claim claim);
    // The fatal error of a client phase whose hand-over record names a session it may not use.
    static QString handOverRefusal(Claim claim, const QString& dir, const QString& install);
    void releaseMainTask();
    // A new session removes the session directories that interrupted runs of the same install
    // left behind and that nothing uses any more (AbandonedSessions).
    void removeAbandonedSessions();
    // After a refused product description: drops the run record and the session directory,
    // so that the next run starts afresh and fetches the description anew instead of
    // continuing the session.
    void endRefusedSession();
    // Removes a session directory, following no link and crossing no mount, under a marked
    // name that the sweep recognises should a kill interrupt it (sessionremoval); false when
    // the parent does not exist.
    static bool removeSessionDirectory(const QString& dir, bool* removed);

    int m_State = PRE_INIT;
    Configuration* m_config;
    MainTaskSpecification* m_mainTask = nullptr;
    QTimer m_timer;
    QNetworkAccessManager m_networkManager;
    // Held back until initialize, when the window listens.
    QString m_proxyWarning;
    QString m_clickUrl;
    QNetworkReply* p_BannerReply = nullptr;
    QPointer<ReplyBodyLimit> m_bannerLimit;  // the limits of p_BannerReply, its child
};
