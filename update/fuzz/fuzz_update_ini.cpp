// libFuzzer harness of the run record in update.ini. Each input is made into an update.ini text
// (printable bytes as they are, control bytes as pieces of INI: section headers, separators,
// escapes, backslashes, variant values; NUL and bytes over 0x7e as odd bytes), which is written
// as the updater file, with room on disk, and then read, written with the record, checked,
// handed over and dropped again through UpdateIniData. Properties:
// - the record is always written, and reads back as written;
// - every setting of the text that QSettings reads back the same, written alone, is kept with its
//   value, and nothing is written that the text does not hold (no setting rewritten as another);
// - the hand-over file holds the record and the [update] and [Channel] settings kept;
// - dropping the record leaves the other settings as they were, and the file goes with the last.
// A broken property prints the text and aborts.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "configuration.h"
#include "updateinidata.h"

namespace {

// The harness's own directories: the updater directory, the session the record names, and the
// directory QSettings' files for the one-setting checks go to.
struct Scratch {
    QTemporaryDir root;
    QString app() const { return root.filePath(QStringLiteral("app")); }
    QString session() const { return root.filePath(QStringLiteral("hollerwire_temp_0")); }
    QString alone() const { return root.filePath(QStringLiteral("alone")); }
};

Scratch* scratch = nullptr;

const int kVersion = 7;
const QString kInstall = QStringLiteral("/opt/hw3");
const QString kType = QStringLiteral("update_linux_amd64");

// What control bytes stand for in a generated text.
const char* const kPieces[32] = {
    nullptr,  // NUL: an odd byte
    "\n[update]\n",
    "\n[Channel]\n",
    "\n[current]\n",
    "streams=3\n",
    "%23",
    "%2F",
    "%U00e9",
    "@Variant(",
    nullptr,  // tab
    nullptr,  // line feed
    "@ByteArray(",
    "@Invalid()",
    nullptr,  // carriage return
    "\\\\",
    "\\x",
    "\\\n",
    "[General]",
    "[%General]",
    "@Rect(1 2 3 4)",
    "@Size(1 2)",
    "@Point(1 2)",
    "\xef\xbb\xbf",
    "\r\n",
    "version=7\n",
    "dir=/nowhere\n",
    "\\0",
    "@@",
    ", ",
    "\"",
    "//",
    "[]",
};

QByteArray generated(const uint8_t* data, size_t size) {
    QByteArray text;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte < 32 && kPieces[byte] != nullptr)
            text += kPieces[byte];
        else
            text += char(byte);
    }
    return text;
}

[[noreturn]] void broken(const char* property, const QByteArray& text, const QString& detail) {
    std::fprintf(stderr, "broken: %s\n%s\ntext:\n%s\n", property, qPrintable(detail),
                 text.toPercentEncoding(" \n[]=/\\\"@#;,").constData());
    std::abort();
}

QString describe(const QVariantMap& settings) {
    QString text;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        text += it.key() + QStringLiteral(" = ") + it.value().toString() + QLatin1Char('\n');
    return text;
}

bool isRecordKey(const QString& key) {
    return key.startsWith(QLatin1String("current/"));
}

// Whether QSettings, given the setting alone to write into a new file, reads it back the same.
bool readsBackAlone(const QString& key, const QVariant& value) {
    static int files = 0;
    const QString path = scratch->alone() + QStringLiteral("/%1.ini").arg(++files);
    {
        QSettings out(path, QSettings::IniFormat);
        out.setValue(key, value);
    }
    const QSettings in(path, QSettings::IniFormat);
    const bool same = in.allKeys() == QStringList{key} && in.value(key) == value;
    QFile::remove(path);
    return same;
}

// The settings QSettings reads from text as it is.
QVariantMap readAsIs(const QByteArray& text) {
    static int files = 0;
    const QString path = scratch->alone() + QStringLiteral("/text%1.ini").arg(++files);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) std::abort();
    file.close();
    QVariantMap settings;
    {
        const QSettings in(path, QSettings::IniFormat);
        for (const QString& key : in.allKeys()) settings.insert(key, in.value(key));
    }
    QFile::remove(path);
    return settings;
}

QVariantMap withoutRecord(QVariantMap settings) {
    for (auto it = settings.begin(); it != settings.end();)
        it = isRecordKey(it.key()) ? settings.erase(it) : std::next(it);
    return settings;
}

}  // namespace

// The two things the record's code asks of the configuration: the updater directory, here the
// harness's own, and the client phase's type.
QString Configuration::updaterDir() {
    return scratch->app();
}

QString Configuration::defaultClientType(int type) {
    return QLatin1String(type == 1 ? "client_linux_amd64" : "update_linux_amd64");
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    scratch = new Scratch;
    std::atexit([] { delete scratch; });
    for (const QString& dir : {scratch->app(), scratch->session(), scratch->alone()})
        if (!QDir().mkpath(dir)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text = generated(data, size);
    const QString ini = UpdateIniData::iniPath();
    const QString handOver = scratch->session() + QStringLiteral("/update.ini");
    QFile::remove(handOver);
    QFile file(ini);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        std::abort();
    file.close();

    const QVariantMap before = UpdateIniData::settings(ini);
    QString why;
    if (!UpdateIniData::modify(kVersion, scratch->session(), kInstall, kType, &why))
        broken("the record is always written", text, why);
    int version = 0;
    QString type, dir, hw3dir;
    if (!UpdateIniData::get(&version, &type, &dir, &hw3dir) || version != kVersion ||
        type != kType || dir != scratch->session() || hw3dir != kInstall)
        broken("the record reads back as written", text,
               QStringLiteral("%1 %2 %3 %4").arg(version).arg(type, dir, hw3dir));

    const QVariantMap after = withoutRecord(UpdateIniData::settings(ini));
    // Keys with a NUL and lines that begin with '#' are no settings, whatever QSettings reads.
    static const QRegularExpression commentLine(QStringLiteral("(^|[\\r\\n])[ \\t]*#"));
    const QVariantMap held = withoutRecord(
        commentLine.match(QString::fromLatin1(text.constData(), text.size())).hasMatch()
            ? before
            : readAsIs(text));
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (it.key().contains(QChar(0)) || !readsBackAlone(it.key(), it.value())) continue;
        if (!after.contains(it.key()) || after.value(it.key()) != it.value())
            broken("a setting that reads back the same is kept", text,
                   it.key() + QStringLiteral("\nafter:\n") + describe(after));
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (!before.contains(it.key()) || before.value(it.key()) != it.value())
            broken("nothing is written that the text does not hold", text,
                   it.key() + QStringLiteral("\nbefore:\n") + describe(before));

    if (!UpdateIniData::modifyTempIni(scratch->session(), &why))
        broken("the record is handed over", text, why);
    const QVariantMap handed = UpdateIniData::settings(handOver);
    QVariantMap carried;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (it.key().startsWith(QLatin1String("update/")) ||
            it.key().startsWith(QLatin1String("Channel/")))
            carried.insert(it.key(), it.value());
    if (withoutRecord(handed) != carried ||
        handed.value(QStringLiteral("current/type")) != QStringLiteral("client_linux_amd64"))
        broken("the hand-over file holds the record and the settings carried", text,
               describe(handed));

    if (!UpdateIniData::removeRecord()) broken("the record is dropped", text, QString());
    const QVariantMap left = UpdateIniData::settings(ini);
    if (left != after || (after.isEmpty() && QFile::exists(ini)))
        broken("dropping the record leaves the other settings", text, describe(left));
    return 0;
}
