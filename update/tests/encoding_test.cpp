// Replies in an encoding the updater did not ask for. A gzip bomb (a body of about 1 MB per GiB
// of zeros it inflates to) on each of the updater's requests fails the way an endless plain body
// does, and in about the same memory: each cap counts the bytes held, which are the bytes sent.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <functional>

#include "downloadtaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "peakresident.h"
#include "roadtest.h"
#include "updatechecker.h"

namespace {

using namespace testsupport;

constexpr qint64 kMiB = 1024 * 1024;

class EncodedReply : public RoadTest {
protected:
    struct Run {
        QStringList texts;
        qint64 cost = -1;  // growth of the peak resident size over the size at the start
    };

    // Serves `path` by the fault script, runs the road and waits until the stand-in logged
    // `requests` requests of the path, each given up on by the updater.
    Run runUnder(const QString& path, const QByteArray& script, int requests,
                 const std::function<QStringList()>& road) {
        serve("{\"" + path.toUtf8() + "$\": " + script + "}");
        Run run;
        EXPECT_TRUE(resetPeakResident());
        const qint64 start = peakResident();
        run.texts = road();
        run.cost = peakResident() - start;
        QStringList ended;
        EXPECT_TRUE(waitFor(
            [&] {
                ended.clear();
                for (const QJsonObject& r : m_service->requests())
                    if (r["path"] == path) ended << r["ended"].toString();
                return ended.size() == requests;
            },
            std::chrono::seconds(60)))
            << ended.size();
        EXPECT_EQ(ended.count("client"), requests) << ended.join(' ').toStdString();
        return run;
    }
};

TEST_F(EncodedReply, GzipBombFailsAsAnEndlessBodyInTheSameMemory) {
    writeFile(served() + "/client/a.bin", "nineteen bytes here");
    writeFile(served() + "/hw3_client_linux_amd64.ini._lzma2_", "packed");
    writeFile(root() + "/srv/hw3-client-2", "versions");
    const auto plannedFile = [&] {
        DownloadTaskSpecification task(&manager, "client/a.bin", 2, temp() + "/a.bin", 19, nullptr,
                                       1.0);
        return runToEnd(&task);
    };
    const auto description = [&] {
        IniDownloadTaskSpecification task(&manager, config(), nullptr, 1.0);
        return runToEnd(&task, std::chrono::seconds(120));
    };
    const auto versions = [&] {
        qputenv("HW3_UPDATE_VERSIONS_HOST", m_service->host().toUtf8());
        logged().clear();
        bool answered = false;
        QStringList texts;
        auto* checker = new UpdateChecker(nullptr);  // deletes itself once it answered
        QObject::connect(checker, &UpdateChecker::update_available,
                         [&](const UpdateVersions& table) {
                             answered = true;
                             if (!table.isEmpty()) texts << "a table";
                         });
        checker->requestVersions();
        EXPECT_TRUE(waitFor([&] { return answered; }, std::chrono::seconds(60)));
        for (const QString& line : logged())
            if (line.startsWith("Versions request failed")) texts << line;
        return texts;
    };
    struct Road {
        const char* name;
        QString path;
        int requests;  // attempts of an over-long body
        std::function<QStringList()> run;
    };
    const QList<Road> roads{
        {"planned file", "/files/2/client/a.bin", 1, plannedFile},
        {"description", "/files/2/hw3_client_linux_amd64.ini._lzma2_", 5, description},
        {"versions reply", "/hw3-client-2", 1, versions},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const Run plain = runUnder(road.path, R"({"endless": true})", road.requests, road.run);
        const Run bomb = runUnder(road.path, R"({"gzip_bomb": true})", road.requests, road.run);
        ASSERT_FALSE(plain.texts.isEmpty());
        EXPECT_EQ(bomb.texts, plain.texts);
        RecordProperty(std::string(road.name) + " peak growth MiB (endless, gzip bomb)",
                       std::to_string(plain.cost / kMiB) + ", " + std::to_string(bomb.cost / kMiB));
        // The fault cost 62 to 124 MiB more here (Qt inflates each socket read of about 64 KiB
        // whole), so half of that is the margin.
        EXPECT_LE(bomb.cost, plain.cost + 32 * kMiB)
            << "peak growth MiB: gzip bomb " << bomb.cost / kMiB << ", endless "
            << plain.cost / kMiB;
    }
}

}  // namespace
