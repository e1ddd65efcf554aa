// Builds the browser application from src/ and the npm packages into dist/,
// the directory the program embeds. dist/ is committed, so building the
// program needs neither node nor the network; run this after changing src/
// or a package version:  npm ci && npm run build
//
// Needs ffmpeg (with librsvg) for the logo and the site icons.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');
const dist = path.join(here, 'dist');
const modules = path.join(here, 'node_modules');

export const THEMES = [
  'cerulean', 'cosmo', 'cyborg', 'darkly', 'flatly', 'journal', 'lumen', 'paper',
  'readable', 'sandstone', 'simplex', 'slate', 'spacelab', 'superhero', 'united', 'yeti',
];
const FONT_TYPES = ['eot', 'svg', 'ttf', 'woff', 'woff2'];

function write(rel, data) {
  const file = path.join(dist, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

function copy(from, rel) {
  write(rel, fs.readFileSync(from));
}

function packageVersion(name) {
  return JSON.parse(fs.readFileSync(path.join(modules, name, 'package.json'), 'utf8')).version;
}

fs.rmSync(dist, { recursive: true, force: true });

// Pages and the application's own scripts, as written.
copy(path.join(src, 'index.html'), 'index.html');
copy(path.join(src, 'sso.html'), 'sso.html');
copy(path.join(src, 'js/base.js'), 'js/base.js');
copy(path.join(src, 'js/partials.js'), 'js/partials.js');

// The libraries, in one script; their licence comments stay in it.
const bundle = await esbuild.build({
  entryPoints: [path.join(src, 'js/vendor.js')],
  bundle: true,
  format: 'iife',
  minify: true,
  legalComments: 'inline',
  target: ['es2019'],
  write: false,
  logLevel: 'warning',
});
write('js/main.js', bundle.outputFiles[0].contents);

// The Ogg/Opus decoder as shipped by its package (WebAssembly inside).
write('js/libopus.js',
  `/*! ogg-opus-decoder ${packageVersion('ogg-opus-decoder')} (MIT), with codec-parser ` +
  `(LGPL-3.0-or-later), opus-decoder (MIT) and libopus (BSD-3-Clause); see the ` +
  `third-party notices of the source tree. */\n` +
  fs.readFileSync(path.join(modules, 'ogg-opus-decoder/dist/ogg-opus-decoder.min.js')));

// Themes. The pages must not reach out to font services: drop web-font imports,
// the themes fall back to their local font stacks.
for (const theme of THEMES) {
  const css = fs.readFileSync(path.join(modules, 'bootswatch', theme, 'bootstrap.min.css'), 'utf8');
  write(`themes/${theme}.css`, css.replace(/@import url\([^)]*\);?/g, ''));
}
for (const type of FONT_TYPES) {
  const name = `glyphicons-halflings-regular.${type}`;
  copy(path.join(modules, 'bootstrap/dist/fonts', name), `fonts/${name}`);
}

// Logo and icons, rasterised from the vector source.
function rasterise(svg, size, rel) {
  const out = path.join(dist, rel);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', svg, '-vf', `scale=${size}:${size}`,
    '-frames:v', '1', '-bitexact', out]);
}
const logo = path.join(src, 'img/melodrift-logo.svg');
rasterise(logo, 256, 'img/melodrift-logo.png');
for (const size of [16, 32, 96]) rasterise(logo, size, `favicon-${size}x${size}.png`);
rasterise(logo, 32, 'favicon.ico');

console.log('built', path.relative(process.cwd(), dist));
