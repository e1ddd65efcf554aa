#include "library/media_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "decoder/av_decoder.h"
#include "util/atomic_file.h"
#include "util/crypto_util.h"
#include "util/encodings.h"

namespace vcjuke {

namespace fs = std::filesystem;

namespace {

// Frees the decoder on every way out.
struct DecoderGuard {
    std::shared_ptr<decoder::AVDecoder> d;
    ~DecoderGuard() { d->Free(); }
};

}  // namespace

std::string StoreCoverImage(const std::string& cover_dir, const std::vector<uint8_t>& bytes,
                            const std::string& extension) {
    const std::string name = HexEncode(Sha256(bytes.data(), bytes.size())) + "." + extension;
    const std::string path = cover_dir + "/" + name;
    std::error_code ec;
    if (fs::exists(path, ec)) return name;
    // Written beside its final name and renamed, so the web server never
    // serves half a picture; a failure leaves no file (and the name points
    // at nothing, as a failed write always did).
    WriteFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
    return name;
}

std::shared_ptr<MediaInfo> GetMediaInfo(const std::string& directory, const std::string& name,
                                        const std::string& file_name, const MediaInfo* templ,
                                        const std::string& cover_dir) {
    const std::string full_path = directory + "/" + name;
    struct stat st {};
    if (::stat(full_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;

    DecoderGuard guard{decoder::AVDecoder::Create()};
    guard.d->Init();
    if (!guard.d->Open(full_path, decoder::SourceKind::kLocalFile).ok()) return nullptr;

    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Path = name;
    // Tags before the picture: a picture that costs the decoder its worker
    // takes nothing else with it.
    item->Title = guard.d->GetInfo("title");
    item->Artist = guard.d->GetInfo("artist");
    item->Album = guard.d->GetInfo("album");
    item->AlbumArtist = guard.d->GetInfo("album_artist");
    decoder::AVDecoder::Image image = guard.d->GetImage();
    if (!image.bytes.empty()) {
        if (image.extension.empty())
            LogLine("Image found but type not gotten...");
        else
            item->Thumbnail = StoreCoverImage(cover_dir, image.bytes, image.extension);
    }
    item->Duration = guard.d->Duration();
    item->FileName = file_name;
    item->Codec.assign(1, '-');  // not = "-": GCC 12 warns falsely (-Wrestrict) there
    item->Bitrate = guard.d->Bitrate();
    item->Channels = guard.d->Channels();
    item->SampleRate = guard.d->Samplerate();
    item->FileSize = static_cast<int64_t>(st.st_size);
    if (templ) {
        item->Title = templ->Title;
        item->Artist = templ->Artist;
    }
    return item;
}

}  // namespace vcjuke
