// The run sequence's check of the external downloader.
#include <gtest/gtest.h>

#include <string>

#include "app/run_sequence.h"
#include "core/config.h"
#include "core/global_state.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vcjuke::testing {
namespace {

// Unknown means fewer than three dot-separated parts, as with "2021.12" and the empty output.
// Three parts that hold no usable year are incompatible but still known: the leading blank spoils
// " 2021.12.17" although its date is recent. The year bound lies between 2014.12.31 and
// 2015.01.01.
TEST(DownloaderVersionTest, YearOfAtLeastThreePartsDecides) {
    const struct {
        const char* output;
        bool compatible;
        bool unknown;
    } cases[] = {
        {"2021.12.17\n", true, false},
        {"2015.01.01", true, false},
        {"2014.12.31", false, false},
        {"2021.12", false, true},
        {" 2021.12.17", false, false},
        {"abc.def.ghi", false, false},
        {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        bool unknown = false;
        EXPECT_EQ(DownloaderVersionCompatible(c.output, &unknown), c.compatible);
        EXPECT_EQ(unknown, c.unknown);
    }
}

// The result must come from standard output together with a zero exit status: the second script
// prints a good version but exits with 3, and the third writes to standard error. A path with no
// file behind it must end as unavailable too.
TEST(DownloaderVersionTest, CheckRunsTheConfiguredProgram) {
    TempDir dir;
    const struct {
        const char* script;
        bool available;
    } cases[] = {
        {"#!/bin/sh\necho 2023.03.04\n", true},
        {"#!/bin/sh\necho 2023.03.04\nexit 3\n", false},
        {"#!/bin/sh\necho 2010.01.01 >&2\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string path = dir.path() + "/ytdl";
        WriteFile(path, c.script, 0755);
        MutableConfig().YoutubeDLPath = path;
        FinerSanityChecks();
        EXPECT_EQ(Global().YoutubeDLAvailable, c.available);
    }
    MutableConfig().YoutubeDLPath = dir.path() + "/missing";
    FinerSanityChecks();
    EXPECT_FALSE(Global().YoutubeDLAvailable);
    // The configuration outlives this test, so the path into its directory is taken out again.
    MutableConfig().YoutubeDLPath.clear();
}

}  // namespace
}  // namespace vcjuke::testing
