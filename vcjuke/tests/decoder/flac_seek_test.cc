// Seeking FLAC files without a seek table (as ffmpeg writes them), whose
// frames grow with channels, bits and rate: a 24-bit 192 kHz 6-channel file
// has frames of some 200 KB. Each seek lands where it was asked and the file
// plays on from there, through the real worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder/av_decoder.h"
#include "test_support.h"

namespace decoder {
namespace {

using testing::Media;
using testing::Pull;

struct Layout {
    const char* name;
    int channels;
    int rate;
};

std::ostream& operator<<(std::ostream& os, const Layout& l) {
    return os << l.name;
}

constexpr int kSeconds = 12;

// Independent noise on every channel, 18-19 Mbit/s at 6 channels and
// 192 kHz: it barely compresses, so frames are as large as the layout makes
// them. Encoded as ffmpeg does by default: no seek table.
std::filesystem::path NoiseFlac(const Layout& l) {
    std::string exprs;
    for (int c = 0; c < l.channels; ++c) {
        if (c > 0) exprs += '|';
        exprs += "0.003*(2*random(" + std::to_string(c) + ")-1)";
    }
    return Media::Get().Make(
        std::string("noise-") + l.name + ".flac",
        {"-f", "lavfi", "-i",
         "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(l.rate) +
             ":d=" + std::to_string(kSeconds),
         "-map", "1:a", "-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"});
}

// The lag, within `range` frames of `at`, at which the left channel of
// `got` best matches `reference` from frame `at` on, and how well
// (normalised correlation).
std::pair<long, double> BestLag(const std::vector<int16_t>& got,
                                const std::vector<int16_t>& reference, long at, long range) {
    const long frames = static_cast<long>(got.size() / 2);
    std::pair<long, double> best{0, -1};
    for (long lag = -range; lag <= range; ++lag) {
        const long start = at + lag;
        if (start < 0 || (start + frames) * 2 > static_cast<long>(reference.size())) continue;
        double dot = 0, a = 0, b = 0;
        for (long i = 0; i < frames; ++i) {
            const double x = got[i * 2];
            const double y = reference[(start + i) * 2];
            dot += x * y;
            a += x * x;
            b += y * y;
        }
        const double score = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
        if (score > best.second) best = {lag, score};
    }
    return best;
}

class FlacWithoutSeekTable : public ::testing::TestWithParam<Layout> {};

TEST_P(FlacWithoutSeekTable, SeeksLandAtTheTargetAndPlayOn) {
    const auto file = NoiseFlac(GetParam());
    const std::vector<int16_t> reference = testing::ReferencePcm(file);
    ASSERT_GT(reference.size(), static_cast<std::size_t>(48000 * 2 * (kSeconds - 1)));

    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    ASSERT_FALSE(Pull(*dec, 48000).empty());
    // Forward and back, as a listener does.
    for (const int percent : {20, 80, 50}) {
        SCOPED_TRACE(::testing::Message() << "seek to " << percent << " %");
        const int64_t targetMs = kSeconds * 1000 * percent / 100;
        dec->Seek(targetMs * 1000);
        AVDecoder::Samples first = dec->GetSamples();
        ASSERT_TRUE(first.error.empty()) << "the source ended at the seek";
        // Lands on the frame that holds the target (a frame is 85 ms here).
        const int64_t landed = dec->Position();
        // A second of audio follows, not the end of the file.
        std::vector<int16_t> after(first.samples.begin(), first.samples.end());
        const std::vector<int16_t> more = Pull(*dec, 48000);
        after.insert(after.end(), more.begin(), more.end());
        ASSERT_GE(after.size(), 48000u * 2) << "the source ended after the seek";
        EXPECT_LE(landed, targetMs + 1);
        EXPECT_GE(landed, targetMs - 200);
        // The audio is the file's at that position. The first 50 ms are left
        // out: the resampler starts afresh at a seek.
        const long skip = 2400;
        const std::vector<int16_t> probe(after.begin() + skip * 2,
                                         after.begin() + (skip + 4800) * 2);
        const long at = static_cast<long>(landed * 48 + skip);
        const auto [lag, score] = BestLag(probe, reference, at, 480);
        EXPECT_GT(score, 0.9) << "no match near " << landed << " ms";
        EXPECT_LE(std::abs(lag), 96) << "the audio is " << lag << " frames from the position";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlacWithoutSeekTable,
                         ::testing::Values(Layout{"SixChannels192kHz", 6, 192000},
                                           Layout{"TwoChannels192kHz", 2, 192000},
                                           Layout{"SixChannels48kHz", 6, 48000}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace decoder
