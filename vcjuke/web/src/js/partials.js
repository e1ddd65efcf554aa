// HTML templates of the application. Every template is a function of its
// data that returns markup; every value that comes from the bot or the user
// goes through esc() (or attr()) so that no text can become markup.
(function () {
  'use strict';

  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  var attr = esc;

  function icon(name) {
    return '<span class="glyphicon glyphicon-' + name + '" aria-hidden="true"></span>';
  }

  function options(list, selected) {
    return list.map(function (o) {
      return '<option value="' + attr(o.value) + '"' + (String(o.value) === String(selected) ? ' selected' : '') +
        '>' + esc(o.label) + '</option>';
    }).join('');
  }

  // A view's heading, its error/notice area and its body.
  function page(title, body, lead) {
    return '<h1 class="h2" id="view-title" tabindex="-1">' + esc(title) + '</h1>' +
      (lead ? '<p class="text-muted">' + lead + '</p>' : '') +
      '<div class="view-messages" aria-live="polite"></div>' + body;
  }

  function alert(kind, text) {
    return '<div class="alert alert-' + kind + '" role="' + (kind === 'danger' ? 'alert' : 'status') + '">' +
      esc(text) + '</div>';
  }

  function field(id, label, input, help) {
    return '<div class="form-group"><label for="' + id + '">' + esc(label) + '</label>' + input +
      (help ? '<p class="help-block">' + help + '</p>' : '') + '</div>';
  }

  function textInput(id, value, extra) {
    return '<input class="form-control" id="' + id + '" name="' + id + '" value="' + attr(value) + '"' + (extra || '') + '>';
  }

  function checkbox(id, label, checked, extra) {
    return '<div class="checkbox"><label><input type="checkbox" id="' + id + '" name="' + id + '"' +
      (checked ? ' checked' : '') + (extra || '') + '> ' + esc(label) + '</label></div>';
  }

  function btn(action, label, kind, extra) {
    return '<button type="button" class="btn btn-' + (kind || 'default') + '" data-action="' + action + '"' +
      (extra || '') + '>' + label + '</button>';
  }

  function duration(ms) {
    if (!ms || ms < 0) return '';
    var s = Math.floor(ms / 1000), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    return (h ? h + ':' + (m < 10 ? '0' : '') : '') + m + ':' + (r < 10 ? '0' : '') + r;
  }

  // An RFC 3339 time of the bot (up to nine fraction digits) in the
  // browser's locale; a text that is no time stays as it is.
  function dateTime(text) {
    if (!text) return '';
    var d = new Date(String(text).replace(/(\.\d{3})\d+/, '$1'));
    return isNaN(d.getTime()) ? String(text) : d.toLocaleString();
  }

  // A byte count in the unit that fits: bytes, KiB, MiB or GiB (units of
  // 1024), one decimal below 100 of the unit unless it is whole. Never shows
  // a size above zero as 0.
  var SIZE_UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];
  function size(bytes) {
    bytes = Number(bytes);
    if (!isFinite(bytes) || bytes < 0) return '';
    if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
    var value = bytes, unit = -1;
    while (value >= 1024 && unit < SIZE_UNITS.length - 1) { value /= 1024; unit++; }
    var text = value < 100 && Math.round(value * 10) % 10 !== 0 ? value.toFixed(1) : String(Math.round(value));
    return text + ' ' + SIZE_UNITS[unit];
  }

  // A bit rate in bit/s as kbit/s or Mbit/s.
  function bitRate(bps) {
    bps = Number(bps);
    if (!bps || bps < 0) return '';
    return bps >= 1e6 ? (bps / 1e6).toFixed(1).replace(/\.0$/, '') + ' Mbit/s' : Math.round(bps / 1000) + ' kbit/s';
  }

  // What the item details show: field, label, value as shown (empty: left out).
  var TYPE_LABELS = { file: 'file', folder: 'folder', url: 'URL', stream: 'stream', temp: 'temporary' };
  var FILE_FACTS = [
    ['title', 'Title', String], ['artist', 'Artist', String], ['album', 'Album', String],
    ['albumArtist', 'Album artist', String], ['filename', 'File name', String],
    ['type', 'Type', function (t) { return TYPE_LABELS[t] || t; }],
    ['codec', 'Codec', function (c) { return c && c !== '-' ? c : ''; }],
    ['duration', 'Length', function (ms) { return duration(ms); }],
    ['bitrate', 'Bit rate', function (b) { return bitRate(b); }],
    ['channels', 'Channels', function (n) { return n === 1 ? '1 (mono)' : n === 2 ? '2 (stereo)' : n ? String(n) : ''; }],
    ['samplerate', 'Sample rate', function (hz) { return hz ? (hz / 1000).toFixed(1).replace(/\.0$/, '') + ' kHz' : ''; }],
    ['filesize', 'File size', function (b, f) { return f.type === 'folder' || f.type === 'url' ? '' : size(b); }],
    ['genre', 'Genre', String], ['uuid', 'Identifier', String],
  ].map(function (k) {
    var show = k[2];
    return [k[0], k[1], function (v, f) { return v === undefined || v === null ? '' : show(v, f); }];
  });

  function navItem(item) {
    return '<li data-nav="' + item.route + '"' + (item.hidden ? ' hidden' : '') + '><a href="#/' + item.route + '">' +
      esc(item.label) + '</a></li>';
  }

  var P = {
    esc: esc,
    attr: attr,
    icon: icon,
    options: options,
    alert: alert,
    duration: duration,
    size: size,
    bitRate: bitRate,
    dateTime: dateTime,

    layout: function (d) {
      var groups = d.groups.map(function (g) {
        if (!g.items) return navItem(g);
        return '<li class="dropdown"><a href="#" class="dropdown-toggle" data-toggle="dropdown" role="button" ' +
          'aria-haspopup="true" aria-expanded="false">' + esc(g.label) + ' <span class="caret"></span></a>' +
          '<ul class="dropdown-menu">' + g.items.map(navItem).join('') + '</ul></li>';
      }).join('');
      var themes = d.themes.map(function (t) {
        return '<li><a href="#" data-theme="' + t + '">' + esc(t.charAt(0).toUpperCase() + t.slice(1)) + '</a></li>';
      }).join('');
      return '<nav class="navbar navbar-default navbar-fixed-top" aria-label="Main">' +
        '<div class="container"><div class="navbar-header">' +
        '<button type="button" class="navbar-toggle collapsed" data-toggle="collapse" data-target="#nav-main" ' +
        'aria-expanded="false" aria-controls="nav-main"><span class="sr-only">Menu</span>' +
        '<span class="icon-bar"></span><span class="icon-bar"></span><span class="icon-bar"></span></button>' +
        '<a class="navbar-brand" href="#/player"><img src="/img/melodrift-logo.png" alt="">Melodrift</a></div>' +
        '<div class="collapse navbar-collapse" id="nav-main"><ul class="nav navbar-nav">' + groups + '</ul>' +
        '<ul class="nav navbar-nav navbar-right">' +
        '<li class="dropdown"><a href="#" class="dropdown-toggle" data-toggle="dropdown" role="button" ' +
        'aria-haspopup="true" aria-expanded="false">' + icon('adjust') + ' Theme <span class="caret"></span></a>' +
        '<ul class="dropdown-menu" id="theme-menu">' + themes + '</ul></li>' +
        '<li class="dropdown"><a href="#" class="dropdown-toggle" data-toggle="dropdown" role="button" ' +
        'aria-haspopup="true" aria-expanded="false">' + icon('user') + ' <span class="nav-user-name"></span> ' +
        '<span class="caret"></span></a><ul class="dropdown-menu">' +
        '<li><a href="#/account">My account</a></li><li><a href="#/theme">Themes</a></li>' +
        '<li role="separator" class="divider"></li>' +
        '<li><a href="#" data-action="logout" id="logout-link">Log out</a></li></ul></li>' +
        '</ul></div></div></nav>' +
        '<div class="container">' +
        '<div class="statusbar" role="region" aria-label="Session and instance">' +
        '<span class="statusbar-item">' + icon('user') + ' Signed in as <strong class="status-user"></strong></span>' +
        '<span class="statusbar-item"><label for="instance-select" class="control-label">Instance</label> ' +
        '<select id="instance-select" class="form-control input-sm"></select></span>' +
        '<span class="statusbar-item status-state" aria-live="polite"></span>' +
        '</div>' +
        '<div id="restart-banner" class="alert alert-warning" role="status" hidden>' +
        'The bot needs a restart to apply an update.</div>' +
        '<main id="main" tabindex="-1"></main></div>';
    },

    stateLabels: function (s) {
      if (!s) return '<span class="label label-default">state unknown</span>';
      return '<span class="label label-' + (s.running ? 'success' : 'default') + ' state-running">' +
        (s.running ? 'client running' : 'client stopped') + '</span>' +
        '<span class="label label-' + (s.playing ? 'primary' : 'default') + ' state-playing">' +
        (s.playing ? 'playing' : 'not playing') + '</span>';
    },

    login: function (d) {
      return '<div class="row"><div class="col-sm-6 col-sm-offset-3 col-md-4 col-md-offset-4">' +
        '<div class="text-center"><img src="/img/melodrift-logo.png" alt="" width="96" height="96"></div>' +
        '<h1 class="h2 text-center" id="view-title" tabindex="-1">Log in</h1>' +
        '<div class="view-messages" aria-live="polite">' + (d.notice ? alert('info', d.notice) : '') + '</div>' +
        '<form id="login-form" novalidate>' +
        field('login-bot', 'Bot (identifier or alias)', textInput('login-bot', d.botId, ' autocomplete="off" required')) +
        field('login-user', 'User name', textInput('login-user', d.username, ' autocomplete="username" required autocapitalize="none"'),
          'Names are not case-sensitive: the bot stores them in lower case, and this page sends yours that way.') +
        field('login-password', 'Password',
          '<input class="form-control" type="password" id="login-password" name="login-password" autocomplete="current-password">') +
        '<button type="submit" class="btn btn-primary btn-block">Log in</button></form>' +
        '<p class="text-center" style="margin-top:16px"><a href="#/admin">Administrator page</a></p>' +
        '</div></div>';
    },

    player: function () {
      return page('Player',
        '<div class="player-missing"></div><div class="row"><div class="col-md-7">' +
        '<div class="media"><div class="media-left"><div class="player-cover"></div></div>' +
        '<div class="media-body"><h2 class="h3 player-title">&nbsp;</h2><p class="player-artist lead"></p>' +
        '<p class="player-meta text-muted"></p></div></div>' +
        '<div class="form-group" style="margin-top:12px"><label for="seek">Position <span class="player-time"></span></label>' +
        '<input type="range" id="seek" class="seek" min="0" max="100" step="0.1" value="0" aria-valuetext="0:00"></div>' +
        '<div class="btn-toolbar" role="toolbar" aria-label="Playback">' +
        '<div class="btn-group">' + btn('previous', icon('step-backward') + ' Previous') +
        btn('stop', icon('stop') + ' Stop') + btn('next', icon('step-forward') + ' Next') + '</div>' +
        '<div class="btn-group">' + btn('shuffle', icon('random') + ' Shuffle', 'default', ' aria-pressed="false"') +
        btn('repeat', icon('repeat') + ' Repeat', 'default', ' aria-pressed="false"') + '</div></div>' +
        '</div><div class="col-md-5"><div class="form-group"><label for="volume">Volume <span class="player-volume"></span></label>' +
        '<div class="input-group"><span class="input-group-btn">' + btn('volume-down', '&minus;5') + '</span>' +
        '<input type="range" id="volume" class="form-control" min="0" max="100" step="1">' +
        '<span class="input-group-btn">' + btn('volume-up', '+5') + '</span></div></div>' +
        '<div class="panel panel-default"><div class="panel-heading"><h2 class="panel-title">Listen in this browser</h2></div>' +
        '<div class="panel-body"><p class="listen-state text-muted">Not listening.</p>' +
        btn('listen', icon('headphones') + ' Listen', 'primary') + ' ' + btn('listen-stop', icon('stop') + ' Stop listening', 'default', ' disabled') +
        '</div></div>' +
        '<div class="panel panel-default"><div class="panel-heading"><h2 class="panel-title">Client</h2></div>' +
        '<div class="panel-body"><p class="client-state text-muted">Client state unknown.</p>' +
        btn('spawn', icon('play-circle') + ' Start client', 'success', ' disabled') + ' ' +
        btn('respawn', icon('refresh') + ' Restart client', 'info', ' disabled') + ' ' +
        btn('kill', icon('off') + ' Stop client', 'danger', ' disabled') +
        '</div></div></div></div>');
    },

    instances: function () {
      return page('Instances',
        '<div class="table-responsive"><table class="table table-striped"><thead><tr><th>Nickname</th>' +
        '<th class="hide-narrow">Identifier</th><th>Client</th><th><span class="sr-only">Actions</span></th></tr></thead>' +
        '<tbody class="instance-rows"></tbody></table></div>' +
        '<form class="form-inline" id="instance-create"><div class="form-group"><label for="instance-nick">New instance nickname</label> ' +
        textInput('instance-nick', '', ' maxlength="30"') + '</div> <button class="btn btn-primary" type="submit">Create</button></form>');
    },

    instanceRow: function (i, selected) {
      return '<tr data-id="' + attr(i.uuid) + '"' + (selected ? ' class="info"' : '') + '><td>' + esc(i.nick) +
        (i.mainInstance ? ' <span class="label label-info">main</span>' : '') + '</td>' +
        '<td class="hide-narrow"><code>' + esc(i.uuid) + '</code></td><td>' + (i.running ? 'running' : 'stopped') + '</td>' +
        '<td class="nowrap">' + (selected ? '<span class="selected-mark" aria-current="true">' + icon('ok') + ' Selected</span> ' :
          btn('select', 'Select', 'link btn-xs')) +
        btn('spawn', 'Start', 'success btn-xs', i.running ? ' disabled' : '') + ' ' +
        btn('respawn', 'Restart', 'default btn-xs', i.running ? '' : ' disabled') + ' ' +
        btn('kill', 'Stop', 'warning btn-xs', i.running ? '' : ' disabled') +
        (i.mainInstance ? '' : ' ' + btn('delete', 'Delete', 'danger btn-xs')) + '</td></tr>';
    },

    library: function () {
      return page('Library',
        '<ol class="breadcrumb library-path"></ol>' +
        '<div class="btn-toolbar library-toolbar" role="toolbar" aria-label="Library">' +
        '<div class="btn-group upload-group"><label class="btn btn-primary btn-sm" for="upload-file">' + icon('upload') + ' Upload' +
        '</label><input type="file" id="upload-file" class="sr-only" multiple accept="audio/*,video/*"></div>' +
        '<div class="btn-group upload-playlist-group" hidden><label class="upload-playlist-label" for="upload-playlist">Uploads go to</label> ' +
        '<select id="upload-playlist" class="form-control input-sm"></select></div>' +
        '<div class="btn-group">' + btn('show-add-url', icon('link') + ' Add URL', 'info btn-sm') + btn('show-add-folder', icon('folder-open') + ' New folder', 'info btn-sm') + '</div>' +
        '<div class="btn-group">' + btn('bulk-delete', icon('trash') + ' Delete selected', 'danger btn-sm', ' disabled') +
        btn('bulk-move', icon('share-alt') + ' Move selected', 'info btn-sm', ' disabled') +
        btn('bulk-playlist', icon('list') + ' Add to playlist', 'info btn-sm', ' disabled title="Add the selected items to a playlist"') + '</div></div>' +
        '<div class="upload-state"></div>' +
        '<form class="well well-sm library-form" id="add-url-form" hidden>' +
        field('url-url', 'URL', textInput('url-url', '', ' type="url" placeholder="https://"')) +
        field('url-title', 'Title (optional)', textInput('url-title', '')) +
        '<button class="btn btn-primary" type="submit">Add URL</button> ' + btn('cancel-form', 'Cancel') + '</form>' +
        '<form class="well well-sm library-form" id="add-folder-form" hidden>' +
        field('folder-name', 'Folder name', textInput('folder-name', '')) +
        '<button class="btn btn-primary" type="submit">Create folder</button> ' + btn('cancel-form', 'Cancel') + '</form>' +
        '<form class="well well-sm library-form" id="target-form" hidden><div class="form-group">' +
        '<label for="target-select" class="target-label">Target</label><select id="target-select" class="form-control"></select></div>' +
        '<button class="btn btn-primary" type="submit">Apply</button> ' + btn('cancel-form', 'Cancel') + '</form>' +
        '<div class="table-responsive"><table class="table table-hover library-table"><thead><tr>' +
        '<th><input type="checkbox" class="select-all" aria-label="Select all"></th><th>Title</th>' +
        '<th class="hide-narrow">Artist</th><th class="hide-narrow">Album</th><th class="hide-narrow">Length</th>' +
        '<th><span class="sr-only">Actions</span></th></tr></thead><tbody class="library-rows"></tbody></table></div>' +
        '<div class="library-detail"></div>');
    },

    libraryRow: function (f) {
      var folder = f.type === 'folder';
      var title = f.title || f.filename || (folder ? '(folder)' : '(untitled)');
      return '<tr data-id="' + attr(f.uuid) + '"><td><input type="checkbox" class="row-select" aria-label="Select ' +
        attr(title) + '"></td><td>' + (folder ? '<a href="#/library/' + attr(f.uuid) + '">' + icon('folder-close') +
        ' ' + esc(title) + '</a>' : '<a href="#" data-action="details">' + (f.type === 'url' ? icon('globe') + ' ' : '') +
        esc(title) + '</a>') + '</td><td class="hide-narrow">' + esc(f.artist) + '</td><td class="hide-narrow">' +
        esc(f.album) + '</td><td class="hide-narrow">' + duration(f.duration) + '</td><td class="nowrap">' +
        (folder ? '' : btn('play', icon('play') + '<span class="sr-only">Play ' + esc(title) + '</span>', 'success btn-xs', ' title="Play now"') + ' ' +
          btn('append', icon('plus') + '<span class="sr-only">Queue ' + esc(title) + '</span>', 'default btn-xs', ' title="Add to queue"') + ' ' +
          btn('prepend', icon('step-forward') + '<span class="sr-only">Play next ' + esc(title) + '</span>', 'default btn-xs', ' title="Play next"') + ' ') +
        btn('edit', icon('pencil') + '<span class="sr-only">Edit ' + esc(title) + '</span>', 'default btn-xs', ' title="Edit"') + ' ' +
        btn('delete', icon('trash') + '<span class="sr-only">Delete ' + esc(title) + '</span>', 'danger btn-xs', ' title="Delete"') +
        '</td></tr>';
    },

    fileDetail: function (f, folders, canEdit) {
      var rows = FILE_FACTS.map(function (fact) { return [fact[1], fact[2](f[fact[0]], f)]; })
        .filter(function (r) { return r[1] !== undefined && r[1] !== null && r[1] !== ''; })
        .map(function (r) { return '<dt>' + esc(r[0]) + '</dt><dd>' + esc(r[1]) + '</dd>'; }).join('');
      return '<div class="panel panel-default"><div class="panel-heading"><h2 class="panel-title">' +
        esc(f.title || f.filename || 'Item') + '</h2></div><div class="panel-body">' +
        (f.thumbnail ? '<img class="cover pull-right" alt="Cover" src="/cache/' + attr(encodeURIComponent(f.thumbnail)) + '">' : '') +
        '<dl class="dl-horizontal file-facts">' + rows + '</dl>' +
        (canEdit ? '' : btn('close-detail', 'Close')) +
        '<form id="edit-form" data-id="' + attr(f.uuid) + '"' + (canEdit ? '' : ' hidden') + '>' +
        field('edit-title', 'Title', textInput('edit-title', f.title)) +
        (f.type === 'folder' ? '' : field('edit-artist', 'Artist', textInput('edit-artist', f.artist)) +
          field('edit-album', 'Album', textInput('edit-album', f.album))) +
        field('edit-parent', 'Folder', '<select class="form-control" id="edit-parent">' + options(folders, f.parent || '') + '</select>') +
        '<button class="btn btn-primary" type="submit">Save</button> ' + btn('close-detail', 'Close') + '</form></div></div>';
    },

    playlists: function () {
      return page('Playlists',
        '<form class="form-inline" id="playlist-create" style="margin-bottom:12px"><div class="form-group">' +
        '<label for="playlist-name">New playlist</label> ' + textInput('playlist-name', '') + '</div> ' +
        '<button class="btn btn-primary" type="submit">Create</button></form>' +
        '<div class="table-responsive"><table class="table table-striped"><thead><tr><th>Name</th><th>Entries</th>' +
        '<th><span class="sr-only">Actions</span></th></tr></thead><tbody class="playlist-rows"></tbody></table></div>');
    },

    playlistRow: function (p) {
      return '<tr data-id="' + attr(p.uuid) + '"><td><a href="#/playlists/' + attr(p.uuid) + '">' + esc(p.name || '(no name)') +
        '</a></td><td>' + esc(p.count) + '</td><td class="nowrap">' + btn('rename', 'Rename', 'default btn-xs') + ' ' +
        btn('delete', 'Delete', 'danger btn-xs') + '</td></tr>';
    },

    playlist: function (p) {
      return page('Playlist: ' + (p.name || '(no name)'),
        '<p><a href="#/playlists">' + icon('chevron-left') + ' All playlists</a></p>' +
        '<div class="btn-toolbar" role="toolbar" aria-label="Playlist">' +
        '<div class="btn-group">' + btn('remove-selected', icon('trash') + ' Remove selected', 'default', ' disabled') + '</div>' +
        '<div class="btn-group">' + btn('show-add', icon('plus') + ' Add items') + '</div></div>' +
        '<form class="well well-sm" id="playlist-add-form" hidden><div class="form-group">' +
        '<label for="playlist-add-select">Library items (select one or more)</label>' +
        '<select multiple size="8" class="form-control" id="playlist-add-select"></select></div>' +
        '<button class="btn btn-primary" type="submit">Add</button> ' + btn('cancel-add', 'Cancel') + '</form>' +
        '<p class="text-muted small">Drag the handle to reorder, or use the arrow buttons.</p>' +
        '<ol class="list-group playlist-entries" style="padding-left:0"></ol>');
    },

    entryRow: function (e, index, count, kind) {
      return '<li class="list-group-item" data-index="' + index + '" data-id="' + attr(e.uuid) + '">' +
        '<span class="drag-handle" title="Drag to move" aria-hidden="true">' + icon('menu-hamburger') + '</span> ' +
        '<input type="checkbox" class="row-select" aria-label="Select ' + attr(e.title) + '"> ' +
        '<span class="entry-title">' + esc(e.title) + '</span>' + (e.artist ? ' <small class="text-muted">' + esc(e.artist) + '</small>' : '') +
        '<span class="pull-right nowrap">' +
        (kind === 'playlist' ? btn('play', icon('play') + '<span class="sr-only">Play</span>', 'success btn-xs', ' title="Play from here"') + ' ' : '') +
        btn('up', icon('arrow-up') + '<span class="sr-only">Move up</span>', 'default btn-xs', index === 0 ? ' disabled' : '') + ' ' +
        btn('down', icon('arrow-down') + '<span class="sr-only">Move down</span>', 'default btn-xs', index === count - 1 ? ' disabled' : '') + ' ' +
        btn('remove', icon('remove') + '<span class="sr-only">Remove</span>', 'danger btn-xs', ' title="Remove"') + '</span></li>';
    },

    queue: function () {
      return page('Queue',
        '<div class="btn-toolbar" role="toolbar" aria-label="Queue">' +
        '<div class="btn-group">' + btn('remove-selected', icon('trash') + ' Remove selected', 'default', ' disabled') +
        btn('clear', 'Clear queue') + '</div><div class="btn-group">' + btn('show-add', icon('plus') + ' Add items') + '</div></div>' +
        '<form class="well well-sm" id="queue-add-form" hidden><div class="form-group">' +
        '<label for="queue-add-select">Library items (select one or more)</label>' +
        '<select multiple size="8" class="form-control" id="queue-add-select"></select></div>' +
        '<button class="btn btn-primary" type="submit" data-where="append">Append</button> ' +
        '<button class="btn btn-default" type="submit" data-where="prepend">Play next</button> ' + btn('cancel-add', 'Cancel') + '</form>' +
        '<ol class="list-group queue-entries" style="padding-left:0"></ol>');
    },

    // A search box over a result table: search and radio stations.
    searchPage: function (title, id, label, columns, rowsClass) {
      return page(title,
        '<form class="form-inline" id="' + id + '-form" role="search"><div class="form-group"><label for="' + id + '-q">' + esc(label) +
        '</label> ' + textInput(id + '-q', '', ' type="search"') + '</div> <button class="btn btn-primary" type="submit">Search</button></form>' +
        '<div class="table-responsive"><table class="table table-striped" style="margin-top:12px"><thead><tr>' +
        columns.map(function (c) { return c.charAt(0) === '~' ? '<th class="hide-narrow">' + esc(c.slice(1)) + '</th>' : '<th>' + esc(c) + '</th>'; }).join('') +
        '<th></th></tr></thead><tbody class="' + rowsClass + '"></tbody></table></div>');
    },

    search: function () {
      return P.searchPage('Search', 'search', 'Search music', ['Title', 'Artist', '~Length', '~Source'], 'result-rows');
    },

    radio: function () {
      return P.searchPage('Radio stations', 'radio', 'Station or genre', ['Name', 'Genre', '~Bit rate'], 'station-rows');
    },

    downloads: function () {
      return page('Downloads',
        '<form class="form-inline" id="download-form"><div class="form-group"><label for="download-url">Video or audio URL</label> ' +
        textInput('download-url', '', ' type="url" placeholder="https://"') + '</div> <button class="btn btn-primary" type="submit">Download</button> ' +
        btn('clear-finished', 'Clear finished') + '</form><div class="download-missing"></div>' +
        '<div class="table-responsive"><table class="table table-striped" style="margin-top:12px"><thead><tr><th>URL</th><th>Status</th>' +
        '<th>Progress</th><th class="hide-narrow">Size</th><th class="hide-narrow">Speed</th><th class="hide-narrow">Time left</th><th>Message</th><th></th></tr></thead>' +
        '<tbody class="job-rows"></tbody></table></div>');
    },

    speech: function (locales) {
      return page('Speech',
        '<form id="speech-form">' + field('speech-text', 'Text to speak',
          '<textarea class="form-control" id="speech-text" rows="3" maxlength="500"></textarea>') +
        field('speech-locale', 'Language', '<select class="form-control" id="speech-locale">' + options(locales, 'auto') + '</select>',
          '"auto" uses the instance\'s default language.') +
        '<button class="btn btn-primary" type="submit">' + icon('bullhorn') + ' Speak</button></form>');
    },

    settings: function () {
      return page('Instance settings', '<form id="settings-form" hidden></form>' +
        '<div class="panel panel-default avatar-panel"><div class="panel-heading"><h2 class="panel-title">Avatar</h2></div>' +
        '<div class="panel-body"><div class="form-group"><label for="avatar-file">Image file</label>' +
        '<input type="file" id="avatar-file" accept="image/*"></div>' + btn('avatar-upload', 'Upload avatar', 'primary') + ' ' +
        btn('avatar-delete', 'Remove avatar', 'danger') + '<p class="avatar-state" style="margin-top:8px"></p></div></div>');
    },

    settingsForm: function (s, choices) {
      function text(key, label, help, extra) { return field('set-' + key, label, textInput('set-' + key, s[key], extra), help); }
      function bool(key, label) { return checkbox('set-' + key, label, s[key]); }
      function select(key, label, list, help) {
        return field('set-' + key, label, '<select class="form-control" id="set-' + key + '">' + options(list, s[key] === undefined ? '' : s[key]) + '</select>', help);
      }
      return '<div class="row"><div class="col-md-6"><fieldset><legend>Connection</legend>' + text('nick', 'Nickname', 'At most 30 bytes.', ' maxlength="30"') +
        text('serverHost', 'Server host') + text('serverPort', 'Server port', null, ' type="number" min="1" max="65535"') +
        field('set-serverPassword', 'Server password', '<input class="form-control" type="password" id="set-serverPassword" autocomplete="off" value="' + attr(s.serverPassword) + '">') +
        select('channelName', 'Channel', choices.channels, 'Chosen from the channels the client sees; a channel number joins it at once.') +
        field('set-channelPassword', 'Channel password', '<input class="form-control" type="password" id="set-channelPassword" autocomplete="off" value="' + attr(s.channelPassword) + '">') +
        bool('stickToChannel', 'Stay in this channel') +
        select('mode', 'Mode', [{ value: 0, label: '0: music' }, { value: 1, label: '1: voice-chat relay' }]) +
        field('set-identity', 'Client identity', '<textarea class="form-control" id="set-identity" rows="2" spellcheck="false">' + esc(s.identity) + '</textarea>',
          'Digits, a capital V, then Base64; used at the next client start.') + '</fieldset></div>' +
        '<div class="col-md-6"><fieldset><legend>Announcements and chat</legend>' + bool('announce', 'Announce new tracks') +
        text('announceString', 'Announcement text') + bool('channelCommander', 'Channel commander') +
        bool('ignoreChatServer', 'Ignore server chat') + bool('ignoreChatPrivate', 'Ignore private chat') +
        bool('ignoreChatChannel', 'Ignore channel chat') + '</fieldset>' +
        '<fieldset><legend>Volume</legend>' + bool('enableDucking', 'Lower the music while people talk') +
        text('duckingVolume', 'Volume while people talk (0 to 100)', null, ' type="number" min="0" max="100"') + '</fieldset>' +
        '<fieldset><legend>Speech</legend>' + text('ttsExternalURL', 'Speech service URL', 'http or https; __TEXT and __LOCALE are replaced.') +
        text('ttsDefaultLocale', 'Default language') + '</fieldset>' +
        '<fieldset><legend>Tracks</legend>' + select('idleTrack', 'Idle track', choices.tracks, 'Plays when nothing else does.') +
        select('startupTrack', 'Start-up track', choices.tracks) + '</fieldset></div></div>' +
        '<button type="submit" class="btn btn-primary">Save settings</button>';
    },

    channels: function () {
      return page('Channels and clients', btn('reload', icon('refresh') + ' Reload') + '<div class="channel-tree" style="margin-top:12px"></div>');
    },

    channelTree: function render(nodes) {
      if (!nodes.length) return '';
      return '<ul class="tree">' + nodes.map(function (c) {
        return '<li>' + icon('volume-up') + ' <strong>' + esc(c.name) + '</strong> <small class="text-muted">#' + esc(c.id) + '</small>' +
          (c.clients && c.clients.length ? '<ul>' + c.clients.map(function (u) {
            return '<li>' + icon('user') + ' ' + esc(u.nick) + ' <small class="text-muted">' + esc(u.uid) + '</small></li>';
          }).join('') + '</ul>' : '') + render(c.children || []) + '</li>';
      }).join('') + '</ul>';
    },

    listPage: function (title) {
      return page(title, btn('reload', icon('refresh') + ' Reload') + '<div class="list-body" style="margin-top:12px"></div>');
    },

    logTable: function (entries, labels) {
      if (!entries.length) return '<p class="text-muted">No entries.</p>';
      return '<div class="table-responsive"><table class="table table-condensed log-table"><thead><tr><th>Time</th><th>Level</th><th>Message</th></tr></thead><tbody>' +
        entries.map(function (e) {
          var level = labels[e.s] || String(e.s);
          return '<tr class="' + (e.s <= 1 ? 'danger' : e.s === 2 ? 'warning' : '') + '"><td class="nowrap">' +
            esc(new Date(e.t * 1000).toLocaleString()) + '</td><td>' + esc(level.trim()) + '</td><td>' + esc(e.m) + '</td></tr>';
        }).join('') + '</tbody></table></div>';
    },

    users: function () {
      return page('Users',
        '<div class="table-responsive"><table class="table table-striped"><thead><tr><th>Name</th><th class="hide-narrow">Voice-chat id</th>' +
        '<th class="hide-narrow">Group</th><th>Privileges</th><th></th></tr></thead><tbody class="user-rows"></tbody></table></div>' +
        '<div class="user-form-area"></div>' + btn('new-user', icon('plus') + ' New user', 'primary'));
    },

    userRow: function (u, privCount) {
      return '<tr data-id="' + attr(u.id) + '"><td>' + esc(u.username) + (u.isAdmin ? ' <span class="label label-info">admin</span>' : '') +
        (u.locked ? ' <span class="label label-warning">locked</span>' : '') + '</td><td class="hide-narrow">' + esc(u.hwuid) +
        '</td><td class="hide-narrow">' + esc(u.hwgid) + '</td><td>' + privCount + '</td><td class="nowrap">' +
        btn('edit', 'Edit', 'primary btn-xs') + (u.isAdmin ? '' : ' ' + btn('delete', 'Delete', 'danger btn-xs')) + '</td></tr>';
    },

    // An administrator holds every privilege, and the bot lets nobody change
    // that: its boxes show all set and cannot be changed.
    userForm: function (u, privileges, isNew) {
      var mask = u.privileges || 0, fixed = !isNew && u.isAdmin > 0;
      return '<form id="user-form" class="well" data-id="' + attr(u.id || '') + '"><h2 class="h4">' +
        (isNew ? 'New user' : 'Edit ' + esc(u.username)) + '</h2>' +
        (isNew ? field('user-name', 'User name', textInput('user-name', '', ' autocomplete="off" required'),
          'Stored in lower case; the user logs in with any case.') : '') +
        field('user-password', isNew ? 'Password' : 'New password (leave empty to keep)',
          '<input class="form-control" type="password" id="user-password" autocomplete="new-password">') +
        field('user-hwuid', 'Voice-chat unique id', textInput('user-hwuid', u.hwuid || '')) +
        field('user-hwgid', 'Voice-chat server group', textInput('user-hwgid', u.hwgid || '', ' type="number" min="0"')) +
        '<fieldset class="priv-grid"' + (fixed ? ' disabled aria-describedby="priv-fixed"' : '') + '><legend class="h5">Privileges</legend>' +
        (fixed ? '<p class="help-block" id="priv-fixed">An administrator holds every privilege; they cannot be changed.</p>' : '') +
        privileges.map(function (p) {
          return checkbox('priv-' + p.value, p.label, fixed || (mask & p.value) !== 0, ' data-priv="' + p.value + '"');
        }).join('') + '</fieldset>' +
        '<button class="btn btn-primary" type="submit">' + (isNew ? 'Create user' : 'Save') + '</button> ' + btn('cancel-user', 'Cancel') + '</form>';
    },

    account: function (u, privileges) {
      var held = privileges.filter(function (p) { return (u.privileges & p.value) !== 0; });
      return page('My account', '<dl class="dl-horizontal"><dt>User name</dt><dd class="account-name">' + esc(u.username) + '</dd>' +
        '<dt>Identifier</dt><dd><code>' + esc(u.id) + '</code></dd><dt>Administrator</dt><dd>' + (u.isAdmin ? 'yes' : 'no') + '</dd>' +
        '<dt>Voice-chat id</dt><dd>' + esc(u.hwuid || '—') + '</dd><dt>Server group</dt><dd>' + esc(u.hwgid || '—') + '</dd>' +
        '<dt>Created</dt><dd class="account-created">' + esc(dateTime(u.created) || '—') + '</dd>' +
        '<dt>Password changed</dt><dd class="account-password-changed">' + esc(dateTime(u.passwordTimestamp) || '—') + '</dd></dl>' +
        '<h2 class="h4">Privileges</h2><ul class="account-privileges">' + held.map(function (p) { return '<li>' + esc(p.label) + '</li>'; }).join('') + '</ul>');
    },

    rules: function () {
      return page('Rules', '<div class="alert alert-info" role="note">Rules are kept with the instance but are not carried out: ' +
        'no event reaches them yet. They are also not stored: a restart of the bot forgets them.</div>' +
        '<div class="rule-list"></div>' +
        '<form id="rule-form" class="well"><h2 class="h4">New rule</h2>' + field('rule-name', 'Name', textInput('rule-name', '')) +
        field('rule-event', 'Event', '<select class="form-control" id="rule-event"></select>') +
        '<div class="rule-filters"></div><button class="btn btn-primary" type="submit">Create rule</button></form>');
    },

    // The update is the administrator's: offered only with the admin token.
    info: function (canUpdate) {
      return page('Bot information', '<div class="info-body"></div>' + (canUpdate ?
        '<div class="panel panel-default"><div class="panel-heading"><h2 class="panel-title">Update</h2></div><div class="panel-body">' +
        '<p>Looks for a signed release and installs it; the bot then needs a restart.</p>' + btn('update', icon('download-alt') + ' Update now', 'primary') +
        ' <span class="update-state" role="status"></span></div></div>' : ''));
    },

    admin: function () {
      return page('Administrator',
        '<form id="admin-token-form" class="form-inline"><div class="form-group"><label for="admin-token">Admin token</label> ' +
        '<input class="form-control" type="password" id="admin-token" autocomplete="off"></div> ' +
        '<button class="btn btn-primary" type="submit">Use token</button> ' + btn('admin-forget', 'Forget token') +
        '<p class="help-block">Kept only in this browser tab (session storage). Made with <code>vcjuke -gentoken</code>.</p></form>' +
        '<div class="admin-body" hidden>' +
        '<h2 class="h3">Bots</h2><div class="table-responsive"><table class="table table-striped"><thead><tr><th>Identifier</th><th>Alias</th>' +
        '<th class="hide-narrow">Space used</th><th>State</th><th></th></tr></thead><tbody class="bot-rows"></tbody></table></div>' +
        '<div class="bot-detail"></div>' +
        '<form id="bot-create" class="well"><h2 class="h4">Create a bot</h2><div class="row">' +
        ['serverHost|Server host|127.0.0.1', 'serverPort|Server port|9987', 'serverPassword|Server password|', 'serverChannel|Channel|',
          'serverChannelPassword|Channel password|', 'nick|Nickname|', 'alias|Alias|', 'adminUsername|Admin name|admin',
          'adminPassword|Admin password|', 'limitSpace|Space limit (MiB)|', 'limitFiles|File limit (library items)|', 'limitPlaylists|Playlist limit (playlists)|',
          'limitInstances|Instance limit (at most 20)|', 'limitUsers|User limit (at most 40)|', 'limitDownloadRate|Download rate limit (bytes/s)|', 'limitDownloadSize|Download size limit (MiB)|']
          .map(function (f) {
            var p = f.split('|');
            return '<div class="col-sm-6 col-md-4">' + field('create-' + p[0], p[1], textInput('create-' + p[0], '', ' placeholder="' + attr(p[2]) + '"' +
              (/Password/.test(p[0]) ? ' type="password" autocomplete="new-password"' : ''))) + '</div>';
          }).join('') + '</div><button class="btn btn-primary" type="submit">Create bot</button></form>' +
        '<form id="broadcast-form" class="well"><h2 class="h4">Broadcast</h2>' + field('broadcast-message', 'Message to every running instance', textInput('broadcast-message', '')) +
        '<button class="btn btn-primary" type="submit">Send</button></form>' +
        '<form id="sso-form" class="well"><h2 class="h4">Single sign-on link</h2><div class="row"><div class="col-sm-6">' +
        field('sso-bot', 'Bot identifier', textInput('sso-bot', '')) + '</div><div class="col-sm-6">' + field('sso-user', 'User name', textInput('sso-user', '')) +
        '</div></div><button class="btn btn-primary" type="submit">Make link</button><p class="help-block">The link works for 30 seconds.</p>' +
        '<div class="sso-result"></div></form>' +
        '<form id="rewrite-form" class="well"><h2 class="h4">Stream rewrite rules</h2>' +
        field('rewrite-rules', 'Rules as a JSON object of texts', '<textarea class="form-control" id="rewrite-rules" rows="4" spellcheck="false"></textarea>') +
        '<button class="btn btn-primary" type="submit">Save rules</button></form>' +
        '<div class="well"><h2 class="h4">Restart</h2><p>Stops every instance and starts the bot process again.</p>' + btn('restart', 'Restart the bot', 'danger') + '</div>' +
        '</div>');
    },

    botRow: function (b) {
      return '<tr data-id="' + attr(b.id) + '"><td><code>' + esc(b.id) + '</code></td><td>' + esc(b.alias || '') + '</td>' +
        '<td class="hide-narrow bot-space">' + esc(size(b.spaceUsed || 0)) + '</td><td>' + (b.deleted ? 'deleted' : b.locked ? 'locked' : 'open') + '</td>' +
        '<td>' + btn('bot-detail', 'Details / change', 'default btn-xs') + '</td></tr>';
    },

    // The limits by name and unit, each with the value the bot applies
    // (`limits`: the effective limits, 0 where there is none).
    botForm: function (b, limits) {
      var perSecond = function (v) { return size(v) + ' per second'; };
      var fields = [
        ['limitSpace', 'Space limit (MiB)', limits.space ? size(limits.space) : 'no limit', '0 means no limit.'],
        ['limitFiles', 'File limit (library items)', limits.files ? limits.files + ' items' : 'no limit', '0 means no limit.'],
        ['limitPlaylists', 'Playlist limit (playlists)', limits.playlists + ' playlists', '0 means 20.'],
        ['limitInstances', 'Instance limit (instances, at most 20)', limits.instances + ' instances', '0 means 20; more than 20 is stored as 20.'],
        ['limitUsers', 'User limit (users, at most 40)', limits.users + ' users',
          'A bot never has more than 40 users, whatever is set here; 0 means 100, so 40 apply.'],
        ['limitDownloadRate', 'Download rate limit (bytes per second)', perSecond(limits.downloadRate), '0 means 100 MiB per second.'],
        ['limitDownloadSize', 'Download size limit (MiB per file)', size(limits.downloadSize) + ' per file', '0 means 400 MiB.'],
      ];
      return '<form id="bot-patch" class="well" data-id="' + attr(b.id) + '"><h2 class="h4">Bot <code>' + esc(b.id) + '</code></h2><div class="row">' +
        '<div class="col-sm-6 col-md-4">' + field('patch-alias', 'Alias', textInput('patch-alias', b.alias || '')) + '</div>' +
        // The value in force comes first, above the stored setting, which
        // may differ from it (0, or a value above a cap).
        fields.map(function (f) {
          var id = 'patch-' + f[0];
          return '<div class="col-sm-6 col-md-4"><div class="form-group"><label for="' + id + '">' + esc(f[1]) + '</label>' +
            '<p class="limit-in-force" id="' + id + '-in-force">In force: <strong>' + esc(f[2]) + '</strong></p>' +
            textInput(id, b[f[0]], ' type="number" min="0" aria-describedby="' + id + '-in-force ' + id + '-help"') +
            '<p class="help-block" id="' + id + '-help">The setting as stored. ' + esc(f[3]) + '</p></div></div>';
        }).join('') +
        '<div class="col-sm-6 col-md-4">' + field('patch-adminPassword', 'New admin password',
          '<input class="form-control" type="password" id="patch-adminPassword" autocomplete="new-password">') + '</div></div>' +
        checkbox('patch-locked', 'Locked', b.locked > 0) + checkbox('patch-disallowDownload', 'Downloads refused', b.disallowDownload > 0) +
        checkbox('patch-deleted', 'Delete at next start', b.deleted > 0) +
        '<button class="btn btn-primary" type="submit">Save bot</button></form>';
    },

    console: function () {
      return page('Debug console', '<p class="text-muted">The client screen of the first instance, when the bot runs a VNC server ' +
        'and the debug console is enabled in its configuration.</p>' + btn('connect', 'Connect', 'primary') + ' ' + btn('disconnect', 'Disconnect') +
        ' <span class="vnc-state"></span><div class="vnc-screen" style="margin-top:8px"></div>');
    },

    themes: function (themes, current) {
      return page('Themes', '<div class="row">' + themes.map(function (t) {
        return '<div class="col-xs-6 col-sm-4 col-md-3" style="margin-bottom:8px"><button type="button" class="btn btn-block btn-' +
          (t === current ? 'primary' : 'default') + '" data-theme="' + t + '" aria-pressed="' + (t === current) + '">' +
          esc(t.charAt(0).toUpperCase() + t.slice(1)) + '</button></div>';
      }).join('') + '</div>');
    },

    notFound: function (path) {
      return page('Not found', '<p>There is no page <code>' + esc(path) + '</code>. <a href="#/player">Go to the player</a>.</p>');
    },
  };

  window.Partials = P;
})();
