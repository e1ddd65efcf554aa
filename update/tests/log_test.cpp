// The log file: only with the marker, one file per run, whole lines from many threads.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <vector>

#include "sandbox.h"
#include "testsupport.h"
#include "updatelogfile.h"

namespace {

// Date, time with milliseconds, level and message, split by tab, bar, tab. Both ends are anchored,
// so the tail of a torn line fails for want of its own timestamp.
const QRegularExpression kLine(
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t(Debug|Info|Warning|Critical|Fatal)"
    "\\t\\|\\t.*$");

// Runs in a process of its own under ctest: the sink reads the marker once per process.
TEST(UpdateLog, ThreadsNeverInterleaveLines) {
    QTemporaryDir tmp;
    // The marker goes in, and TMPDIR points at its directory, before the first call to the sink.
    testsupport::writeFile(tmp.filePath("hw3_update_log"), {});
    qputenv("TMPDIR", tmp.path().toUtf8());
    UpdateLogFile* sink = UpdateLogFile::instance();
    ASSERT_TRUE(UpdateLogFile::loggingEnabled());
    const QString path = sink->path();
    ASSERT_FALSE(path.isEmpty());
    qInstallMessageHandler(updateMessageHandler);

    std::vector<QThread*> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while threads run. Thread 3
        // repeats the letter d forty times, so a fragment from another thread shows as a wrong
        // letter or length.
        threads.push_back(QThread::create([t] {
            for (int i = 0; i < 300; ++i)
                qDebug() << "thread" << t << "line" << i << QString(40, QChar('a' + t));
        }));
        threads.back()->start();
    }
    // Every writer must have ended before its QThread is deleted and before the file is read.
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    // Sent after the joins, so it has to be the last record, which the check on the second last
    // element needs.
    qWarning("a warning");
    qInstallMessageHandler(nullptr);

    const QList<QByteArray> lines = testsupport::readFile(path).split('\n');
    int debugLines = 0;
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        ASSERT_TRUE(kLine.match(QString::fromLocal8Bit(line)).hasMatch()) << line.constData();
        if (line.contains("\t|\tDebug\t|\tthread ")) {
            ++debugLines;
            // The backreference wants 39 more copies of the first letter, 40 in all, between the
            // quotes that qDebug puts around a QString.
            const QRegularExpression whole("thread (\\d) line \\d+ \"([a-h])\\2{39}\"$");
            ASSERT_TRUE(whole.match(QString::fromLocal8Bit(line)).hasMatch()) << line.constData();
        }
    }
    // 2400 lines in all: a lost message, or two merged into one line, changes the count.
    EXPECT_EQ(debugLines, 8 * 300);
    // The file ends in a newline, so split leaves an empty last element and the last record sits
    // one before it.
    EXPECT_TRUE(lines.at(lines.size() - 2).endsWith("\t|\tWarning\t|\ta warning"));
    EXPECT_TRUE(
        QRegularExpression(
            "/hollerwire_update_log/update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")
            .match(path)
            .hasMatch())
        << path.toStdString();
}

TEST(UpdateLogDeathTest, FatalIsTheLastLineAndAborts) {
    // Forked at the statement, so that the child writes into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir tmp;
    testsupport::writeFile(tmp.filePath("hw3_update_log"), {});
    qputenv("TMPDIR", tmp.path().toUtf8());
    // The block runs in the forked child, which aborts without running destructors. The temporary
    // directory therefore survives for the parent to read.
    EXPECT_DEATH(
        {
            UpdateLogFile::instance();
            qInstallMessageHandler(updateMessageHandler);
            qDebug() << "before";
            qFatal("cannot go on");
        },
        "");
    const QStringList files = QDir(tmp.filePath("hollerwire_update_log")).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QList<QByteArray> lines =
        testsupport::readFile(tmp.filePath("hollerwire_update_log/" + files.at(0)))
            .trimmed()
            .split('\n');
    EXPECT_TRUE(lines.last().endsWith("\t|\tFatal\t|\tcannot go on"));
}

TEST(UpdateLogProcess, NoMarkerMeansNoFileAndNoStderr) {
    testsupport::UpdaterSandbox sandbox;
    // These arguments fail to parse, so the updater stops early with status 1.
    const auto result = sandbox.run({"abc", "12x"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(sandbox.tmp() + "/hollerwire_update_log"));
    EXPECT_EQ(result.standardError, QByteArray());
}

TEST(UpdateLogProcess, EveryRunWritesOneNewFile) {
    testsupport::UpdaterSandbox sandbox;
    sandbox.enableLog();
    ASSERT_TRUE(QDir().mkdir(sandbox.tmp() + "/hollerwire_update_log"));
    QFile::setPermissions(sandbox.tmp() + "/hollerwire_update_log",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Stands for an earlier run; the checks below expect it first in the list and unchanged.
    testsupport::writeFile(
        sandbox.tmp() + "/hollerwire_update_log/update__2016-03-01__12_34_56.log", "older run\n");
    for (int run = 0; run < 2; ++run) EXPECT_EQ(sandbox.run({"abc", "12x"}).exitCode, 1);
    const QStringList files = sandbox.logFiles();
    // The older file plus one for each of the two runs, even if both start within the same second.
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(testsupport::readFile(files.at(0)), "older run\n");
    for (const QString& file : files.mid(1)) {
        const QList<QByteArray> lines = testsupport::readFile(file).trimmed().split('\n');
        // One other line may come before the start message, so the second is tried when the first
        // does not match.
        EXPECT_TRUE(lines.first().endsWith("\t|\tDebug\t|\tHollerwire updater started") ||
                    lines.at(1).endsWith("\t|\tDebug\t|\tHollerwire updater started"));
        EXPECT_TRUE(lines.last().endsWith("Failed to parse command line options, aborting"));
    }
    EXPECT_EQ(QFile::permissions(sandbox.tmp() + "/hollerwire_update_log") &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              0);
}

TEST(UpdateLogProcess, ForeignLogDirectoryIsRefused) {
    testsupport::UpdaterSandbox sandbox;
    // With logging on, an empty target directory shows that the link was refused, not that logging
    // was off.
    sandbox.enableLog();
    QTemporaryDir elsewhere;
    QFile::link(elsewhere.path(), sandbox.tmp() + "/hollerwire_update_log");
    EXPECT_EQ(sandbox.run({"abc", "12x"}).exitCode, 1);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

}  // namespace
