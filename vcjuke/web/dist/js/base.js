// The application: its states (views behind client-side routes after "/#"),
// its API calls and the privilege names. Templates live in partials.js, the
// libraries (jQuery, Bootstrap, Sortable, the VNC client) in main.js.
(function () {
  'use strict';

  var P = window.Partials;
  var $ = window.jQuery;

  // ---------------------------------------------------------------- constants

  // Storage keys; sso.html writes the first three too.
  var KEY = { token: 'token', botId: 'botId', tokenTime: 'tokenTime', theme: 'theme', instance: 'instance',
    username: 'username', adminToken: 'adminToken', debugConsole: 'debugConsole' };

  var PRIV = {
    LOGIN: 1, LIST_FILE: 2, UPLOAD_FILE: 4, DELETE_FILE: 8, EDIT_FILE: 16, CREATE_PLAYLIST: 32,
    DELETE_PLAYLIST: 64, ADDTO_PLAYLIST: 128, STARTSTOP: 256, EDITUSERS: 512, CHANGENICK: 1024,
    BROADCAST: 2048, PLAYBACK: 4096, ENQUEUE: 8192, ENQUEUENEXT: 16384, ADMINQUEUE: 32768,
    EDITBOT: 65536, EDITINSTANCE: 131072,
  };
  var PRIVILEGES = [
    [PRIV.LOGIN, 'PRIV_LOGIN', 'Login'], [PRIV.LIST_FILE, 'PRIV_LIST_FILE', 'List files'],
    [PRIV.UPLOAD_FILE, 'PRIV_UPLOAD_FILE', 'Upload files'], [PRIV.DELETE_FILE, 'PRIV_DELETE_FILE', 'Delete files'],
    [PRIV.EDIT_FILE, 'PRIV_EDIT_FILE', 'Edit files'], [PRIV.CREATE_PLAYLIST, 'PRIV_CREATE_PLAYLIST', 'Create playlist'],
    [PRIV.DELETE_PLAYLIST, 'PRIV_DELETE_PLAYLIST', 'Delete playlist'], [PRIV.ADDTO_PLAYLIST, 'PRIV_ADDTO_PLAYLIST', 'Add to playlist'],
    [PRIV.STARTSTOP, 'PRIV_STARTSTOP', 'Start / stop Bot'], [PRIV.EDITUSERS, 'PRIV_EDITUSERS', 'Edit users'],
    [PRIV.CHANGENICK, 'PRIV_CHANGENICK', 'Change nickname'], [PRIV.BROADCAST, 'PRIV_BROADCAST', 'Broadcast messages'],
    [PRIV.PLAYBACK, 'PRIV_PLAYBACK', 'Playback'], [PRIV.ENQUEUE, 'PRIV_ENQUEUE', 'Enqueue'],
    [PRIV.ENQUEUENEXT, 'PRIV_ENQUEUENEXT', 'Skip queue'], [PRIV.ADMINQUEUE, 'PRIV_ADMINQUEUE', 'Admin queue'],
    [PRIV.EDITBOT, 'PRIV_EDITBOT', 'Edit bot settings'], [PRIV.EDITINSTANCE, 'PRIV_EDITINSTANCE', 'Manage instances'],
  ].map(function (p) { return { value: p[0], name: p[1], label: p[2] }; });

  var THEMES = ['cerulean', 'cosmo', 'cyborg', 'darkly', 'flatly', 'journal', 'lumen', 'paper', 'readable',
    'sandstone', 'simplex', 'slate', 'spacelab', 'superhero', 'united', 'yeti'];
  var SEVERITY = ['CRIT  ', 'ERROR ', 'WARN  ', 'INFO  ', 'NOTICE', 'DEBUG '];
  var LOCALES = ['auto', 'en', 'en-US', 'en-GB', 'de', 'fr', 'es', 'it', 'nl', 'pl', 'pt', 'ru', 'sv', 'tr', 'ja', 'zh']
    .map(function (l) { return { value: l, label: l }; });

  var SESSION_LIFE_MS = 24 * 3600 * 1000;   // the bot refuses older session tokens
  var SESSION_WARN_MS = 10 * 60 * 1000;     // ask for a new login this long before
  var REFRESH_EVERY_MS = 5 * 60 * 1000;
  var QUEUE_PATCH_MAX = 100;

  // ---------------------------------------------------------------- storage

  function load(store, key) { try { return window[store].getItem(key); } catch (e) { return null; } }
  function save(store, key, value) {
    try { if (value === null || value === undefined) window[store].removeItem(key); else window[store].setItem(key, value); } catch (e) { /* storage blocked */ }
  }
  var local = { get: function (k) { return load('localStorage', k); }, set: function (k, v) { save('localStorage', k, v); } };
  var session = { get: function (k) { return load('sessionStorage', k); }, set: function (k, v) { save('sessionStorage', k, v); } };

  // ---------------------------------------------------------------- state

  var S = {
    token: local.get(KEY.token), botId: local.get(KEY.botId), user: null,
    instances: null, instanceId: local.get(KEY.instance), status: null, statusMissing: false,
    files: null, filesETag: null, view: null, cleanup: null, afterLogin: null, timers: [],
  };

  // A user name as the bot stores accounts: every letter in lower case by the
  // simple (one character to one character) Unicode mapping, as the bot
  // lower-cases names. "İ" is the one letter whose full mapping is longer.
  function accountName(name) {
    return Array.from(name, function (c) { return c === '\u0130' ? 'i' : c.toLowerCase(); }).join('');
  }

  function can(priv) { return !!(S.user && (S.user.privileges & priv)); }
  function privLabel(priv) { return PRIVILEGES.filter(function (p) { return p.value === priv; })[0].label; }

  // ---------------------------------------------------------------- API

  function ApiError(message, kind, status) {
    this.message = message; this.kind = kind || 'error'; this.status = status || 0;
  }
  ApiError.prototype = Object.create(Error.prototype);

  var STATUS_TEXT = {
    400: 'The bot did not understand the request.',
    403: 'You are not allowed to do this.',
    404: 'The bot does not know this item.',
    406: 'The bot refused the request.',
    413: 'The file is larger than the bot accepts.',
    500: 'The bot failed while handling the request.',
  };

  function errorOfBody(data) {
    if (!data || typeof data !== 'object') return null;
    if (data.error) return String(data.error);
    if (data.code !== undefined) return 'The bot refused the request (code ' + data.code + ').';
    return null;
  }

  // One API request. Resolves with the parsed reply (or null for an empty
  // one); rejects with an ApiError whose message is fit to show.
  function api(method, path, opts) {
    opts = opts || {};
    var headers = {};
    if (!opts.noAuth && S.token) headers.Authorization = 'Bearer ' + S.token;
    if (opts.admin) headers['X-Authorization'] = 'bearer ' + (session.get(KEY.adminToken) || '');
    Object.keys(opts.headers || {}).forEach(function (k) { headers[k] = opts.headers[k]; });
    var body = opts.body;
    if (body !== undefined && body !== null && !(body instanceof Blob) && !(body instanceof ArrayBuffer) && typeof body !== 'string') {
      body = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    var url = path;
    if (opts.query) {
      var q = new URLSearchParams();
      Object.keys(opts.query).forEach(function (k) { if (opts.query[k] !== undefined && opts.query[k] !== null) q.set(k, opts.query[k]); });
      url += '?' + q.toString();
    }
    return fetch(url, { method: method, headers: headers, body: body, redirect: 'manual', cache: 'no-store', credentials: 'same-origin' })
      .catch(function () { throw new ApiError('The bot cannot be reached. Is it running?', 'network'); })
      .then(function (res) {
        // Paths the bot does not serve are redirected into this application.
        if (res.type === 'opaqueredirect' || res.status === 405) {
          throw new ApiError('This bot does not offer "' + method + ' ' + path.replace(/\/[0-9a-f-]{36}/gi, '/…') + '" yet.', 'missing', res.status);
        }
        if (res.status === 304) return { notModified: true };
        return res.text().then(function (text) {
          var data = null;
          if (text) { try { data = JSON.parse(text); } catch (e) { data = undefined; } }
          if (res.status === 401) {
            if (opts.noAuth || opts.admin) throw new ApiError(opts.admin ? 'The admin token was not accepted.' : 'Wrong user name or password.', 'auth', 401);
            sessionEnded('Your session has ended. Please log in again.');
            throw new ApiError('Your session has ended.', 'silent', 401);
          }
          if (res.status < 200 || res.status > 299) {
            var msg = errorOfBody(data) || (opts.errors && opts.errors[res.status]) || STATUS_TEXT[res.status] ||
              ('The bot answered with status ' + res.status + '.');
            throw new ApiError(msg, 'status', res.status);
          }
          if (data === undefined) {
            if (opts.raw) return text;
            throw new ApiError('The bot sent a reply this page cannot read.', 'format', res.status);
          }
          if (data && data.success === false) throw new ApiError(errorOfBody(data) || opts.refused || 'The bot refused the request.', 'refused', res.status);
          if (opts.withHeaders) return { data: data, headers: res.headers, status: res.status };
          return data;
        });
      });
  }

  function inst(path) { return '/api/v1/bot/i/' + encodeURIComponent(S.instanceId || 'none') + path; }

  // ---------------------------------------------------------------- messages

  function messages() { return $('#main .view-messages').first(); }
  function flash(kind, text) {
    var box = messages();
    if (!box.length) return;
    box.html(P.alert(kind, text));
  }
  function clearFlash() { messages().empty(); }
  function showError(err) {
    if (!err || err.kind === 'silent') return;
    flash(err.kind === 'missing' ? 'warning' : 'danger', err.message || String(err));
  }
  // Runs an action; its failure shows as text in the view.
  function run(promise, success) {
    return Promise.resolve(promise).then(function (v) { if (success) flash('success', success); return v; }, function (e) { showError(e); throw e; })
      .catch(function () { return undefined; });
  }
  function requirePriv(priv) {
    if (can(priv)) return true;
    flash('warning', 'Your account lacks the privilege "' + privLabel(priv) + '".');
    return false;
  }
  function requireInstance() {
    if (S.instanceId) return true;
    flash('warning', 'No instance selected. ' + (S.instances === null ? 'This bot does not list its instances yet.' : 'Choose one above.'));
    return false;
  }

  // ---------------------------------------------------------------- themes

  function currentTheme() { var t = local.get(KEY.theme); return THEMES.indexOf(t) >= 0 ? t : 'flatly'; }
  function setTheme(theme) {
    if (THEMES.indexOf(theme) < 0) return;
    local.set(KEY.theme, theme);
    document.getElementById('theme-sheet').href = '/themes/' + theme + '.css';
    $('[data-theme]').each(function () {
      var on = this.getAttribute('data-theme') === theme;
      if (this.tagName === 'BUTTON') { $(this).toggleClass('btn-primary', on).toggleClass('btn-default', !on).attr('aria-pressed', on); }
    });
  }

  // ---------------------------------------------------------------- session

  function storeSession(token, botId) {
    S.token = token; S.botId = botId;
    local.set(KEY.token, token); local.set(KEY.botId, botId); local.set(KEY.tokenTime, String(Date.now()));
  }

  // Listening ends with the session, as it does when the page is left.
  function dropSession() {
    if (listen.on) stopListening();
    S.token = null; S.user = null; S.instances = null; S.status = null; S.files = null; S.filesETag = null;
    local.set(KEY.token, null); local.set(KEY.tokenTime, null);
    stopTimers();
  }

  var loginNotice = null;
  function sessionEnded(notice) {
    if (!S.token) return;
    if (location.hash && !/^#\/?(login)?$/.test(location.hash)) S.afterLogin = location.hash;
    dropSession();
    loginNotice = notice;
    go('login');
  }

  function logout() {
    var token = S.token;
    dropSession();
    loginNotice = 'You have logged out.';
    // The bot keeps no sessions; tell it all the same.
    fetch('/api/v1/logout', { method: 'POST', headers: token ? { Authorization: 'Bearer ' + token } : {}, redirect: 'manual' }).catch(function () {});
    go('login');
  }

  // Keeps the session alive while the page is open and asks for a new login
  // before the bot refuses the token.
  function sessionExpiring() {
    var issued = Number(local.get(KEY.tokenTime)) || Date.now();
    if (Date.now() - issued <= SESSION_LIFE_MS - SESSION_WARN_MS) return false;
    sessionEnded('Your session is about to end. Please log in again.');
    return true;
  }

  function refreshSession() {
    if (!S.token || sessionExpiring()) return;
    api('POST', '/api/v1/refresh', { raw: true }).catch(function () {});
  }

  function startSession() {
    if (sessionExpiring()) return Promise.reject(new ApiError('Your session has ended.', 'silent'));
    return api('GET', '/api/v1/bot/user').then(function (user) {
      S.user = user;
      local.set(KEY.username, user.username);
      buildLayout();
      refreshSession();
      S.timers.push(setInterval(refreshSession, REFRESH_EVERY_MS));
      S.timers.push(setInterval(tickStatus, 1000));
      return loadInstances();
    });
  }

  function stopTimers() {
    S.timers.forEach(function (t) { clearInterval(t); });
    S.timers = [];
  }

  // ---------------------------------------------------------------- instances and status

  function loadInstances() {
    return api('GET', '/api/v1/bot/instances').then(function (list) {
      S.instances = list || [];
      var ids = S.instances.map(function (i) { return i.uuid; });
      if (ids.indexOf(S.instanceId) < 0) {
        var main = S.instances.filter(function (i) { return i.mainInstance; })[0] || S.instances[0];
        selectInstance(main ? main.uuid : null);
      } else {
        pollStatus();
      }
      renderInstanceSelect();
    }, function (err) {
      S.instances = null;
      renderInstanceSelect(err.kind === 'missing' ? 'instance list not offered yet' : 'instances unavailable');
    });
  }

  function selectInstance(id) {
    var changed = id !== S.instanceId;
    S.instanceId = id;
    local.set(KEY.instance, id);
    S.status = null; S.statusMissing = false;
    renderInstanceSelect();
    pollStatus();
    // The listening panel speaks for the chosen instance; so does what is heard.
    if (changed && listen.on) { if (id) connectStream(); else stopListening(); }
  }

  function renderInstanceSelect(problem) {
    var sel = $('#instance-select');
    if (!sel.length) return;
    if (!S.instances || !S.instances.length) {
      sel.html('<option value="">' + P.esc(problem || 'no instance') + '</option>').prop('disabled', true);
      return;
    }
    sel.prop('disabled', false).html(P.options(S.instances.map(function (i) {
      return { value: i.uuid, label: (i.nick || i.uuid.slice(0, 8)) + (i.mainInstance ? ' (main)' : '') };
    }), S.instanceId));
  }

  // Every second on the player, every third second elsewhere.
  var statusBusy = false, statusTick = 0;
  function tickStatus() {
    statusTick++;
    if (S.view === 'player' || statusTick % 3 === 0) pollStatus();
  }

  function pollStatus() {
    if (!S.token || !S.instanceId || S.statusMissing || statusBusy) { renderState(); return; }
    statusBusy = true;
    var id = S.instanceId;
    api('GET', inst('/status')).then(function (status) {
      if (id !== S.instanceId) return;
      S.status = status;
      renderState();
      if (S.view === 'player') updatePlayer();
    }, function (err) {
      if (err.kind === 'missing') S.statusMissing = true;
      S.status = null;
      renderState();
      if (S.view === 'player' && err.kind === 'missing') $('.player-missing').html(P.alert('warning', err.message));
    }).then(function () { statusBusy = false; });
  }

  function renderState() {
    $('.status-state').html(S.instanceId ? P.stateLabels(S.status) : '');
    $('#restart-banner').prop('hidden', !(S.status && S.status.needsRestart));
  }

  // ---------------------------------------------------------------- files

  // The library, kept with its ETag so that unchanged lists cost nothing.
  function loadFiles() {
    var headers = S.filesETag && S.files ? { 'If-None-Match': S.filesETag } : {};
    return api('GET', '/api/v1/bot/files', { headers: headers, withHeaders: true }).then(function (r) {
      if (r.notModified) return S.files;
      S.files = r.data || [];
      S.filesETag = r.headers.get('ETag');
      return S.files;
    });
  }
  function fileById(id) { return (S.files || []).filter(function (f) { return f.uuid === id; })[0]; }
  function fileTitle(f) { return f ? (f.title || f.filename || '(untitled)') : '(missing item)'; }
  function playable(f) { return f.type !== 'folder'; }
  function folderChoices(excludeId) {
    var folders = (S.files || []).filter(function (f) { return f.type === 'folder' && f.uuid !== excludeId; });
    return [{ value: '', label: '(top level)' }].concat(folders.map(function (f) { return { value: f.uuid, label: folderPath(f) }; }));
  }
  function folderPath(f) {
    var names = [], seen = {};
    while (f && !seen[f.uuid]) { seen[f.uuid] = true; names.unshift(fileTitle(f)); f = f.parent ? fileById(f.parent) : null; }
    return names.join(' / ');
  }
  function itemChoices() {
    return (S.files || []).filter(playable).map(function (f) {
      return { value: f.uuid, label: fileTitle(f) + (f.artist ? ' — ' + f.artist : '') };
    });
  }

  // ---------------------------------------------------------------- layout and routing

  var NAV = [
    { route: 'player', label: 'Player' },
    { route: 'library', label: 'Library' },
    { route: 'playlists', label: 'Playlists' },
    { route: 'queue', label: 'Queue' },
    { label: 'Find', items: [{ route: 'search', label: 'Search' }, { route: 'radio', label: 'Radio stations' },
      { route: 'downloads', label: 'Downloads' }, { route: 'speech', label: 'Speech' }] },
    { label: 'Instance', items: [{ route: 'instances', label: 'Instances' }, { route: 'settings', label: 'Settings', priv: PRIV.EDITBOT },
      { route: 'channels', label: 'Channels and clients' }, { route: 'recent', label: 'Recent tracks' },
      { route: 'log', label: 'Instance log' }, { route: 'rules', label: 'Rules' }] },
    { label: 'Bot', items: [{ route: 'users', label: 'Users', priv: PRIV.EDITUSERS }, { route: 'botlog', label: 'Bot log' },
      { route: 'info', label: 'Bot information' }, { route: 'admin', label: 'Administrator' },
      { route: 'console', label: 'Debug console', hidden: true }] },
  ];

  function buildLayout() {
    var groups = NAV.map(function (g) {
      if (!g.items) return g;
      return { label: g.label, items: g.items.map(function (i) {
        var hidden = i.hidden ? local.get(KEY.debugConsole) !== '1' : (i.priv && !can(i.priv));
        return { route: i.route, label: i.label, hidden: hidden };
      }) };
    });
    $('#app').html(P.layout({ groups: groups, themes: THEMES }));
    $('.nav-user-name, .status-user').text(S.user ? S.user.username : '');
    renderInstanceSelect();
    renderState();
  }

  var VIEWS = {};
  function go(name) { if (location.hash !== '#/' + name) location.hash = '#/' + name; else route(); }

  function parseHash() {
    var h = location.hash.replace(/^#\/?/, '');
    var q = h.indexOf('?');
    if (q >= 0) h = h.slice(0, q);
    var parts = h.split('/').filter(Boolean).map(function (p) { try { return decodeURIComponent(p); } catch (e) { return p; } });
    return { name: parts[0] || '', args: parts.slice(1) };
  }

  function route() {
    if (location.hash && !/^#\//.test(location.hash)) return;  // in-page anchors
    var r = parseHash();
    if (S.cleanup) { try { S.cleanup(); } catch (e) { /* view gone */ } S.cleanup = null; }
    var name = r.name || 'player';
    if (name === 'login' || (!S.token && name !== 'admin')) {
      if (S.token && S.user) { go('player'); return; }
      if (name !== 'login' && name) S.afterLogin = location.hash;
      return renderLogin();
    }
    if (!S.user && S.token) {
      // The page was opened with a stored session: check it first.
      $('#app').html('<div class="container"><main id="main" tabindex="-1"><p class="text-muted">Loading…</p></main></div>');
      startSession().then(route, function (err) {
        if (err.kind !== 'silent') { dropSession(); loginNotice = err.message; renderLogin(); }
      });
      return;
    }
    if (!$('#main').length || !$('.statusbar').length) {
      if (S.user) buildLayout();
      else $('#app').html('<div class="container" style="padding-top:12px"><main id="main" tabindex="-1"></main></div>');
    }
    var view = VIEWS[name];
    S.view = name;
    $('#nav-main li').removeClass('active');
    $('#nav-main li[data-nav="' + name + '"]').addClass('active').closest('.dropdown').addClass('active');
    closeMenu();
    // #main outlives the views: the handlers a view bound to it must go with
    // the view, or a click would also run the previous views' actions.
    var main = $('#main').off();
    if (!view) { main.html(P.notFound('/' + r.args.concat([name]).join('/'))); focusTitle(); return; }
    document.title = view.title + ' · Melodrift';
    S.cleanup = view.render(main, r.args) || null;
    focusTitle();
  }

  // The phone menu closes once a view is chosen, also while it still opens
  // (Bootstrap would reopen it at the end of its transition).
  function closeMenu() {
    var nav = $('#nav-main');
    if (nav.hasClass('collapsing')) {
      if (nav.attr('aria-expanded') === 'true') nav.one('shown.bs.collapse', function () { nav.collapse('hide'); });
      return;
    }
    if (nav.hasClass('in')) nav.collapse('hide');
  }

  // Moves the focus to a new view's heading, except at the first view of a
  // page load, so that the first Tab still reaches the skip link.
  var firstView = true;
  function focusTitle() {
    if (firstView) { firstView = false; return; }
    var t = document.getElementById('view-title');
    if (t && !$(document.activeElement).closest('#main').length) t.focus({ preventScroll: true });
  }

  // Buttons and links inside the current view: data-action="name".
  function onAction(main, handlers) {
    main.on('click', '[data-action]', function (ev) {
      var action = this.getAttribute('data-action');
      if (!handlers[action]) return;
      ev.preventDefault();
      handlers[action].call(this, ev, $(this).closest('[data-id]').attr('data-id'), $(this));
    });
  }

  function hideUnless(main, selector, priv) { if (!can(priv)) main.find(selector).remove(); }

  // ---------------------------------------------------------------- login view

  function renderLogin() {
    S.view = 'login';
    document.title = 'Log in · Melodrift';
    $('#app').html('<div class="container" style="padding-top:24px"><main id="main" tabindex="-1"></main></div>');
    var main = $('#main');
    main.html(P.login({ botId: S.botId || '', username: local.get(KEY.username) || '', notice: loginNotice }));
    loginNotice = null;
    if (!S.botId) {
      api('GET', '/api/v1/botId', { noAuth: true }).then(function (r) {
        if (r && r.defaultBotId && !$('#login-bot').val()) $('#login-bot').val(r.defaultBotId);
      }, function () {});
    }
    $(($('#login-user').val() ? '#login-password' : '#login-user')).trigger('focus');
    $('#login-form').on('submit', function (ev) {
      ev.preventDefault();
      var botId = $('#login-bot').val().trim(), username = accountName($('#login-user').val().trim()), password = $('#login-password').val();
      if (!botId || !username) { flash('danger', 'Enter the bot and your user name.'); return; }
      var button = $(this).find('[type=submit]').prop('disabled', true);
      api('POST', '/api/v1/bot/login', { noAuth: true, body: { botId: botId, username: username, password: password },
        errors: { 403: 'There is no such bot, or this user may not log in.' } })
        .then(function (reply) {
          storeSession(reply.token, reply.botId);
          local.set(KEY.username, username);
          return startSession();
        })
        .then(function () {
          var target = S.afterLogin && !/^#\/?(login)?$/.test(S.afterLogin) ? S.afterLogin : '#/player';
          S.afterLogin = null;
          if (location.hash === target) route(); else location.hash = target;
        }, function (err) { button.prop('disabled', false); showError(err); $('#login-password').trigger('focus').trigger('select'); });
    });
  }

  // ---------------------------------------------------------------- player and stream

  VIEWS.player = { title: 'Player', render: function (main) {
    main.html(P.player());
    hideUnless(main, '[data-action=spawn],[data-action=respawn],[data-action=kill]', PRIV.STARTSTOP);
    if (!can(PRIV.PLAYBACK)) main.find('[data-action=previous],[data-action=stop],[data-action=next],[data-action^=volume],#volume').prop('disabled', true);
    requireInstance();
    var seeking = false;
    function post(path, success) { return requireInstance() && run(api('POST', inst(path)), success).then(pollStatus); }
    onAction(main, {
      previous: function () { post('/playPrevious'); }, next: function () { post('/playNext'); }, stop: function () { post('/stop'); },
      shuffle: function () { post('/shuffle/' + (S.status && S.status.shuffle ? 0 : 1)); },
      repeat: function () { post('/repeat/' + (S.status && S.status.repeat ? 0 : 1)); },
      'volume-up': function () { post('/volume/up'); }, 'volume-down': function () { post('/volume/down'); },
      spawn: function () { clientAction(S.instanceId, 'spawn'); },
      respawn: function () { clientAction(S.instanceId, 'respawn'); },
      kill: function () { clientAction(S.instanceId, 'kill'); },
      listen: function () { startListening(); }, 'listen-stop': function () { stopListening(); },
    });
    main.find('#volume').on('change', function () { post('/volume/set/' + Math.round(this.value)); });
    main.find('#seek').on('input', function () { seeking = true; })
      .on('change', function () { seeking = false; post('/seek/' + Number(this.value).toFixed(1)); });
    updatePlayer.seeking = function () { return seeking; };
    // Entry counts change while the page is open: read them afresh.
    loadPlaylists().then(updatePlayer, function () {});
    updatePlayer();
    renderListenState();
    return function () { updatePlayer.seeking = null; };
  } };

  function updatePlayer() {
    var s = S.status;
    var main = $('#main');
    if (!s) return;
    // The status keeps the last track after playback ended; show it as such.
    var t = s.currentTrack;
    var trackTitle = t ? (t.tempTitle || t.title || t.filename || '(untitled)') : '';
    var trackArtist = t ? (t.tempArtist || t.artist || '') : '';
    main.find('.player-title').text(s.playing ? trackTitle : (t ? 'Stopped' : 'Nothing playing'));
    main.find('.player-artist').text(s.playing ? trackArtist : (t ? 'Last played: ' + trackTitle + (trackArtist ? ' — ' + trackArtist : '') : ''));
    var cover = t && t.thumbnail ? '<img class="cover" alt="Cover" src="/cache/' + P.attr(encodeURIComponent(t.thumbnail)) + '">' :
      '<div class="cover cover-empty">' + P.icon('music') + '</div>';
    var coverBox = main.find('.player-cover');
    if (coverBox.attr('data-cover') !== (t && t.thumbnail || '')) { coverBox.html(cover).attr('data-cover', t && t.thumbnail || ''); }
    var meta = [];
    if (s.playlist) meta.push(playlistPosition(s));
    meta.push(s.queueLen + ' in queue');
    main.find('.player-meta').text(meta.join(' · '));
    var duration = t && t.duration && s.playing ? t.duration : 0;
    var position = s.playing ? s.position : 0;
    var pct = duration ? Math.min(100, Math.max(0, position / duration * 100)) : 0;
    // Stopped: the title says so; the position has nothing to show.
    main.find('.player-time').text(s.playing ? P.duration(position) + (duration ? ' / ' + P.duration(duration) : '') : '');
    var seek = main.find('#seek');
    if (!(updatePlayer.seeking && updatePlayer.seeking())) seek.val(pct);
    seek.prop('disabled', !duration || !s.playing).attr('aria-valuetext', P.duration(position) || '0:00');
    if (!main.find('#volume').is(':focus')) main.find('#volume').val(s.volume);
    main.find('.player-volume').text(s.volume);
    main.find('[data-action=shuffle]').toggleClass('active', !!s.shuffle).attr('aria-pressed', !!s.shuffle);
    main.find('[data-action=repeat]').toggleClass('active', !!s.repeat).attr('aria-pressed', !!s.repeat);
    renderClientButtons(main, s.running);
    if (listen.on && listen.connected) renderListenState(listenText());
  }

  // "playlistTrack" counts from 0 and runs one past the last entry once the
  // list has been played to its end (without repeat).
  function playlistPosition(s) {
    var pl = (playlistsCache || []).filter(function (p) { return p.uuid === s.playlist; })[0];
    var name = 'Playlist ' + (pl ? '“' + (pl.name || '(no name)') + '”' : s.playlist.slice(0, 8));
    var count = pl ? pl.count : null;
    if (count !== null && s.playlistTrack >= count) return name + ' finished';
    if (s.playlistTrack < 0) return name;
    return name + ', entry ' + (s.playlistTrack + 1) + (count !== null ? ' of ' + count : '') + (s.playing ? '' : ', stopped');
  }

  // ---------------------------------------------------------------- client control

  // The client buttons offer what applies to the client's state.
  function renderClientButtons(scope, running) {
    var known = running !== undefined && running !== null;
    scope.find('[data-action=spawn]').prop('disabled', !known || running);
    scope.find('[data-action=respawn],[data-action=kill]').prop('disabled', !known || !running);
    scope.find('.client-state').text(!known ? 'Client state unknown.' : running ? 'The client is running.' : 'The client is stopped.');
  }

  // Starts, restarts or stops an instance's client and reports what the bot
  // did: the start route answers before the client runs (and also when it
  // ran already), so the outcome is read from the instance's state.
  var CLIENT_ACTIONS = {
    spawn: { wanted: true, already: 'The client is already running.', sent: 'The bot is starting the client…', done: 'The client is running.',
      late: 'The bot accepted the start, but the client is not running yet; see the instance log.' },
    respawn: { wanted: null, sent: 'The bot is restarting the client…', done: 'The client was restarted.',
      refused: 'The client was not restarted: it is not running, or the bot could not reach it.' },
    kill: { wanted: false, already: 'The client is not running.', sent: 'The bot is stopping the client…', done: 'The client was stopped.',
      refused: 'The client was not stopped: the bot could not reach it.' },
  };
  function instanceRunning(id) {
    return api('GET', '/api/v1/bot/instances').then(function (list) {
      S.instances = list || [];
      var i = S.instances.filter(function (x) { return x.uuid === id; })[0];
      return i ? !!i.running : null;
    });
  }
  function clientAction(id, action) {
    if (!id) { requireInstance(); return Promise.resolve(); }
    var a = CLIENT_ACTIONS[action];
    var path = '/api/v1/bot/i/' + encodeURIComponent(id) + '/' + action;
    return run(instanceRunning(id).then(function (running) {
      if (a.already && running === a.wanted) { flash('info', a.already); return; }
      return api('POST', path, { refused: a.refused }).then(function () {
        flash('info', a.sent);
        if (a.wanted === null) { flash('success', a.done); return; }
        return waitForClient(id, a.wanted).then(function (reached) { flash(reached ? 'success' : 'warning', reached ? a.done : a.late || a.done); });
      });
    })).then(pollStatus);
  }
  // Follows the instance list until the client reaches the state, for a
  // while; the start happens on the bot's side after the reply.
  function waitForClient(id, running) {
    var tries = 0;
    return new Promise(function (resolve) {
      (function check() {
        instanceRunning(id).then(function (now) {
          if (now === running) return resolve(true);
          if (++tries >= 20) return resolve(false);
          setTimeout(check, 500);
        }, function () { resolve(false); });
      })();
    });
  }

  // The live stream: every connection needs a fresh token (valid 30 s).
  // `connected`: the bot took the connection; `sounding`: sound arrives. The
  // stream sends nothing while nothing plays, so a connected stream without
  // sound is no fault then. Listening outlives the views: the audio element
  // is the page's (index.html), not a view's, and only Stop listening, the
  // end of the session or leaving the page ends it. A stream that ends,
  // breaks off or brings no sound while something plays is reported as down
  // and connected again.
  var listen = { on: false, connected: false, sounding: false, decoder: null, abort: null, context: null,
    decoded: 0, attempt: 0, retry: null, watch: null, progress: 0, progressAt: 0, ownLoad: false };
  var NOTHING_PLAYS = 'Nothing is playing; sound starts with the next track.';
  var RECONNECT_MS = 2000;
  // A browser waits on a silent connection for ever: this long without sound
  // while something plays, the stream counts as stalled.
  var STALL_MS = 10000;

  function listenText() {
    if (!listen.connected) return 'Connecting…';
    if (S.status && !S.status.playing) return NOTHING_PLAYS;
    return listen.sounding ? 'Listening.' : 'Connecting…';
  }

  function nativeOpus() {
    var a = document.createElement('audio');
    return !!(a.canPlayType && a.canPlayType('audio/ogg; codecs=opus'));
  }

  function streamUrl(token) { return inst('/stream/' + encodeURIComponent(token)); }
  function streamAudio() { return document.getElementById('stream-audio'); }

  // How much sound has arrived; grows while the stream sounds.
  function streamProgress() {
    if (listen.decoder) return listen.decoded;
    var audio = streamAudio();
    return audio ? audio.currentTime : 0;
  }

  function startListening() {
    if (!requireInstance()) return;
    listen.on = true;
    if (!listen.watch) listen.watch = setInterval(watchStream, 1000);
    connectStream();
  }

  // Ends the current connection; its late events and answers are ignored.
  function dropStream() {
    listen.attempt++;
    clearTimeout(listen.retry);
    listen.retry = null;
    var audio = streamAudio();
    if (audio && audio.hasAttribute('src')) { listen.ownLoad = true; audio.pause(); audio.removeAttribute('src'); audio.load(); }
    if (listen.abort) listen.abort.abort();
    if (listen.decoder) listen.decoder.free();
    if (listen.context) listen.context.close();
    listen.abort = listen.decoder = listen.context = null;
    listen.connected = listen.sounding = false;
  }

  // The stream is down while the user listens: say so and connect again.
  function streamDown(text) {
    if (!listen.on) return;
    dropStream();
    renderListenState(text);
    listen.retry = setTimeout(connectStream, RECONNECT_MS);
  }

  function streamConnected() {
    listen.connected = true;
    listen.progress = streamProgress();
    listen.progressAt = Date.now();
    renderListenState(listenText());
  }

  function watchStream() {
    if (!listen.on || !listen.connected) return;
    var progress = streamProgress(), now = Date.now();
    var silentByRight = S.status && !S.status.playing;
    if (progress !== listen.progress || silentByRight) {
      listen.progress = progress;
      listen.progressAt = now;
    } else if (now - listen.progressAt > STALL_MS) {
      streamDown('No sound arrives; reconnecting…');
    }
  }

  function connectStream() {
    if (!listen.on) return;
    dropStream();
    var attempt = listen.attempt;
    var current = function () { return listen.on && attempt === listen.attempt; };
    renderListenState('Connecting…');
    api('POST', inst('/streamToken')).then(function (reply) {
      if (!current()) return;
      if (!nativeOpus()) return playWithDecoder(streamUrl(reply.token), current);
      var audio = streamAudio();
      listen.ownLoad = true;
      audio.src = streamUrl(reply.token);
      // The token was granted, so the bot takes the connection; a refusal
      // comes back as an error event.
      streamConnected();
      return audio.play().catch(function (err) {
        if (err && err.name === 'NotAllowedError') throw err;
        // Whatever else ends the play reaches the element's events.
      });
    }).catch(function (err) {
      if (!current()) return;  // stopped or replaced meanwhile: no fault of this attempt
      if (err && err.kind === 'network') { streamDown('The bot cannot be reached; reconnecting…'); return; }
      endListening(err && err.name === 'NotAllowedError' ? 'The browser blocked playback; press Listen again.' :
        (err && err.message) || 'The stream cannot be played.');
    });
  }

  // The events of the page's audio element while it plays the stream.
  function watchAudio(audio) {
    if (!audio) return;
    var ours = function () { return listen.on && listen.connected && !listen.decoder; };
    audio.addEventListener('playing', function () { if (ours()) { listen.sounding = true; renderListenState(listenText()); } });
    audio.addEventListener('waiting', function () { if (ours()) { listen.sounding = false; renderListenState(listenText()); } });
    audio.addEventListener('loadstart', function () { listen.ownLoad = false; });
    audio.addEventListener('error', function () { if (ours()) streamDown('The stream broke off; reconnecting…'); });
    audio.addEventListener('ended', function () { if (ours()) streamDown('The stream ended; reconnecting…'); });
    // Emptied also follows each source this page sets; only others count.
    audio.addEventListener('emptied', function () { if (ours() && !listen.ownLoad) streamDown('The stream ended; reconnecting…'); });
  }

  // Browsers without native Ogg/Opus: decode with libopus.js into Web Audio.
  function playWithDecoder(url, current) {
    return loadScript('/js/libopus.js').then(function () {
      if (!current()) return;
      var lib = window['ogg-opus-decoder'];
      var decoder = new lib.OggOpusDecoder();
      var context = new (window.AudioContext || window.webkitAudioContext)();
      var controller = new AbortController();
      listen.decoder = decoder; listen.context = context; listen.abort = controller; listen.decoded = 0;
      var when = 0;
      var brokeOff = function () { if (current()) streamDown('The stream broke off; reconnecting…'); };
      return decoder.ready.then(function () { return fetch(url, { signal: controller.signal }); }).then(function (res) {
        if (!current()) return;
        if (!res.ok) throw new ApiError('The stream was refused (status ' + res.status + ').');
        streamConnected();
        var reader = res.body.getReader();
        function pump() {
          return reader.read().then(function (chunk) {
            if (!current()) return;
            if (chunk.done) { streamDown('The stream ended; reconnecting…'); return; }
            return decoder.decode(chunk.value).then(function (out) {
              if (!current()) return;
              if (out.samplesDecoded) {
                listen.decoded += out.samplesDecoded;
                if (!listen.sounding) { listen.sounding = true; renderListenState(listenText()); }
                var buffer = context.createBuffer(out.channelData.length, out.samplesDecoded, out.sampleRate);
                out.channelData.forEach(function (ch, i) { buffer.copyToChannel(ch, i); });
                var node = context.createBufferSource();
                node.buffer = buffer; node.connect(context.destination);
                when = Math.max(when, context.currentTime + 0.1);
                node.start(when); when += buffer.duration;
              }
              return pump();
            });
          }, brokeOff);
        }
        return pump();
      }, function (err) {
        if (err && err.name === 'AbortError') return;
        brokeOff();
      });
    });
  }

  function endListening(text) {
    listen.on = false;
    dropStream();
    clearInterval(listen.watch);
    listen.watch = null;
    renderListenState(text);
  }

  function stopListening() { endListening('Not listening.'); }

  // The state in words, and of Listen and Stop listening the one that
  // applies is enabled and looks it.
  function renderListenState(text) {
    if (text) listen.text = text;
    $('.listen-state').text(listen.text || 'Not listening.');
    $('[data-action=listen]').prop('disabled', listen.on).toggleClass('btn-primary', !listen.on).toggleClass('btn-default', listen.on);
    $('[data-action=listen-stop]').prop('disabled', !listen.on).toggleClass('btn-primary', listen.on).toggleClass('btn-default', !listen.on);
  }

  var scripts = {};
  function loadScript(src) {
    if (!scripts[src]) {
      scripts[src] = new Promise(function (resolve, reject) {
        var s = document.createElement('script');
        s.src = src; s.onload = resolve; s.onerror = function () { reject(new ApiError('Cannot load ' + src + '.')); };
        document.head.appendChild(s);
      });
    }
    return scripts[src];
  }

  // ---------------------------------------------------------------- instances view

  VIEWS.instances = { title: 'Instances', render: function (main) {
    main.html(P.instances());
    hideUnless(main, '#instance-create', PRIV.EDITINSTANCE);
    function draw() {
      main.find('.instance-rows').html((S.instances || []).map(function (i) { return P.instanceRow(i, i.uuid === S.instanceId); }).join(''));
      hideUnless(main, '[data-action=spawn],[data-action=respawn],[data-action=kill]', PRIV.STARTSTOP);
      hideUnless(main, '[data-action=delete]', PRIV.EDITINSTANCE);
    }
    function reload() { return api('GET', '/api/v1/bot/instances').then(function (l) { S.instances = l || []; renderInstanceSelect(); draw(); }, showError); }
    onAction(main, {
      select: function (ev, id) { selectInstance(id); draw(); },
      spawn: function (ev, id) { clientAction(id, 'spawn').then(reload); },
      respawn: function (ev, id) { clientAction(id, 'respawn').then(reload); },
      kill: function (ev, id) { clientAction(id, 'kill').then(reload); },
      delete: function (ev, id) {
        if (!window.confirm('Delete this instance? Its client settings are removed.')) return;
        run(api('DELETE', '/api/v1/bot/instances/' + encodeURIComponent(id)), 'Instance deleted.').then(reload);
      },
    });
    main.find('#instance-create').on('submit', function (ev) {
      ev.preventDefault();
      var nick = $('#instance-nick').val().trim();
      run(api('POST', '/api/v1/bot/instances', { body: { nick: nick } }), 'Instance created.').then(function (r) {
        $('#instance-nick').val('');
        return reload().then(function () { if (r && r.uuid && !S.instanceId) selectInstance(r.uuid); });
      });
    });
    draw();
    reload();
  } };

  // ---------------------------------------------------------------- library view

  VIEWS.library = { title: 'Library', render: function (main, args) {
    var folder = args[0] || '';
    var targetMode = null;
    main.html(P.library());
    // Adding a URL, a folder or an upload, and moving, need the upload right.
    hideUnless(main, '.upload-group,.upload-playlist-group,[data-action=show-add-url],[data-action=show-add-folder],[data-action=bulk-move],#add-url-form,#add-folder-form', PRIV.UPLOAD_FILE);
    hideUnless(main, '[data-action=bulk-delete]', PRIV.DELETE_FILE);

    function selected() { return main.find('.row-select:checked').closest('tr').map(function () { return this.getAttribute('data-id'); }).get(); }
    function updateBulk() { main.find('[data-action^=bulk]').prop('disabled', selected().length === 0); }
    function draw() {
      var f = folder ? fileById(folder) : null;
      var crumbs = [];
      for (var c = f, seen = {}; c && !seen[c.uuid]; c = c.parent ? fileById(c.parent) : null) { seen[c.uuid] = 1; crumbs.unshift(c); }
      main.find('.library-path').html('<li><a href="#/library">Library</a></li>' + crumbs.map(function (x) {
        return '<li><a href="#/library/' + P.attr(x.uuid) + '">' + P.esc(fileTitle(x)) + '</a></li>';
      }).join(''));
      var items = (S.files || []).filter(function (x) { return (x.parent || '') === folder; });
      items.sort(function (a, b) { return (b.type === 'folder') - (a.type === 'folder') || fileTitle(a).localeCompare(fileTitle(b)); });
      main.find('.library-rows').html(items.length ? items.map(P.libraryRow).join('') :
        '<tr><td colspan="6" class="text-muted">This folder is empty.</td></tr>');
      hideUnless(main, '.library-rows [data-action=play]', PRIV.PLAYBACK);
      hideUnless(main, '.library-rows [data-action=append],.library-rows [data-action=prepend]', PRIV.ENQUEUE);
      hideUnless(main, '.library-rows [data-action=edit]', PRIV.UPLOAD_FILE);
      hideUnless(main, '.library-rows [data-action=delete]', PRIV.DELETE_FILE);
      updateBulk();
    }
    function reload() { return loadFiles().then(draw, showError); }
    function showForm(id) { main.find('.library-form').prop('hidden', true); if (id) main.find(id).prop('hidden', false).find('input,select').first().trigger('focus'); }
    function showDetail(id, edit) {
      var f = fileById(id);
      if (!f) return;
      main.find('.library-detail').html(P.fileDetail(f, folderChoices(f.uuid), can(PRIV.UPLOAD_FILE)));
      main.find(edit && can(PRIV.UPLOAD_FILE) ? '#edit-title' : '.library-detail h2').attr('tabindex', '-1').trigger('focus');
    }

    onAction(main, {
      play: function (ev, id) { if (requireInstance()) run(api('POST', inst('/play/byId/' + encodeURIComponent(id))), 'Playing “' + fileTitle(fileById(id)) + '”.').then(pollStatus); },
      append: function (ev, id) { if (requireInstance()) run(api('POST', inst('/queue/append/' + encodeURIComponent(id))), 'Added to the queue.'); },
      prepend: function (ev, id) { if (requireInstance()) run(api('POST', inst('/queue/prepend/' + encodeURIComponent(id))), 'Plays next.'); },
      details: function (ev, id) { showDetail(id, false); },
      edit: function (ev, id) { showDetail(id, true); },
      'close-detail': function () { main.find('.library-detail').empty(); },
      delete: function (ev, id) {
        if (!window.confirm('Delete “' + fileTitle(fileById(id)) + '”?')) return;
        run(api('DELETE', '/api/v1/bot/files/' + encodeURIComponent(id), { refused: 'The bot kept the item (a folder must be empty first).' }), 'Deleted.').then(reload);
      },
      'show-add-url': function () { showForm('#add-url-form'); },
      'show-add-folder': function () { showForm('#add-folder-form'); },
      'cancel-form': function () { showForm(null); },
      'bulk-delete': function () {
        var ids = selected();
        if (!window.confirm('Delete ' + ids.length + ' selected items?')) return;
        run(api('POST', '/api/v1/bot/bulk/files', { body: { op: 'delete', files: ids.slice(0, 51) } }).then(function (r) {
          flash('success', (r && r.deleted !== undefined ? r.deleted : 0) + ' of ' + ids.length + ' deleted' + (ids.length > 51 ? ' (at most 51 at a time).' : '.'));
        })).then(reload);
      },
      'bulk-move': function () {
        targetMode = 'move';
        main.find('.target-label').text('Move to folder');
        var ids = selected();
        main.find('#target-select').html(P.options(folderChoices().filter(function (c) { return ids.indexOf(c.value) < 0; }), folder));
        showForm('#target-form');
      },
      'bulk-playlist': function () {
        targetMode = 'playlist';
        main.find('.target-label').text('Add to playlist');
        loadPlaylists().then(function (lists) {
          main.find('#target-select').html(P.options(lists.map(function (p) { return { value: p.uuid, label: p.name || '(no name)' }; }), ''));
          showForm('#target-form');
        }, showError);
      },
    });
    main.on('change', '.row-select', updateBulk);
    main.on('change', '.select-all', function () { main.find('.row-select').prop('checked', this.checked); updateBulk(); });

    main.on('submit', '#edit-form', function (ev) {
      ev.preventDefault();
      var id = this.getAttribute('data-id'), body = { title: $('#edit-title').val(), parent: $('#edit-parent').val() };
      if ($('#edit-artist').length) { body.artist = $('#edit-artist').val(); body.album = $('#edit-album').val(); }
      run(api('PATCH', '/api/v1/bot/files/' + encodeURIComponent(id), { body: body }), 'Saved.').then(function () {
        main.find('.library-detail').empty(); return reload();
      });
    });
    main.find('#add-url-form').on('submit', function (ev) {
      ev.preventDefault();
      var url = $('#url-url').val().trim();
      if (!url) { flash('danger', 'Enter a URL.'); return; }
      var body = { url: url, parent: folder };
      if ($('#url-title').val().trim()) body.title = $('#url-title').val().trim();
      run(api('POST', '/api/v1/bot/url', { body: body, refused: 'The bot did not accept this URL.' }), 'URL added.').then(function () { this.reset(); showForm(null); return reload(); }.bind(this));
    });
    main.find('#add-folder-form').on('submit', function (ev) {
      ev.preventDefault();
      var name = $('#folder-name').val().trim();
      if (!name) { flash('danger', 'Enter a folder name.'); return; }
      run(api('POST', '/api/v1/bot/folders', { body: { name: name, parent: folder } }), 'Folder created.').then(function () { this.reset(); showForm(null); return reload(); }.bind(this));
    });
    main.find('#target-form').on('submit', function (ev) {
      ev.preventDefault();
      var ids = selected(), target = $('#target-select').val();
      var done = targetMode === 'move' ?
        api('POST', '/api/v1/bot/bulk/files', { body: { op: 'move', files: ids.slice(0, 101), parent: target } }).then(function (r) {
          flash('success', (r && r.moved !== undefined ? r.moved : 0) + ' of ' + ids.length + ' moved.');
        }) :
        addToPlaylist(target, ids.filter(function (id) { var f = fileById(id); return f && playable(f); }));
      run(done).then(function () { showForm(null); return reload(); });
    });
    main.find('#upload-file').on('change', function () {
      var files = Array.prototype.slice.call(this.files || []);
      this.value = '';
      uploadFiles(files, folder, main, $('#upload-playlist').val()).then(reload);
    });
    if (can(PRIV.UPLOAD_FILE)) {
      loadPlaylists().then(function (lists) {
        if (!lists.length) return;
        main.find('#upload-playlist').html(P.options([{ value: '', label: 'no playlist' }].concat(lists.map(function (p) {
          return { value: p.uuid, label: 'playlist “' + (p.name || '(no name)') + '”' };
        })), ''));
        main.find('.upload-playlist-group').prop('hidden', false);
      }, function () {});
    }
    main.find('.library-rows').html('<tr><td colspan="6" class="text-muted">Loading…</td></tr>');
    reload();
  } };

  // The bot takes at most this many items from one add request and drops
  // the rest, so the page sends no more and says what was left out.
  var PLAYLIST_ADD_MAX = 1000;
  function addToPlaylist(playlistId, ids) {
    var sent = ids.slice(0, PLAYLIST_ADD_MAX);
    return api('POST', '/api/v1/bot/playlists/' + encodeURIComponent(playlistId), { body: { uuids: sent } }).then(function () {
      if (ids.length > sent.length) {
        flash('warning', 'Added the first ' + sent.length + ' of the ' + ids.length + ' selected items: the bot takes at most ' +
          PLAYLIST_ADD_MAX + ' at a time. Add the others in another step.');
      } else {
        flash('success', sent.length + (sent.length === 1 ? ' item' : ' items') + ' added to the playlist.');
      }
    });
  }

  // "“a.mp3” is 235 KiB; the bot accepts at most 97.7 KiB." Exact byte
  // counts when both would read the same.
  function tooLargeMessage(name, bytes, max) {
    var have = P.size(bytes), limit = P.size(max);
    if (have === limit) { have = bytes.toLocaleString('en') + ' bytes'; limit = max.toLocaleString('en') + ' bytes'; }
    return '“' + name + '” is ' + have + '; the bot accepts at most ' + limit + '.';
  }

  var uploadLimit = null;
  function uploadFiles(files, folder, main, playlist) {
    if (!files.length) return Promise.resolve();
    var state = main.find('.upload-state');
    var limit = uploadLimit ? Promise.resolve(uploadLimit) : api('GET', '/api/v1/bot/uploadInfo').then(function (r) { uploadLimit = r.maxSize; return uploadLimit; });
    return run(limit.then(function (max) {
      var chain = Promise.resolve(), done = 0;
      files.forEach(function (file) {
        chain = chain.then(function () {
          if (file.size > max) throw new ApiError(tooLargeMessage(file.name, file.size, max));
          state.html(P.alert('info', 'Uploading “' + file.name + '”…'));
          return api('POST', '/api/v1/bot/upload', { body: file, headers: { 'Content-Type': 'application/octet-stream' },
            query: { filename: file.name, folder: folder || undefined, playlist: playlist || undefined },
            refused: 'The bot could not read “' + file.name + '” as audio, or its space is used up.' }).then(function () { done++; });
        });
      });
      return chain.then(function () { state.empty(); flash('success', done + (done === 1 ? ' file' : ' files') + ' uploaded.'); },
        function (e) { state.empty(); throw e; });
    }));
  }

  // ---------------------------------------------------------------- playlists

  var playlistsCache = null;
  function loadPlaylists() { return api('GET', '/api/v1/bot/playlists').then(function (l) { playlistsCache = l || []; return playlistsCache; }); }

  VIEWS.playlists = { title: 'Playlists', render: function (main, args) {
    if (args[0]) return renderPlaylist(main, args[0]);
    main.html(P.playlists());
    function draw(lists) {
      lists.sort(function (a, b) { return (a.name || '').localeCompare(b.name || ''); });
      main.find('.playlist-rows').html(lists.length ? lists.map(P.playlistRow).join('') : '<tr><td colspan="3" class="text-muted">No playlists yet.</td></tr>');
      hideUnless(main, '.playlist-rows [data-action=delete]', PRIV.DELETE_FILE);
    }
    function reload() { return loadPlaylists().then(draw, showError); }
    onAction(main, {
      rename: function (ev, id) {
        var p = playlistsCache.filter(function (x) { return x.uuid === id; })[0];
        var name = window.prompt('New name', p ? p.name : '');
        if (name === null) return;
        run(api('PATCH', '/api/v1/bot/playlists/' + encodeURIComponent(id), { body: { name: name } }), 'Renamed.').then(reload);
      },
      delete: function (ev, id) {
        if (!window.confirm('Delete this playlist?')) return;
        run(api('DELETE', '/api/v1/bot/playlists/' + encodeURIComponent(id)), 'Playlist deleted.').then(reload);
      },
    });
    main.find('#playlist-create').on('submit', function (ev) {
      ev.preventDefault();
      var name = $('#playlist-name').val().trim();
      if (!name) { flash('danger', 'Enter a name.'); return; }
      run(api('POST', '/api/v1/bot/playlists', { body: { name: name }, refused: 'The bot refused: its playlist limit may be reached.' }), 'Playlist created.')
        .then(function () { $('#playlist-name').val(''); return reload(); });
    });
    reload();
  } };

  function renderPlaylist(main, id) {
    var playlist = { uuid: id, name: '', entries: [] };
    var path = '/api/v1/bot/playlists/' + encodeURIComponent(id);
    main.html(P.playlist(playlist));
    var list = main.find('.playlist-entries');
    function draw() {
      main.find('#view-title').text('Playlist: ' + (playlist.name || '(no name)'));
      var entries = playlist.entries || [];
      list.html(entries.length ? entries.map(function (uuid, i) {
        var f = fileById(uuid);
        return P.entryRow({ uuid: uuid, title: fileTitle(f), artist: f && f.artist }, i, entries.length, 'playlist');
      }).join('') : '<li class="list-group-item text-muted">This playlist is empty.</li>');
      hideUnless(main, '[data-action=play]', PRIV.PLAYBACK);
      main.find('[data-action=remove-selected]').prop('disabled', true);
    }
    function reload() {
      return Promise.all([api('GET', path), loadFiles()]).then(function (r) { playlist = r[0]; draw(); }, showError);
    }
    // The bot moves an entry before another one; it cannot put one behind
    // the last, so that takes a second move of the last entry.
    function move(from, to) {
      var n = (playlist.entries || []).length;
      if (from === to || to < 0 || to >= n) return Promise.resolve();
      var first = to < from ? api('POST', path + '/move', { body: { index: from, target: to } }) :
        to + 1 < n ? api('POST', path + '/move', { body: { index: from, target: to + 1 } }) :
          api('POST', path + '/move', { body: { index: from, target: n - 1 } }).then(function () {
            return api('POST', path + '/move', { body: { index: n - 1, target: n - 2 } });
          });
      return run(first).then(reload);
    }
    onAction(main, {
      play: function (ev) { var i = $(ev.target).closest('li').data('index'); if (requireInstance()) run(api('POST', inst('/play/byList/' + encodeURIComponent(id) + '/' + i)), 'Playing from entry ' + (i + 1) + '.').then(pollStatus); },
      remove: function (ev) { var i = $(ev.target).closest('li').data('index'); run(api('DELETE', path + '/' + i)).then(reload); },
      up: function (ev) { var i = $(ev.target).closest('li').data('index'); move(i, i - 1).then(function () { list.find('li').eq(i - 1).find('[data-action=up]').trigger('focus'); }); },
      down: function (ev) { var i = $(ev.target).closest('li').data('index'); move(i, i + 1).then(function () { list.find('li').eq(i + 1).find('[data-action=down]').trigger('focus'); }); },
      'remove-selected': function () {
        var positions = list.find('.row-select:checked').closest('li').map(function () { return $(this).data('index'); }).get();
        run(api('POST', '/api/v1/bot/bulk/playlist/' + encodeURIComponent(id) + '/files', { body: { op: 'delete', files: positions } }), positions.length + ' removed.').then(reload);
      },
      'show-add': function () {
        main.find('#playlist-add-select').html(P.options(itemChoices(), null));
        main.find('#playlist-add-form').prop('hidden', false).find('select').trigger('focus');
      },
      'cancel-add': function () { main.find('#playlist-add-form').prop('hidden', true); },
    });
    list.on('change', '.row-select', function () { main.find('[data-action=remove-selected]').prop('disabled', !list.find('.row-select:checked').length); });
    main.find('#playlist-add-form').on('submit', function (ev) {
      ev.preventDefault();
      var ids = $('#playlist-add-select').val() || [];
      if (!ids.length) { flash('danger', 'Select at least one item.'); return; }
      var add = ids.length === 1 ? api('POST', path, { body: { uuid: ids[0] } }) : api('POST', path, { body: { uuids: ids } });
      run(add, ids.length + (ids.length === 1 ? ' item' : ' items') + ' added.').then(function () { main.find('#playlist-add-form').prop('hidden', true); return reload(); });
    });
    var sortable = window.Sortable.create(list[0], { handle: '.drag-handle', animation: 120, forceFallback: true,
      onEnd: function (ev) { if (ev.oldIndex !== ev.newIndex) { draw(); move(ev.oldIndex, ev.newIndex); } } });
    reload();
    return function () { sortable.destroy(); };
  }

  // ---------------------------------------------------------------- queue

  VIEWS.queue = { title: 'Queue', render: function (main) {
    main.html(P.queue());
    var list = main.find('.queue-entries'), queue = [];
    if (!can(PRIV.ADMINQUEUE)) main.find('[data-action=remove-selected],[data-action=clear]').remove();
    hideUnless(main, '[data-action=show-add]', PRIV.ENQUEUE);
    if (!requireInstance()) return;
    function draw() {
      list.html(queue.length ? queue.map(function (uuid, i) {
        var f = fileById(uuid);
        return P.entryRow({ uuid: uuid, title: fileTitle(f), artist: f && f.artist }, i, queue.length, 'queue');
      }).join('') : '<li class="list-group-item text-muted">The queue is empty.</li>');
      if (!can(PRIV.ADMINQUEUE)) list.find('[data-action=up],[data-action=down],[data-action=remove],.drag-handle,.row-select').remove();
    }
    function reload() { return Promise.all([api('GET', inst('/queue')), loadFiles()]).then(function (r) { queue = r[0] || []; draw(); }, showError); }
    function store(next, success) {
      if (next.length > QUEUE_PATCH_MAX) { flash('warning', 'The queue holds more than ' + QUEUE_PATCH_MAX + ' entries; the bot accepts at most ' + QUEUE_PATCH_MAX + ' in one change.'); return Promise.resolve(); }
      return run(api('PATCH', inst('/queue'), { body: next }), success).then(reload);
    }
    function moved(from, to) { var next = queue.slice(); var x = next.splice(from, 1)[0]; next.splice(to, 0, x); return next; }
    onAction(main, {
      up: function (ev) { var i = $(ev.target).closest('li').data('index'); store(moved(i, i - 1)); },
      down: function (ev) { var i = $(ev.target).closest('li').data('index'); store(moved(i, i + 1)); },
      remove: function (ev) { var i = $(ev.target).closest('li').data('index'); var next = queue.slice(); next.splice(i, 1); store(next); },
      'remove-selected': function () {
        var drop = list.find('.row-select:checked').closest('li').map(function () { return $(this).data('index'); }).get();
        store(queue.filter(function (x, i) { return drop.indexOf(i) < 0; }), drop.length + ' removed.');
      },
      clear: function () { if (window.confirm('Empty the queue?')) store([], 'Queue emptied.'); },
      'show-add': function () {
        main.find('#queue-add-select').html(P.options(itemChoices(), null));
        main.find('#queue-add-form').prop('hidden', false).find('select').trigger('focus');
      },
      'cancel-add': function () { main.find('#queue-add-form').prop('hidden', true); },
    });
    list.on('change', '.row-select', function () { main.find('[data-action=remove-selected]').prop('disabled', !list.find('.row-select:checked').length); });
    var where = 'append';
    main.find('#queue-add-form [type=submit]').on('click', function () { where = this.getAttribute('data-where'); });
    main.find('#queue-add-form').on('submit', function (ev) {
      ev.preventDefault();
      var ids = $('#queue-add-select').val() || [];
      if (!ids.length) { flash('danger', 'Select at least one item.'); return; }
      if (where === 'prepend') ids = ids.slice().reverse();
      var chain = Promise.resolve();
      ids.forEach(function (id) { chain = chain.then(function () { return api('POST', inst('/queue/' + where + '/' + encodeURIComponent(id))); }); });
      run(chain, ids.length + (ids.length === 1 ? ' item' : ' items') + ' queued.').then(function () { main.find('#queue-add-form').prop('hidden', true); return reload(); });
    });
    var sortable = can(PRIV.ADMINQUEUE) ? window.Sortable.create(list[0], { handle: '.drag-handle', animation: 120, forceFallback: true,
      onEnd: function (ev) { if (ev.oldIndex !== ev.newIndex) store(moved(ev.oldIndex, ev.newIndex)); } }) : null;
    reload();
    return function () { if (sortable) sortable.destroy(); };
  } };

  // ---------------------------------------------------------------- search, radio, downloads, speech

  function playUrl(query, title) {
    if (!requireInstance()) return;
    run(api('POST', inst('/playUrl'), { query: query, refused: 'The bot could not play this address.' }), 'Playing “' + title + '”.').then(pollStatus);
  }

  VIEWS.search = { title: 'Search', render: function (main) {
    main.html(P.search());
    var results = [];
    main.find('#search-form').on('submit', function (ev) {
      ev.preventDefault();
      main.find('.result-rows').html('<tr><td colspan="5" class="text-muted">Searching…</td></tr>');
      run(api('GET', '/api/v1/bot/searchExt', { query: { q: $('#search-q').val(), t: Date.now() }, withHeaders: true })).then(function (reply) {
        if (!reply) return;
        results = reply.data || [];
        // The bot names how many music-search plug-ins it asked.
        var none = !results.length && reply.headers.get('X-Search-Plugins') === '0';
        main.find('.result-rows').html(results.length ? results.map(function (r, i) {
          return '<tr data-index="' + i + '"><td>' + P.esc(r.title) + '</td><td>' + P.esc(r.artist) + '</td><td class="hide-narrow">' +
            P.esc(typeof r.len === 'number' ? P.duration(r.len * 1000) : r.len) + '</td><td class="hide-narrow">' +
            P.esc(r.plugin) + '</td><td><button type="button" class="btn btn-success btn-xs" data-action="play">' + P.icon('play') + ' Play</button></td></tr>';
        }).join('') : '<tr><td colspan="5" class="text-muted">' + (none ? 'No music-search plug-in is configured; see the README.' : 'No results.') + '</td></tr>');
        hideUnless(main, '[data-action=play]', PRIV.PLAYBACK);
      });
    });
    onAction(main, { play: function (ev) {
      var r = results[$(ev.target).closest('tr').data('index')];
      playUrl({ url: r.url, plugin: r.plugin, title: [r.artist, r.title].filter(Boolean).join(' - ') }, r.title || '');
    } });
  } };

  VIEWS.radio = { title: 'Radio stations', render: function (main) {
    main.html(P.radio());
    var stations = [];
    main.find('#radio-form').on('submit', function (ev) {
      ev.preventDefault();
      run(api('GET', '/api/v1/bot/stations', { query: { q: $('#radio-q').val() }, withHeaders: true })).then(function (reply) {
        if (!reply) return;
        stations = (reply.data || []).slice(0, 50);
        // The bot says whether its station directory is loaded.
        var missing = !stations.length && reply.headers.get('X-Station-Directory') === 'unavailable';
        main.find('.station-rows').html(stations.length ? stations.map(function (s, i) {
          return '<tr data-index="' + i + '"><td>' + P.esc(s.n) + '</td><td>' + P.esc(s.g) + '</td><td class="hide-narrow">' + P.esc(s.b) +
            '</td><td><button type="button" class="btn btn-success btn-xs" data-action="play">' + P.icon('play') + ' Play</button></td></tr>';
        }).join('') : '<tr><td colspan="4" class="text-muted">' + (missing ? 'The station directory is not loaded: the bot could not fetch it ' +
          '(or is still loading it at start-up). It is fetched once per installation and tried again at the next start; see the README.' :
          'No stations found.') + '</td></tr>');
        hideUnless(main, '[data-action=play]', PRIV.PLAYBACK);
      });
    });
    onAction(main, { play: function (ev) { var s = stations[$(ev.target).closest('tr').data('index')]; playUrl({ url: s.u, title: s.n }, s.n); } });
  } };

  VIEWS.downloads = { title: 'Downloads', render: function (main) {
    main.html(P.downloads());
    if (!can(PRIV.UPLOAD_FILE)) main.find('#download-form').replaceWith('<p class="text-muted">Your account may not start or clear downloads.</p>');
    // Without a working downloader every job fails; say so before one starts.
    else api('GET', '/api/v1/bot/info').then(function (info) {
      if (!info || !info.system || info.system.downloads !== false) return;
      main.find('#download-url, #download-form [type=submit]').prop('disabled', true);
      main.find('.download-missing').html(P.alert('warning', 'Downloads are not configured on this bot: it has no working downloader ' +
        '(YoutubeDLPath in config.ini; see the README).'));
    }, function () {});
    var busy = false, stopped = false;
    function poll() {
      if (busy || stopped) return;
      busy = true;
      api('GET', '/api/v1/bot/jobs').then(function (jobs) {
        jobs = jobs || [];
        main.find('.job-rows').html(jobs.length ? jobs.map(function (j) {
          return '<tr data-id="' + P.attr(j.uuid) + '"><td>' + P.esc(j.url) + '</td><td>' + P.esc(j.status) + '</td><td>' + P.esc(String(j.perc).trim()) +
            (/^[0-9.]+$/.test(String(j.perc)) ? ' %' : '') + '</td><td class="hide-narrow">' + P.esc(j.size) + '</td><td class="hide-narrow">' + P.esc(j.bw ? j.bw + '/s' : '') +
            '</td><td class="hide-narrow">' + P.esc(j.eta) + '</td><td>' + P.esc(j.msg) + '</td><td>' +
            (j.done ? '' : '<button type="button" class="btn btn-warning btn-xs" data-action="abort">Abort</button>') + '</td></tr>';
        }).join('') : '<tr><td colspan="8" class="text-muted">No downloads.</td></tr>');
        hideUnless(main, '[data-action=abort]', PRIV.UPLOAD_FILE);
      }, function (err) { if (err.kind === 'missing') stopped = true; showError(err); }).then(function () { busy = false; });
    }
    onAction(main, {
      abort: function (ev, id) { run(api('DELETE', '/api/v1/bot/jobs/' + encodeURIComponent(id)), 'Abort requested.').then(poll); },
      'clear-finished': function () { run(api('DELETE', '/api/v1/bot/jobs'), 'Finished downloads cleared.').then(poll); },
    });
    main.find('#download-form').on('submit', function (ev) {
      ev.preventDefault();
      var url = $('#download-url').val().trim();
      if (!url) { flash('danger', 'Enter a URL.'); return; }
      run(api('POST', '/api/v1/bot/jobs', { body: { url: url }, refused: 'The bot did not start the download (too many unfinished downloads?).' }), 'Download started.')
        .then(function () { $('#download-url').val(''); poll(); });
    });
    poll();
    var timer = setInterval(poll, 1000);
    return function () { stopped = true; clearInterval(timer); };
  } };

  VIEWS.speech = { title: 'Speech', render: function (main) {
    main.html(P.speech(LOCALES));
    requireInstance();
    main.find('#speech-form').on('submit', function (ev) {
      ev.preventDefault();
      var text = $('#speech-text').val().trim();
      if (!text) { flash('danger', 'Enter a text.'); return; }
      if (!requireInstance()) return;
      run(api('POST', inst('/say'), { body: { text: text, locale: $('#speech-locale').val() },
        refused: 'The instance has no speech service configured.' }), 'The bot speaks.');
    });
  } };

  // ---------------------------------------------------------------- settings and channels

  var SETTINGS_NUMBERS = ['serverPort', 'duckingVolume', 'mode'];
  var SETTINGS_BOOLS = ['announce', 'enableDucking', 'channelCommander', 'stickToChannel', 'ignoreChatServer', 'ignoreChatPrivate', 'ignoreChatChannel'];

  function flattenChannels(list) {
    // The plug-in's list is flat with parent ids; build the tree.
    var byId = {}, roots = [];
    (list || []).forEach(function (c) { byId[c.id] = { id: c.id, name: c.name, parent: c.parent, clients: c.clients || [], children: [] }; });
    Object.keys(byId).forEach(function (k) {
      var c = byId[k];
      if (c.parent && byId[c.parent] && c.parent !== c.id) byId[c.parent].children.push(c); else roots.push(c);
    });
    return roots;
  }

  VIEWS.settings = { title: 'Instance settings', render: function (main) {
    main.html(P.settings());
    if (!requirePriv(PRIV.EDITBOT) || !requireInstance()) { main.find('.avatar-panel').remove(); return; }
    var original = null;
    Promise.all([api('GET', inst('/settings')), api('GET', inst('/channels')).catch(function () { return []; }),
      loadFiles().catch(function () { return []; }), loadPlaylists().catch(function () { return []; })]).then(function (r) {
      original = r[0];
      var channels = [];
      (function walk(nodes, depth) {
        nodes.forEach(function (c) { channels.push({ value: String(c.id), label: new Array(depth + 1).join('  ') + c.name + ' (#' + c.id + ')' }); walk(c.children, depth + 1); });
      })(flattenChannels(r[1]), 0);
      var current = original.channelName || '';
      if (!channels.some(function (c) { return c.value === current; })) channels.unshift({ value: current, label: current ? current + ' (current)' : '(none)' });
      var tracks = [{ value: '', label: '(none)' }].concat(
        (r[3] || []).map(function (p) { return { value: 'playlist://' + p.uuid, label: 'Playlist: ' + (p.name || '(no name)') }; }),
        itemChoices().map(function (c) { return { value: 'track://' + c.value, label: 'Track: ' + c.label }; }));
      ['idleTrack', 'startupTrack'].forEach(function (k) {
        if (original[k] && !tracks.some(function (t) { return t.value === original[k]; })) tracks.push({ value: original[k], label: original[k] });
      });
      main.find('#settings-form').html(P.settingsForm(original, { channels: channels, tracks: tracks })).prop('hidden', false);
    }, showError);
    main.find('#settings-form').on('submit', function (ev) {
      ev.preventDefault();
      var changed = {};
      Object.keys(original || {}).forEach(function (k) {
        var el = $('#set-' + k);
        if (!el.length) return;
        var v = SETTINGS_BOOLS.indexOf(k) >= 0 ? el.prop('checked') : el.val();
        if (SETTINGS_NUMBERS.indexOf(k) >= 0) v = Number(v);
        if (v !== original[k]) changed[k] = v;
      });
      if (!Object.keys(changed).length) { flash('info', 'Nothing changed.'); return; }
      run(api('POST', inst('/settings'), { body: changed }), 'Settings saved.').then(function () {
        return api('GET', inst('/settings')).then(function (s) {
          var ignored = Object.keys(changed).filter(function (k) { return s[k] !== changed[k] && k !== 'nick'; });
          original = s;
          if (ignored.length) flash('warning', 'Saved, but the bot kept its old value for: ' + ignored.join(', ') + '.');
        });
      });
    });
    function avatarReply(r) {
      var text = r && typeof r === 'object' ? (r.error ? 'The client answered: ' + r.error : 'Done.') : (r || 'Done.');
      main.find('.avatar-state').text(text);
    }
    onAction(main, {
      'avatar-upload': function () {
        var file = ($('#avatar-file')[0].files || [])[0];
        if (!file) { flash('danger', 'Choose an image first.'); return; }
        if (file.size > 1048576) { flash('danger', 'The image is ' + P.size(file.size) + '; the client takes at most ' + P.size(1048576) + '.'); return; }
        api('POST', inst('/avatar'), { body: file, raw: true }).then(avatarReply, function (e) { main.find('.avatar-state').text(e.message); });
      },
      'avatar-delete': function () { api('DELETE', inst('/avatar'), { raw: true }).then(avatarReply, function (e) { main.find('.avatar-state').text(e.message); }); },
    });
  } };

  VIEWS.channels = { title: 'Channels and clients', render: function (main) {
    main.html(P.channels());
    function reload() {
      if (!requireInstance()) return;
      run(api('GET', inst('/channels'))).then(function (list) {
        if (list === undefined) return;
        var tree = flattenChannels(list);
        main.find('.channel-tree').html(tree.length ? P.channelTree(tree) : '<p class="text-muted">No channels: the client is not running or not connected.</p>');
      });
    }
    onAction(main, { reload: reload });
    reload();
  } };

  // ---------------------------------------------------------------- recent and logs

  function listView(title, load, draw) {
    return { title: title, render: function (main) {
      main.html(P.listPage(title));
      function reload() { run(load()).then(function (data) { if (data !== undefined) main.find('.list-body').html(draw(data)); }); }
      onAction(main, { reload: reload });
      reload();
    } };
  }

  function logEntries(list) {
    return (list || []).filter(function (e) { return e && e.t; }).reverse();
  }

  // The bot lists item identifiers, oldest first; an address played
  // directly (a URL, a station, a search hit) has none.
  VIEWS.recent = listView('Recent tracks', function () {
    if (!requireInstance()) return Promise.resolve(undefined);
    return Promise.all([api('GET', inst('/recent')), loadFiles()]).then(function (r) { return r[0] || []; });
  }, function (list) {
    if (!list.length) return '<p class="text-muted">Nothing played yet.</p>';
    return '<ol class="recent-list">' + list.slice().reverse().map(function (id) {
      var f = id ? fileById(id) : null;
      if (f) return '<li>' + P.esc(fileTitle(f)) + (f.artist ? ' <small class="text-muted">' + P.esc(f.artist) + '</small>' : '') + '</li>';
      return '<li class="recent-missing text-muted">' + (id ? 'Deleted from the library <small>(' + P.esc(id.slice(0, 8)) + ')</small>' :
        'An address played directly (URL, station or search hit)') + '</li>';
    }).join('') + '</ol>';
  });
  VIEWS.log = listView('Instance log', function () { return requireInstance() ? api('GET', inst('/log')) : Promise.resolve(undefined); }, function (list) {
    return P.logTable(logEntries(list), SEVERITY);
  });
  VIEWS.botlog = listView('Bot log', function () { return api('GET', '/api/v1/bot/log'); }, function (list) {
    return P.logTable(logEntries(list), SEVERITY);
  });

  // ---------------------------------------------------------------- users and account

  function maskOf(form) {
    var mask = 0;
    $(form).find('[data-priv]:checked').each(function () { mask += Number(this.getAttribute('data-priv')); });
    return mask;
  }
  // The bits the form has boxes for; a mask may hold others (an
  // administrator's holds 31 bits), which the form keeps as they are.
  var NAMED_PRIVILEGES = PRIVILEGES.reduce(function (m, p) { return m + p.value; }, 0);
  function privCount(mask) { return PRIVILEGES.filter(function (p) { return mask & p.value; }).length + ' of ' + PRIVILEGES.length; }

  VIEWS.users = { title: 'Users', render: function (main) {
    main.html(P.users());
    if (!requirePriv(PRIV.EDITUSERS)) { main.find('[data-action=new-user], .table-responsive').remove(); return; }
    var users = [];
    function reload() {
      return api('GET', '/api/v1/bot/users').then(function (list) {
        users = (list || []).sort(function (a, b) { return a.username.localeCompare(b.username); });
        main.find('.user-rows').html(users.map(function (u) { return P.userRow(u, privCount(u.privileges)); }).join(''));
      }, showError);
    }
    function openForm(user, isNew) {
      main.find('.user-form-area').html(P.userForm(user, PRIVILEGES, isNew));
      main.find('#user-form input').first().trigger('focus');
    }
    onAction(main, {
      'new-user': function () { openForm({ privileges: PRIV.LOGIN }, true); },
      edit: function (ev, id) { openForm(users.filter(function (u) { return u.id === id; })[0], false); },
      'cancel-user': function () { main.find('.user-form-area').empty(); },
      delete: function (ev, id) {
        var u = users.filter(function (x) { return x.id === id; })[0];
        if (!window.confirm('Delete the user “' + u.username + '”?')) return;
        run(api('DELETE', '/api/v1/bot/users/' + encodeURIComponent(id)), 'User deleted.').then(reload);
      },
    });
    main.on('submit', '#user-form', function (ev) {
      ev.preventDefault();
      var id = this.getAttribute('data-id'), hwuid = $('#user-hwuid').val().trim(), hwgid = $('#user-hwgid').val().trim();
      var password = $('#user-password').val(), mask = maskOf(this);
      var done;
      if (!id) {
        var name = $('#user-name').val().trim();
        if (!name || !password) { flash('danger', 'Enter a user name and a password.'); return; }
        var user = { username: name, password: password, privileges: mask };
        if (hwuid) user.hwuid = hwuid;
        if (hwgid) user.hwgid = Number(hwgid);
        done = api('POST', '/api/v1/bot/users', { body: user, refused: 'The bot did not add the user (name taken or user limit reached).' });
      } else {
        // Only what the user changed: the bot refuses any privilege change
        // of an administrator, so a password change must not carry the mask.
        var before = users.filter(function (u) { return u.id === id; })[0];
        var patch = {};
        if (password) patch.password = password;
        if (hwuid !== (before.hwuid || '')) patch.hwuid = hwuid;
        if (hwgid !== String(before.hwgid || '')) patch.hwgid = Number(hwgid || 0);
        var held = Number(before.privileges) || 0;
        if (!before.isAdmin && mask !== (held & NAMED_PRIVILEGES)) patch.privileges = (held - (held & NAMED_PRIVILEGES)) + mask;
        if (!Object.keys(patch).length) { flash('info', 'Nothing changed.'); return; }
        done = api('PATCH', '/api/v1/bot/users/' + encodeURIComponent(id), { body: patch });
      }
      var ownPassword = id && S.user && id === S.user.id && !!password;
      run(done, id ? 'User saved.' : 'User created.').then(function (r) {
        if (r === undefined && !id) return reload();
        main.find('.user-form-area').empty();
        // A new password ends the sessions issued before it, this one too.
        if (ownPassword && r !== undefined) { sessionEnded('Your password was changed. Please log in with the new one.'); return; }
        return reload();
      });
    });
    reload();
  } };

  VIEWS.account = { title: 'My account', render: function (main) {
    main.html(P.account(S.user, PRIVILEGES));
    api('GET', '/api/v1/bot/user').then(function (u) { S.user = u; main.html(P.account(u, PRIVILEGES)); }, showError);
  } };

  // ---------------------------------------------------------------- rules

  var NUMBER_TYPES = ['*uint32', 'uint32', '*int32', 'int32'];

  // Readable names beside the bot's constants.
  var RULE_NAMES = {
    EVENT_ENTERVIEW: 'A client comes into view', EVENT_EXITVIEW: 'A client leaves view', EVENT_KICKED: 'A client is kicked',
    EVENT_NEWCHANNEL: 'A channel is created', EVENT_MOVED: 'A client is moved', EVENT_MESSAGE_PRIVATE: 'Private message',
    EVENT_MESSAGE_CHANNEL: 'Channel message', EVENT_MESSAGE_SERVER: 'Server message', EVENT_IDLE: 'A client is idle',
    EVENT_AWAY: 'A client goes away', EVENT_BACK: 'A client is back', EVENT_NICK: 'A client changes nickname', EVENT_TIMER: 'Timer',
    ACTION_KICK: 'Kick the client', ACTION_MOVE: 'Move the client', ACTION_MESSAGE_PRIVATE: 'Send a private message',
    ACTION_MESSAGE_CHANNEL: 'Send a channel message', ACTION_MESSAGE_SERVER: 'Send a server message', ACTION_URL: 'Request a URL',
    ACTION_PLAYBACK_FILE: 'Play a library item', ACTION_PLAYBACK_EPHEMERAL: 'Play a sound over the music', ACTION_SAY: 'Speak a text',
    ACTION_LOG: 'Write to the log',
  };
  function ruleName(constant) {
    return RULE_NAMES[constant] ? RULE_NAMES[constant] + ' (' + constant + ')' : String(constant);
  }

  function paramInputs(prefix, params, values) {
    return (params || []).map(function (p) {
      var id = prefix + '-' + p.field, value = values && values[p.field] !== undefined ? values[p.field] : '';
      var input = p.type === 'file' ? '<select class="form-control" id="' + id + '" data-field="' + P.attr(p.field) + '" data-type="file">' +
        P.options([{ value: '', label: '(choose a library item)' }].concat(itemChoices()), value) + '</select>' :
        '<input class="form-control" id="' + id + '" data-field="' + P.attr(p.field) + '" data-type="' + P.attr(p.type) + '" value="' + P.attr(value) + '"' +
        (NUMBER_TYPES.indexOf(p.type) >= 0 ? ' type="number" min="0"' : '') + '>';
      return '<div class="form-group"><label for="' + id + '">' + P.esc(p.label) + '</label>' + input + '</div>';
    }).join('');
  }
  function paramValues(box, keepEmpty) {
    var out = {};
    $(box).find('[data-field]').each(function () {
      var v = $(this).val();
      if (v === '' && !keepEmpty) return;
      out[this.getAttribute('data-field')] = NUMBER_TYPES.indexOf(this.getAttribute('data-type')) >= 0 ? Number(v) : v;
    });
    return out;
  }

  VIEWS.rules = { title: 'Rules', render: function (main) {
    main.html(P.rules());
    if (!requireInstance()) { main.find('#rule-form').remove(); return; }
    var events = [], actions = [], rules = {};
    function eventOf(id) { return events.filter(function (e) { return e.id === id; })[0]; }
    function actionOf(id) { return actions.filter(function (a) { return a.id === Number(id); })[0]; }
    function drawFilters() { var e = eventOf(Number($('#rule-event').val())); main.find('.rule-filters').html(paramInputs('filter', e && e.params)); }
    function draw() {
      var ids = Object.keys(rules);
      main.find('.rule-list').html(ids.length ? ids.map(function (id) {
        var r = rules[id], e = eventOf(r.type);
        var acts = (r.actions || []).map(function (a, i) { return actionRow(a.type, a.params, id + '-' + i); }).join('');
        return '<div class="panel panel-default" data-id="' + P.attr(id) + '"><div class="panel-heading"><h2 class="panel-title">' + P.esc(r.name || '(no name)') +
          ' <small>' + P.esc(e ? ruleName(e.name) : r.type) + '</small></h2></div><div class="panel-body">' +
          '<p class="small text-muted">Filters: ' + P.esc(JSON.stringify(r.filters)) + '</p>' +
          '<div class="rule-actions">' + acts + '</div>' +
          '<div class="form-inline"><label class="sr-only" for="add-action-' + P.attr(id) + '">Action</label><select class="form-control input-sm" id="add-action-' + P.attr(id) + '">' +
          P.options(actions.map(function (a) { return { value: a.id, label: ruleName(a.name) }; }), null) + '</select> ' +
          '<button type="button" class="btn btn-default btn-sm" data-action="add-action">Add action</button> ' +
          '<button type="button" class="btn btn-primary btn-sm" data-action="save-actions">Save actions</button> ' +
          '<button type="button" class="btn btn-danger btn-sm" data-action="delete-rule">Delete rule</button></div></div></div>';
      }).join('') : '<p class="text-muted">No rules on this instance.</p>');
    }
    function actionRow(type, params, key) {
      var a = actionOf(type);
      return '<div class="rule-action well well-sm" data-type="' + P.attr(type) + '"><strong>' + P.esc(a ? ruleName(a.name) : type) + '</strong> ' +
        '<button type="button" class="btn btn-link btn-xs" data-action="remove-action">remove</button>' + paramInputs('action-' + key, a && a.params, params) + '</div>';
    }
    function reload() {
      return api('GET', inst('/rules')).then(function (r) { rules = r || {}; draw(); }, showError);
    }
    Promise.all([api('GET', '/api/v1/bot/rules/events'), api('GET', '/api/v1/bot/rules/actions'), loadFiles().catch(function () { return []; })]).then(function (r) {
      events = (r[0] || []).sort(function (a, b) { return a.id - b.id; });
      actions = (r[1] || []).sort(function (a, b) { return a.id - b.id; });
      $('#rule-event').html(P.options(events.map(function (e) { return { value: e.id, label: ruleName(e.name) }; }), null));
      drawFilters();
      return reload();
    }, showError);
    main.on('change', '#rule-event', drawFilters);
    var counter = 0;
    onAction(main, {
      'add-action': function (ev, id) {
        var type = $(ev.target).closest('.panel').find('select').first().val();
        $(ev.target).closest('.panel').find('.rule-actions').append(actionRow(Number(type), {}, id + '-n' + (counter++)));
      },
      'remove-action': function (ev) { $(ev.target).closest('.rule-action').remove(); },
      'save-actions': function (ev, id) {
        var list = $(ev.target).closest('.panel').find('.rule-action').map(function () {
          return { type: Number(this.getAttribute('data-type')), params: paramValues(this, true) };
        }).get();
        run(api('PUT', inst('/rules/' + encodeURIComponent(id)), { body: list, refused: 'The bot did not accept these actions.' }), 'Actions saved.').then(reload);
      },
      'delete-rule': function (ev, id) { run(api('DELETE', inst('/rules/' + encodeURIComponent(id))), 'Rule deleted.').then(reload); },
    });
    main.find('#rule-form').on('submit', function (ev) {
      ev.preventDefault();
      var body = { name: $('#rule-name').val().trim(), type: Number($('#rule-event').val()), params: paramValues(main.find('.rule-filters')) };
      run(api('POST', inst('/rules'), { body: body, refused: 'The bot did not accept this rule.' }), 'Rule created.').then(function () { $('#rule-name').val(''); return reload(); });
    });
  } };

  // ---------------------------------------------------------------- bot information

  // The limits the bot applies: a limit of 0 means its default, and some
  // have a fixed cap above any setting.
  var MIB = 1048576;
  function effectiveLimits(b) {
    function capped(v, dflt, cap) { v = Number(v) > 0 ? Number(v) : dflt; return cap ? Math.min(v, cap) : v; }
    return {
      space: Number(b.limitSpace) > 0 ? Number(b.limitSpace) * MIB : 0,   // 0: no limit
      files: Number(b.limitFiles) > 0 ? Number(b.limitFiles) : 0,        // 0: no limit
      playlists: capped(b.limitPlaylists, 20, 100),
      instances: capped(b.limitInstances, 20, 20),
      users: capped(b.limitUsers, 100, 40),
      downloadRate: capped(b.limitDownloadRate, 104857600),
      downloadSize: capped(b.limitDownloadSize, 400) * MIB,
    };
  }

  VIEWS.info = { title: 'Bot information', render: function (main) {
    main.html(P.info(!!session.get(KEY.adminToken)));
    run(Promise.all([api('GET', '/api/v1/bot/info'), loadFiles().catch(function () { return null; })])).then(function (r) {
      if (!r) return;
      var info = r[0] || {}, b = info.bot || {}, sys = info.system || {}, l = effectiveLimits(b);
      var space = l.space ? 'of ' + P.size(l.space) : '(no limit)';
      var files = (S.files || []).length;  // the quota counts folders too
      main.find('.info-body').html('<dl class="dl-horizontal"><dt>Bot</dt><dd><code>' + P.esc(b.id) + '</code>' + (b.alias ? ' (' + P.esc(b.alias) + ')' : '') + '</dd>' +
        '<dt>Space used</dt><dd class="info-space">' + P.esc(P.size(Number(b.spaceUsed) || 0) + ' ' + space) + '</dd>' +
        '<dt>Memory in use</dt><dd>' + P.esc(P.size(Number(info.usageMemory || 0) * 1048576)) + '</dd>' +
        '<dt>Files</dt><dd class="info-files">' + (S.files ? files + ' ' : '') + (l.files ? 'of at most ' + l.files : '(no limit)') + '</dd>' +
        '<dt>Playlists</dt><dd>at most ' + l.playlists + '</dd><dt>Instances</dt><dd>at most ' + l.instances + '</dd>' +
        '<dt>Users</dt><dd>at most ' + l.users + '</dd>' +
        '<dt>Downloads</dt><dd>' + (b.disallowDownload ? 'refused' : 'allowed') + ', at most ' + P.esc(P.size(l.downloadRate)) + '/s and ' +
        P.esc(P.size(l.downloadSize)) + ' per file</dd></dl>' +
        '<details><summary>Codecs (' + (sys.codecs || []).length + ')</summary><p class="small">' + P.esc((sys.codecs || []).join(', ')) + '</p></details>' +
        '<details><summary>Formats (' + (sys.formats || []).length + ')</summary><p class="small">' + P.esc((sys.formats || []).join(', ')) + '</p></details>');
    });
    onAction(main, { update: function (ev, id, button) {
      button.prop('disabled', true);
      main.find('.update-state').text('Updating…');
      api('POST', '/api/v1/update', { noAuth: true, admin: true }).then(function (r) {
        main.find('.update-state').text(r && r.installed ? 'Installed; restart to use it.' : 'No newer release.');
      }, function (e) {
        main.find('.update-state').text(e.kind === 'refused' ? 'The update failed: ' + e.message : e.message);
      }).then(function () { button.prop('disabled', false); });
    } });
  } };

  // ---------------------------------------------------------------- administrator

  VIEWS.admin = { title: 'Administrator', render: function (main) {
    main.html(P.admin());
    var body = main.find('.admin-body');
    function adm(method, path, o) { o = o || {}; o.admin = true; o.noAuth = true; return api(method, path, o); }
    function reload() {
      return adm('GET', '/api/v1/bots').then(function (bots) {
        body.prop('hidden', false);
        main.find('.bot-rows').html((bots || []).map(P.botRow).join('') || '<tr><td colspan="5" class="text-muted">No bots.</td></tr>');
        return adm('GET', '/api/v1/multicastRules').then(function (rules) { $('#rewrite-rules').val(JSON.stringify(rules || {}, null, 2)); }, function () {});
      }, function (e) { body.prop('hidden', true); showError(e); });
    }
    if (session.get(KEY.adminToken)) reload();
    main.find('#admin-token-form').on('submit', function (ev) {
      ev.preventDefault();
      var token = $('#admin-token').val().trim();
      if (!token) { flash('danger', 'Enter the admin token.'); return; }
      session.set(KEY.adminToken, token);
      $('#admin-token').val('');
      clearFlash();
      reload();
    });
    function numbers(prefix, keys, target) {
      keys.forEach(function (k) { var v = $('#' + prefix + k).val(); if (v !== '' && v !== undefined) target[k] = Number(v); });
    }
    var LIMITS = ['limitSpace', 'limitFiles', 'limitPlaylists', 'limitInstances', 'limitUsers', 'limitDownloadRate', 'limitDownloadSize'];
    onAction(main, {
      'admin-forget': function () { session.set(KEY.adminToken, null); body.prop('hidden', true); flash('info', 'The admin token was forgotten.'); },
      'bot-detail': function (ev, id) {
        run(adm('GET', '/api/v1/bots/' + encodeURIComponent(id))).then(function (b) {
          if (!b) return;
          main.find('.bot-detail').html(P.botForm(b, effectiveLimits(b)));
          main.find('#patch-alias').trigger('focus');
        });
      },
      restart: function () {
        if (!window.confirm('Restart the bot process now?')) return;
        run(adm('POST', '/api/v1/restart'), 'The bot restarts.');
      },
    });
    main.on('submit', '#bot-patch', function (ev) {
      ev.preventDefault();
      var id = this.getAttribute('data-id'), patch = { alias: $('#patch-alias').val().trim(),
        locked: $('#patch-locked').prop('checked') ? 1 : 0, deleted: $('#patch-deleted').prop('checked') ? 1 : 0,
        disallowDownload: $('#patch-disallowDownload').prop('checked') ? 1 : 0 };
      if (!patch.alias) delete patch.alias;
      numbers('patch-', LIMITS, patch);
      if ($('#patch-adminPassword').val()) patch.adminPassword = $('#patch-adminPassword').val();
      run(adm('PATCH', '/api/v1/bots/' + encodeURIComponent(id), { body: patch }), 'Bot saved.').then(function () { main.find('.bot-detail').empty(); return reload(); });
    });
    main.find('#bot-create').on('submit', function (ev) {
      ev.preventDefault();
      var bot = {};
      ['serverHost', 'serverPassword', 'serverChannel', 'serverChannelPassword', 'nick', 'alias', 'adminUsername', 'adminPassword'].forEach(function (k) {
        var v = $('#create-' + k).val(); if (v) bot[k] = v;
      });
      numbers('create-', ['serverPort'].concat(LIMITS), bot);
      run(adm('POST', '/api/v1/bots', { body: bot })).then(function (r) {
        if (!r) return;
        flash('success', 'Bot created: ' + r.uuid);
        ev.target.reset();
        return reload();
      });
    });
    main.find('#broadcast-form').on('submit', function (ev) {
      ev.preventDefault();
      run(adm('POST', '/api/v1/broadcast', { body: { message: $('#broadcast-message').val() } }), 'Message sent.');
    });
    main.find('#sso-form').on('submit', function (ev) {
      ev.preventDefault();
      var botId = $('#sso-bot').val().trim(), username = accountName($('#sso-user').val().trim());
      if (!botId || !username) { flash('danger', 'Enter the bot and the user name.'); return; }
      run(adm('POST', '/api/v1/loginToken', { body: { botId: botId, username: username } })).then(function (r) {
        if (!r) return;
        var link = location.origin + '/sso?' + encodeURIComponent(r.token);
        main.find('.sso-result').html('<label for="sso-link">Link</label><input class="form-control" id="sso-link" readonly value="' + P.attr(link) + '">' +
          '<p><a href="' + P.attr(link) + '" class="sso-open">Open the link</a></p>');
      });
    });
    main.find('#rewrite-form').on('submit', function (ev) {
      ev.preventDefault();
      var rules;
      try { rules = JSON.parse($('#rewrite-rules').val() || '{}'); } catch (e) { flash('danger', 'The rules are not valid JSON: ' + e.message); return; }
      if (rules === null || typeof rules !== 'object' || Array.isArray(rules) || Object.keys(rules).some(function (k) { return typeof rules[k] !== 'string'; })) {
        flash('danger', 'The rules must be a JSON object whose values are texts.'); return;
      }
      run(adm('POST', '/api/v1/multicastRules', { body: rules }), 'Rules saved.');
    });
  } };

  // ---------------------------------------------------------------- debug console

  VIEWS.console = { title: 'Debug console', render: function (main) {
    main.html(P.console());
    var rfb = null;
    function state(text) { main.find('.vnc-state').text(text); }
    onAction(main, {
      connect: function () {
        if (rfb) return;
        var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/v1/bot/vnc?token=' + encodeURIComponent(S.token);
        try {
          rfb = new window.RFB(main.find('.vnc-screen')[0], url, { wsProtocols: ['binary'] });
          rfb.scaleViewport = true;
          rfb.addEventListener('connect', function () { state('Connected.'); });
          rfb.addEventListener('disconnect', function (e) { state(e.detail && e.detail.clean ? 'Disconnected.' : 'The connection failed: the debug console may be off, or no VNC server runs.'); rfb = null; });
          state('Connecting…');
        } catch (e) { state('Cannot connect: ' + e.message); rfb = null; }
      },
      disconnect: function () { if (rfb) rfb.disconnect(); },
    });
    return function () { if (rfb) rfb.disconnect(); };
  } };

  // ---------------------------------------------------------------- themes view

  VIEWS.theme = { title: 'Themes', render: function (main) { main.html(P.themes(THEMES, currentTheme())); } };

  // ---------------------------------------------------------------- start

  $(document).on('click', '[data-theme]', function (ev) { ev.preventDefault(); setTheme(this.getAttribute('data-theme')); });
  $(document).on('click', '#logout-link', function (ev) { ev.preventDefault(); logout(); });
  $(document).on('change', '#instance-select', function () { selectInstance(this.value || null); if (S.view) route(); });
  $(document).on('click', '.skip-link', function (ev) { ev.preventDefault(); $('#main').trigger('focus'); });
  window.addEventListener('hashchange', route);
  watchAudio(streamAudio());
  window.addEventListener('storage', function (ev) {
    // A login or logout in another tab (or sso.html) takes effect here too.
    if (ev.key === KEY.token && ev.newValue !== S.token) { if (listen.on) stopListening(); S.token = ev.newValue; S.user = null; S.botId = local.get(KEY.botId); stopTimers(); route(); }
  });
  // Exposed for tests and the console: the names of the privilege bits.
  window.Melodrift = { PRIVILEGES: PRIVILEGES, THEMES: THEMES, state: S };
  route();
})();
