// Builds the page scripts written as modules (web/pages/) into OUT, one classic script per page
// script, under the names the templates load. The same sources and esbuild give the same bytes.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Each script the pages load and the module it starts from.
const SCRIPTS = {
  'chat.js': 'chat/main.js',
  'notes.js': 'notes/main.js',
  'notes-folders.js': 'notes/folders.js',
  'shell.js': 'shell/shell.js',
  'admin.js': 'admin/admin.js',
  'admin-bots.js': 'admin/admin-bots.js',
  'admin-cluster.js': 'admin/admin-cluster.js',
  'admin-db.js': 'admin/admin-db.js',
  'admin-exports.js': 'admin/admin-exports.js',
  'calendar.js': 'calendar/calendar.js',
  'files.js': 'files/files.js',
  'file-viewer.js': 'files/file-viewer.js',
  'mailbox.js': 'mail/mailbox/main.js',
  'message-detail.js': 'mail/message-detail/main.js',
  'mail-actions.js': 'mail/mail-actions/main.js',
  'compose.js': 'mail/compose/main.js',
  'filters.js': 'mail/filters/main.js',
  'settings.js': 'mail/settings/main.js',
  'outbox.js': 'mail/outbox/main.js',
  'delegates.js': 'mail/delegates/main.js',
};

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.dirname(here);
const out = path.resolve(process.argv[2] || path.join(web, 'static', 'js'));

fs.mkdirSync(out, { recursive: true });
for (const [name, entry] of Object.entries(SCRIPTS)) {
  const result = await build({
    entryPoints: [path.join(here, entry)],
    bundle: true, format: 'iife', minify: true, write: false, legalComments: 'none', charset: 'utf8',
    absWorkingDir: web, logLevel: 'warning',
    banner: { js: `// Built by scripts/build-pages.sh from web/pages/${path.dirname(entry)}/; edit the modules, not this file.\n'use strict';` },
  });
  const js = result.outputFiles[0].contents;
  fs.writeFileSync(path.join(out, name), js);
  console.log(`pages: ${name} (${js.length} bytes) -> ${out}`);
}
