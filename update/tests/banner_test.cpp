// The banner: the UDP query to the stand-in, the image download through the engine, its size
// and time limits, the cache, and replies from anyone but the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QUdpSocket>

#include "roadtest.h"
#include "updateengine.h"

namespace {

using namespace testsupport;

class BannerQuery : public RoadTest {
protected:
    // Both lists grow by one per signal, so the same index in each belongs to the same banner.
    struct Found {
        QList<QByteArray> images;
        QStringList clicks;
    };
    // Starts the stand-in with a banner service answering `reply`, then asks the engine.
    std::unique_ptr<UpdateEngine> ask(const QString& reply, Found* found,
                                      const QByteArray& faults = {}) {
        StandinOptions options;
        options.root = root() + "/srv";
        options.faults = faults;
        options.banner = true;
        options.bannerReply = reply;
        m_service = std::make_unique<UpdateServiceStandin>(options);
        EXPECT_TRUE(m_service->started());
        // The port is known only once the service has started, and the engine needs it before it
        // sends its query.
        qputenv("HW3_UPDATE_BANNER_PORT", QByteArray::number(m_service->bannerPort()));
        auto engine = std::make_unique<UpdateEngine>(config(), nullptr);
        // Connected before getBanner(), since a banner from the cache is reported during that
        // call.
        QObject::connect(engine.get(), &UpdateEngine::bannerFound,
                         [found](const QByteArray& image, const QString& click) {
                             found->images << image;
                             found->clicks << click;
                         });
        engine->getBanner();
        return engine;
    }
    // The service's request list can also hold image downloads; only entries with a "udp" key are
    // banner queries.
    QList<QJsonObject> datagrams() const {
        QList<QJsonObject> out;
        for (const QJsonObject& r : m_service->requests())
            if (r.contains("udp")) out << r;
        return out;
    }
};

TEST_F(BannerQuery, ReplyLeadsToTheImageDownload) {
    // 270000 bytes is the largest image accepted; the next test goes one byte over it.
    writeFile(root() + "/srv/banner.png", QByteArray(270000, 'i'));
    Found found;
    // The part before the comma is the image's address, the part after it the address a click
    // opens.
    auto engine = ask("http://127.0.0.1:{port}/banner.png,https://example.invalid/x", &found);
    ASSERT_TRUE(waitFor([&] { return !found.images.isEmpty(); }));
    EXPECT_EQ(found.images.first().size(), 270000);
    EXPECT_EQ(found.clicks.first(), "https://example.invalid/x");
    ASSERT_EQ(datagrams().size(), 1);
    EXPECT_EQ(datagrams().first()["udp"].toString(), "0101");
}

TEST_F(BannerQuery, ImageOverTheLimitIsAbandoned) {
    writeFile(root() + "/srv/banner.png", QByteArray(270001, 'i'));
    Found found;
    auto engine = ask("http://127.0.0.1:{port}/banner.png,https://example.invalid/x", &found);
    ASSERT_TRUE(waitFor([&] { return loggedContains("Banner size too large:  270001"); }));
    // The log line alone does not prove that nothing follows, so a late signal gets 100 ms to show
    // up.
    spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(found.images.isEmpty());
}

TEST_F(BannerQuery, ImageWithoutEndIsAbandoned) {
    writeFile(root() + "/srv/banner.png", "i");
    // The deadline of 500 ms holds for all the cases, but only the last is expected to reach it;
    // the others must hit the size limit first.
    qputenv("HW3_UPDATE_TEST_BANNER_TIMEOUT_MS", "500");
    struct Case {
        QByteArray faults;
        QString logged;
    };
    // Filler without Content-Length past the size limit, gzip counted as sent (not inflated to
    // its GiB), and filler slower than the deadline.
    const QList<Case> cases{{R"({"banner": {"endless": true}})",
                             "Banner download abandoned: \"reply is larger than 270000 bytes\""},
                            {R"({"banner": {"gzip_bomb": true}})",
                             "Banner download abandoned: \"reply is larger than 270000 bytes\""},
                            {R"({"banner": {"endless": true, "rate": 10}})",
                             "Banner download abandoned: \"reply did not end in time\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.constData());
        // The first two cases expect the same text, so a line left from the first would let the
        // second pass at once.
        logged().clear();
        Found found;
        auto engine =
            ask("http://127.0.0.1:{port}/banner.png,https://example.invalid/x", &found, c.faults);
        ASSERT_TRUE(waitFor([&] { return loggedContains(c.logged); }));
        // Giving up must also end the transfer: the service has to see the client close the
        // connection, or an endless reply would go on in the background.
        ASSERT_TRUE(waitFor([&] {
            const QList<QJsonObject> requests = m_service->requests();
            return !requests.isEmpty() && requests.last()["ended"] == "client";
        }));
        EXPECT_TRUE(found.images.isEmpty());
    }
    qunsetenv("HW3_UPDATE_TEST_BANNER_TIMEOUT_MS");
}

// "a,b,c" has two commas and is rejected as a response. "," has exactly one, so it passes that
// check and is rejected later for its empty image address; hence the two different log lines.
TEST_F(BannerQuery, RepliesWithoutExactlyOneCommaAreInvalid) {
    for (const QString& reply : {QString("a,b,c"), QString(",")}) {
        logged().clear();
        Found found;
        auto engine = ask(reply, &found);
        if (reply == ",") {
            ASSERT_TRUE(waitFor([&] { return loggedContains("Banner url is invalid:"); }));
        } else {
            ASSERT_TRUE(waitFor([&] { return loggedContains("invalid response:"); }));
        }
        EXPECT_TRUE(found.images.isEmpty());
    }
}

// The real service says nothing, so the engine is still waiting when a reply arrives from another
// sender.
TEST_F(BannerQuery, OnlyTheQueriedServiceMayAnswer) {
    Found found;
    auto engine = ask(QString(), &found);  // the service stays silent
    // The query must have been sent first, because the port it came from is where the forged reply
    // has to go.
    ASSERT_TRUE(waitFor([&] { return !datagrams().isEmpty(); }));
    const QJsonObject request = datagrams().first();
    const quint16 bannerPort = static_cast<quint16>(request["from"].toArray().at(1).toInt());
    QUdpSocket forger;
    // Port 0 lets the system pick a free port, so the reply does not come from the port that was
    // queried.
    forger.bind(QHostAddress(QHostAddress::LocalHost), 0);
    // The text is well formed, with exactly one comma, so its sender is the only reason left to
    // ignore it.
    forger.writeDatagram("http://127.0.0.1:1/x.png,file:///etc/passwd", QHostAddress::LocalHost,
                         bannerPort);
    ASSERT_TRUE(waitFor([&] { return loggedContains("Ignoring datagram from"); }));
    EXPECT_FALSE(loggedContains("Found banner"));
}

TEST_F(BannerQuery, CacheIsUsedOnlyWhenBothFilesHoldSomething) {
    writeFile(tmp() + "/hollerwire_banner.jpg", "jpeg bytes");
    // The click address is stored as percent-encoded UTF-8: "ä" is in the file as "%C3%A4" and
    // must come back as one character.
    writeFile(tmp() + "/hollerwire_banner.txt",
              QString("https://ex.invalid/ä").toUtf8().toPercentEncoding());
    Found found;
    auto engine = ask(QString(), &found);
    // Checked without waiting, because a cached banner has to be reported before getBanner()
    // returns.
    ASSERT_EQ(found.images, QList<QByteArray>{"jpeg bytes"});
    EXPECT_EQ(found.clicks, QStringList{"https://ex.invalid/ä"});
    spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(datagrams().isEmpty());

    // The image is still there, but with an empty click file the pair no longer counts, and the
    // engine has to ask the service again.
    writeFile(tmp() + "/hollerwire_banner.txt", "");
    Found again;
    auto second = ask(QString(), &again);
    ASSERT_TRUE(waitFor([&] { return !datagrams().isEmpty(); }));
    EXPECT_TRUE(again.images.isEmpty());
}

TEST_F(BannerQuery, CacheIsReadOnlyUpToWhatABannerNeeds) {
    // A click URL of 1023 characters (the most a reply can bring) that each take 2 bytes of
    // UTF-8, percent-encoded: 6138 bytes.
    const QByteArray longestClick = QString(1023, QChar(0xff)).toUtf8().toPercentEncoding();
    ASSERT_EQ(longestClick.size(), 6138);
    struct Case {
        const char* name;
        QByteArray image, click;
        bool used;
        bool secondName = false;  // the image has another name too, as a planted hard link has
    };
    // Each limit is tried at its exact value and one byte above it, while the other file stays
    // small, so a refusal can be put down to one cause.
    const QList<Case> cases{
        {"largest image", QByteArray(270000, 'j'), "https%3A%2F%2Fex.invalid", true},
        {"image a byte too large", QByteArray(270001, 'j'), "https%3A%2F%2Fex.invalid", false},
        {"longest click URL", "jpeg bytes", longestClick, true},
        {"click URL a byte too long", "jpeg bytes", longestClick + "x", false},
        {"image with a second name", "jpeg bytes", "https%3A%2F%2Fex.invalid", false, true}};
    const QString secondName = tmp() + "/second-name.jpg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(tmp() + "/hollerwire_banner.jpg", c.image);
        writeFile(tmp() + "/hollerwire_banner.txt", c.click);
        QFile::remove(secondName);
        if (c.secondName) {
            // The content is acceptable here; only the link count of 2 sets this image apart from
            // a usable one.
            ASSERT_EQ(::link(QFile::encodeName(tmp() + "/hollerwire_banner.jpg").constData(),
                             QFile::encodeName(secondName).constData()),
                      0);
        }
        logged().clear();
        Found found;
        auto engine = ask(QString(), &found);
        EXPECT_EQ(found.images.size(), c.used ? 1 : 0);
        // A cache that was passed over must lead to a new attempt and not just to silence, so this
        // line is expected exactly when no cached banner was reported.
        EXPECT_EQ(loggedContains("Creating Banner"), !c.used);
    }
}

}  // namespace
