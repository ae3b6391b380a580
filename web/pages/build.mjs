// Builds the page scripts written as modules (web/pages/) into OUT, one classic script per page
// script, under the names the templates load. The same sources and esbuild give the same bytes.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { addMetafile, findCircle } from './import-graph.mjs';

// Each script the pages load and the module it starts from.
const SCRIPTS = {
  'chat.js': 'chat/main.js',
  'notes.js': 'notes/main.js',
  'shell.js': 'shell/main.js',
  'admin.js': 'admin/admin.js',
  'admin-bots.js': 'admin/admin-bots.js',
  'admin-cluster.js': 'admin/admin-cluster.js',
  'admin-db.js': 'admin/admin-db.js',
  'admin-exports.js': 'admin/admin-exports.js',
  'calendar.js': 'calendar/main.js',
  'files.js': 'files/main.js',
  'file-viewer.js': 'files/viewer.js',
  'mail.js': 'mail/main.js',
  'compose.js': 'mail/compose/main.js',
  'filters.js': 'mail/filters/main.js',
  'settings.js': 'mail/settings/main.js',
  'outbox.js': 'mail/outbox/main.js',
  'delegates.js': 'mail/delegates/main.js',
};

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.dirname(here);
const out = path.resolve(process.argv[2] || path.join(web, 'static', 'js'));

// Everything is built before anything is written, so a refused build leaves OUT as it was.
const built = [];
const graph = {};
for (const [name, entry] of Object.entries(SCRIPTS)) {
  const result = await build({
    entryPoints: [path.join(here, entry)],
    bundle: true, format: 'iife', minify: true, write: false, legalComments: 'none', charset: 'utf8',
    absWorkingDir: web, logLevel: 'warning', metafile: true,
    banner: { js: `// Built by scripts/build-pages.sh from web/pages/${path.dirname(entry)}/; edit the modules, not this file.\n'use strict';` },
  });
  addMetafile(graph, result.metafile, 'pages/');
  built.push([name, result.outputFiles[0].contents]);
}
const circle = findCircle(graph);
if (circle) {
  console.error(`pages: import circle: ${circle.join(' -> ')}`);
  process.exit(1);
}
fs.mkdirSync(out, { recursive: true });
for (const [name, js] of built) {
  fs.writeFileSync(path.join(out, name), js);
  console.log(`pages: ${name} (${js.length} bytes) -> ${out}`);
}
