#include "util/unicode_text.h"

#include <QChar>
#include <QString>
#include <QTextCodec>
#include <QVector>
#include <climits>

namespace vcjuke {

namespace {

// The decoded text, or nullopt for invalid or cut-off sequences (which
// QString::fromUtf8 would replace silently) and texts beyond QString's size.
std::optional<QString> Decoded(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    static QTextCodec* const codec = QTextCodec::codecForMib(106);  // UTF-8
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    QString text = codec->toUnicode(utf8.data(), static_cast<int>(utf8.size()), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0) return std::nullopt;
    return text;
}

std::string Encoded(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

std::optional<std::string> NfkcNormalized(std::string_view utf8) {
    std::optional<QString> text = Decoded(utf8);
    if (!text) return std::nullopt;
    return Encoded(text->normalized(QString::NormalizationForm_KC));
}

std::string CaseFolded(std::string_view utf8) {
    return Encoded(QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toCaseFolded());
}

TextTraits TraitsOf(std::string_view utf8) {
    const QVector<uint> codePoints =
        QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toUcs4();
    TextTraits traits;
    traits.codePoints = static_cast<std::size_t>(codePoints.size());
    for (uint c : codePoints) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            traits.controlOrFormat = true;
        }
    }
    if (!codePoints.isEmpty()) {
        traits.outerWhiteSpace =
            QChar::isSpace(codePoints.front()) || QChar::isSpace(codePoints.back());
    }
    return traits;
}

}  // namespace vcjuke
