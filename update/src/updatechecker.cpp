/*
 * Fetches the versions answer on a downloader thread and turns it into a table from channel name
 * to a pair of texts. requestVersions() starts the download, whose signal hands the body to
 * on_updateCheckAvailable(); that emits the parsed table and schedules the object's deletion, so a
 * checker serves one request. The two static functions need no instance.
 */
#include "updatechecker.h"

#include <QNetworkRequest>
#include <QUrl>

#include "buildsettings.h"
#include "httpdownloader.h"
#include "replybodylimit.h"
#include "versionsinfo.h"

namespace {

// The answer is a few hundred bytes; anything past the cap is not a versions answer, and a
// request that never ends must not leave the updater waiting for ever.
constexpr qint64 kMaxVersionsReply = 64 * 1024;
constexpr int kVersionsDeadlineMs = 30000;

}  // namespace

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent) {}

UpdateChecker::~UpdateChecker() {
    // The QPointer is null once the downloader is destroyed; quit() merely asks its event loop to
    // end, so wait() blocks until the thread has.
    if (m_downloader != nullptr) {
        m_downloader->quit();
        m_downloader->wait();
    }
}

void UpdateChecker::requestVersions() {
    const QNetworkRequest request = identityRequest(QUrl(
        QString::fromUtf8(hollerwire::updateserver::versionsUrl().c_str()), QUrl::TolerantMode));
    // Text that is no number converts to 0 and, like a negative value, leaves the 30000 ms
    // deadline; 500 shortens it to 500 ms.
    const int testDeadline =
        BuildSettings::testVariable("HW3_UPDATE_TEST_VERSIONS_TIMEOUT_MS").toInt();
    auto* downloader = new HTTPDownloader(request, kMaxVersionsReply,
                                          testDeadline > 0 ? testDeadline : kVersionsDeadlineMs);
    m_downloader = downloader;
    connect(downloader, &HTTPDownloader::download_available, this,
            &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

UpdateVersions UpdateChecker::versionsFromAnswer(const QByteArray& body) {
    UpdateVersions versions;
    hollerwire::updateserver::VersionsInfo info;
    if (hollerwire::updateserver::parseVersions(body.constData(), static_cast<size_t>(body.size()),
                                                &info) != hollerwire::updateserver::kParseOk)
        return versions;
    for (const std::string& name : info.channelNames) {
        // The pair holds the number as unsigned decimal text first, then the version string.
        const auto number = static_cast<quint32>(info.versionNumber(name));
        versions.insert(
            QString::fromStdString(name),
            qMakePair(QString::number(number), QString::fromStdString(info.versionString(name))));
    }
    return versions;
}

void UpdateChecker::on_updateCheckAvailable(const QByteArray& updateData) {
    emit update_available(versionsFromAnswer(updateData));
    // Deferred, so the object outlives this slot.
    deleteLater();
}

QPair<QString, QString> UpdateChecker::versionForChannel(const UpdateVersions& versions,
                                                         int channel) {
    static const char* const names[] = {"stable", "beta", "alpha"};
    // Guards the array index; a valid channel absent from the table also gives an empty pair.
    if (channel < 0 || channel > 2) return {};
    return versions.value(QString::fromLatin1(names[channel]));
}
