/*
 * Exposes the hello text as bytes, viewing it without a copy.
 */
#include "playback/audio_framing.h"

namespace vcjuke {

std::span<const uint8_t> HelloBytes() {
    return {reinterpret_cast<const uint8_t*>(kHelloDatagram.data()), kHelloDatagram.size()};
}

}  // namespace vcjuke
