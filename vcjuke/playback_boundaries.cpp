// Stand-ins for operations that the client link and the playlists provide,
// so that playback runs before they land. Each goes when its owner's real
// one arrives:
//   SendBytes, ChatChannel   -> the client link (plug-in socket and requests)
//   PlaylistPlayById         -> the playlists
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bot.h"
#include "bot_instance.h"
#include "media_info.h"
#include "playlist.h"
#include "user.h"

namespace vcjuke {

namespace {

// One unbound datagram socket for every instance (sendto is thread-safe).
int SharedDatagramSocket() {
    static const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

}  // namespace

void BotInstance::SendBytes(std::span<const uint8_t> datagram) {
    const int fd = SharedDatagramSocket();
    if (fd < 0 || Port <= 0 || Port > 65535) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(Port));
    if (::inet_pton(AF_INET, Host.empty() ? "127.0.0.1" : Host.c_str(), &to.sin_addr) != 1) return;
    // The result is ignored: a lost datagram is replaced by the next tick.
    (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool BotInstance::ChatChannel(const std::string& /*message*/) {
    return false;  // no plug-in requests yet
}

bool BotInstance::PlaylistPlayById(const std::shared_ptr<Playlist>& playlist, int64_t position,
                                   const User* user) {
    std::shared_ptr<Bot> bot = OwnerBot.lock();
    if (!playlist || !bot) return false;
    std::shared_ptr<MediaInfo> item;
    {
        std::lock_guard bot_lock(bot->Lock);
        std::lock_guard playlist_lock(playlist->Lock);
        if (position < 0 || position >= static_cast<int64_t>(playlist->Entries.size())) {
            return false;
        }
        auto it = bot->FileByHash.find(playlist->Entries[static_cast<std::size_t>(position)]);
        if (it != bot->FileByHash.end()) item = it->second;
    }
    if (!item) return false;
    std::optional<User> who = user ? std::optional<User>(*user) : std::nullopt;
    std::thread([self = shared_from_this(), item, who] {
        self->Play(item, who ? &*who : nullptr);
    }).detach();
    std::lock_guard lock(MutexInstance);
    CurrentPlaylist = playlist->UUID;
    CurrentPlaylistTrack = position;
    return true;
}

}  // namespace vcjuke
