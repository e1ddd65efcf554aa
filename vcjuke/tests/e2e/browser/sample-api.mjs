// Sample answers for the API routes of a bot with a small library, for the
// README's screenshots: the real bot answers what it serves, this fills in
// what it does not serve yet (the router sends those paths into the
// application with a 301). Shapes follow the bot's replies.
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

export function sampleApi() {
  const files = [
    { uuid: uuid(1), parent: '', type: 'folder', title: 'Evening' },
    { uuid: uuid(2), parent: uuid(1), type: '', codec: '-', duration: 215000, bitrate: 192000, channels: 2, samplerate: 44100, filesize: 5160000, filename: 'harbour-lights.mp3', title: 'Harbour Lights', artist: 'The Tidewater Trio', album: 'Low Tide' },
    { uuid: uuid(3), parent: '', type: '', codec: '-', duration: 187000, filename: 'northern-road.ogg', title: 'Northern Road', artist: 'Mira Holt', album: 'Passages' },
    { uuid: uuid(4), parent: '', type: '', codec: '-', duration: 242000, filename: 'copper-sky.flac', title: 'Copper Sky', artist: 'Mira Holt', album: 'Passages' },
    { uuid: uuid(5), parent: '', type: 'url', title: 'Community radio', filename: '' },
    { uuid: uuid(6), parent: '', type: '', codec: '-', duration: 163000, filename: 'small-hours.mp3', title: 'Small Hours', artist: 'Quiet Engines', album: 'Night Shift' },
  ];
  const playlists = [{ uuid: uuid(20), name: 'Warm-up', entries: [uuid(3), uuid(2), uuid(6)] }, { uuid: uuid(21), name: 'Late night', entries: [uuid(4)] }];
  const instance = uuid(30);
  const instances = [{ uuid: instance, nick: 'Melodrift', running: true, mainInstance: true }, { uuid: uuid(31), nick: 'Lounge', running: false, mainInstance: false }];
  let queue = [uuid(4), uuid(6)];
  const status = { currentTrack: files[1], position: 83000, running: true, playing: true, playlist: uuid(20), playlistTrack: 1,
    shuffle: false, repeat: true, volume: 45, needsRestart: false, queueLen: 2, queueVersion: 3, modes: 1 };
  const settings = { nick: 'Melodrift', mode: 0, serverHost: '127.0.0.1', serverPort: 9987, serverPassword: '', channelName: '2',
    channelPassword: '', announce: true, announceString: 'Now playing: %s', identity: '', enableDucking: true, duckingVolume: 30,
    channelCommander: false, stickToChannel: false, ttsExternalURL: '', ttsDefaultLocale: 'en', ignoreChatServer: false,
    ignoreChatPrivate: false, ignoreChatChannel: false, idleTrack: `playlist://${uuid(20)}`, startupTrack: '' };
  const channels = [{ id: 1, parent: 0, name: 'Lobby', clients: [{ uid: 'q8ZC1s', nick: 'Ana' }] },
    { id: 2, parent: 0, name: 'Music', clients: [{ uid: 'bot', nick: 'Melodrift' }, { uid: 'Jx3p0a', nick: 'Ben' }] },
    { id: 3, parent: 2, name: 'Requests', clients: [] }];
  const now = Math.floor(Date.now() / 1000);
  const log = [{ m: 'LOGIN [admin] OK', t: now - 300, s: 3 }, { m: 'PLAY [admin] Harbour Lights OK', t: now - 200, s: 3 },
    { m: 'Ducking for 1 talker', t: now - 100, s: 4 }, { m: 'Decoder: stream ended early', t: now - 60, s: 2 }];
  const users = [{ id: uuid(40), username: 'admin', privileges: 2147483647, isAdmin: 1, locked: 0, hwuid: null, hwgid: null },
    { id: uuid(41), username: 'ana', privileges: 1 + 4096 + 8192, isAdmin: 0, locked: 0, hwuid: 'q8ZC1s', hwgid: null }];
  const events = [{ id: 5, name: 'EVENT_MESSAGE_PRIVATE', params: [{ field: 'id', type: '*string', label: 'Client-ID' }, { field: 'message', type: '*string', label: 'Message' }] },
    { id: 12, name: 'EVENT_TIMER', params: [{ field: 'interval', type: '*uint32', label: 'Interval (in seconds)' }] }];
  const actions = [{ id: 20, name: 'ACTION_PLAYBACK_FILE', params: [{ field: 'fileUUID', type: 'file', label: 'File' }] },
    { id: 22, name: 'ACTION_SAY', params: [{ field: 'text', type: 'string', label: 'Text' }] }];
  const rules = { [uuid(50)]: { uuid: uuid(50), active: false, priority: 0, name: 'Greeting', type: 5, filters: { message: 'hello' },
    actions: [{ type: 22, params: { text: 'Hello there' } }] } };
  const jobs = [{ uuid: uuid(60), url: 'https://video.example/watch?v=abc', size: '3.45MiB', perc: '62.0', status: 'downloading',
    trackuuid: '', msg: '', eta: '00:04', bw: '1.20MiB', play: false, done: false, temp: false }];
  const stations = [{ n: 'Coastline FM', u: 'http://radio.example/coast', g: 'ambient', b: '128' },
    { n: 'Jazz Corner', u: 'http://radio.example/jazz', g: 'jazz', b: '192' }];
  const info = { bot: { id: 'sample', alias: 'studio', spaceUsed: '36520000', limitSpace: 2048, limitFiles: 0, limitPlaylists: 0,
    limitInstances: 4, limitUsers: 0, limitDownloadRate: 0, limitDownloadSize: 0, locked: 0, deleted: 0, disallowDownload: 0 },
  usageMemory: 42.5, system: { codecs: ['aac', 'flac', 'mp3', 'opus', 'vorbis'], formats: ['mp3', 'ogg', 'wav'] } };

  const ok = { success: true };
  const json = (body, status = 200) => ({ status, body });
  const routes = [
    ['GET', /^\/api\/v1\/bot\/instances$/, () => json(instances)],
    ['GET', /\/status$/, () => json(status)],
    ['GET', /\/settings$/, () => json(settings)],
    ['POST', /\/settings$/, () => json(ok)],
    ['GET', /\/channels$/, () => json(channels)],
    ['GET', /\/recent$/, () => json(['Copper Sky', 'Northern Road', 'Harbour Lights'])],
    ['GET', /\/i\/[^/]+\/log$/, () => json(log)],
    ['GET', /^\/api\/v1\/bot\/log$/, () => json(log)],
    ['GET', /\/queue$/, () => json(queue)],
    ['PATCH', /\/queue$/, (body) => { queue = body; return json(ok); }],
    ['GET', /^\/api\/v1\/bot\/files$/, () => json(files)],
    ['GET', /^\/api\/v1\/bot\/uploadInfo$/, () => json({ maxSize: 83886080 })],
    ['GET', /^\/api\/v1\/bot\/playlists$/, () => json(playlists.map((p) => ({ uuid: p.uuid, name: p.name, count: p.entries.length })))],
    ['GET', /^\/api\/v1\/bot\/playlists\/([^/]+)$/, (b, m) => json(playlists.find((p) => p.uuid === m[1]) || { success: false, code: 404, error: 'Playlist not found' })],
    ['POST', /^\/api\/v1\/bot\/playlists\/([^/]+)\/move$/, (b, m) => {
      const e = playlists.find((p) => p.uuid === m[1]).entries;
      if (b.index >= e.length || b.target >= e.length || b.index === b.target) return json({ success: false });
      const [x] = e.splice(b.index, 1);
      e.splice(b.index > b.target ? b.target : b.target - 1, 0, x);
      return json(ok);
    }],
    ['GET', /^\/api\/v1\/bot\/users$/, () => json(users)],
    ['GET', /^\/api\/v1\/bot\/rules\/events$/, () => json(events)],
    ['GET', /^\/api\/v1\/bot\/rules\/actions$/, () => json(actions)],
    ['GET', /\/rules$/, () => json(rules)],
    ['GET', /^\/api\/v1\/bot\/info$/, () => json(info)],
    ['GET', /^\/api\/v1\/bot\/jobs$/, () => json(jobs)],
    ['GET', /^\/api\/v1\/bot\/stations$/, () => json(stations)],
    ['GET', /^\/api\/v1\/bot\/searchExt$/, () => json([{ plugin: 'music', title: 'Harbour Lights (live)', artist: 'The Tidewater Trio', len: 251000, type: 'track', url: 'sealed' }])],
    ['GET', /^\/api\/v1\/bots$/, () => json([info.bot])],
    ['GET', /^\/api\/v1\/bots\/[^/]+$/, () => json(info.bot)],
    ['GET', /^\/api\/v1\/multicastRules$/, () => json({ 'udp://239.0.0.1:5004': 'Studio feed' })],
    ['POST', /./, () => json(ok)],
  ];

  // Installs the samples on a page; the real bot keeps what it serves.
  return async function install(page, bot) {
    const served = new Map();
    await page.route('**/api/v1/**', async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const key = `${req.method()} ${url.pathname}`;
      if (!served.has(key)) served.set(key, !(await bot.missing(req.method(), url.pathname, { probe: req.method() !== 'GET', token: (req.headers().authorization || '').slice(7) })));
      if (served.get(key)) return route.continue();
      const hit = routes.find(([method, re]) => method === req.method() && re.test(url.pathname));
      if (!hit) return route.continue();
      let body = null;
      try { body = req.postDataJSON(); } catch { body = null; }
      const answer = hit[2](body, url.pathname.match(hit[1]));
      return route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    });
  };
}
