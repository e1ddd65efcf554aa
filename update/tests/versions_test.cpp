// The versions answer: message decoding, the channel table and the request against the stand-in;
// the limits of a reply read into memory.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "configuration.h"
#include "inprocess.h"
#include "replybodylimit.h"
#include "sandbox.h"
#include "testsupport.h"
#include "updatechecker.h"

namespace {

using testsupport::encodeVersions;

// Numbers and strings all differ, so a pair taken from the wrong channel shows up in the
// comparison.
const QByteArray kThreeChannels =
    "licenseAgreementId: 7\n"
    "channels { name: \"stable\" version_number: 100 version_string: \"3.0.0\" }\n"
    "channels { name: \"beta\" version_number: 110 version_string: \"3.1.0-beta\" }\n"
    "channels { name: \"alpha\" version_number: 120 version_string: \"3.2.0-alpha\" }\n";

// The second argument is the channel's index: 0 stable, 1 beta, 2 alpha. Index 3 has no entry and
// must give a pair of empty strings rather than fail.
TEST(VersionsAnswer, EachChannelGetsItsPair) {
    const UpdateVersions versions =
        UpdateChecker::versionsFromAnswer(encodeVersions(kThreeChannels));
    ASSERT_EQ(versions.size(), 3);
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 0),
              qMakePair(QString("100"), QString("3.0.0")));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 1),
              qMakePair(QString("110"), QString("3.1.0-beta")));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 2),
              qMakePair(QString("120"), QString("3.2.0-alpha")));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 3), qMakePair(QString(), QString()));
}

// Both entries are valid, so the result depends on order alone: 5 with "first" stays and 6 with
// "second" is dropped.
TEST(VersionsAnswer, DuplicateChannelKeepsFirstEntry) {
    const UpdateVersions versions = UpdateChecker::versionsFromAnswer(encodeVersions(
        "licenseAgreementId: 1\n"
        "channels { name: \"alpha\" version_number: 5 version_string: \"first\" }\n"
        "channels { name: \"alpha\" version_number: 6 version_string: \"second\" }\n"));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 2),
              qMakePair(QString("5"), QString("first")));
}

// The 32-bit pattern of -1 read as unsigned is 2^32 - 1, hence 4294967295. The decoder passes it
// on as text; Configuration is what rejects it, as a later test shows.
TEST(VersionsAnswer, NegativeNumberArrivesAsUnsignedText) {
    const UpdateVersions versions = UpdateChecker::versionsFromAnswer(
        encodeVersions("licenseAgreementId: 1\nchannels { name: \"stable\" version_number: -1 "
                       "version_string: \"x\" }\n"));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 0).first, "4294967295");
}

TEST(VersionsAnswer, IncompleteOrForeignBodiesGiveEmptyTable) {
    // Channel without its required version_string: field 2 { field 1 "stable", field 2 = 1 }.
    const QByteArray missingString("\x08\x01\x12\x0a\x0a\x06stable\x10\x01", 14);
    // Twenty bytes end inside the first channel entry, whose announced length then runs past the
    // end of the body.
    const QByteArray truncated = encodeVersions(kThreeChannels).left(20);
    for (const QByteArray& body :
         {missingString, truncated, QByteArray("<html>not found</html>"), QByteArray()}) {
        EXPECT_TRUE(UpdateChecker::versionsFromAnswer(body).isEmpty()) << body.toHex().constData();
    }
    // A complete message without channels is read, and still names no version.
    EXPECT_TRUE(
        UpdateChecker::versionsFromAnswer(encodeVersions("licenseAgreementId: 4\n")).isEmpty());
}

using VersionsRequest = testsupport::InProcessTest;

// Follows the whole path from the ini file and the HTTP request to the stored version. beta=true
// must pick the middle of the three offered channels, 110, and not the first or the highest.
TEST_F(VersionsRequest, TakesTheConfiguredChannelFromTheService) {
    testsupport::StandinOptions options;
    options.versions = encodeVersions(kThreeChannels);
    testsupport::UpdateServiceStandin service(options);
    ASSERT_TRUE(service.started());
    // The host has to be in the environment before parseCommandLineOptions() runs, since that call
    // sets off the request.
    qputenv("HW3_UPDATE_VERSIONS_HOST", service.host().toUtf8());
    testsupport::writeFile(configDir() + "/update.ini", "[Channel]\nbeta=true\n");

    Configuration config;
    int ready = 0;
    QObject::connect(&config, &Configuration::ready, [&] { ++ready; });
    // With the program name alone there is no version on the command line, so it must be asked
    // for. The answer needs the event loop, which is why the configuration cannot be ready
    // straight after the call.
    ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
    EXPECT_FALSE(config.isReady());
    ASSERT_TRUE(testsupport::waitFor([&] { return ready == 1; }));
    EXPECT_EQ(config.version(), 110);
    EXPECT_EQ(config.versionString(), "3.1.0-beta");
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests().at(0)["path"].toString(), "/hw3-client-2");
    EXPECT_EQ(service.requests().at(0)["method"].toString(), "GET");
}

// Hands decoded answers straight to the slot, with no service involved. No channel is configured,
// so stable applies: the first answer lacks it, the second has it with -1, which arrives as
// 4294967295.
TEST_F(VersionsRequest, MissingOrInvalidChannelVersionIsFatal) {
    struct Case {
        QByteArray answer;
        QString fatal;
    };
    const QList<Case> cases{{"licenseAgreementId: 1\nchannels { name: \"beta\" version_number: 3 "
                             "version_string: \"b\" }\n",
                             "Update server returned no version"},
                            {"licenseAgreementId: 1\nchannels { name: \"stable\" version_number: "
                             "-1 version_string: \"s\" }\n",
                             "Update server returned invalid version nr (4294967295)"}};
    for (const Case& c : cases) {
        Configuration config;
        QStringList fatal;
        QObject::connect(&config, &Configuration::fatalError,
                         [&](const QString& t) { fatal << t; });
        config.on_updateAvailable(UpdateChecker::versionsFromAnswer(encodeVersions(c.answer)));
        // Comparing the whole list also proves that the error is emitted once and that no other
        // follows it.
        EXPECT_EQ(fatal, QStringList{c.fatal});
        EXPECT_FALSE(config.isReady());
    }
}

using ReplyLimits = testsupport::InProcessTest;

// Serves bodies at, just over and far over a cap of 1000 bytes, with and without an announced
// length, and checks that a body is delivered complete or not at all.
TEST_F(ReplyLimits, WholeBodyWithinTheLimitsAbortedPastThem) {
    const int cap = 1000;
    const QString served = root() + "/srv";
    for (const char* name : {"exact", "exact-open", "endless", "huge", "bomb"})
        testsupport::writeFile(served + "/" + name, QByteArray(cap, 'b'));
    for (const char* name : {"over", "over-open"})
        testsupport::writeFile(served + "/" + name, QByteArray(cap + 1, 'b'));
    testsupport::writeFile(served + "/trickle", "b");  // then a byte every 100 ms
    testsupport::StandinOptions options;
    options.root = served;
    // The patterns match the end of the path, so "-open$" covers both exact-open and over-open:
    // with no length announced, the excess can be found only by counting. The length announced for
    // huge does not fit in 32 bits.
    options.faults = R"({"-open$": {"no_length": true}, "endless$": {"endless": true},
        "huge$": {"endless": true, "announce_length": 10000000000},
        "trickle$": {"endless": true, "rate": 10}, "bomb$": {"gzip_bomb": true}})";
    testsupport::UpdateServiceStandin service(options);
    ASSERT_TRUE(service.started());

    struct Case {
        const char* path;
        int deadlineMs;
        bool whole;
        QString failure;
    };
    const int ample = 60000;
    // The sizes decide which limit acts. over is refused on its announced 1001 bytes, over-open on
    // the bytes counted. trickle gains about 5 bytes in its 500 ms, far below 1000, so the
    // deadline alone can end it.
    const QList<Case> cases{
        {"exact", ample, true, {}},
        {"exact-open", ample, true, {}},
        {"over", ample, false, "reply announces 1001 bytes, more than 1000"},
        {"over-open", ample, false, "reply is larger than 1000 bytes"},
        {"endless", ample, false, "reply is larger than 1000 bytes"},
        // Counted as sent: about 1 MB of gzip that Qt would inflate to 1 GiB at once.
        {"bomb", ample, false, "reply is larger than 1000 bytes"},
        {"huge", ample, false, "reply announces 10000000000 bytes, more than 1000"},
        {"trickle", 500, false, "reply did not end in time"},
        {"missing", ample, false, "Error transferring"},  // the reply's own error
    };
    QNetworkAccessManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QNetworkReply* reply = manager.get(identityRequest(
            QUrl(QString("http://%1/%2").arg(service.host(), QString::fromLatin1(c.path)))));
        // Attached before the event loop runs again, so no data of the reply can arrive
        // unobserved.
        auto* limit = new ReplyBodyLimit(reply, cap, c.deadlineMs);
        ASSERT_TRUE(testsupport::waitFor([&] { return reply->isFinished(); },
                                         std::chrono::milliseconds(ample)));
        const QByteArray body = limit->takeBody();
        EXPECT_EQ(body.size(), c.whole ? cap : 0);
        // refused() is for the limits' own verdicts, whose texts begin with "reply". The missing
        // file fails with the network error instead, so there it must be false although no body
        // came.
        EXPECT_EQ(limit->refused(), !c.whole && c.failure.startsWith("reply"));
        // For a complete body the expected prefix is empty and this always holds; the next check
        // is the one that demands an empty failure text.
        EXPECT_TRUE(limit->failure().startsWith(c.failure)) << limit->failure().toStdString();
        EXPECT_EQ(limit->failure().isEmpty(), c.whole);
        delete reply;
    }
    // Every endless answer was cut off by this side.
    const auto ended = [&] {
        // The four expected are endless, bomb, huge and trickle. The service notes the end of an
        // answer on its own side, possibly after the reply has finished here, so the count is
        // waited for.
        int n = 0;
        for (const QJsonObject& r : service.requests()) n += r["ended"] == "client" ? 1 : 0;
        return n;
    };
    // The lambda is called at once, but gtest evaluates the streamed message only when the
    // expectation fails.
    EXPECT_TRUE(testsupport::waitFor([&] { return ended() == 4; })) << [&] {
        std::string all;
        for (const QJsonObject& r : service.requests())
            all += r["path"].toString().toStdString() + " " + r["ended"].toString().toStdString() +
                   " " + std::to_string(r["length"].toInt()) + "\n";
        return all;
    }();
}

}  // namespace
