// Puts kv2html-web.html together: web/page.html with the page's script, the worker's script
// (the zip library, the WebAssembly module's JavaScript, web/worker.js), the WebAssembly
// module in base64 (the .wasm file beside MODULE_JS) and the licences written into it, and a
// Content-Security-Policy that allows no network request.
//   usage: node web/build.mjs MODULE_JS OUTPUT
// The zip library comes from web/node_modules (npm ci --prefix web).
import {createHash} from 'node:crypto';
import {readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const [moduleJs, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: node web/build.mjs MODULE_JS OUTPUT');
  process.exit(2);
}
const web = dirname(fileURLToPath(import.meta.url));
const read = (path) => readFileSync(path, 'utf8');
const fflate = join(web, 'node_modules', 'fflate');

// A script inside the page ends at the first "</script"; "<!--" there changes how the rest is
// read. Neither may appear in what is put inside.
function inlineScript(name, code) {
  if (/<\/script|<!--/i.test(code)) throw new Error(`${name} holds </script or <!--`);
  return code;
}

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const fflateVersion = JSON.parse(read(join(fflate, 'package.json'))).version;
const worker = inlineScript('the worker', [
  `// fflate ${fflateVersion} (MIT licence, in the page's Licences section)`,
  read(join(fflate, 'umd', 'index.js')),
  read(moduleJs),
  // Strict within its own scope: the code before it was not written for strict mode.
  `(function () {\n${read(join(web, 'worker.js'))}\n})();`,
].join('\n'));
const wasm = readFileSync(moduleJs.replace(/\.js$/, '.wasm')).toString('base64');
const app = inlineScript('the page script', read(join(web, 'app.js')));
const licences = [
  `kv2html\n\n${read(join(web, '..', 'LICENSE'))}`,
  `fflate ${fflateVersion}, the zip library\n\n${read(join(fflate, 'LICENSE'))}`,
].map(escapeHtml).join('\n\n');

// Only the page's own script runs, the worker comes from a blob: URL made of its text, the
// preview frame shows a blob: URL, and nothing is fetched or sent.
const hash = createHash('sha256').update(app).digest('base64');
const csp = [
  "default-src 'none'",
  `script-src 'sha256-${hash}' 'wasm-unsafe-eval'`,
  "style-src 'unsafe-inline'",
  'worker-src blob:',
  'frame-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

// Replacements by function, so that "$" in them is taken as it stands.
const page = read(join(web, 'page.html'))
    .replace('@CSP@', () => csp)
    .replace('@LICENCES@', () => licences)
    .replace('@WORKER@', () => worker)
    .replace('@WASM@', () => wasm)
    .replace('@APP@', () => app);
writeFileSync(output, page);
