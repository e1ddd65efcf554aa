// Downloads against the stand-in file server: faults and retries of one file, the download
// list's directories, parallelism and checks, and the product description download.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include "downloadfilelisttaskspecification.h"
#include "downloadtaskspecification.h"
#include "fileroad.h"
#include "inidownloadtaskspecification.h"
#include "roadtest.h"
#include "updateengine.h"

namespace {

using namespace testsupport;

// Serves one file, client/a.bin, and builds tasks that fetch it into the session directory. Each
// test picks the faults through the script it hands to serve().
class Download : public RoadTest {
protected:
    // At 20000 bytes the body is longer than the points where the scripts below cut or stall it
    // (5000 and 3000) and than the 1000 bytes planned in one test, so those faults strike in the
    // middle of a transfer.
    QByteArray body = QByteArray(20000, 'x');
    void SetUp() override {
        RoadTest::SetUp();
        writeFile(served() + "/client/a.bin", body);
    }
    // An expected size of -1 means the size is unknown. Such a download is held to a general limit
    // of 16777216 bytes (16 MiB) instead of its planned size.
    std::unique_ptr<DownloadTaskSpecification> download(qint64 expectedSize = -1) {
        return std::make_unique<DownloadTaskSpecification>(
            &manager, "client/a.bin", 2, temp() + "/a.bin", expectedSize, nullptr, 1.0);
    }
    // Counts what the server saw, not what the task reports, so a retry that is logged but never
    // sent would show up as a difference.
    int requestsFor(const QString& path) const {
        int n = 0;
        for (const QJsonObject& r : m_service->requests()) n += r["path"] == path ? 1 : 0;
        return n;
    }
};

// One fault script and its outcome. failedAttempts counts the tries that fail, so a download that
// finishes makes one request more than that.
struct FaultCase {
    const char* name;
    QByteArray script;
    bool finishes;
    QString reason;  // text of each failed attempt; empty: not checked
    int failedAttempts;
};

// Five tries are the limit. Four error statuses in a row still end in success on the fifth
// request, while five redirects use up all the tries, as a redirect counts as a failure and is not
// followed.
TEST_F(Download, FaultsAreRetriedFiveTimesInAll) {
    const QList<FaultCase> cases{
        {"redirect", R"({"a\\.bin": {"statuses": [302,302,302,302,302], "location": "/x"}})", false,
         "client/a.bin returned 302", 5},
        {"errors then success", R"({"a\\.bin": {"statuses": [500,404,503,500]}})", true, QString(),
         4},
        {"no content length", R"({"a\\.bin": {"no_length": true}})", true, QString(), 0},
        {"closed under its content length", R"({"a\\.bin": {"close_after": 5000}})", false,
         QString(), 5},
        // Downloads of unknown size are the ones later read whole into memory.
        {"endless body", R"({"a\\.bin": {"endless": true}})", false,
         "client/a.bin is larger than 16777216 bytes", 5},
        {"huge content length", R"({"a\\.bin": {"endless": true, "announce_length": 10000000000}})",
         false, "client/a.bin is larger than 16777216 bytes", 5},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so they rely on each call to serve() starting with an
        // empty list of requests.
        serve(c.script);
        auto task = download();
        const QStringList texts = runToEnd(task.get());
        EXPECT_EQ(task->state(),
                  c.finishes ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
        // An endless answer is logged once the client has gone away from it.
        EXPECT_TRUE(waitFor([&] {
            return requestsFor("/files/2/client/a.bin") == c.failedAttempts + (c.finishes ? 1 : 0);
        })) << requestsFor("/files/2/client/a.bin");
        EXPECT_EQ(texts.first(), "Downloading client/a.bin");
        if (c.finishes) {
            EXPECT_EQ(texts.last(), "Downloading client/a.bin finished");
            // The start line, one line per failed try and the closing line. Four errors and then
            // success give 1 + 4 + 1 = 6 texts; five failures give 7.
            EXPECT_EQ(texts.size(), 2 + c.failedAttempts);
            EXPECT_EQ(readFile(temp() + "/a.bin"), body);
        } else {
            EXPECT_EQ(texts.last(), "Unable to download client/a.bin");
            EXPECT_EQ(texts.size(), 2 + c.failedAttempts);
            if (!c.reason.isEmpty()) {
                // Index 0 is the start line, so index 1 is the reason for the first failed try.
                EXPECT_EQ(texts.at(1), c.reason);
            }
            EXPECT_FALSE(QFileInfo::exists(temp() + "/a.bin"));
        }
    }
}

// A transfer that goes quiet after 3000 bytes is given up and requested anew. The test sees the
// timeout message first, then the second request at the server, and then cancels.
TEST_F(Download, StalledTransferTimesOutAndStartsAgainFromTheFirstByte) {
    serve(R"({"a\\.bin": {"stall_after": 3000}})");
    auto task = download();
    // Recording starts before execute(), so texts sent during that call are caught too.
    auto texts = recordTexts(task.get(), &TaskSpecification::message);
    task->execute();
    qint64 received = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            qint64 total = 0, since = 0;
            bool active = false;
            task->getDownloadStats(&received, &total, &since, &active);  // one engine poll
            return texts->contains("file client/a.bin timed out");
        },
        std::chrono::seconds(60)));
    // A timeout uses up one try and does not end the task, so it must still be running here.
    EXPECT_EQ(task->state(), TaskSpecification::TASK_RUNNING);
    // A hang guard: on a busy machine the stand-in may take long to record the second request.
    ASSERT_TRUE(waitFor([&] { return requestsFor("/files/2/client/a.bin") == 2; },
                        std::chrono::seconds(60)));
    // Ends the task rather than waiting out the remaining tries. The state and the file are
    // checked with no wait in between, so cancel() must have removed the partial file by the time
    // it returns.
    task->cancel();
    EXPECT_EQ(task->state(), TaskSpecification::TASK_CANCELED);
    EXPECT_FALSE(QFileInfo::exists(temp() + "/a.bin"));
    EXPECT_FALSE(texts->contains("Downloading client/a.bin finished"));
}

// With 30000 planned and 20000 served the task finishes and reports 20000 received of 30000; the
// shorter body is no error at this level. The second round has both sizes equal.
TEST_F(Download, KnownSizeIsKeptAndAShorterBodyAccepted) {
    // The digest decides on a short body; the reported total stays the planned size.
    for (const qint64 planned : {qint64(30000), qint64(20000)}) {
        SCOPED_TRACE(planned);
        serve();
        auto task = download(planned);
        runToEnd(task.get());
        ASSERT_EQ(task->state(), TaskSpecification::TASK_FINISHED);
        qint64 received = 0, total = 0, since = 0;
        bool active = false;
        task->getDownloadStats(&received, &total, &since, &active);
        EXPECT_EQ(received, body.size());
        EXPECT_EQ(total, planned);
        EXPECT_FALSE(active);
        EXPECT_EQ(readFile(temp() + "/a.bin"), body);
    }
}

// A body longer than planned is not retried, unlike one of unknown size that passes the general
// limit, which gets five tries. Another request could not make the file fit its plan.
TEST_F(Download, MoreThanPlannedFailsAtOnceWithoutTheFile) {
    struct Case {
        const char* name;
        QByteArray script;
    };
    const QList<Case> cases{
        {"longer body with its length", {}},
        {"longer body without a length", R"({"a\\.bin": {"no_length": true}})"},
        {"endless body", R"({"a\\.bin": {"endless": true}})"},
        {"huge content length",
         R"({"a\\.bin": {"endless": true, "announce_length": 10000000000}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.script);
        auto task = download(1000);
        const QStringList texts = runToEnd(task.get());
        EXPECT_EQ(task->state(), TaskSpecification::TASK_FAILED);
        // The whole list is compared, so a second try would fail here by repeating the "larger
        // than" line.
        EXPECT_EQ(texts,
                  (QStringList{"Downloading client/a.bin", "client/a.bin is larger than 1000 bytes",
                               "Unable to download client/a.bin"}));
        EXPECT_FALSE(QFileInfo::exists(temp() + "/a.bin"));
        // One request, given up on long before the stand-in's own limits.
        ASSERT_TRUE(waitFor([&] { return requestsFor("/files/2/client/a.bin") == 1; }));
        const QJsonObject request = m_service->requests().last();
        // Not every record has this field. Where it is present, it must show that the client
        // closed the connection and not the server.
        if (request.contains("ended")) {
            EXPECT_EQ(request["ended"].toString(), "client");
        }
    }
}

// The task does not create missing directories itself. It opens the target before it asks the
// server for anything, so no request is counted.
TEST_F(Download, UnwritableTargetFailsAtOnce) {
    serve();
    DownloadTaskSpecification task(&manager, "client/a.bin", 2, temp() + "/missing/a.bin", -1,
                                   nullptr, 1.0);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(
        texts.contains("error: Unable to create file " + temp() + "/missing/a.bin for saving"));
    EXPECT_EQ(requestsFor("/files/2/client/a.bin"), 0);
}

class DownloadList : public RoadTest {};

// Ten files of 3000 to 3009 bytes go through a list limited to three streams. The server's own
// records show how many ran at once and that each file was asked for exactly once.
TEST_F(DownloadList, FetchesEachWithAtMostStreamsInFlightAndChecksEach) {
    writeFile(inst() + "/update.ini", "[update]\nstreams=3\n");
    // Makes inst() the updater directory, where update.ini sets streams=3. It is set before
    // config() is called, so the setting can be read from there.
    qputenv("HW3_UPDATE_TEST_UPDATER_DIR", inst().toUtf8());
    QList<DownloadEntry> list;
    for (int i = 0; i < 10; ++i) {
        // Odd numbers go into lib/, which does not exist in the session directory, so the list
        // task has to create it before those files can be written.
        const QString name = i % 2 ? QString("lib/f%1.so").arg(i) : QString("f%1.bin").arg(i);
        const QByteArray data = QByteArray(3000 + i, char('a' + i));
        writeFile(served() + "/client/" + name, data);
        // The digest is given in upper case on purpose: the comparison must not depend on the case
        // of the hex digits.
        list.append({"client", name, sha512Hex(data).toUpper(), quint64(data.size())});
    }
    // Slow transfers overlap. At full speed each could end before the next began, and the lower
    // bound of two in flight below would fail.
    serve(R"({"client/": {"rate": 30000}})");
    DownloadFileListTaskSpecification task(&list, &manager, config(), nullptr, 1.0);
    const QStringList texts = runToEnd(&task, std::chrono::seconds(30));
    ASSERT_EQ(task.state(), TaskSpecification::TASK_FINISHED) << texts.join('\n').toStdString();
    EXPECT_EQ(texts.first(), "Downloading files");
    int maxInFlight = 0;
    QStringList order;
    for (const QJsonObject& r : m_service->requests()) {
        maxInFlight = std::max(maxInFlight, r["concurrent"].toInt());
        // Drops the part before the file's name: "/files/2/client/lib/f1.so" split at slashes has
        // an empty field 0, then files, 2 and client, so field 4 onwards gives "lib/f1.so".
        order << r["path"].toString().section('/', 4);
    }
    EXPECT_LE(maxInFlight, 3);
    EXPECT_GE(maxInFlight, 2);
    QStringList names;
    for (const DownloadEntry& e : list) names << e.name;
    // Parallel transfers may reach the server in another order than the list's, so both sides are
    // sorted before comparing.
    order.sort();
    names.sort();
    EXPECT_EQ(order, names);  // each once
    EXPECT_TRUE(QFileInfo(temp() + "/lib").isDir());
    qint64 received = 0, total = 0, since = 0;
    bool active = false;
    task.getDownloadStats(&received, &total, &since, &active);
    // File i has 3000 + i bytes, and 0 to 9 add up to 45, so the total is 30045.
    EXPECT_EQ(total, 3000 * 10 + 45);
}

// The digest belongs to other content of the same four bytes' length, so the size fits and the
// digest has to catch the difference. The file must not stay behind after that.
TEST_F(DownloadList, DigestMismatchRemovesTheFileAndFailsTheList) {
    writeFile(served() + "/client/good.bin", "good");
    writeFile(served() + "/client/bad.bin", "bad!");
    // No other entry may fail: the first failure ends the list, so which
    // message came would depend on which transfer ended first.
    const QList<DownloadEntry> list{{"client", "good.bin", sha512Hex("good"), 4},
                                    {"client", "bad.bin", sha512Hex("bad?"), 4}};
    serve(R"({"bad\\.bin": {"corrupt_at": 3}})");
    DownloadFileListTaskSpecification task(&list, &manager, config(), nullptr, 1.0);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(texts.contains("Signature check failed for " + temp() + "/bad.bin"));
    EXPECT_FALSE(QFileInfo::exists(temp() + "/bad.bin"));
}

// An entry without a digest is not let through unchecked. The task looks for a detached signature
// beside the file instead, finds none, fails and removes the download.
TEST_F(DownloadList, EmptyDigestFailsClosed) {
    writeFile(served() + "/client/nosig.bin", "nsig");
    const QList<DownloadEntry> list{{"client", "nosig.bin", QString(), 4}};
    serve();
    DownloadFileListTaskSpecification task(&list, &manager, config(), nullptr, 1.0);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(texts.contains("Could not open file " + temp() + "/nosig.bin.sig for reading"));
    EXPECT_FALSE(QFileInfo::exists(temp() + "/nosig.bin"));
}

// No server is started, as an empty list must finish without a request. The usual "Downloading
// files" line is replaced by this single text.
TEST_F(DownloadList, EmptyListNeedsNothing) {
    const QList<DownloadEntry> list;
    DownloadFileListTaskSpecification task(&list, &manager, config(), nullptr, 1.0);
    EXPECT_EQ(runToEnd(&task), QStringList{"No downloads needed"});
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
}

// Publishes a packed product description with its signature and lists the paths requested, in the
// order the server recorded them.
class ProductIni : public RoadTest {
protected:
    // With signPacked the signature is a genuine one, but made over the packed file instead of the
    // unpacked description. A failed ASSERT in here returns from this helper only, and the calling
    // test goes on.
    void publish(bool signPacked) {
        VersionFolder v(root() + "/srv/files", 2);
        ASSERT_TRUE(v.publishDescription("hw3_client_linux_amd64.ini", "[client]\na=b::1\n"));
        if (signPacked) {
            ASSERT_TRUE(signWithOpenssl(served() + "/hw3_client_linux_amd64.ini._lzma2_"));
            // QFile::rename does not overwrite an existing file, so the signature already
            // published has to go first.
            QFile::remove(served() + "/hw3_client_linux_amd64.ini.sig");
            QFile::rename(served() + "/hw3_client_linux_amd64.ini._lzma2_.sig",
                          served() + "/hw3_client_linux_amd64.ini.sig");
        }
    }
    QStringList paths() const {
        QStringList out;
        for (const QJsonObject& r : m_service->requests()) out << r["path"].toString();
        return out;
    }
};

// The first run requests the packed description and then the signature. The second finds the
// results in the session directory, so it has a single subtask and the number of requests stays at
// two.
TEST_F(ProductIni, FetchedUnpackedAndVerifiedThenReusedWithoutRequests) {
    publish(false);
    serve();
    {
        IniDownloadTaskSpecification task(&manager, config(), nullptr, 1.0);
        runToEnd(&task);
        EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    }
    EXPECT_EQ(paths(), (QStringList{"/files/2/hw3_client_linux_amd64.ini._lzma2_",
                                    "/files/2/hw3_client_linux_amd64.ini.sig"}));
    EXPECT_EQ(readFile(temp() + "/hw3_client_linux_amd64.ini"), "[client]\na=b::1\n");
    // Takes the configuration already made for the first run, and with it the same session
    // directory, which is where the files to be reused are.
    IniDownloadTaskSpecification again(&manager, m_config.get(), nullptr, 1.0);
    runToEnd(&again);
    EXPECT_EQ(again.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(again.subtasks().size(), 1);
    EXPECT_EQ(paths().size(), 2);
}

// The signature must match the unpacked text. After a failure the description, its packed form and
// the signature are all removed; otherwise the next run would find them and reuse them, and fail
// again without downloading.
TEST_F(ProductIni, SignatureOverThePackedFormFailsAndIsRemovedForTheNextRun) {
    publish(true);
    serve();
    IniDownloadTaskSpecification task(&manager, config(), nullptr, 1.0);
    const QStringList texts = runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(texts.mid(texts.size() - 2),
              (QStringList{"Signature check failed for " + temp() + "/hw3_client_linux_amd64.ini",
                           "Could not verify the product ini file. Aborting"}));
    for (const char* suffix : {"", "._lzma2_", ".sig"})
        EXPECT_FALSE(QFileInfo::exists(temp() + "/hw3_client_linux_amd64.ini" + suffix));
}

// For the updater's own run the description is called update_linux_amd64.ini, without the hw3_
// that the client's file carries. The server's first request shows which name was built.
TEST_F(ProductIni, UpdaterRunUsesTheNameWithoutPrefix) {
    VersionFolder v(root() + "/srv/files", 2);
    ASSERT_TRUE(v.publishDescription("update_linux_amd64.ini", "[updater]\na=b::1\n"));
    serve();
    IniDownloadTaskSpecification task(&manager, config(0), nullptr, 1.0);
    runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(paths().first(), "/files/2/update_linux_amd64.ini._lzma2_");
}

}  // namespace

namespace {

using namespace testsupport;

class ProxiedDownload : public RoadTest {};

// The file server doubles as the proxy. The task uses the engine's network manager, not the
// fixture's, because the engine is what applies the proxy setting from update.ini.
TEST_F(ProxiedDownload, GoesThroughTheConfiguredProxy) {
    writeFile(root() + "/srv/files/2/client/a.bin", "via proxy");
    serve();
    writeFile(updaterDir() + "/update.ini", "[update]\nproxy=" + m_service->host().toUtf8() + "\n");
    Configuration* c = config();
    UpdateEngine engine(c, nullptr);
    // A host that does not resolve: only the proxy can answer.
    Configuration::s_baseUrl = "http://files.invalid/files/";
    DownloadTaskSpecification task(engine.networkManager(), "client/a.bin", 2, temp() + "/a.bin",
                                   -1, nullptr, 1.0);
    runToEnd(&task);
    EXPECT_EQ(task.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readFile(temp() + "/a.bin"), "via proxy");
    ASSERT_EQ(m_service->requests().size(), 1);
    // The server marks requests that reached it as a proxy, and the path is still that of the
    // original URL, so the file is found under the same name as in a direct download.
    EXPECT_TRUE(m_service->requests().first()["proxied"].toBool());
    EXPECT_EQ(m_service->requests().first()["path"].toString(), "/files/2/client/a.bin");
}

}  // namespace
