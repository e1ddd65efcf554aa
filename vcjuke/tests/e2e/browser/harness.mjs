// Runs the real bot with the stand-in client in a temporary base directory
// and drives Debian's Chromium through playwright-core.
//
// Environment: VCJUKE_BINARY and STANDIN_CLIENT (set by CTest), CHROMIUM
// (default /usr/bin/chromium), BROWSER_WEB_DIR (optional: the bot serves the
// application from this directory instead of the copy built into it, to try
// a changed or an older application without rebuilding the program).
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const REPOSITORY = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');

const STARTUP_LIMIT_MS = 60000;

// A port free on 127.0.0.1 right now. Any port-0 bind or outgoing
// connection elsewhere may take it before the program it is meant for binds
// it; Bot.start tries another port when that happens.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// What the bot says when its web port is taken; it runs on without a web
// interface.
const PORT_TAKEN = 'change ListenHost or ListenPort in config.ini';
class PortTaken extends Error {}

// A path from the environment, made absolute: the bot runs elsewhere.
function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration sets it)`);
  return path.resolve(value);
}

// Waits for a condition that an event of another process makes true: the
// process's own output or an answer on its port. The limit only guards
// against a hang; nothing depends on how long it takes.
export async function waitFor(what, probe, limitMs = STARTUP_LIMIT_MS) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Debian's downloader, which the download scenario drives for real.
const YT_DLP = '/usr/bin/yt-dlp';

// The services the bot reaches outside, played on 127.0.0.1: the radio
// directory (/yp.xml), the music-search proxy (/get_by_search, an M3U list)
// and audio files for the stations, the search hit and the downloads (any
// path ending in .mp3). Records the requests it answered. Without
// `radioDirectory` the directory answers 404, as a service that is gone.
export class OutsideWorld {
  static async start(dir, { radioDirectory = true } = {}) {
    const world = new OutsideWorld();
    world.radioDirectory = radioDirectory;
    world.tone = fs.readFileSync(makeTone(dir, 'outside-tone.mp3', 20));
    world.requests = [];
    world.server = http.createServer((req, res) => world.#answer(req, res));
    await new Promise((resolve) => world.server.listen(0, '127.0.0.1', resolve));
    world.port = world.server.address().port;
    world.base = `http://127.0.0.1:${world.port}`;
    return world;
  }

  #answer(req, res) {
    this.requests.push(`${req.method} ${req.url}`);
    const url = new URL(req.url, this.base);
    const reply = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    if (url.pathname === '/yp.xml' && this.radioDirectory) {
      const entry = (name, genre, bitrate) => `<entry><server_name>${name}</server_name>` +
        `<listen_url>${this.base}/radio/${genre}.mp3</listen_url><server_type>audio/mpeg</server_type>` +
        `<genre>${genre}</genre><bitrate>${bitrate}</bitrate></entry>`;
      return reply(200, 'text/xml', `<directory>${entry('Loopback Rock', 'rock', 128)}${entry('Loopback Jazz', 'jazz', 192)}</directory>`);
    }
    if (url.pathname === '/get_by_search') {
      return reply(200, 'audio/x-mpegurl', `#EXTM3U\n#EXTINF:20,Loopback Hit\n${this.base}/search/hit.mp3\n`);
    }
    if (url.pathname.endsWith('.mp3')) return reply(200, 'audio/mpeg', this.tone);
    return reply(404, 'text/plain', 'not here');
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The bot's release service, played by the stand-in of standin/releaseservice
// with a P-384 key of this run: serve() puts a manifest in place, release()
// makes a release the bot accepts (or, with a wrong signature, refuses).
export class ReleaseService {
  static async start(dir) {
    const service = new ReleaseService();
    service.root = path.join(dir, 'releases');
    fs.mkdirSync(service.root);
    const keys = crypto.generateKeyPairSync('ec', { namedCurve: 'secp384r1' });
    service.privateKey = keys.privateKey;
    service.publicKey = keys.publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
    const portFile = path.join(dir, 'release-port');
    service.process = spawn('python3', [path.join(REPOSITORY, 'standin/releaseservice/releaseservice.py'),
      '--root', service.root, '--port-file', portFile, '--log', path.join(dir, 'release-requests.jsonl')],
    { stdio: 'ignore' });
    const port = await waitFor('the release service to listen', async () =>
      fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8'), 10000);
    service.base = `http://127.0.0.1:${port}/vcjuke/updates/linux/amd64`;
    return service;
  }

  static digest(data) { return crypto.createHash('sha256').update(data).digest('base64'); }

  // The signature record: the lengths of r and s (16 bits, little endian),
  // then r and s without leading zero bytes.
  #record(data, key) {
    const rs = crypto.sign('sha256', data, { key, dsaEncoding: 'ieee-p1363' });
    const trim = (b) => { let i = 0; while (i < b.length - 1 && b[i] === 0) i++; return b.subarray(i); };
    const r = trim(rs.subarray(0, rs.length / 2)), s = trim(rs.subarray(rs.length / 2));
    return Buffer.concat([Buffer.from([r.length, 0, s.length, 0]), r, s]).toString('base64');
  }

  // A manifest entry for the release `data` as version `version`, signed by
  // this service's key, or by another one when `wrongKey`.
  entry(version, timestamp, data, { wrongKey = false, signed = true } = {}) {
    const key = wrongKey ? crypto.generateKeyPairSync('ec', { namedCurve: 'secp384r1' }).privateKey : this.privateKey;
    return { v: version, t: timestamp, h: ReleaseService.digest(data), s: signed ? this.#record(data, key) : '',
      b: 'stable', f: 1, p: [], c: [] };
  }

  serve(entries, releases = {}) {
    for (const [version, data] of Object.entries(releases)) fs.writeFileSync(path.join(this.root, `${version}-r.dat`), data);
    fs.writeFileSync(path.join(this.root, 'manifest.json'), JSON.stringify({ versions: entries }));
  }

  stop() {
    if (this.process.exitCode === null) this.process.kill('SIGTERM');
  }
}

// Options: `uploadLimit` (the UploadLimit key, bytes), `radioDirectory`
// (false: the directory service is gone, see OutsideWorld), `searchPlugin`
// (false: no music-search plug-in is configured), `downloader` (false: no
// YoutubeDLPath) and `releaseService` (true: self-updates go to a
// ReleaseService, `bot.releases`, and the bot runs from a file of its own,
// which an update replaces).
export class Bot {
  static async start(options = {}) {
    const bot = new Bot();
    await bot.#start(options);
    return bot;
  }

  async #start({ uploadLimit, radioDirectory = true, searchPlugin = true, downloader = true, releaseService = false } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vcjuke-browser-'));
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    this.outside = await OutsideWorld.start(this.dir, { radioDirectory });
    this.executable = path.join(this.dir, 'vcjuke');
    const releaseEnv = {};
    if (releaseService) {
      // An update replaces the file the bot was started by (a link would
      // lead it to the build's own program): a hard link, or a copy.
      try { fs.linkSync(need('VCJUKE_BINARY'), this.executable); } catch { fs.copyFileSync(need('VCJUKE_BINARY'), this.executable); }
      this.releases = await ReleaseService.start(this.dir);
      releaseEnv.VCJUKE_TEST_RELEASE_BASE = this.releases.base;
      releaseEnv.VCJUKE_TEST_RELEASE_KEY = this.releases.publicKey;
    } else {
      fs.symlinkSync(need('VCJUKE_BINARY'), this.executable);
    }
    const webDir = process.env.BROWSER_WEB_DIR;
    if (webDir) fs.symlinkSync(path.resolve(webDir), path.join(this.dir, 'static'));
    fs.writeFileSync(path.join(this.dir, 'config.ini'),
      `HW3Path = "${need('STANDIN_CLIENT')}"\nListenPort = ${this.port}\nEnableWebStream = true\n` +
      (downloader ? `YoutubeDLPath = "${YT_DLP}"\n` : '') + `FetchAllowedNetworks = ["127.0.0.1/32"]\n` + (uploadLimit ? `UploadLimit = ${uploadLimit}\n` : '') +
      (webDir ? 'EnableLocalFS = true\n' : '') +
      (searchPlugin ? `[Plugins.music]\nType = "GMusic"\nHostname = "127.0.0.1"\nPort = ${this.outside.port}\n` : ''));
    // An admin token for the administrator page; the bot stores its digest.
    const made = execFileSync(path.join(this.dir, 'vcjuke'), ['-gentoken', '-RunningAsRootIsEvilAndIKnowThat'],
      { cwd: this.dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    const token = /AUTH-TOKEN: (\S+)/.exec(made);
    if (!token) throw new Error(`no admin token in: ${made}`);
    this.adminToken = token[1];

    this.recordDir = path.join(this.dir, 'standin-records');
    const env = { ...process.env, STANDIN_RECORD_DIR: this.recordDir, VCJUKE_TEST_RADIO_DIRECTORY_URL: this.outside.base, ...releaseEnv };
    for (let attempt = 1; ; ++attempt) {
      try {
        await this.#run(env);
        return;
      } catch (error) {
        if (!(error instanceof PortTaken) || attempt === 5) throw error;
      }
      // Another program took the port in between: the same bot on another.
      this.process.kill('SIGTERM');
      await this.closed;
      this.port = await freePort();
      this.base = `http://127.0.0.1:${this.port}`;
      const config = path.join(this.dir, 'config.ini');
      fs.writeFileSync(config, fs.readFileSync(config, 'utf8').replace(/^ListenPort = .*$/m, `ListenPort = ${this.port}`));
    }
  }

  // Starts the bot and waits until it answers on its port; throws when it
  // ends first, and PortTaken when another program holds its port.
  async #run(env) {
    this.output = '';
    this.process = spawn(path.join(this.dir, 'vcjuke'), ['-RunningAsRootIsEvilAndIKnowThat'], {
      cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'], env,
    });
    this.process.stdout.on('data', (d) => { this.output += d; });
    this.process.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve({ code, signal })));
    this.closed = new Promise((resolve) => this.process.on('close', resolve));
    this.botId = await waitFor('the bot to answer with its identifier', async () => {
      if (this.output.includes(PORT_TAKEN)) throw new PortTaken(`the bot's port was taken:\n${this.output}`);
      if (this.process.exitCode !== null) throw new Error(`the bot ended early:\n${this.output}`);
      try {
        const reply = await (await fetch(`${this.base}/api/v1/botId`)).json();
        return reply.defaultBotId;
      } catch {
        return null;
      }
    });
  }

  // A raw API request, for set-up and for finding out which routes exist.
  async request(method, route, { token, body, headers = {} } = {}) {
    const h = { ...headers };
    if (token) h.Authorization = `Bearer ${token}`;
    if (body !== undefined && typeof body !== 'string' && !(body instanceof Uint8Array)) {
      body = JSON.stringify(body);
      h['Content-Type'] = 'application/json';
    }
    return fetch(`${this.base}${route}`, { method, headers: h, body, redirect: 'manual' });
  }

  async login(username = 'admin', password = 'wicker') {
    const reply = await (await this.request('POST', '/api/v1/bot/login',
      { body: { username, password, botId: this.botId } })).json();
    if (!reply.token) throw new Error(`login failed: ${JSON.stringify(reply)}`);
    return reply.token;
  }

  // Why a route cannot be used yet, or null when the bot serves it. The
  // router sends paths it does not know into the application (301 to "/#...")
  // and answers 405 when only another method is known. Routes that change
  // something are probed with GET, whose 405 tells that the route exists.
  async missing(method, route, options = {}) {
    const probe = options.probe ? 'GET' : method;
    const res = await this.request(probe, route, options);
    await res.arrayBuffer().catch(() => {});
    if (probe !== method && res.status === 405) return null;
    if (res.status === 404 || res.status === 405 ||
        (res.status === 301 && (res.headers.get('location') || '').startsWith('/#'))) {
      return `${method} ${route.replace(/[0-9a-f]{8}-[0-9a-f-]{27}/g, ':id')} is not served by this build yet (answers ${res.status})`;
    }
    return null;
  }

  // The stand-in's records: `requests` holds the HTTP requests the bot sent
  // to it, `lifecycle` its starts ("ready") and ends ("disconnected").
  standinRecords(name) {
    const file = path.join(this.recordDir, `${name}.jsonl`);
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)
      .map((line) => { try { return JSON.parse(line); } catch { return null; } }).filter(Boolean);
  }

  standinRequests() { return this.standinRecords('requests'); }

  // A new instance starts its client once by itself, so that the client
  // writes its settings, and stops it a few seconds later. A start asked for
  // meanwhile finds the client online and comes to nothing when that first
  // run is stopped: wait until the first client has ended (or another one
  // has started since).
  async firstClientRunEnded(token) {
    await waitFor('the first run of the client to end', async () => {
      const { first, events } = this.#clients();
      if (!first) return false;
      if (events.some((e) => e.pid !== undefined && e.pid !== first)) return true;
      if (!events.some((e) => e.pid === first && ['disconnected', 'exit', 'term'].includes(e.event))) return false;
      const list = await (await this.request('GET', '/api/v1/bot/instances', { token })).json();
      return list.every((i) => !i.running);
    });
  }

  // The bot counts a client as running from the moment it starts the
  // process; what it sends before the client listens is lost. Waits until a
  // client started after the first run listens; fails at once when it
  // cannot take the plug-in port.
  async clientListening() {
    await waitFor('a started client to listen', async () => {
      const { first, events } = this.#clients();
      const later = events.filter((e) => e.pid !== undefined && e.pid !== first);
      const refused = later.find((e) => e.reason === 'bind failed');
      if (refused) throw new Error(`the stand-in could not take port ${refused.port}: ${refused.error}`);
      return later.some((e) => e.event === 'ready');
    });
  }

  // The stand-in's lifecycle records and the process id of the client of the
  // first run (its first record that names a process).
  #clients() {
    const events = this.standinRecords('lifecycle');
    const first = events.find((e) => e.pid !== undefined);
    return { first: first && first.pid, events };
  }

  async stop() {
    if (this.process && this.process.exitCode === null) {
      this.process.kill('SIGTERM');
      let timer;
      const end = await Promise.race([this.exited, new Promise((r) => { timer = setTimeout(() => r(null), 20000); })]);
      clearTimeout(timer);
      if (!end) this.process.kill('SIGKILL');
    }
    if (this.outside) await this.outside.stop();
    if (this.releases) this.releases.stop();
    if (!this.dir) return;
    if (process.env.KEEP_BROWSER_TEST_DIR) fs.writeFileSync(path.join(this.dir, 'bot-output.log'), this.output);
    else fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
  '--no-first-run', '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];

// A headless Chromium with a profile of its own: playwright-core makes a
// fresh user-data directory for every launch and removes it afterwards.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// A page that records what the browser reports: console errors, page errors
// and every response with a status of 400 or more. A scenario that provokes
// a failed request on purpose says so first with
// page.expectFailure(status, method, path); problemsOf() then leaves out
// those responses and the console lines the browser writes about them, and
// reports an expected failure that never came.
export async function openPage(browser, bot, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, baseURL: bot.base });
  const page = await context.newPage();
  page.failedResponses = [];
  page.consoleErrors = [];
  page.expectedFailures = [];
  page.expectFailure = (status, method, pathname) => page.expectedFailures.push({ status, method, pathname, seen: false });
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push({ text: m.text(), url: m.location().url || '' }); });
  page.on('pageerror', (e) => page.consoleErrors.push({ text: `page error: ${e.message}`, url: '' }));
  page.on('response', (r) => {
    if (r.status() >= 400) page.failedResponses.push({ status: r.status(), method: r.request().method(), url: r.url() });
  });
  return page;
}

// What went wrong on the page apart from the failures it was told to expect.
export function problemsOf(page) {
  const expected = (status, url, method) => page.expectedFailures.find((e) => e.status === status &&
    (!method || e.method === method) && new URL(url, 'http://x').pathname === e.pathname);
  const problems = [];
  for (const r of page.failedResponses) {
    const hit = expected(r.status, r.url, r.method);
    if (hit) hit.seen = true;
    else problems.push(`${r.status} ${r.method} ${r.url}`);
  }
  for (const c of page.consoleErrors) {
    const status = /server responded with a status of (\d+)/.exec(c.text);
    if (status && c.url && expected(Number(status[1]), c.url)) continue;
    problems.push(`console: ${c.text}${c.url ? ` (${c.url})` : ''}`);
  }
  for (const e of page.expectedFailures) {
    if (!e.seen) problems.push(`expected ${e.status} ${e.method} ${e.pathname} never came`);
  }
  return problems;
}

// Logs in from the start page and waits for the player, the view the
// application turns to once the session is set up (a navigation before
// that would be overtaken by it).
export async function loginThroughForm(page, bot, username = 'admin', password = 'wicker') {
  await page.goto('/');
  await page.locator('#login-user').fill(username);
  await page.locator('#login-password').fill(password);
  await page.locator('#login-password').press('Enter');
  await page.locator('.statusbar .status-user').filter({ hasText: username }).waitFor();
  await page.locator('#view-title').filter({ hasText: 'Player' }).waitFor();
}

export function sha256(data) { return crypto.createHash('sha256').update(data).digest('hex'); }

// A short tone made by ffmpeg, as an Ogg/Opus or MP3 file.
export function makeTone(dir, name, seconds = 30) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-metadata', 'title=Test tone', '-metadata', 'artist=ffmpeg', file]);
  return file;
}
