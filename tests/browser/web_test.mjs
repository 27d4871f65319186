// Drives kv2html-web.html, opened from disk in headless Chromium with the network off, through
// its own controls, and holds what it makes against the native program's pages byte for byte.
//   usage: node tests/browser/web_test.mjs KV2HTML_BINARY KV2HTML_WEB_HTML
// Needs Chromium (/usr/bin/chromium, or CHROMIUM), playwright-core (npm ci --prefix web),
// unzip, make and python3; without Chromium or playwright-core it skips with the reason.
//   sources   the fixtures, the example and a sample of the portability corpus (.ci/corpus.sh),
//             chosen as files, with each tab option in turn (none, 1 to 9, removed): the site's
//             zip holds each source and its page, equal to the program's page made as the make
//             recipe makes it (from the source's folder, named by its bare name); one page
//             downloaded alone is that page too;
//   folder    a folder of awkward names (spaces, %, #, beyond ASCII, -dash.kv, a file that is
//             not .kv) chosen as a folder with tabs as 4 spaces and CR LF copies: the zip equals
//             the site that docs/tree.mk makes with SITE and CRLF=1, file for file, and every
//             page's link leads to the source beside it;
//   unreadable  a chosen file that is gone when it is converted again: the page says so, and
//             the other file's page is still made;
//   dropped   a file dropped on the page (a folder dropped is not: a test cannot make one);
//   offline   no request left the page but for its own file and blob: URLs.
import {execFileSync} from 'node:child_process';
import {existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync,
  copyFileSync, writeFileSync, unlinkSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {basename, dirname, join, relative, resolve} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [binaryArg, webArg] = process.argv.slice(2);
if (!webArg) {
  console.error('usage: node tests/browser/web_test.mjs KV2HTML_BINARY KV2HTML_WEB_HTML');
  process.exit(2);
}
const binary = resolve(binaryArg);
const webPage = resolve(webArg);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromiumPath)) {
  console.log(`SKIP needs Chromium at ${chromiumPath} (apt-get install chromium)`);
  process.exit(0);
}
let chromium;
try {
  ({chromium} = createRequire(join(top, 'web', 'package.json'))('playwright-core'));
} catch {
  console.log('SKIP needs playwright-core (npm ci --prefix web)');
  process.exit(0);
}

// The flags Chromium needs on a machine with no network and as root.
const flags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const TAB_OPTIONS = [
  {value: '', args: []},
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => ({value: String(n), args: [`-${n}`]})),
  {value: '-', args: ['-']},
];

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`PASS ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}: ${detail}`);
  }
}

// The files below folder, as paths relative to it, sorted.
function filesBelow(folder) {
  const found = [];
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(relative(folder, path));
    }
  };
  walk(folder);
  return found.sort();
}

// The program's page for the source at path, made as the make recipe makes it.
function nativePage(path, args) {
  const name = basename(path);
  return execFileSync(binary, [...args, name.startsWith('-') ? `./${name}` : name],
                      {cwd: dirname(path), maxBuffer: 1 << 30});
}

function firstDifference(a, b) {
  let k = 0;
  while (k < a.length && k < b.length && a[k] === b[k]) k++;
  return `first difference at byte ${k} of ${a.length} and ${b.length}: ` +
      `${JSON.stringify(a.subarray(k, k + 30).toString('latin1'))} against ` +
      `${JSON.stringify(b.subarray(k, k + 30).toString('latin1'))}`;
}

const work = mkdtempSync(join(tmpdir(), 'kv2html-web-'));
const browser = await chromium.launch({executablePath: chromiumPath, args: flags});
const context = await browser.newContext({acceptDownloads: true, offline: true});
const requests = [];
context.on('request', (request) => requests.push(request.url()));
const page = await context.newPage();
const pageUrl = pathToFileURL(webPage).href;

// Opens the page afresh with the tab option and CR LF choice, chooses paths with the input,
// and waits for the conversion to end; returns the status line.
async function convert(input, paths, tabs, crlf = false) {
  await page.goto(pageUrl);
  await page.selectOption('#tabs', tabs);
  if (crlf) await page.check('#crlf');
  await page.setInputFiles(input, paths);
  await page.waitForFunction(() => /^(Made|The )/.test(document.getElementById('status').textContent),
                             null, {timeout: 120000});
  return page.textContent('#status');
}

async function downloadSite(folder) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#zip')]);
  const zip = join(work, `${basename(folder)}.zip`);
  await download.saveAs(zip);
  mkdirSync(folder);
  execFileSync('unzip', ['-q', zip, '-d', folder]);
  unlinkSync(zip);
}

try {
  // sources: every tab option over the fixtures and a sample of the corpus.
  const corpus = join(work, 'corpus');
  mkdirSync(corpus);
  execFileSync(join(top, '.ci', 'corpus.sh'), [corpus]);
  const sampled = readdirSync(corpus).sort().filter((name, k) => k % 4 === 0 || name.endsWith('.kv'));
  const sample = join(work, 'sample');
  mkdirSync(sample);
  for (const name of sampled) copyFileSync(join(corpus, name), join(sample, name));
  copyFileSync(join(top, 'tests', 'browser', 'tricky.kv'), join(sample, 'browser-tricky.kv'));
  const names = readdirSync(sample).sort();
  for (const [k, option] of TAB_OPTIONS.entries()) {
    const label = `sources with tabs ${option.value === '' ? 'kept' : option.value}`;
    const status = await convert('#files', names.map((name) => join(sample, name)), option.value);
    const site = join(work, `site-${k}`);
    await downloadSite(site);
    const expected = names.flatMap((name) => [name, `${name}.html`]).sort();
    const got = filesBelow(site);
    check(`${label}: the zip's files`, JSON.stringify(got) === JSON.stringify(expected),
          `status ${JSON.stringify(status)}, got ${got.length} files, expected ${expected.length}`);
    const differing = [];
    for (const name of names) {
      const source = join(sample, name);
      if (!readFileSync(join(site, name)).equals(readFileSync(source))) differing.push(name);
      const made = join(site, `${name}.html`);
      if (!existsSync(made)) continue;
      const want = nativePage(source, option.args);
      const have = readFileSync(made);
      if (!have.equals(want)) differing.push(`${name}.html (${firstDifference(have, want)})`);
    }
    check(`${label}: ${names.length} pages and copies equal the program's`, differing.length === 0,
          differing.slice(0, 5).join('; '));
    rmSync(site, {recursive: true});
  }

  // One page downloaded alone, from the last conversion, whose tabs were removed.
  const one = names.indexOf('demo.kv');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click(`#pages li:nth-child(${one + 1}) a`),
  ]);
  const alone = join(work, 'alone.html');
  await download.saveAs(alone);
  check('one page downloaded alone', download.suggestedFilename() === 'demo.kv.html' &&
        readFileSync(alone).equals(nativePage(join(sample, 'demo.kv'), ['-'])),
        `named ${download.suggestedFilename()}`);

  // folder: awkward names, against the make recipe's site with CR LF copies.
  const tree = join(work, 'tree');
  const awkward = {
    'demo.kv': readFileSync(join(top, 'examples', 'demo.kv')),
    'a b/sp ace.kv': readFileSync(join(top, 'tests', 'fixtures', 'basics.kv')),
    'a b/-dash.kv': Buffer.from('int x; // a dash\r\n\tputs("-");\n'),
    '100%/per%25 cent.kv': Buffer.from('/* % */ 1.5e-3\n'),
    '#hash/#x#.kv': Buffer.from('#include <x>\n#define X 1\r'),
    'été/ünï ✓.kv': Buffer.from('string s = "é";\n\tfloat f;\n'),
    'notes.txt': Buffer.from('not a source\n'),
  };
  for (const [path, bytes] of Object.entries(awkward)) {
    mkdirSync(dirname(join(tree, path)), {recursive: true});
    writeFileSync(join(tree, path), bytes);
  }
  const status = await convert('#folder', tree, '4', true);
  const site = join(work, 'site');
  await downloadSite(site);
  const made = join(work, 'made');
  execFileSync('make', ['-s', '-f', join(top, 'docs', 'tree.mk'), `KV2HTML=${binary}`, 'TABSIZE=4',
                        `SITE=${made}`, 'CRLF=1'], {cwd: tree, stdio: ['ignore', 'ignore', 'inherit']});
  const fromPage = filesBelow(join(site, 'tree'));
  // The recipe keeps its settings in the site, to remake every page when they change.
  const fromRecipe = filesBelow(made).filter((path) => path !== '.kv2html-settings');
  check('folder: the zip holds the recipe site\'s files',
        JSON.stringify(fromPage) === JSON.stringify(fromRecipe),
        `status ${JSON.stringify(status)}; zip ${JSON.stringify(fromPage)}, recipe ${JSON.stringify(fromRecipe)}`);
  const differing = fromRecipe.filter((path) => !existsSync(join(site, 'tree', path)) ||
      !readFileSync(join(site, 'tree', path)).equals(readFileSync(join(made, path))));
  check('folder: every file equals the recipe site\'s', differing.length === 0, differing.join(', '));
  const broken = [];
  for (const path of fromPage.filter((p) => p.endsWith('.html'))) {
    const html = readFileSync(join(site, 'tree', path), 'latin1');
    const href = /<a href="([^"]*)">plain text<\/a>/.exec(html)?.[1];
    const target = href && fileURLToPath(new URL(href, pathToFileURL(join(site, 'tree', path))));
    if (!target || target !== join(site, 'tree', path.slice(0, -'.html'.length))) {
      broken.push(`${path} -> ${href}`);
    }
  }
  check('folder: every link leads to the source beside its page', broken.length === 0,
        broken.join(', '));

  // unreadable: a chosen file removed before the pages are made again.
  const gone = join(work, 'gone');
  mkdirSync(gone);
  writeFileSync(join(gone, 'stays.kv'), 'int a;\n');
  writeFileSync(join(gone, 'goes.kv'), 'int b;\n');
  await convert('#files', [join(gone, 'stays.kv'), join(gone, 'goes.kv')], '');
  unlinkSync(join(gone, 'goes.kv'));
  await page.selectOption('#tabs', '2');
  await page.waitForFunction(() => /failed/.test(document.getElementById('status').textContent),
                             null, {timeout: 60000});
  const errors = await page.textContent('#errors');
  const listed = await page.textContent('#pages');
  check('unreadable: the page names the file and makes the other page',
        errors.includes("Unable to read 'goes.kv'") && listed.includes('stays.kv.html') &&
        !listed.includes('goes.kv.html'), `errors ${JSON.stringify(errors)}, pages ${JSON.stringify(listed)}`);

  // dropped: a file dropped on the page, as the page's own drop handler receives it.
  await page.goto(pageUrl);
  const dropped = await page.evaluateHandle((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'dropped.kv'));
    return transfer;
  }, [...readFileSync(join(top, 'examples', 'demo.kv'))]);
  await page.dispatchEvent('#drop', 'drop', {dataTransfer: dropped});
  await page.waitForFunction(() => /^Made/.test(document.getElementById('status').textContent));
  const [droppedPage] = await Promise.all([page.waitForEvent('download'), page.click('#pages a')]);
  const droppedPath = join(work, 'dropped.kv.html');
  await droppedPage.saveAs(droppedPath);
  writeFileSync(join(work, 'dropped.kv'), readFileSync(join(top, 'examples', 'demo.kv')));
  check('dropped: a dropped file\'s page equals the program\'s',
        readFileSync(droppedPath).equals(nativePage(join(work, 'dropped.kv'), [])));

  const elsewhere = requests.filter((url) => !url.startsWith('blob:') && url !== pageUrl);
  check('offline: no request but the page\'s own', elsewhere.length === 0, elsewhere.join(', '));
} finally {
  await browser.close();
  rmSync(work, {recursive: true, force: true});
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
