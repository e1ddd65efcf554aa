// Browser scenarios of the web application against the real bot with the
// stand-in client. BROWSER_SCENARIO picks the scenarios to run (CTest runs
// groups of them); without it all run against one bot. After every scenario
// each page it opened must be free of failed requests and console errors,
// apart from the failures the scenario provoked and declared.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Bot, ReleaseService, launchBrowser, loginThroughForm, makeTone, openPage as openRecordedPage, problemsOf, waitFor } from './harness.mjs';

const THEMES = ['cerulean', 'cosmo', 'cyborg', 'darkly', 'flatly', 'journal', 'lumen', 'paper', 'readable',
  'sandstone', 'simplex', 'slate', 'spacelab', 'superhero', 'united', 'yeti'];
const VIEWS = ['player', 'instances', 'library', 'playlists', 'queue', 'search', 'radio', 'downloads', 'speech',
  'settings', 'channels', 'recent', 'log', 'rules', 'users', 'botlog', 'info', 'account', 'theme', 'admin', 'console'];

// BROWSER_SCENARIO: a comma-separated list of scenario names; all when unset.
const only = process.env.BROWSER_SCENARIO ? process.env.BROWSER_SCENARIO.split(',') : null;

let bot;
let browser;
let opened = [];  // the pages of the running scenario

function openPage(b, o, viewport) {
  return openRecordedPage(b, o, viewport).then((page) => { opened.push(page); return page; });
}

// Scenarios that need a bot set up otherwise (see Bot.start). CTest runs
// each in a group whose scenarios agree; a run of all scenarios in one bot
// leaves them out.
const BOT_OPTIONS = {
  upload: { uploadLimit: 100000 },
  'outside-services-missing': { radioDirectory: false, searchPlugin: false, downloader: false },
  'update-now': { releaseService: true },
};

function botOptionsOf(names) {
  const merged = {};
  for (const name of names) {
    for (const [key, value] of Object.entries(BOT_OPTIONS[name] || {})) {
      if (key in merged && merged[key] !== value) throw new Error(`scenarios disagree on the bot's ${key}: ${names.join(', ')}`);
      merged[key] = value;
    }
  }
  return merged;
}

before(async () => {
  bot = await Bot.start(only ? botOptionsOf(only) : {});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (bot) await bot.stop();
});

// ------------------------------------------------------------------ helpers

const messages = (page) => page.locator('#main .view-messages');
const heading = (page) => page.locator('#view-title');

async function expectText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor();
}

// Requests the page still waits for; a view has settled when none is left.
function trackRequests(page) {
  const open = new Set();
  page.on('request', (r) => open.add(r));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  return () => waitFor('the page\'s requests to finish', async () => open.size === 0, 30000);
}

function assertNoProblems(page) {
  assert.deepEqual(problemsOf(page), [], 'the browser reported failed requests or errors');
}

// How a control looks where it stands: its opacity, and the contrast ratios
// (WCAG, 1 to 21) of its text against its face and of its face against what
// lies behind it, with the control's opacity blended in as drawn.
function looks(locator) {
  return locator.evaluate((el) => {
    const rgba = (c) => {
      const p = /rgba?\(([^)]+)\)/.exec(c)[1].split(',').map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, under, a = top.a) => ({ r: top.r * a + under.r * (1 - a), g: top.g * a + under.g * (1 - a),
      b: top.b * a + under.b * (1 - a), a: 1 });
    const luminance = (c) => {
      const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    };
    const ratio = (x, y) => { const [a, b] = [luminance(x), luminance(y)].sort((m, n) => n - m); return (a + 0.05) / (b + 0.05); };
    const chain = [];
    for (let e = el.parentElement; e; e = e.parentElement) chain.unshift(e);
    let behind = { r: 255, g: 255, b: 255, a: 1 };
    for (const e of chain) behind = over(rgba(getComputedStyle(e).backgroundColor), behind);
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const style = getComputedStyle(el);
    const face = over(rgba(style.backgroundColor), behind);
    const text = over(rgba(style.color), face);
    const shownFace = over(face, behind, opacity);
    const shownText = over(text, behind, opacity);
    return { opacity, text: ratio(shownText, shownFace), face: ratio(shownFace, behind) };
  });
}

async function noHorizontalOverflow(page, where) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
  assert.ok(scroll <= client, `${where}: the page is ${scroll}px wide in a ${client}px window`);
}

// Fails the scenario at once, naming the route, unless the bot serves every
// route it needs: a missing route must not look like a fault of the page.
async function needRoutes(token, routes) {
  for (const [method, route, options] of routes) {
    const why = await bot.missing(method, route, { token, ...(options || {}) });
    if (why) assert.fail(`the scenario cannot run: ${why}`);
  }
}

async function mainInstance(token) {
  const list = await (await bot.request('GET', '/api/v1/bot/instances', { token })).json();
  return list.find((i) => i.mainInstance) || list[0];
}

async function uploadTone(token, title, seconds = 30) {
  const file = makeTone(bot.dir, `${title.replace(/\W+/g, '-')}.mp3`, seconds);
  const body = fs.readFileSync(file);
  const res = await bot.request('POST', `/api/v1/bot/upload?filename=${encodeURIComponent(path.basename(file))}`,
    { token, body: new Uint8Array(body), headers: { 'Content-Type': 'application/octet-stream' } });
  const item = await res.json();
  assert.ok(item.uuid, `upload answered ${JSON.stringify(item)}`);
  await bot.request('PATCH', `/api/v1/bot/files/${item.uuid}`, { token, body: { title } });
  return item.uuid;
}

async function startClientInUi(page) {
  await bot.firstClientRunEnded(await bot.login());
  await page.goto('/#/player');
  await page.getByRole('button', { name: 'Start client', exact: true }).click();
  await expectText(page.locator('.statusbar .state-running'), 'client running');
  await bot.clientListening();
}

// ------------------------------------------------------------------ scenarios

const SCENARIOS = {
  async login(t) {
    const page = await openPage(browser, bot);
    const settled = trackRequests(page);
    await page.goto('/');
    await expectText(heading(page), 'Log in');
    // The only bot is offered without asking.
    await waitFor('the bot field to be filled', async () => (await page.locator('#login-bot').inputValue()) === bot.botId);
    await page.locator('#login-user').fill('admin');
    await page.locator('#login-password').fill('wicker');
    await page.locator('#login-password').press('Enter');
    await expectText(page.locator('.statusbar .status-user'), 'admin');
    await expectText(heading(page), 'Player');
    const stored = await page.evaluate(() => ({ token: localStorage.getItem('token'), botId: localStorage.getItem('botId') }));
    assert.equal(stored.botId, bot.botId);
    assert.ok(stored.token && stored.token.length > 20);
    await settled();
    assertNoProblems(page);
  },

  async errors(t) {
    const page = await openPage(browser, bot);
    // The failures this scenario provokes; each must come, none other may.
    page.expectFailure(401, 'POST', '/api/v1/bot/login');
    page.expectFailure(403, 'POST', '/api/v1/bot/login');
    page.expectFailure(401, 'GET', '/api/v1/bot/user');
    await page.goto('/');
    await page.locator('#login-user').fill('admin');
    await page.locator('#login-password').fill('not the password');
    await page.locator('#login-form button[type=submit]').click();
    await expectText(messages(page), 'Wrong user name or password.');
    await page.locator('#login-bot').fill('no-such-bot');
    await page.locator('#login-password').fill('wicker');
    await page.locator('#login-form button[type=submit]').click();
    await expectText(messages(page), 'There is no such bot, or this user may not log in.');
    await page.locator('#login-user').fill('');
    await page.locator('#login-form button[type=submit]').click();
    await expectText(messages(page), 'Enter the bot and your user name.');

    // A token the bot refuses sends the user back to the login.
    await page.evaluate(() => localStorage.setItem('token', 'bm90IGEgdG9rZW4='));
    await page.goto('/#/library');
    await page.reload();
    await expectText(messages(page), 'Your session has ended. Please log in again.');

    await page.locator('#login-bot').fill(bot.botId);
    await page.locator('#login-user').fill('admin');
    await page.locator('#login-password').fill('wicker');
    await page.locator('#login-password').press('Enter');
    await expectText(heading(page), 'Library');  // back where the session ended
    await page.locator('.library-rows tr').first().waitFor();

    // A refusal inside a view is shown as text: a file that is no audio.
    const notes = path.join(bot.dir, 'notes.txt');
    fs.writeFileSync(notes, 'these are no sounds\n');
    await page.locator('#upload-file').setInputFiles(notes);
    await expectText(messages(page), 'The bot could not read “notes.txt” as audio, or its space is used up.');
  },

  async logout(t) {
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    const told = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/logout'));
    await page.locator('.navbar .dropdown-toggle', { hasText: 'admin' }).click();
    await page.getByRole('link', { name: 'Log out' }).click();
    await told;
    await expectText(heading(page), 'Log in');
    await expectText(messages(page), 'You have logged out.');
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
    await page.reload();
    await expectText(heading(page), 'Log in');
    assertNoProblems(page);
  },

  async refresh(t) {
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    // A reopened page keeps the session and renews it at once.
    const refreshed = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/v1/refresh'));
    await page.reload();
    assert.equal((await refreshed).status(), 200);
    await expectText(page.locator('.statusbar .status-user'), 'admin');
    assert.equal(await page.locator('#login-form').count(), 0);
    // Shortly before the bot would refuse the token, the user logs in again.
    await page.evaluate(() => localStorage.setItem('tokenTime', String(Date.now() - 24 * 3600 * 1000 + 5 * 60 * 1000)));
    await page.reload();
    await expectText(messages(page), 'Your session is about to end. Please log in again.');
    assertNoProblems(page);
  },

  async deeplink(t) {
    const page = await openPage(browser, bot);
    // The bot redirects unknown paths to the application's own routes.
    const response = await page.goto('/settings');
    assert.ok(page.url().endsWith('/#/settings'), page.url());
    assert.equal(response.status(), 200);
    await expectText(heading(page), 'Log in');
    await page.locator('#login-user').fill('admin');
    await page.locator('#login-password').fill('wicker');
    await page.locator('#login-password').press('Enter');
    await expectText(heading(page), 'Instance settings');
    assert.ok(page.url().endsWith('/#/settings'));
    await page.goto('/queue');
    await expectText(heading(page), 'Queue');
    await page.goto('/#/no/such/view');
    await expectText(heading(page), 'Not found');
  },

  async 'sso-refused'(t) {
    const page = await openPage(browser, bot);
    await page.goto('/sso?bm90IGEgdHJhbnNpdCB0b2tlbg%3D%3D');
    await expectText(page.locator('#state'), 'Failed.');
    await page.waitForURL((url) => url.pathname === '/' && !url.search);
    await expectText(heading(page), 'Log in');
    assertNoProblems(page);
  },

  async sso(t) {
    await needRoutes(null, [['POST', '/api/v1/loginToken', { probe: true }]]);
    const reply = await (await bot.request('POST', '/api/v1/loginToken', {
      headers: { 'X-Authorization': `bearer ${bot.adminToken}` }, body: { botId: bot.botId, username: 'admin' } })).json();
    assert.ok(reply.token, JSON.stringify(reply));
    const page = await openPage(browser, bot);
    await page.goto(`/sso?${encodeURIComponent(reply.token)}`);
    await page.waitForURL((url) => url.pathname === '/');
    await expectText(page.locator('.statusbar .status-user'), 'admin');
    assert.equal(await page.evaluate(() => localStorage.getItem('botId')), bot.botId);
    assertNoProblems(page);
  },

  async theme(t) {
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    const before = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.locator('.navbar .dropdown-toggle', { hasText: 'Theme' }).click();
    await page.locator('#theme-menu a[data-theme=darkly]').click();
    await waitFor('the dark theme to apply', async () =>
      (await page.evaluate(() => getComputedStyle(document.body).backgroundColor)) !== before);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'darkly');
    await page.reload();
    await expectText(heading(page), 'Player');
    assert.equal(await page.locator('#theme-sheet').getAttribute('href'), '/themes/darkly.css');
    // Every theme, the icon font, the logo and the icons are served, and no
    // style sheet reaches out to another host.
    const files = THEMES.map((n) => `/themes/${n}.css`).concat(
      ['eot', 'svg', 'ttf', 'woff', 'woff2'].map((e) => `/fonts/glyphicons-halflings-regular.${e}`),
      ['/img/melodrift-logo.png', '/favicon.ico', '/favicon-16x16.png', '/favicon-32x32.png', '/favicon-96x96.png',
        '/js/main.js', '/js/libopus.js', '/js/partials.js', '/js/base.js']);
    const answers = await page.evaluate(async (list) => Promise.all(list.map(async (f) => {
      const r = await fetch(f);
      const text = f.endsWith('.css') ? await r.text() : '';
      return { f, status: r.status, remote: /@import|https?:\/\/fonts/.test(text) };
    })), files);
    for (const a of answers) {
      assert.equal(a.status, 200, a.f);
      assert.equal(a.remote, false, `${a.f} imports from another host`);
    }
    // The themes view works from the keyboard too.
    await page.goto('/#/theme');
    await page.locator('button[data-theme=yeti]').focus();
    await page.keyboard.press('Enter');
    await waitFor('the theme to change', async () => (await page.evaluate(() => localStorage.getItem('theme'))) === 'yeti');
    assertNoProblems(page);
  },

  async 'layout-desktop'(t) {
    const page = await openPage(browser, bot, { width: 1280, height: 800 });
    await loginThroughForm(page, bot);
    assert.ok(await page.locator('#nav-main').isVisible());
    assert.ok(!await page.locator('.navbar-toggle').isVisible());
    for (const view of VIEWS) {
      await page.goto(`/#/${view}`);
      await heading(page).waitFor();
      await expectText(page.locator('.statusbar .status-user'), 'admin');
      await noHorizontalOverflow(page, view);
    }
    // Keyboard: the skip link, a menu entry and a drop-down menu.
    await page.goto('/#/player');
    await page.reload();
    await heading(page).waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link btn btn-default');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    await page.locator('#nav-main a[href="#/library"]').focus();
    await page.keyboard.press('Enter');
    await expectText(heading(page), 'Library');
    // The debug console is reachable by its address; its menu entry shows on request only.
    await page.locator('#nav-main .dropdown-toggle', { hasText: 'Bot' }).click();
    assert.ok(await page.locator('#nav-main li[data-nav=info]').isVisible());
    assert.equal(await page.locator('#nav-main li[data-nav=console]').isVisible(), false);
    await page.keyboard.press('Escape');
    await page.locator('#nav-main .dropdown-toggle', { hasText: 'Find' }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expectText(heading(page), 'Search');

    // The library toolbar keeps to one row with a playlist to upload into;
    // buttons that can be used do not look like the disabled ones.
    await bot.request('POST', '/api/v1/bot/playlists', { token: await bot.login(), body: { name: 'Toolbar list' } });
    await page.goto('/#/library');
    await page.locator('.upload-playlist-group:not([hidden])').waitFor();
    const tops = await page.locator('[role=toolbar][aria-label=Library] > .btn-group:visible').evaluateAll((groups) =>
      groups.map((g) => Math.round(g.getBoundingClientRect().top)));
    assert.ok(tops.length >= 4 && new Set(tops).size === 1, `toolbar rows at ${tops}`);
    const look = (name) => page.getByRole('button', { name, exact: true }).evaluate((b) => {
      const style = getComputedStyle(b);
      return { background: style.backgroundColor, opacity: Number(style.opacity) };
    });
    const [addUrl, newFolder, deleteSelected] = await Promise.all([look('Add URL'), look('New folder'), look('Delete selected')]);
    assert.ok(deleteSelected.opacity < 1, 'a disabled button is faded');
    for (const enabled of [addUrl, newFolder]) {
      assert.equal(enabled.opacity, 1);
      assert.notEqual(enabled.background, deleteSelected.background);
    }
    // The selected instance is marked in words, not by a link on its highlight.
    await page.goto('/#/instances');
    const selected = page.locator('.instance-rows tr.info');
    await expectText(selected.locator('.selected-mark'), 'Selected');
    assert.equal(await selected.getByRole('button', { name: 'Select' }).count(), 0);
    assertNoProblems(page);
  },

  async 'layout-phone'(t) {
    const page = await openPage(browser, bot, { width: 360, height: 740 });
    await page.goto('/');
    await heading(page).waitFor();
    await noHorizontalOverflow(page, 'login');
    await loginThroughForm(page, bot);
    assert.ok(await page.locator('.navbar-toggle').isVisible());
    assert.ok(!await page.locator('#nav-main').isVisible());
    assert.ok(await page.locator('.statusbar .status-user').isVisible());
    assert.ok(await page.locator('#instance-select').isVisible());
    await page.locator('.navbar-toggle').click();
    await page.locator('#nav-main.in').waitFor();
    await page.locator('#nav-main a[href="#/library"]').click();
    await expectText(heading(page), 'Library');
    await waitFor('the menu to close', async () => !await page.locator('#nav-main').isVisible());
    for (const view of VIEWS) {
      await page.goto(`/#/${view}`);
      await heading(page).waitFor();
      await noHorizontalOverflow(page, view);
    }
    assertNoProblems(page);

    // On a 390 px phone the opened menu and the account menu fit on the
    // screen: Log out is reached without scrolling inside the menu.
    const phone = await openPage(browser, bot, { width: 390, height: 844 });
    await loginThroughForm(phone, bot);
    await phone.locator('.navbar-toggle').click();
    await phone.locator('#nav-main.in').waitFor();
    await phone.locator('#nav-main .dropdown-toggle', { hasText: 'admin' }).click();
    const logOut = phone.getByRole('link', { name: 'Log out' });
    await logOut.waitFor();
    const fits = await phone.locator('#nav-main').evaluate((nav) => nav.scrollHeight <= nav.clientHeight);
    assert.ok(fits, 'the opened menu scrolls inside itself');
    const box = await logOut.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 844, `Log out at ${JSON.stringify(box)}`);
    assert.ok(await phone.locator('#nav-main .dropdown-toggle', { hasText: 'Theme' }).isVisible());
    assertNoProblems(phone);
  },

  async 'no-failed-requests'(t) {
    const page = await openPage(browser, bot);
    const settled = trackRequests(page);
    await loginThroughForm(page, bot);
    const visit = async (views) => {
      for (const view of views) {
        await page.goto(`/#/${view}`);
        await heading(page).waitFor();
        await settled();
      }
    };
    await visit(VIEWS);
    assertNoProblems(page);

    // Again with something in every view: a library, a playlist, a queue
    // and a client that plays.
    const token = await bot.login();
    const id = (await mainInstance(token)).uuid;
    const track = await uploadTone(token, 'Everywhere tone', 120);
    await bot.request('POST', '/api/v1/bot/playlists', { token, body: { name: 'Everywhere' } });
    const playlists = await (await bot.request('GET', '/api/v1/bot/playlists', { token })).json();
    const playlist = playlists.find((p) => p.name === 'Everywhere').uuid;
    await bot.request('POST', `/api/v1/bot/playlists/${playlist}`, { token, body: { uuid: track } });
    await startClientInUi(page);
    await bot.request('POST', `/api/v1/bot/i/${id}/queue/append/${track}`, { token });
    await page.goto('/#/library');
    await page.locator('.library-rows tr', { hasText: 'Everywhere tone' }).getByRole('button', { name: /Play Everywhere tone/ }).click();
    await expectText(page.locator('.statusbar .state-playing'), 'playing');
    await visit(VIEWS.concat([`playlists/${playlist}`, `library/${track}`]));
    await page.goto('/#/player');
    await expectText(page.locator('.player-title'), 'Everywhere tone');
    await settled();
    assertNoProblems(page);
  },

  // ---------------------------------------------------------- waiting for routes

  async 'start-client'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/instances']]);
    const id = (await mainInstance(token)).uuid;
    await needRoutes(token, [['GET', `/api/v1/bot/i/${id}/status`], ['POST', `/api/v1/bot/i/${id}/spawn`, { probe: true }]]);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await startClientInUi(page);
    // The stand-in saw the bot.
    await waitFor('the stand-in to record a request of the bot', async () => bot.standinRequests().length > 0);
    // The buttons follow the client's state, and the page reports what the
    // bot did rather than what was asked.
    const button = (name) => page.getByRole('button', { name, exact: true });
    await expectText(messages(page), 'The client is running.');
    await expectText(page.locator('.client-state'), 'The client is running.');
    assert.equal(await button('Start client').isDisabled(), true);
    assert.equal(await button('Stop client').isEnabled(), true);
    const plainDisabled = await looks(button('Start client'));
    await page.goto('/#/instances');
    const row = page.locator('.instance-rows tr', { hasText: 'running' });
    await row.waitFor();
    assert.equal(await row.getByRole('button', { name: 'Start', exact: true }).isDisabled(), true);
    // The disabled Start of the selected row stands out from the row as a
    // disabled button does from the page.
    const rowDisabled = await looks(row.getByRole('button', { name: 'Start', exact: true }));
    assert.ok(rowDisabled.opacity < 1, 'the disabled Start is faded');
    assert.ok(rowDisabled.face >= 0.9 * plainDisabled.face && rowDisabled.text >= 0.9 * plainDisabled.text,
      `disabled Start in the selected row ${JSON.stringify(rowDisabled)}, on the page ${JSON.stringify(plainDisabled)}`);
    assert.equal(await row.getByRole('button', { name: 'Select' }).count(), 0);
    await expectText(row.locator('.selected-mark'), 'Selected');
    await page.goto('/#/player');
    await button('Stop client').click();
    await expectText(messages(page), 'The client was stopped.');
    await waitFor('Start client to be offered again', async () => button('Start client').isEnabled());
    assert.equal(await button('Stop client').isDisabled(), true);
    assertNoProblems(page);
  },

  async upload(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/files'], ['GET', '/api/v1/bot/uploadInfo'],
      ['POST', '/api/v1/bot/upload', { probe: true }]]);
    // This bot takes uploads of at most 100000 bytes (97.7 KiB).
    const file = makeTone(bot.dir, 'browser-upload.mp3', 8);
    const large = makeTone(bot.dir, 'tone30.mp3', 30);
    assert.ok(fs.statSync(file).size <= 100000 && fs.statSync(large).size > 100000);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await page.goto('/#/library');
    await heading(page).waitFor();
    await page.locator('#upload-file').setInputFiles(file);
    await expectText(messages(page), '1 file uploaded.');
    await expectText(page.locator('.library-rows tr'), 'Test tone');
    // A file above the limit is refused before it is sent, both sizes in
    // the unit that fits.
    await page.locator('#upload-file').setInputFiles(large);
    await expectText(messages(page), '“tone30.mp3” is');
    const refusal = await messages(page).locator('.alert-danger').textContent();
    assert.match(refusal, /^“tone30\.mp3” is \d+ KiB; the bot accepts at most 97\.7 KiB\.$/);
    assert.equal(await page.locator('.library-rows tr').count(), 1);
    // The details name each value and give it its unit.
    await page.locator('.library-rows tr', { hasText: 'Test tone' }).getByRole('link').click();
    const facts = await page.locator('.library-detail dl').innerText();
    assert.match(facts, /Bit rate\s+\d+ kbit\/s/);
    assert.match(facts, /File size\s+\d+(\.\d)? KiB/);
    assert.match(facts, /Sample rate\s+\d+(\.\d)? kHz/);
    assert.doesNotMatch(facts, /bitrate|filesize|samplerate|(^|\s)\d{5,}(\s|$)/m);
    assertNoProblems(page);
  },

  // A bot whose station directory could not be fetched and that has no
  // music-search plug-in: the views say so instead of "nothing found".
  async 'outside-services-missing'(t) {
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await page.goto('/#/radio');
    await page.locator('#radio-q').fill('rock');
    await page.locator('#radio-q').press('Enter');
    await expectText(page.locator('.station-rows'), 'The station directory is not loaded');
    await page.goto('/#/search');
    await page.locator('#search-q').fill('anything');
    await page.locator('#search-q').press('Enter');
    await expectText(page.locator('.result-rows'), 'No music-search plug-in is configured; see the README.');
    // Without a downloader the download form says so before anything starts.
    await page.goto('/#/downloads');
    await expectText(page.locator('#main'), 'Downloads are not configured on this bot');
    assert.equal(await page.locator('#download-url').isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Download', exact: true }).isDisabled(), true);
    assertNoProblems(page);
  },

  async 'play-and-listen'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/instances'], ['POST', '/api/v1/bot/upload', { probe: true }]]);
    const id = (await mainInstance(token)).uuid;
    await needRoutes(token, [['GET', `/api/v1/bot/i/${id}/status`], ['POST', `/api/v1/bot/i/${id}/streamToken`, { probe: true }],
      ['POST', `/api/v1/bot/i/${id}/play/byId/x`, { probe: true }], ['GET', '/api/v1/bot/files']]);
    await uploadTone(token, 'Listening tone', 60);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await startClientInUi(page);
    // Nothing plays yet: the position says no "stopped", and listening says
    // when sound will come instead of connecting for ever.
    await page.goto('/#/player');
    await expectText(page.locator('.player-title'), 'Nothing playing');
    assert.equal((await page.locator('label[for=seek]').innerText()).trim(), 'Position');
    const listenButton = page.getByRole('button', { name: 'Listen', exact: true });
    const stopButton = page.getByRole('button', { name: 'Stop listening' });
    await listenButton.click();
    await expectText(page.locator('.listen-state'), 'Nothing is playing; sound starts with the next track.');
    // Listen and Stop listening are the controls; the browser shows none of its own.
    assert.equal(await page.locator('audio[controls], video[controls]').count(), 0);
    assert.equal(await page.locator('#stream-audio').isVisible(), false);
    // The action that applies is enabled and looks it.
    assert.equal(await listenButton.isDisabled(), true);
    assert.equal(await stopButton.isEnabled(), true);
    const stopLook = await looks(stopButton);
    assert.equal(stopLook.opacity, 1);
    assert.ok(stopLook.text >= 4.5, `Stop listening: text contrast ${stopLook.text.toFixed(2)}`);
    await stopButton.click();
    await expectText(page.locator('.listen-state'), 'Not listening.');
    assert.equal(await listenButton.isEnabled(), true);
    await page.goto('/#/library');
    await page.locator('.library-rows tr', { hasText: 'Listening tone' }).getByRole('button', { name: /Play Listening tone/ }).click();
    await page.goto('/#/player');
    await expectText(page.locator('.player-title'), 'Listening tone');
    await expectText(page.locator('.statusbar .state-playing'), 'playing');
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    const audio = page.locator('#stream-audio');
    const first = await waitFor('the stream to play', async () => audio.evaluate((a) => (!a.paused && a.currentTime > 0.2 ? a.currentTime : 0)));
    await waitFor('the stream to go on playing', async () => audio.evaluate((a, t0) => !a.paused && a.currentTime > t0 + 0.5, first));
    await page.getByRole('button', { name: 'Stop listening' }).click();
    // Recent tracks are named by their titles.
    await page.goto('/#/recent');
    await expectText(page.locator('.recent-list li'), 'Listening tone');
    assertNoProblems(page);
  },

  // Listening goes on across views until Stop listening, and the panel says
  // "Listening." only while the stream is open: a stream that goes down is
  // named as such and connected again.
  async 'listen-across-views'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/instances'], ['POST', '/api/v1/bot/upload', { probe: true }]]);
    const id = (await mainInstance(token)).uuid;
    await needRoutes(token, [['GET', `/api/v1/bot/i/${id}/status`], ['POST', `/api/v1/bot/i/${id}/streamToken`, { probe: true }],
      ['POST', `/api/v1/bot/i/${id}/play/byId/x`, { probe: true }], ['GET', '/api/v1/bot/files']]);
    await uploadTone(token, 'Long tone', 300);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await startClientInUi(page);
    const state = page.locator('.listen-state');
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    await expectText(state, 'Nothing is playing; sound starts with the next track.');
    // Another view, play there, back.
    await page.locator('#nav-main a[href="#/library"]').click();
    await expectText(heading(page), 'Library');
    await page.locator('.library-rows tr', { hasText: 'Long tone' }).getByRole('button', { name: /Play Long tone/ }).click();
    await expectText(page.locator('.statusbar .state-playing'), 'playing');
    await page.locator('#nav-main a[href="#/player"]').click();
    await expectText(heading(page), 'Player');

    // Seconds of sound heard from here on: the element's time, which starts
    // again at 0 on a new connection. "Listening." stands only while the
    // element plays a stream.
    const sample = () => page.evaluate(() => {
      const a = document.getElementById('stream-audio');
      const text = document.querySelector('.listen-state').textContent;
      return { time: a ? a.currentTime : 0, open: !!a && !a.paused && !!a.getAttribute('src'), text };
    });
    const heard = async (seconds, what) => {
      let total = 0, last = (await sample()).time;
      await waitFor(what, async () => {
        const now = await sample();
        if (now.text === 'Listening.') assert.ok(now.open, 'the panel says "Listening." without an open stream');
        total += now.time >= last ? now.time - last : now.time;
        last = now.time;
        return total >= seconds;
      }, 180000);
    };
    await heard(30, '30 s of sound after the return to the player');
    await expectText(state, 'Listening.');

    // The stream stalls (the bot is stopped, its connections stay open): the
    // panel says so, and once the bot goes on, sound comes back by itself.
    bot.process.kill('SIGSTOP');
    try {
      await state.filter({ hasText: /reconnecting/ }).waitFor({ timeout: 120000 });
    } finally {
      bot.process.kill('SIGCONT');
    }
    await heard(3, 'sound after the reconnection');
    await expectText(state, 'Listening.');

    await page.getByRole('button', { name: 'Stop listening' }).click();
    await expectText(state, 'Not listening.');
    assert.equal(await page.locator('#stream-audio').evaluate((a) => a.paused), true);
    assertNoProblems(page);
  },

  // What is heard follows the instance the page is set to, and a session
  // that ends in another tab of the browser ends listening here too.
  async 'listen-follows-instance-and-session'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/instances']]);
    const main = (await mainInstance(token)).uuid;
    const created = await (await bot.request('POST', '/api/v1/bot/instances', { token, body: { nick: 'Second' } })).json();
    assert.ok(created.uuid, `instance creation answered ${JSON.stringify(created)}`);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await startClientInUi(page);
    const stream = () => page.locator('#stream-audio').evaluate((a) => a.getAttribute('src') || '');
    const streamsFrom = (id) => waitFor(`the stream of instance ${id}`, async () => (await stream()).includes(`/i/${id}/stream/`));
    await page.getByRole('button', { name: 'Listen', exact: true }).click();
    await expectText(page.locator('.listen-state'), 'Nothing is playing; sound starts with the next track.');
    await streamsFrom(main);
    await page.locator('#instance-select').selectOption(created.uuid);
    await streamsFrom(created.uuid);
    await page.locator('#instance-select').selectOption(main);
    await streamsFrom(main);

    const tab = await page.context().newPage();
    await tab.goto('/#/player');
    await tab.locator('.navbar .dropdown-toggle', { hasText: 'admin' }).click();
    await tab.getByRole('link', { name: 'Log out' }).click();
    await waitFor('listening to end with the session', async () => (await stream()) === '');
    assert.equal(await page.locator('#stream-audio').evaluate((a) => a.paused), true);
    await tab.close();
    assertNoProblems(page);
  },

  // Radio stations, the search plug-in and downloads, against the loopback
  // stand-ins of the outside services (see OutsideWorld).
  async 'find-and-download'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/stations'], ['GET', '/api/v1/bot/searchExt'], ['GET', '/api/v1/bot/jobs'],
      ['POST', '/api/v1/bot/jobs', { probe: true }], ['GET', '/api/v1/bot/instances']]);
    const id = (await mainInstance(token)).uuid;
    const status = async () => (await bot.request('GET', `/api/v1/bot/i/${id}/status`, { token })).json();
    const fetched = (part) => bot.outside.requests.some((r) => r.includes(part));
    // The directory loads on a thread of its own after the web server starts.
    await waitFor('the radio directory to load', async () =>
      (await (await bot.request('GET', '/api/v1/bot/stations?q=rock', { token })).json()).length > 0);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await startClientInUi(page);

    await page.goto('/#/radio');
    await page.locator('#radio-q').fill('rock');
    await page.locator('#radio-q').press('Enter');
    const station = page.locator('.station-rows tr', { hasText: 'Loopback Rock' });
    await expectText(station, '128');
    assert.deepEqual(await page.locator('.station-rows tr').allTextContents(), [await station.textContent()]);
    await station.getByRole('button', { name: 'Play' }).click();
    await expectText(messages(page), 'Playing “Loopback Rock”.');
    await waitFor('the bot to tune in', async () => fetched('/radio/rock.mp3'));
    await waitFor('the status to name the station', async () => {
      const s = await status();
      return s.playing && s.currentTrack && s.currentTrack.title === 'Loopback Rock';
    });

    await page.goto('/#/search');
    await page.locator('#search-q').fill('loopback hit');
    await page.locator('#search-q').press('Enter');
    const hit = page.locator('.result-rows tr', { hasText: 'Loopback Hit' });
    await expectText(hit, 'music');  // the plug-in's section name
    assert.ok(fetched('/get_by_search?'), bot.outside.requests.join('\n'));
    await hit.getByRole('button', { name: 'Play' }).click();
    await expectText(messages(page), 'Playing “Loopback Hit”.');
    await waitFor('the bot to open the hit', async () => fetched('/search/hit.mp3'));

    await page.goto('/#/downloads');
    await expectText(page.locator('.job-rows'), 'No downloads.');
    const url = `${bot.outside.base}/downloads/song.mp3`;
    await page.locator('#download-url').fill(url);
    await page.locator('#download-url').press('Enter');
    await expectText(messages(page), 'Download started.');
    const job = page.locator('.job-rows tr', { hasText: url });
    // The real downloader runs: the limit only guards against a hang.
    await job.filter({ hasText: 'success' }).waitFor({ timeout: 120000 });
    assert.equal(await job.getByRole('button', { name: 'Abort' }).count(), 0);
    const [done] = await (await bot.request('GET', '/api/v1/bot/jobs', { token })).json();
    assert.ok(done.trackuuid, JSON.stringify(done));
    // An address the fetch guard refuses: the job gives the bot's reason,
    // not the downloader's account of an HTTP error.
    const refused = `http://127.0.0.2:${bot.outside.port}/downloads/refused.mp3`;
    await page.locator('#download-url').fill(refused);
    await page.locator('#download-url').press('Enter');
    const refusedJob = page.locator('.job-rows tr', { hasText: refused });
    await refusedJob.filter({ hasText: 'The address is refused: 127.0.0.2 (see FetchAllowedNetworks)' }).waitFor({ timeout: 120000 });
    await waitFor('the refused job to end', async () => (await refusedJob.getByRole('button', { name: 'Abort' }).count()) === 0, 120000);
    assert.equal(await refusedJob.locator('td').nth(1).textContent(), 'error');
    assert.doesNotMatch(await refusedJob.textContent(), /HTTP Error|yt-dlp/);
    await page.getByRole('button', { name: 'Clear finished' }).click();
    await expectText(messages(page), 'Finished downloads cleared.');
    await expectText(page.locator('.job-rows'), 'No downloads.');
    await page.goto('/#/library');
    await page.locator(`.library-rows tr[data-id="${done.trackuuid}"]`).waitFor();
  },

  async 'playlist-reorder'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/playlists'], ['GET', '/api/v1/bot/files'],
      ['POST', '/api/v1/bot/upload', { probe: true }]]);
    const ids = [];
    for (const title of ['Alpha', 'Bravo', 'Charlie']) ids.push(await uploadTone(token, title, 3));
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await page.goto('/#/playlists');
    await page.locator('#playlist-name').fill('Reorder me');
    await page.locator('#playlist-name').press('Enter');
    await page.getByRole('link', { name: 'Reorder me' }).click();
    await expectText(heading(page), 'Playlist: Reorder me');
    const playlistId = decodeURIComponent(page.url().split('/').pop());
    await page.getByRole('button', { name: 'Add items' }).click();
    await page.locator('#playlist-add-select').selectOption(ids);
    await page.locator('#playlist-add-form button[type=submit]').click();
    await expectText(messages(page), '3 items added.');
    const entries = async () => (await (await bot.request('GET', `/api/v1/bot/playlists/${playlistId}`, { token })).json()).entries;
    const titles = () => page.locator('.playlist-entries .entry-title').allTextContents();
    await waitFor('three entries', async () => (await titles()).length === 3);
    // With the keyboard: Alpha one down.
    await page.locator('.playlist-entries li').first().getByRole('button', { name: 'Move down' }).click();
    await waitFor('Bravo Alpha Charlie', async () => (await titles()).join() === 'Bravo,Alpha,Charlie');
    assert.deepEqual(await entries(), [ids[1], ids[0], ids[2]]);
    // By dragging: Charlie to the top, then to the bottom (behind the last).
    const drag = async (from, to) => {
      const a = await page.locator('.playlist-entries .drag-handle').nth(from).boundingBox();
      const b = await page.locator('.playlist-entries li').nth(to).boundingBox();
      await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + 20, b.y + (to > from ? b.height - 3 : 3), { steps: 12 });
      await page.mouse.up();
    };
    await drag(2, 0);
    await waitFor('Charlie Bravo Alpha', async () => (await titles()).join() === 'Charlie,Bravo,Alpha');
    await drag(0, 2);
    await waitFor('Bravo Alpha Charlie', async () => (await titles()).join() === 'Bravo,Alpha,Charlie');
    assert.deepEqual(await entries(), [ids[1], ids[0], ids[2]]);

    // Played from its second entry to its end: the player names the entry
    // the status means (it counts from 0), then the finished list and a
    // stopped player, not a fourth entry.
    await startClientInUi(page);
    await page.goto(`/#/playlists/${playlistId}`);
    await page.locator('.playlist-entries li').nth(1).getByRole('button', { name: 'Play' }).click();
    await expectText(messages(page), 'Playing from entry 2.');
    await page.goto('/#/player');
    const meta = page.locator('.player-meta');
    await meta.filter({ hasText: /Playlist “Reorder me”, entry [23] of 3/ }).waitFor();
    await expectText(meta, 'Playlist “Reorder me” finished');
    assert.equal(await meta.textContent(), 'Playlist “Reorder me” finished · 0 in queue');
    await expectText(page.locator('.player-title'), 'Stopped');
    assert.equal(await page.locator('.player-artist').textContent(), 'Last played: Charlie — ffmpeg');
    assert.equal((await page.locator('label[for=seek]').innerText()).trim(), 'Position');

    // Recent tracks show titles, newest first, and mark an item deleted since.
    await bot.request('DELETE', `/api/v1/bot/files/${ids[0]}`, { token });
    await page.goto('/#/recent');
    const recent = page.locator('.recent-list li');
    await waitFor('the recent list', async () => (await recent.count()) === 2);
    assert.match(await recent.nth(0).innerText(), /^Charlie/);
    assert.match(await recent.nth(1).innerText(), /^Deleted from the library/);

    // A selection larger than the add route takes is sent cut, and the page
    // says so.
    for (let i = 0; i <= 1000; i++) {
      const res = await bot.request('POST', '/api/v1/bot/url', { token, body: { url: `http://radio.example/${i}`, title: `Station ${i}` } });
      assert.equal(res.status, 200);
    }
    const before = (await entries()).length;
    await page.goto('/#/library');
    await page.locator('.library-rows tr', { hasText: 'Station 1000' }).waitFor();
    await page.locator('.select-all').check();
    await page.getByRole('button', { name: 'Add to playlist', exact: true }).click();
    await page.locator('#target-select').selectOption(playlistId);
    await page.getByRole('button', { name: 'Apply' }).click();
    await expectText(messages(page), 'Added the first 1000 of the 1003 selected items');
    assert.equal((await entries()).length, before + 1000);
    assertNoProblems(page);
  },

  async 'setting-reaches-standin'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/instances']]);
    const id = (await mainInstance(token)).uuid;
    await needRoutes(token, [['GET', `/api/v1/bot/i/${id}/settings`], ['GET', `/api/v1/bot/i/${id}/status`],
      ['POST', `/api/v1/bot/i/${id}/spawn`, { probe: true }]]);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await startClientInUi(page);
    await page.goto('/#/settings');
    await page.locator('#set-nick').fill('Browser DJ');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await expectText(messages(page), 'Settings saved.');
    await waitFor('the stand-in to receive the new nickname', async () =>
      bot.standinRequests().some((r) => JSON.stringify(r).includes('Browser DJ')));
    const settings = await (await bot.request('GET', `/api/v1/bot/i/${id}/settings`, { token })).json();
    assert.equal(settings.nick, 'Browser DJ');
    assertNoProblems(page);
  },

  async 'user-privileges'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/users']]);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await page.goto('/#/users');
    await page.getByRole('button', { name: 'New user' }).click();
    // Stored as "listener"; the login below types it as created.
    await page.locator('#user-name').fill('Listener');
    await page.locator('#user-password').fill('listen-only-9');
    await page.getByLabel('Playback', { exact: true }).check();
    await page.getByRole('button', { name: 'Create user' }).click();
    await expectText(messages(page), 'User created.');
    await expectText(page.locator('.user-rows tr'), 'listener');
    assertNoProblems(page);

    // With a playlist the upload offers a labelled playlist chooser.
    await bot.request('POST', '/api/v1/bot/playlists', { token, body: { name: 'Guest list' } });
    await page.goto('/#/library');
    await page.getByLabel('Uploads go to').locator('option', { hasText: 'playlist “Guest list”' }).waitFor({ state: 'attached' });
    assert.ok(await page.getByLabel('Uploads go to').isVisible());

    const other = await openPage(browser, bot);
    await other.goto('/');
    await expectText(other.locator('#login-form .help-block'), 'Names are not case-sensitive');
    await loginThroughForm(other, bot, 'Listener', 'listen-only-9');
    assert.equal(await other.locator('.statusbar .status-user').textContent(), 'listener');
    // Forbidden actions are not offered ...
    assert.equal(await other.locator('#nav-main li[data-nav=users]').isVisible(), false);
    assert.equal(await other.locator('#nav-main li[data-nav=settings]').isVisible(), false);
    await other.goto('/#/library');
    await heading(other).waitFor();
    await other.locator('.library-rows').filter({ hasNotText: 'Loading' }).waitFor();
    assert.equal(await other.locator('label[for=upload-file]').count(), 0);
    assert.equal(await other.locator('#upload-playlist').count(), 0);
    for (const name of ['Add URL', 'New folder', 'Move selected']) {
      assert.equal(await other.getByRole('button', { name }).count(), 0, name);
    }
    await other.goto('/#/downloads');
    await expectText(other.locator('#main'), 'Your account may not start or clear downloads.');
    assert.equal(await other.locator('#download-url').count(), 0);
    await other.goto('/#/player');
    assert.equal(await other.getByRole('button', { name: /client/ }).count(), 0);
    await other.goto('/#/users');
    await expectText(messages(other), 'Your account lacks the privilege "Edit users".');
    // ... and the bot refuses them when asked directly.
    await other.goto('/#/instances');
    other.expectFailure(403, 'GET', '/api/v1/bot/users');
    const refused = await other.evaluate(async () => {
      const r = await fetch('/api/v1/bot/users', { headers: { Authorization: 'Bearer ' + localStorage.getItem('token') } });
      return r.status;
    });
    assert.equal(refused, 403);

    // A privilege taken away while the user's page is open: the bot refuses
    // the action the page still offers, and the page says so in words.
    await other.goto('/#/player');
    await heading(other).waitFor();
    const stop = other.getByRole('button', { name: 'Stop', exact: true });
    assert.equal(await stop.isEnabled(), true);
    await page.goto('/#/users');
    await page.locator('.user-rows tr', { hasText: 'listener' }).getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Playback', { exact: true }).uncheck();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await expectText(messages(page), 'User saved.');
    const id = (await mainInstance(token)).uuid;
    other.expectFailure(403, 'POST', `/api/v1/bot/i/${id}/stop`);
    await stop.click();
    await expectText(messages(other), 'You are not allowed to do this.');
  },

  async 'admin-page'(t) {
    // Without a token the change route answers 401 once it is served.
    await needRoutes(null, [['GET', '/api/v1/bots'], ['PATCH', `/api/v1/bots/${bot.botId}`],
      ['POST', '/api/v1/loginToken', { probe: true }]]);
    await uploadTone(await bot.login(), 'Space tone', 10);
    const page = await openPage(browser, bot);
    await page.goto('/#/admin');
    await expectText(heading(page), 'Administrator');
    page.expectFailure(401, 'GET', '/api/v1/bots');
    await page.locator('#admin-token').fill('wrong-token');
    await page.locator('#admin-token').press('Enter');
    await expectText(messages(page), 'The admin token was not accepted.');
    await page.locator('#admin-token').fill(bot.adminToken);
    await page.locator('#admin-token').press('Enter');
    await expectText(page.locator('.bot-rows tr'), bot.botId);
    const space = page.locator('.bot-rows tr', { hasText: bot.botId }).locator('td').nth(2);
    assert.match(await space.textContent(), /^\d+(\.\d)? KiB$/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('adminToken')), bot.adminToken);
    assert.equal(await page.evaluate(() => localStorage.getItem('adminToken')), null);
    // The application ships no token of its own.
    const scripts = await page.evaluate(async () => (await Promise.all(['/js/base.js', '/js/partials.js', '/index.html']
      .map(async (f) => (await fetch(f)).text()))).join('\n'));
    assert.ok(!/bearer [A-Za-z0-9+/]{16,}={0,2}/i.test(scripts), 'a token is built into the application');
    await page.locator('.bot-rows tr', { hasText: bot.botId }).getByRole('button', { name: 'Details / change' }).click();
    // Each limit is named in words with its unit and the value in force;
    // by the user limit stands the fixed cap of 40.
    const form = page.locator('#bot-patch');
    const labels = await form.locator('label[for^="patch-limit"]').allTextContents();
    assert.equal(labels.length, 7);
    for (const label of labels) assert.doesNotMatch(label, /limit[A-Z]|^\S+$/, label);
    assert.match(await form.locator('label[for=patch-limitSpace]').textContent(), /\(MiB\)/);
    assert.match(await form.locator('label[for=patch-limitDownloadRate]').textContent(), /bytes per second/);
    const userLimit = form.locator('.form-group', { has: page.locator('#patch-limitUsers') });
    assert.equal(await page.locator('#patch-limitUsers').inputValue(), '100');
    assert.match(await userLimit.locator('label').textContent(), /at most 40/);
    // What applies is read first, then the setting as stored (100 here).
    const reading = await userLimit.evaluate((group) => Array.from(group.children, (c) => (c.tagName === 'INPUT' ? `[${c.value}]` : c.innerText.trim())));
    assert.deepEqual(reading.slice(0, 3), ['User limit (users, at most 40)', 'In force: 40 users', '[100]']);
    assert.match(reading[3], /0 means 100, so 40 apply/);
    assert.equal(await form.locator('.form-group', { has: page.locator('#patch-limitSpace') }).locator('.limit-in-force').innerText(),
      'In force: no limit');
    await page.locator('#patch-alias').fill('browser-alias');
    await page.getByRole('button', { name: 'Save bot' }).click();
    await expectText(messages(page), 'Bot saved.');
    await expectText(page.locator('.bot-rows tr'), 'browser-alias');
    // A single sign-on link made on this page logs its user in.
    await page.locator('#sso-bot').fill(bot.botId);
    await page.locator('#sso-user').fill('admin');
    await page.getByRole('button', { name: 'Make link' }).click();
    await page.locator('.sso-open').click();
    await page.waitForURL((url) => url.pathname === '/');
    await expectText(page.locator('.statusbar .status-user'), 'admin');

    // The bot's information gives sizes with units and the limits in force.
    await page.goto('/#/info');
    await page.locator('.info-body dl').waitFor();
    const info = await page.locator('.info-body dl').innerText();
    assert.match(info, /Space used\s+\d+(\.\d)? KiB \(no limit\)\n/);
    assert.match(info, /Files\s+1 \(no limit\)\n/);
    assert.match(info, /Users\s+at most 40/);
    assert.doesNotMatch(info, /default/);
    // Rule events and actions are named in words beside their constants.
    await page.goto('/#/rules');
    await page.locator('#rule-event option', { hasText: 'A client comes into view (EVENT_ENTERVIEW)' }).waitFor({ state: 'attached' });
    await page.locator('#rule-name').fill('Greeter');
    await page.getByRole('button', { name: 'Create rule' }).click();
    await expectText(messages(page), 'Rule created.');
    const rule = page.locator('.rule-list .panel', { hasText: 'Greeter' });
    await expectText(rule.locator('.panel-title small'), 'A client comes into view (EVENT_ENTERVIEW)');
    await rule.locator('select option', { hasText: 'Kick the client (ACTION_KICK)' }).waitFor({ state: 'attached' });
    assertNoProblems(page);
  },

  // The user form sends only what was changed: another user's new password
  // leaves its privileges as they were (a bit without a box too), and the
  // administrator, whose privileges nobody may change, changes the own
  // password and logs in with it. Changes the administrator's password: run
  // it last on its bot.
  async 'account-edit'(t) {
    const token = await bot.login();
    await needRoutes(token, [['GET', '/api/v1/bot/users']]);
    const carolMask = 1 + 4096 + 262144;
    const created = await bot.request('POST', '/api/v1/bot/users',
      { token, body: { username: 'carol', password: 'carol-old-1', privileges: carolMask } });
    assert.equal(created.status, 201);
    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await page.goto('/#/users');
    const row = (name) => page.locator('.user-rows tr').filter({ has: page.locator('td:first-child', { hasText: name }) });
    await row('carol').waitFor();
    // Edit looks like a button that works.
    const edit = await looks(row('admin').getByRole('button', { name: 'Edit' }));
    assert.equal(edit.opacity, 1);
    assert.ok(edit.text >= 4.5, `Edit: text contrast ${edit.text.toFixed(2)}`);
    const save = async () => {
      const answer = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().includes('/api/v1/bot/users/'));
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      const res = await answer;
      return { status: res.status(), body: await res.text(), sent: res.request().postDataJSON() };
    };

    await row('carol').getByRole('button', { name: 'Edit' }).click();
    await page.locator('#user-password').fill('carol-new-2');
    const carol = await save();
    assert.deepEqual(carol.sent, { password: 'carol-new-2' });
    assert.equal(carol.status, 200, carol.body);
    await expectText(messages(page), 'User saved.');
    const users = await (await bot.request('GET', '/api/v1/bot/users', { token })).json();
    assert.equal(users.find((u) => u.username === 'carol').privileges, carolMask);
    await bot.login('carol', 'carol-new-2');

    // The administrator's boxes show all set and cannot be changed.
    await row('admin').getByRole('button', { name: 'Edit' }).click();
    const boxes = await page.locator('#user-form [data-priv]').all();
    assert.equal(boxes.length, 18);
    for (const box of boxes) {
      assert.equal(await box.isChecked(), true);
      assert.equal(await box.isDisabled(), true);
    }
    await page.locator('#user-password').fill('admin-new-3');
    const admin = await save();
    assert.deepEqual(admin.sent, { password: 'admin-new-3' });
    assert.equal(admin.status, 200, admin.body);
    // The new password ends the session; the new one opens the next.
    await expectText(heading(page), 'Log in');
    await expectText(messages(page), 'Your password was changed. Please log in with the new one.');
    await page.locator('#login-user').fill('admin');
    await page.locator('#login-password').fill('admin-new-3');
    await page.locator('#login-password').press('Enter');
    await expectText(page.locator('.statusbar .status-user'), 'admin');
    await expectText(heading(page), 'Users');
    await assert.rejects(bot.login('admin', 'wicker'));

    // The account's times in the browser's locale, not as the bot sends them.
    await page.goto('/#/account');
    const changed = page.locator('.account-password-changed');
    await changed.filter({ hasNotText: '—' }).waitFor();
    // (The first start's account has no creation time until the bot reloads it.)
    const createdShown = await page.locator('.account-created').textContent();
    for (const shown of [await changed.textContent()].concat(createdShown === '—' ? [] : [createdShown])) {
      assert.doesNotMatch(shown, /\d{4}-\d\d-\d\dT|Z$|\.\d{4,}/, shown);
      assert.ok(shown.includes(String(new Date().getFullYear())) && /\d:\d\d/.test(shown), shown);
    }
    assertNoProblems(page);
  },

  // "Update now" is the administrator's: shown only with the admin token
  // stored in the tab, which it sends; it says what the run did.
  async 'update-now'(t) {
    const token = await bot.login();
    await needRoutes(token, [['POST', '/api/v1/update', { probe: true }]]);
    const created = await bot.request('POST', '/api/v1/bot/users',
      { token, body: { username: 'guest', password: 'guest-pass-1', privileges: 1 } });
    assert.equal(created.status, 201);
    const guest = await openPage(browser, bot);
    await loginThroughForm(guest, bot, 'guest', 'guest-pass-1');
    await guest.goto('/#/info');
    await guest.locator('.info-body dl').waitFor();
    assert.equal(await guest.getByRole('button', { name: 'Update now' }).count(), 0, 'a Login-only user is offered the update');

    const page = await openPage(browser, bot);
    await loginThroughForm(page, bot);
    await page.goto('/#/admin');
    await page.locator('#admin-token').fill(bot.adminToken);
    await page.locator('#admin-token').press('Enter');
    await expectText(page.locator('.bot-rows tr'), bot.botId);
    await page.goto('/#/info');
    const own = bot.releases.entry('1.0', 1, fs.readFileSync(bot.executable), { signed: false });
    const release = Buffer.from('#!/bin/sh\necho released\n');
    const update = async (entries) => {
      bot.releases.serve(entries, { '2.0': release });
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/update'));
      await page.getByRole('button', { name: 'Update now' }).click();
      assert.equal((await answer).status(), 200);
      const state = page.locator('.update-state');
      await state.filter({ hasNotText: 'Updating' }).waitFor();
      return state.textContent();
    };
    assert.equal(await update([own]), 'No newer release.');
    assert.match(await update([own, bot.releases.entry('2.0', 2, release, { wrongKey: true })]), /^The update failed: \S/);
    assert.equal(ReleaseService.digest(fs.readFileSync(bot.executable)), own.h, 'a refused release was put in place');
    assert.equal(await update([own, bot.releases.entry('2.0', 2, release)]), 'Installed; restart to use it.');
    assert.deepEqual(fs.readFileSync(bot.executable), release);
    assertNoProblems(page);
  },
};

for (const name of only || []) {
  if (!SCENARIOS[name]) throw new Error(`no scenario ${name}; known: ${Object.keys(SCENARIOS).join(', ')}`);
}
for (const [name, run] of Object.entries(SCENARIOS)) {
  if (!only && BOT_OPTIONS[name]) {
    test(name, { skip: 'needs a bot of its own: run it through BROWSER_SCENARIO' }, () => {});
  } else if (!only || only.includes(name)) {
    test(name, { timeout: 240000 }, async (t) => {
      opened = [];
      try {
        await run(t);
        for (const page of opened) assertNoProblems(page);
      } catch (e) {
        // What the bot said last tells most about a failure in CI.
        process.stderr.write(`--- the bot's output (end) ---\n${bot.output.slice(-6000)}\n`);
        throw e;
      } finally {
        for (const page of opened) await page.context().close().catch(() => {});
      }
    });
  }
}
