// What the bot sends to the plug-in besides requests: the hello datagram and
// the audio of one mixer tick cut into datagrams.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vcjuke {

// Sent when a client may have started and whenever a new source is taken up.
inline constexpr std::string_view kHelloDatagram = "HWBOT/01::::HELO";

// Audio datagrams are raw 48 kHz stereo s16le, sent straight from the tick buffer.
static_assert(std::endian::native == std::endian::little,
              "audio datagrams are little-endian samples sent without conversion");

// Payload size of every audio datagram but the last of a tick.
inline constexpr std::size_t kAudioDatagramBytes = 1500;

std::span<const uint8_t> HelloBytes();

// Cuts a tick into datagrams and calls `send` with each, in order, as views
// into `tick` (no copy). `tick` is the whole tick buffer as bytes, `filled`
// the number of 16-bit samples mixed into it. Datagrams of 1500 bytes cover
// the mixed bytes; the last one runs on to the end of the tick buffer, so a
// tick in which anything was mixed always sends the whole buffer (the tail
// being silence). Nothing is sent when `filled` is 0. `filled` beyond the
// buffer counts as the whole buffer.
template <class Send>
void ForEachAudioDatagram(std::span<const uint8_t> tick, std::size_t filled, Send&& send) {
    const std::size_t mixed = filled * 2 < tick.size() ? filled * 2 : tick.size();
    for (std::size_t offset = 0; offset < mixed; offset += kAudioDatagramBytes) {
        if (mixed - offset > kAudioDatagramBytes) {
            send(tick.subspan(offset, kAudioDatagramBytes));
        } else {
            send(tick.subspan(offset));
        }
    }
}

}  // namespace vcjuke
