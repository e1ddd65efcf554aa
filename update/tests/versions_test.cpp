// The versions answer: message decoding, the channel table and the request against the stand-in.
#include <gtest/gtest.h>

#include "configuration.h"
#include "inprocess.h"
#include "sandbox.h"
#include "testsupport.h"
#include "updatechecker.h"

namespace {

using testsupport::encodeVersions;

const QByteArray kThreeChannels =
    "licenseAgreementId: 7\n"
    "channels { name: \"stable\" version_number: 100 version_string: \"3.0.0\" }\n"
    "channels { name: \"beta\" version_number: 110 version_string: \"3.1.0-beta\" }\n"
    "channels { name: \"alpha\" version_number: 120 version_string: \"3.2.0-alpha\" }\n";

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

TEST(VersionsAnswer, DuplicateChannelKeepsFirstEntry) {
    const UpdateVersions versions = UpdateChecker::versionsFromAnswer(encodeVersions(
        "licenseAgreementId: 1\n"
        "channels { name: \"alpha\" version_number: 5 version_string: \"first\" }\n"
        "channels { name: \"alpha\" version_number: 6 version_string: \"second\" }\n"));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 2),
              qMakePair(QString("5"), QString("first")));
}

TEST(VersionsAnswer, NegativeNumberArrivesAsUnsignedText) {
    const UpdateVersions versions = UpdateChecker::versionsFromAnswer(
        encodeVersions("licenseAgreementId: 1\nchannels { name: \"stable\" version_number: -1 "
                       "version_string: \"x\" }\n"));
    EXPECT_EQ(UpdateChecker::versionForChannel(versions, 0).first, "4294967295");
}

TEST(VersionsAnswer, IncompleteOrForeignBodiesGiveEmptyTable) {
    // Channel without its required version_string: field 2 { field 1 "stable", field 2 = 1 }.
    const QByteArray missingString("\x08\x01\x12\x0a\x0a\x06stable\x10\x01", 14);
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

TEST_F(VersionsRequest, TakesTheConfiguredChannelFromTheService) {
    testsupport::StandinOptions options;
    options.versions = encodeVersions(kThreeChannels);
    testsupport::UpdateServiceStandin service(options);
    ASSERT_TRUE(service.started());
    qputenv("HW3_UPDATE_VERSIONS_HOST", service.host().toUtf8());
    testsupport::writeFile(configDir() + "/update.ini", "[Channel]\nbeta=true\n");

    Configuration config;
    int ready = 0;
    QObject::connect(&config, &Configuration::ready, [&] { ++ready; });
    ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
    EXPECT_FALSE(config.isReady());
    ASSERT_TRUE(testsupport::waitFor([&] { return ready == 1; }));
    EXPECT_EQ(config.version(), 110);
    EXPECT_EQ(config.versionString(), "3.1.0-beta");
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests().at(0)["path"].toString(), "/hw3-client-2");
    EXPECT_EQ(service.requests().at(0)["method"].toString(), "GET");
}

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
        EXPECT_EQ(fatal, QStringList{c.fatal});
        EXPECT_FALSE(config.isReady());
    }
}

}  // namespace
