// Takes the README's screenshots of the main views into docs/:
//   VCJUKE_BINARY=build/vcjuke/vcjuke STANDIN_CLIENT=build/standin/hw3client-standin \
//     node vcjuke/tests/e2e/browser/screenshots.mjs
// The real bot with the stand-in client, filled through its API: tones made
// by ffmpeg under made-up titles, a folder, playlists, a queue and a user;
// the radio directory, the search hit and the download come from the
// loopback stand-ins of the outside services (harness.mjs).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Bot, launchBrowser, loginThroughForm, makeTone, openPage, waitFor } from './harness.mjs';

const docs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../docs');
const TRACKS = [
  ['Harbour Lights', 'The Tidewater Trio', 'Low Tide', 215],
  ['Northern Road', 'Mira Holt', 'Passages', 187],
  ['Copper Sky', 'Mira Holt', 'Passages', 242],
  ['Small Hours', 'Quiet Engines', 'Night Shift', 163],
];

async function json(bot, method, route, token, body) {
  const res = await bot.request(method, route, { token, body });
  const text = await res.text();
  if (res.status >= 400) throw new Error(`${method} ${route} answered ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

async function fill(bot) {
  const token = await bot.login();
  const ids = {};
  for (const [title, artist, album, seconds] of TRACKS) {
    const file = makeTone(bot.dir, `${title.replace(/\W+/g, '-').toLowerCase()}.mp3`, seconds);
    const res = await bot.request('POST', `/api/v1/bot/upload?filename=${encodeURIComponent(path.basename(file))}`,
      { token, body: new Uint8Array(fs.readFileSync(file)), headers: { 'Content-Type': 'application/octet-stream' } });
    ids[title] = (await res.json()).uuid;
    await json(bot, 'PATCH', `/api/v1/bot/files/${ids[title]}`, token, { title, artist, album });
  }
  await json(bot, 'POST', '/api/v1/bot/folders', token, { name: 'Evening', parent: '' });
  const folder = (await json(bot, 'GET', '/api/v1/bot/files', token)).find((f) => f.type === 'folder').uuid;
  await json(bot, 'PATCH', `/api/v1/bot/files/${ids['Small Hours']}`, token, { parent: folder });
  await json(bot, 'POST', '/api/v1/bot/url', token, { url: 'http://radio.example/community', title: 'Community radio', parent: '' });

  for (const name of ['Warm-up', 'Late night']) await json(bot, 'POST', '/api/v1/bot/playlists', token, { name });
  const lists = await json(bot, 'GET', '/api/v1/bot/playlists', token);
  const warmUp = lists.find((p) => p.name === 'Warm-up').uuid;
  const lateNight = lists.find((p) => p.name === 'Late night').uuid;
  await json(bot, 'POST', `/api/v1/bot/playlists/${warmUp}`, token,
    { uuids: [ids['Northern Road'], ids['Harbour Lights'], ids['Small Hours']] });
  await json(bot, 'POST', `/api/v1/bot/playlists/${lateNight}`, token, { uuid: ids['Copper Sky'] });

  await json(bot, 'POST', '/api/v1/bot/users', token,
    { username: 'ana', password: 'sample-password-1', privileges: 1 + 2 + 4096 + 8192 });

  const instance = (await json(bot, 'GET', '/api/v1/bot/instances', token)).find((i) => i.mainInstance).uuid;
  const inst = `/api/v1/bot/i/${instance}`;
  await bot.firstClientRunEnded(token);
  await json(bot, 'POST', `${inst}/spawn`, token);
  await bot.clientListening();
  await json(bot, 'POST', `${inst}/settings`, token, { nick: 'Melodrift', announce: true });
  await json(bot, 'POST', `${inst}/play/byList/${warmUp}/1`, token);
  for (const id of [ids['Copper Sky'], ids['Northern Road']]) await json(bot, 'POST', `${inst}/queue/append/${id}`, token);
  await waitFor('the radio directory', async () => (await json(bot, 'GET', '/api/v1/bot/stations?q=o', token)).length > 0);
  await json(bot, 'POST', '/api/v1/bot/jobs', token, { url: `${bot.outside.base}/downloads/live-session.mp3` });
  await waitFor('the download', async () => (await json(bot, 'GET', '/api/v1/bot/jobs', token)).every((j) => j.done), 120000);
  return { warmUp };
}

const bot = await Bot.start();
const browser = await launchBrowser();
try {
  const { warmUp } = await fill(bot);
  const page = await openPage(browser, bot, { width: 1280, height: 800 });
  await page.goto('/');
  await page.locator('#login-user').fill('admin');
  await page.screenshot({ path: path.join(docs, 'webapp-login.png') });
  await loginThroughForm(page, bot);
  const shots = [
    ['player', 'webapp-player.png'],
    ['library', 'webapp-library.png'],
    [`playlists/${warmUp}`, 'webapp-playlist.png'],
    ['settings', 'webapp-settings.png'],
    ['users', 'webapp-users.png'],
    ['radio', 'webapp-radio.png', '#radio-q', 'o', '.station-rows tr'],
    ['search', 'webapp-search.png', '#search-q', 'loopback', '.result-rows tr'],
    ['downloads', 'webapp-downloads.png', null, null, '.job-rows tr'],
  ];
  for (const [view, file, box, query, rows] of shots) {
    await page.goto(`/#/${view}`);
    await page.locator('#view-title').waitFor();
    if (box) {
      await page.locator(box).fill(query);
      await page.locator(box).press('Enter');
    }
    if (rows) await page.locator(rows).filter({ has: page.locator('button, td:nth-child(2)') }).first().waitFor();
    await page.locator('.statusbar .state-playing').waitFor();
    await page.waitForLoadState('networkidle');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.screenshot({ path: path.join(docs, file) });
  }
  const phone = await openPage(browser, bot, { width: 390, height: 844 });
  await loginThroughForm(phone, bot);
  await phone.evaluate(() => localStorage.setItem('theme', 'darkly'));
  await phone.reload();
  await phone.locator('.player-title', { hasText: 'Harbour Lights' }).waitFor();
  await phone.screenshot({ path: path.join(docs, 'webapp-phone.png') });
  console.log(`screenshots written to ${docs}`);
} finally {
  await browser.close();
  await bot.stop();
}
