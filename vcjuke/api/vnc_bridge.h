// The VNC websocket bridge: GET /api/v1/bot/vnc?token=<session token> joins
// a browser's VNC view to the VNC server of the client screen 0 (x11vnc on
// 127.0.0.1:5900, started for the instance on screen 0 when StartVNC is
// set).
//
// Admission, in this order (refusals answer the status with its reason
// phrase as plain text and open nothing):
//   token not decodable or not correctly signed       403
//   bot unknown                                       404
//   bot locked                                        403
//   user unknown, or not the user the token names     401
//   EnableDebugConsole off, or user locked            403 ("VNC User locked.")
//   user without PRIV_LOGIN or PRIV_EDITBOT           403 ("VNC User may not login")
//   session older than 24 h or than the last
//     password change                                 403
//   the instance on screen 0 is not the token's bot's 403
// then "VNC [<name>] OK" on the bot's log. A VNC server that cannot be
// reached ends the request with an empty 200 and a process-log line. An
// "Origin" naming another host than "Host" gets 403; a request that is not
// a websocket handshake gets 400 from the websocket layer.
//
// Traffic: VNC bytes go to the browser as binary messages of at most 32768
// bytes each; binary messages from the browser go to the VNC server as they
// are, text messages as the bytes of their standard Base64. The reply header
// "Sec-WebSocket-Protocol" is "binary". The bridge ends, closing both
// connections, when either side fails or closes, and when the web server
// stops.
//
// Threads: the bridge runs on the request's thread, both directions on its
// connection's event loop; bridges share nothing.
#pragma once

#include <cstdint>
#include <string>

#include "router/http.h"

namespace vcjuke {

struct VncBridgeOptions {
    std::string vncHost = "127.0.0.1";
    std::uint16_t vncPort = 5900;
};

// Bytes read from the VNC server per message to the browser.
inline constexpr std::size_t kVncCopyBufferBytes = 32768;
// The largest message taken from the browser; VNC client messages are far
// smaller.
inline constexpr std::size_t kMaxBrowserMessageBytes = 1 << 20;

// The route handler for a VNC server at the given address.
router::HandlerFunc MakeVncBridge(VncBridgeOptions options);

}  // namespace vcjuke
