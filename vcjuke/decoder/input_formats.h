// The demuxers a probed input may be read with: the containers audio comes
// in (files, uploads, downloads, radio and HLS streams), none of which opens
// a further input other than through the decoder's open hook.
//
// Why a list: some demuxers open further inputs in a format context of
// their own, which FFmpeg gives the parent's protocol and format lists but
// not its open hook, so those opens would bypass the hook's checks (for
// URLs: the fetch proxy). FFmpeg checks this list in every context made for
// the input, nested ones included, before a demuxer reads anything, so such
// a demuxer cannot be chosen at any depth.
//
// FFmpeg 5.1's demuxers that open further inputs:
//   hls              listed: playlists, segments and keys are opened through
//                    the hook; a segment is probed with this list, and one
//                    that is itself a playlist or a manifest is refused by
//                    FFmpeg's checks of segment names and formats
//   dash             not listed: a manifest read as another manifest's
//                    segment opens its own segments in a context FFmpeg
//                    makes without the hook or the proxy, so they connect
//                    directly, redirects and TLS included; MPEG-DASH is
//                    therefore not played at all
//   mov (mp4, m4a)   listed: external data references stay off (FFmpeg's
//                    default); when on, they are opened through the hook
//   concat           not listed: opens its entries in contexts without the hook
//   vobsub           not listed: opens the ".sub" file the same way
//   imf              not listed: opens track files in contexts that copy the
//                    hook but not the decoder it belongs to
//   image2           not listed: chosen by a numbered address alone, it looks
//                    for the images with connections of its own, past the hook
//   sdp, rtp, rtsp,  not listed: open sockets directly, past the hook
//   sap
// The protocols that open inputs of their own (concat, concatf, subfile,
// cache, async, data, hls, ...) are kept out by the protocol list instead.
#pragma once

namespace decoder {

// A value for FFmpeg's "format_whitelist" option; each name matches a
// demuxer by any of its names ("mov" is "mov,mp4,m4a,3gp,3g2,mj2").
inline constexpr const char* kInputFormats =
    // containers
    "mov,matroska,ogg,asf,avi,flv,mpeg,mpegts,nut,rm,"
    // streams made of segments
    "hls,"
    // plain audio
    "aac,ac3,eac3,aiff,amr,ape,au,caf,dsf,dts,dtshd,flac,loas,mlp,mp3,mpc,mpc8,shn,tak,"
    "truehd,tta,voc,w64,wav,wv,xwma,"
    // tracker modules and game music, read whole from the input
    "libopenmpt,libgme";

}  // namespace decoder
