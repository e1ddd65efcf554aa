#!/usr/bin/env python3
"""Writes the harnesses' hand-made seeds into corpus/<harness>/ (which may also keep inputs that
fuzzing runs found). Usage: make_seeds.py"""
import base64
import hashlib
import hmac
import json
import os

here = os.path.dirname(os.path.abspath(__file__))


def save(corpus, name, data):
    os.makedirs(os.path.join(here, "corpus", corpus), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(here, "corpus", corpus, name), "wb") as f:
        f.write(data)


def varint(v):
    out = bytearray()
    while v >= 128:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def snappy_literal(data):
    """A raw Snappy block holding the data as literals (valid, uncompressed)."""
    out = bytearray(varint(len(data)))
    for i in range(0, len(data), 256):
        chunk = data[i:i + 256]
        if len(chunk) <= 60:
            out.append((len(chunk) - 1) << 2)
        else:
            out += bytes([60 << 2, len(chunk) - 1])
        out += chunk
    return bytes(out)


def token(record):
    text = json.dumps(record, separators=(",", ":")).encode()
    return base64.b64encode(snappy_literal(text))


key = bytes([1, 2, 3, 4, 5, 6, 7, 8] + [0] * 24)


def signed(user_id, bot, name, ts, purpose=""):
    sig = hmac.new(key, (bot + name + str(ts) + purpose).encode(), hashlib.sha256).hexdigest()
    return {"i": user_id, "b": bot, "u": name, "t": ts, "s": sig}


# tokens: session and transit tokens, broken ones, admin bearer headers.
save("tokens", "session", token(signed("6f1c0a52", "bot-1", "admin", 1699999000)))
save("tokens", "sso", token(signed("INVALID", "bot-1", "dj", 1699999990, "sso")))
save("tokens", "stream", token(signed("6f1c0a52", "bot-1", "dj", 1699999990, "stream")))
save("tokens", "wrong_types", token({"i": 1, "b": None, "u": ["x"], "t": "12"}))
save("tokens", "huge_time", token({"i": "a", "b": "b", "u": "c", "t": 18446744073709551615}))
save("tokens", "bad_snappy", base64.b64encode(b"\xff\xff\xff\xff\x0f" + b"{}"))
save("tokens", "bearer", "Bearer " + base64.b64encode(bytes(range(16))).decode())
save("tokens", "bearer_two_blanks", "bearer  AAAAAAAAAAAAAAAAAAAAAA==")

# jsonex: request bodies and stored records.
save("jsonex", "record", json.dumps({
    "text": "caf\u00e9 <b>", "signed": -42, "unsigned": 18446744073709551615, "small": 7,
    "byte": 255, "flag": True, "real": 1.5e10, "single": 0.25, "exact": 12345678901234567890123,
    "alias": None, "quoted": "-12", "bytes": "AQID", "created": "2024-01-01T00:00:00.5-02:30",
    "made": "1970-01-02T00:00:00Z", "tags": ["a", "b"],
    "children": {"x": {"name": "n", "count": 3}}, "child": {"name": "c"}, "groups": [1, 2, 3]}))
save("jsonex", "case_keys", '{"TEXT":"x","Signed":1,"GROUPS":null,"child":null}')
save("jsonex", "mismatch", '{"signed":1.5,"small":4294967296,"byte":-1,"bytes":"!!","made":"yesterday"}')
save("jsonex", "escapes", '{"text":"\\ud83d\\ude00\\u2028\\ud800","tags":[]}')
save("jsonex", "nested", '{"children":{"a":{"count":1e2}},"quoted":"\\"1\\""}')
save("jsonex", "not_object", "[1, 2, {\"a\": null}]")
save("jsonex", "time_out_of_range", '{"made":"0731-01-02T00:00:00Z","created":"9999-12-31T23:59:59Z"}')

# plug-in event datagrams.
save("plugin_events", "signal", "{}")
save("plugin_events", "chat", json.dumps({"t": 1, "m": 2, "i": 17, "u": "Xyz0dGVzdA==",
                                          "n": "Nick Name", "msg": "!play song", "c": 5,
                                          "g": [6, 8]}))
save("plugin_events", "talkers", '{"t":2,"c":3}')
save("plugin_events", "moved", '{"t":3,"c":12}')
save("plugin_events", "unknown_type", '{"t":99,"x":[1]}')
save("plugin_events", "wrong_types", '{"t":1,"m":"2","g":[-1],"msg":5}')

# chat messages.
for name, message in [("play", "!play never gonna"), ("queue_next", "!qn some song"),
                      ("password", "!password hunter2"), ("volume", "!vol 55"),
                      ("sayex", "!sayex en-US hello there"), ("register", "!register dj"),
                      ("multiline", "!search a\nb"), ("previous", "!previous"),
                      ("longest", "!play " + "a" * 8180)]:
    save("chat_commands", name, message)

# config.ini.
save("config", "full", """HW3Path = "/opt/hw3/client"
ListenHost = "127.0.0.1"
ListenPort = 8087
SecretKey = [1, 2, 3, 255]
LogLevel = 2
UploadLimit = 0
UseSSL = false
Token = [0, 1, 2]
DefaultAdminPassword = "wicker"

[StreamRewrites]
"https://a.example/" = "https://b.example/"

[Plugins]
[Plugins.search]
enabled = true
weights = [1.5, 2.0]
when = 1979-05-27T07:32:00Z
""")
save("config", "case_keys", 'listenport = 9000\nhostname = "bot.example"\nmtu = 1200\n')
save("config", "wrong_type", 'ListenPort = "eighty"\n')
save("config", "bad_toml", 'ListenHost = "unterminated\n[[x]\n')
save("config", "plugins_nested", '[Plugins.a.b]\nc = { d = [ { e = "f" } ] }\n"quoted key" = 1\n')
# A rewrite prefix with an apostrophe once saved to a file that did not parse.
save("config", "rewrite_apostrophe", '[StreamRewrites]\n"\'"=""')
# The saved form: tables as dotted keys, so that an appended key is top-level.
save("config", "dotted_tables", 'Plugins.a."b c".d = {}\nPlugins.a.e = [{ f = 1e300 }, []]\n'
     'StreamRewrites = {}\nListenPort = 1\n')

# connect URL settings: host, port, nick, password, channel, channel password (one a line).
save("connect_url", "plain", "hw3.example\n9987\nMusic Bot\nse cret\n12\nch pw")
save("connect_url", "named_channel", "10.0.0.1\n1\nDJ\n\nLobby / Music\n")
save("connect_url", "injection", "host?password=x&cid=1#\n-5\na&b=c\n%&=\n-9223372036854775808\n&")
save("connect_url", "unicode", "h\u00f6st\n99999999999999999999\n\u00e9\u00e8\n\u2603\n+1\n\x00")

# content sniffing: reply bodies.
save("content_sniff", "html", "  <!DOCTYPE html><html><body>x</body></html>")
save("content_sniff", "png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(20))
save("content_sniff", "ogg", b"OggS\x00\x02" + bytes(40))
save("content_sniff", "json", '{"success":true}')
save("content_sniff", "utf16_bom", b"\xfe\xff\x00<\x00h")
save("content_sniff", "binary", bytes(range(256)))
save("content_sniff", "mp3", b"ID3\x03\x00\x00\x00\x00\x00\x00" + bytes(30))

# router: a method selector byte, then the request target.
for name, method, target in [("api", 0, "/api/v1/bots/abc?x=1"),
                             ("dots", 0, "/api/v1/bot/../bot/./playlists/%2Fa/"),
                             ("case", 0, "/API/V1/BOTID"), ("slashes", 1, "//api//v1/bot/login/"),
                             ("static", 0, "/static/js/../../etc/passwd"),
                             ("absolute", 2, "http://host/api/v1/bot/playlists/7?y"),
                             ("star", 5, "*"), ("escapes", 0, "/stream/%zz%41"),
                             ("root_twice", 2, "//")]:
    save("router", name, bytes([method]) + target.encode())

# HTTP requests as a client sends them on one connection.
save("http_request", "get", "GET /api/v1/botId?x=1 HTTP/1.1\r\nHost: a\r\n\r\n")
save("http_request", "post_length",
     "POST /api/v1/bot/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
     "Content-Length: 31\r\n\r\n{\"username\":\"a\",\"password\":\"b\"}")
save("http_request", "chunked",
     "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n")
save("http_request", "pipelined",
     "GET /a HTTP/1.1\r\nHost: a\r\n\r\nHEAD /b HTTP/1.1\r\nHost: a\r\n\r\n"
     "GET /c HTTP/1.0\r\n\r\n")
save("http_request", "expect_continue",
     "PUT /f HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd")
save("http_request", "bad_target", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n")
save("http_request", "both_lengths",
     "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
save("http_request", "long_body",
     "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + "y" * 5000)
