// Runs the real bot with the stand-in client in a temporary base directory
// and drives Debian's Chromium through playwright-core.
//
// Environment: VCJUKE_BINARY and STANDIN_CLIENT (set by CTest), CHROMIUM
// (default /usr/bin/chromium).
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const STARTUP_LIMIT_MS = 60000;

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

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration sets it)`);
  return value;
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

export class Bot {
  static async start() {
    const bot = new Bot();
    await bot.#start();
    return bot;
  }

  async #start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vcjuke-browser-'));
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    fs.symlinkSync(need('VCJUKE_BINARY'), path.join(this.dir, 'vcjuke'));
    fs.writeFileSync(path.join(this.dir, 'config.ini'),
      `HW3Path = "${need('STANDIN_CLIENT')}"\nListenPort = ${this.port}\nEnableWebStream = true\n`);
    // An admin token for the administrator page; the bot stores its digest.
    const made = execFileSync(path.join(this.dir, 'vcjuke'), ['-gentoken', '-RunningAsRootIsEvilAndIKnowThat'],
      { cwd: this.dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    const token = /AUTH-TOKEN: (\S+)/.exec(made);
    if (!token) throw new Error(`no admin token in: ${made}`);
    this.adminToken = token[1];

    this.output = '';
    this.recordDir = path.join(this.dir, 'standin-records');
    this.process = spawn(path.join(this.dir, 'vcjuke'), ['-RunningAsRootIsEvilAndIKnowThat'], {
      cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, STANDIN_RECORD_DIR: this.recordDir },
    });
    this.process.stdout.on('data', (d) => { this.output += d; });
    this.process.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve({ code, signal })));
    this.botId = await waitFor('the bot to answer with its identifier', async () => {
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

  // The stand-in's records of the HTTP requests the bot sent to it.
  standinRequests() {
    const file = path.join(this.recordDir, 'requests.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)
      .map((line) => { try { return JSON.parse(line); } catch { return null; } }).filter(Boolean);
  }

  async stop() {
    if (this.process && this.process.exitCode === null) {
      this.process.kill('SIGTERM');
      let timer;
      const end = await Promise.race([this.exited, new Promise((r) => { timer = setTimeout(() => r(null), 20000); })]);
      clearTimeout(timer);
      if (!end) this.process.kill('SIGKILL');
    }
    if (this.dir && !process.env.KEEP_BROWSER_TEST_DIR) fs.rmSync(this.dir, { recursive: true, force: true });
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

// A page that records what the browser reports: console errors and every
// response with a status of 400 or more.
export async function openPage(browser, bot, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, baseURL: bot.base });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`${r.status()} ${r.request().method()} ${r.url()}`); });
  return page;
}

export async function loginThroughForm(page, bot, username = 'admin', password = 'wicker') {
  await page.goto('/');
  await page.locator('#login-user').fill(username);
  await page.locator('#login-password').fill(password);
  await page.locator('#login-password').press('Enter');
  await page.locator('.statusbar .status-user').filter({ hasText: username }).waitFor();
}

export function sha256(data) { return crypto.createHash('sha256').update(data).digest('hex'); }

// A short tone made by ffmpeg, as an Ogg/Opus or MP3 file.
export function makeTone(dir, name, seconds = 30) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-metadata', 'title=Test tone', '-metadata', 'artist=ffmpeg', file]);
  return file;
}
