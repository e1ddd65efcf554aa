#include "util/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <QChar>
#include <QString>
#include <QTextCodec>
#include <QVector>
#include <climits>
#include <cstdint>
#include <memory>

#include "util/fatal_error.h"

namespace vcjuke {

namespace {

bool Invisible(UChar32 c) {
    switch (c) {
        case 0x2800:  // BRAILLE PATTERN BLANK
        case 0x115F:  // HANGUL CHOSEONG FILLER
        case 0x1160:  // HANGUL JUNGSEONG FILLER
        case 0x3164:  // HANGUL FILLER
        case 0xFFA0:  // HALFWIDTH HANGUL FILLER
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    }
}

struct SpoofCheckerClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Opened once; its skeleton function may run on many threads at once.
const USpoofChecker& SharedSpoofChecker() {
    static const std::unique_ptr<USpoofChecker, SpoofCheckerClose> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerClose> opened(uspoof_open(&status));
        if (U_FAILURE(status) || !opened) FatalError("Error: ICU's confusable data is missing");
        return opened;
    }();
    return *checker;
}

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
        if (Invisible(static_cast<UChar32>(c))) traits.invisible = true;
    }
    if (!codePoints.isEmpty()) {
        traits.outerWhiteSpace =
            QChar::isSpace(codePoints.front()) || QChar::isSpace(codePoints.back());
    }
    return traits;
}

std::string ConfusableSkeleton(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(utf8);
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::string visible;
    for (std::int32_t next = 0; next < length;) {
        const std::int32_t start = next;
        UChar32 c;
        U8_NEXT(utf8.data(), next, length, c);
        if (c < 0) return std::string(utf8);
        if (!Invisible(c)) visible.append(utf8.data() + start, next - start);
    }
    const USpoofChecker& checker = SharedSpoofChecker();
    UErrorCode status = U_ZERO_ERROR;
    // The skeleton's length first, then the skeleton.
    const std::int32_t size =
        uspoof_getSkeletonUTF8(&checker, 0, visible.data(),
                               static_cast<std::int32_t>(visible.size()), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::string skeleton(static_cast<std::size_t>(size), '\0');
    status = U_ZERO_ERROR;
    uspoof_getSkeletonUTF8(&checker, 0, visible.data(), static_cast<std::int32_t>(visible.size()),
                           skeleton.data(), size, &status);
    if (U_FAILURE(status)) return std::string(utf8);
    return skeleton;
}

}  // namespace vcjuke
