// Takes the README's screenshots of the main views into docs/:
//   VCJUKE_BINARY=build/vcjuke/vcjuke STANDIN_CLIENT=build/standin/hw3client-standin \
//     node vcjuke/tests/e2e/browser/screenshots.mjs
// Routes the bot does not serve yet are answered with sample data
// (sample-api.mjs), so that every view shows what it is for.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Bot, launchBrowser, loginThroughForm, openPage } from './harness.mjs';
import { sampleApi } from './sample-api.mjs';

const docs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../docs');
const SHOTS = [
  ['player', 'webapp-player.png'],
  ['library', 'webapp-library.png'],
  ['playlists/00000000-0000-4000-8000-000000000020', 'webapp-playlist.png'],
  ['settings', 'webapp-settings.png'],
  ['users', 'webapp-users.png'],
];

const bot = await Bot.start();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, bot, { width: 1280, height: 800 });
  await page.goto('/');
  await page.locator('#login-user').fill('admin');
  await page.screenshot({ path: path.join(docs, 'webapp-login.png') });
  await sampleApi()(page, bot);
  await loginThroughForm(page, bot);
  for (const [view, file] of SHOTS) {
    await page.goto(`/#/${view}`);
    await page.locator('#view-title').waitFor();
    await page.locator('.statusbar .state-running').waitFor();
    await page.waitForLoadState('networkidle');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.screenshot({ path: path.join(docs, file) });
  }
  const phone = await openPage(browser, bot, { width: 360, height: 740 });
  await sampleApi()(phone, bot);
  await loginThroughForm(phone, bot);
  await phone.evaluate(() => localStorage.setItem('theme', 'darkly'));
  await phone.goto('/#/player');
  await phone.reload();
  await phone.locator('.player-title', { hasText: 'Harbour Lights' }).waitFor();
  await phone.screenshot({ path: path.join(docs, 'webapp-phone.png') });
  console.log(`screenshots written to ${docs}`);
} finally {
  await browser.close();
  await bot.stop();
}
