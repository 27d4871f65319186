// Drives kv2html-web.html, opened from disk with the network off, in one browser engine
// (engines.mjs: Chromium, Firefox ESR or WebKitGTK), through its own controls, and holds what
// it makes against the native program's pages byte for byte.
//   usage: node tests/browser/web_test.mjs ENGINE KV2HTML_BINARY KV2HTML_WEB_HTML
// Needs the engine (without it, or without the package that drives it, it skips with the
// reason), unzip and python3, and kv2html-site beside KV2HTML_BINARY. Downloads are taken in
// the page (its links' click and the Blob behind each URL), so that every engine gives them
// the same way.
//   sources   the fixtures, the example and a sample of the portability corpus, chosen as files,
//             with tab options in turn (in Chromium all: none, 1 to 9, removed): the site's zip
//             holds each source and its page, equal to the program's page made as a site makes
//             it (from the source's folder, named by its bare name), and an index linking every
//             page, stored or (the last) compressed; one page downloaded alone is that page too;
//   names     files of awkward names chosen together with CR LF copies: spaces, %, #, beyond
//             ASCII, a leading -, .kv alone, __proto__, a "\" in a name, and prog.kv with an old
//             prog.kv.html: each page and copy in the zip equals the program's page of the CR LF
//             copy; whatever the zip cannot hold is named under Problems, nothing is lost; those
//             of them a site takes give the site kv2html-site makes;
//   folder    (Chromium, whose driver can choose a folder) a folder of awkward names with tabs as
//             4 spaces and CR LF copies: the zip equals the site that kv2html-site makes, and
//             every page's link leads to the source beside it; a folder whose names hold "\"
//             (which Chromium turns into "/", so "..\..\x.kv" would climb out) gives no entry
//             outside the zip's folder, and the page titles are the names as they are;
//   added     a file added to those converted: only it is converted;
//   unreadable  a chosen file that is gone when it is converted again: the page says so, and
//             the other file's page is still made;
//   big       a source past the converter's memory: a message names the limit;
//   restart   a converter whose module failed: a fresh one converts what comes next;
//   preview   a page shown is read as UTF-8, and its "plain text" link leaves the frame as it is;
//   dropped   a file dropped on the page (a folder dropped is not: a test cannot make one);
//   memory    (Chromium) a large source converted and cleared: the browser's memory comes back
//             near where it was;
//   offline   no request left the page but for its own file and blob: URLs, and (but in
//             WebKitGTK, whose driver does not tell) the page logged no error.
import {execFileSync} from 'node:child_process';
import {closeSync, copyFileSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync,
  readFileSync, readdirSync, rmSync, statSync, unlinkSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {basename, dirname, join, relative, resolve} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

import {launch} from './engines.mjs';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [engine, binaryArg, webArg] = process.argv.slice(2);
if (!webArg) {
    console.error('usage: node tests/browser/web_test.mjs chromium|firefox|webkit KV2HTML_BINARY KV2HTML_WEB_HTML');
    process.exit(2);
}
const binary = resolve(binaryArg);
const webPage = resolve(webArg);
const browser = await launch(engine, top);
if (typeof browser === 'string') {
    console.log(`SKIP ${engine}: ${browser}`);
    process.exit(0);
}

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
        console.log(`PASS ${browser.name}: ${name}`);
    } else {
        failed++;
        console.log(`FAIL ${browser.name}: ${name}: ${detail}`);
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

// The site kv2html-site makes of folder, with args: its files, the record left out.
function programSite(folder, args) {
    const site = `${folder}-site`;
    execFileSync(join(dirname(binary), 'kv2html-site'), ['--quiet', ...args, folder, site],
                 {stdio: ['ignore', 'ignore', 'inherit']});
    return site;
}

// Each file below two folders the same, and the same files in both; gives what differs.
function sameTrees(have, want, leaveOut = []) {
    const a = filesBelow(have);
    const b = filesBelow(want).filter((path) => !leaveOut.includes(path));
    if (JSON.stringify(a) !== JSON.stringify(b)) return `files ${JSON.stringify(a)} against ${JSON.stringify(b)}`;
    const differing = a.filter((path) => !readFileSync(join(have, path)).equals(readFileSync(join(want, path))));
    return differing.length ? `differing ${differing.join(', ')}` : '';
}

// The pages an index page links to, as paths.
function linked(index) {
    return [...readFileSync(index, 'utf8').matchAll(/href="([^"]*)"/g)].map((match) => decodeURIComponent(match[1]));
}

// The copy a site holds with CR LF line ends.
function crlfCopy(bytes) {
    const lines = bytes.toString('latin1').split('\n');
    if (lines[lines.length - 1] === '') lines.pop();
    return Buffer.from(lines.map((line) => `${line.replace(/\r$/, '')}\r\n`).join(''), 'latin1');
}

function firstDifference(a, b) {
    let k = 0;
    while (k < a.length && k < b.length && a[k] === b[k]) k++;
    return `first difference at byte ${k} of ${a.length} and ${b.length}: ` +
        `${JSON.stringify(a.subarray(k, k + 30).toString('latin1'))} against ` +
        `${JSON.stringify(b.subarray(k, k + 30).toString('latin1'))}`;
}

const work = mkdtempSync(join(tmpdir(), 'kv2html-web-'));
const pageUrl = pathToFileURL(webPage).href;

// In the page: every Blob behind a URL the page makes, and every download it starts.
function hook() {
    if (window.kv2htmlTest) return;
    const blobs = new Map();
    const downloads = [];
    const create = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
        const url = create.call(URL, blob);
        blobs.set(url, blob);
        return url;
    };
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
        if (this.download) downloads.push({name: this.download, url: this.href});
        else click.call(this);
    };
    window.kv2htmlTest = {blobs, downloads};
}

// In the page: the bytes behind a URL in base64, with the Blob's type.
async function blobAt(url) {
    const blob = window.kv2htmlTest.blobs.get(url);
    if (!blob) return null;
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000) {
        text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    }
    return {type: blob.type, data: btoa(text)};
}

// The proportional set size of the processes, in MB.
function memory(pids) {
    let kilobytes = 0;
    for (const pid of pids) {
        try {
            kilobytes += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1'))[1]);
        } catch {
            // gone meanwhile
        }
    }
    return kilobytes / 1024;
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitFor(what, fn, arg, timeout = 120000) {
    const until = Date.now() + timeout;
    for (;;) {
        const value = await browser.evaluate(fn, arg);
        if (value) return value;
        if (Date.now() > until) throw new Error(`waited ${timeout / 1000} s for ${what}`);
        await sleep(50);
    }
}

const text = (id) => browser.evaluate((name) => document.getElementById(name).textContent, id);

async function open() {
    await browser.open(pageUrl);
    await browser.evaluate(hook);
    await waitFor('the converter', () => document.getElementById('status').textContent === 'No sources chosen.');
}

// Marks the status line, runs action, and waits until the status says the conversion ended;
// returns the status line.
async function converted(action) {
    await browser.evaluate(() => {
        document.getElementById('status').textContent = '';
    });
    await action();
    return waitFor('the conversion', () => {
        const status = document.getElementById('status').textContent;
        return /^(Made|Nothing)/.test(status) && status;
    });
}

async function choose(input, paths, tabs, crlf = false) {
    await open();
    await browser.evaluate(([value, checked]) => {
        document.getElementById('tabs').value = value;
        document.getElementById('crlf').checked = checked;
    }, [tabs, crlf]);
    return converted(() => browser.setFiles(input, paths));
}

// Clicks the zip button and takes the zip, unpacked into folder; returns the names it holds.
// With methods, returns instead how its files are packed (unzip's names for it: stor, defN...).
async function downloadSite(folder, methods = false) {
    const before = await browser.evaluate(() => window.kv2htmlTest.downloads.length);
    await browser.evaluate(() => document.getElementById('zip').click());
    const download = await waitFor('the zip', (count) => {
        const {downloads} = window.kv2htmlTest;
        if (/^The zip/.test(document.getElementById('status').textContent)) {
            return {error: document.getElementById('status').textContent};
        }
        return downloads.length > count && downloads[downloads.length - 1];
    }, before);
    if (download.error) throw new Error(download.error);
    const {data} = await browser.evaluate(blobAt, download.url);
    const zip = join(work, `${basename(folder)}.zip`);
    writeFileSync(zip, Buffer.from(data, 'base64'));
    // The names first: unzip would strip a climbing path rather than show it.
    const names = execFileSync('unzip', ['-Z1', zip], {encoding: 'utf8'}).split('\n').filter(Boolean);
    const packed = new Set(execFileSync('unzip', ['-Zs', zip], {encoding: 'utf8'}).split('\n')
        .filter((line) => /^-/.test(line)).map((line) => line.split(/\s+/)[5]));
    mkdirSync(folder);
    execFileSync('unzip', ['-q', zip, '-d', folder]);
    unlinkSync(zip);
    return methods ? [...packed] : names;
}

// The page of the source at path in the list, downloaded alone: {name, bytes}.
async function downloadPage(path) {
    const link = await browser.evaluate((wanted) => {
        const item = [...document.querySelectorAll('#pages li')]
            .find((li) => li.querySelector('span').textContent === `${wanted}.html`);
        if (!item) return null;
        item.querySelector('button.download').click();
        const {downloads} = window.kv2htmlTest;
        return downloads[downloads.length - 1];
    }, path);
    if (!link) return null;
    const {data} = await browser.evaluate(blobAt, link.url);
    return {name: link.name, bytes: Buffer.from(data, 'base64')};
}

try {
    // sources: tab options over the fixtures and a sample of the corpus.
    const corpus = join(work, 'corpus');
    mkdirSync(corpus);
    execFileSync(join(top, '.ci', 'corpus.sh'), [corpus]);
    const sampled = readdirSync(corpus).sort().filter((name, k) => k % 4 === 0 || name.endsWith('.kv'));
    const sample = join(work, 'sample');
    mkdirSync(sample);
    for (const name of sampled) copyFileSync(join(corpus, name), join(sample, name));
    copyFileSync(join(top, 'tests', 'browser', 'tricky.kv'), join(sample, 'browser-tricky.kv'));
    const names = readdirSync(sample).sort();
    const options = browser.folders ? TAB_OPTIONS : [TAB_OPTIONS[0], TAB_OPTIONS[4], TAB_OPTIONS[10]];
    for (const [k, option] of options.entries()) {
        const label = `sources with tabs ${option.value === '' ? 'kept' : option.value}`;
        const status = await choose('#files', names.map((name) => join(sample, name)), option.value);
        const site = join(work, `site-${k}`);
        // The last zip compressed, the others stored.
        const compressed = k === options.length - 1;
        if (compressed) await browser.evaluate(() => {
            document.getElementById('packing').value = '1';
        });
        const methods = await downloadSite(site, true);
        check(`${label}: the zip's files ${compressed ? 'compressed' : 'stored'}`,
              methods.length === 1 && (compressed ? /^def/.test(methods[0]) : methods[0] === 'stor'),
              JSON.stringify(methods));
        const expected = [...names.flatMap((name) => [name, `${name}.html`]), 'index.html'].sort();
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
        check(`${label}: the index links every page`, JSON.stringify(linked(join(site, 'index.html')).sort()) ===
              JSON.stringify(names.map((name) => `${name}.html`).sort()), linked(join(site, 'index.html')).join(', '));
        rmSync(site, {recursive: true});
    }

    // One page downloaded alone, from the last conversion, whose tabs were removed.
    const alone = await downloadPage('demo.kv');
    check('one page downloaded alone', alone && alone.name === 'demo.kv.html' &&
          alone.bytes.equals(nativePage(join(sample, 'demo.kv'), ['-'])), `named ${alone && alone.name}`);

    // names: awkward names chosen as files, with CR LF copies.
    const flat = join(work, 'flat');
    mkdirSync(flat);
    const demo = readFileSync(join(top, 'examples', 'demo.kv'));
    const awkward = {
        'sp ace.kv': readFileSync(join(top, 'tests', 'fixtures', 'basics.kv')),
        '-dash.kv': Buffer.from('int x; // a dash\r\n\tputs("-");\n'),
        'per%25 cent.kv': Buffer.from('/* % */ 1.5e-3\n'),
        '#x#.kv': Buffer.from('#include <x>\n#define X 1\r'),
        'ünï ✓.kv': Buffer.from('string s = "é";\n\tfloat f;\n'),
        '.kv': Buffer.from('int dot;\n'),
        '__proto__': Buffer.from('int proto; // a plain object would take this for its prototype\n'),
        'prog.kv': demo,
        'prog.kv.html': Buffer.from('<html>an old page of prog.kv</html>\n'),
        'a\\b.kv': Buffer.from('int backslash;\n'),
        'a&b\'c.kv': Buffer.from('int amp;\n'),
    };
    for (const [name, bytes] of Object.entries(awkward)) writeFileSync(join(flat, name), bytes);
    const flatNames = Object.keys(awkward);
    const flatStatus = await choose('#files', flatNames.map((name) => join(flat, name)), '4', true);
    const flatSite = join(work, 'flat-site');
    const flatEntries = await downloadSite(flatSite);
    const problems = await text('problems');
    const leftOut = ['prog.kv.html', 'a\\b.kv'];
    const kept = flatNames.filter((name) => !leftOut.includes(name));
    const wanted = [...kept.flatMap((name) => [name, `${name}.html`]), 'index.html'].sort();
    check('names: the zip holds each usable source\'s copy and page',
          JSON.stringify([...flatEntries].sort()) === JSON.stringify(wanted),
          `status ${JSON.stringify(flatStatus)}; zip ${JSON.stringify(flatEntries)}; problems ${JSON.stringify(problems)}`);
    const copies = join(work, 'flat-copies');
    mkdirSync(copies);
    const wrong = [];
    for (const name of kept) {
        const copy = crlfCopy(awkward[name]);
        writeFileSync(join(copies, name), copy);
        if (!existsSync(join(flatSite, name)) || !readFileSync(join(flatSite, name)).equals(copy)) wrong.push(name);
        const page = join(flatSite, `${name}.html`);
        if (!existsSync(page) || !readFileSync(page).equals(nativePage(join(copies, name), ['-4']))) {
            wrong.push(`${name}.html`);
        }
    }
    check('names: every copy and page equals the program\'s', wrong.length === 0, wrong.join(', '));
    check('names: what the zip leaves out is named under Problems',
          /Left out of the zip: 'prog\.kv\.html', since .*'prog\.kv'/.test(problems) &&
          problems.includes('Left out of the zip: \'a\\b.kv\''), JSON.stringify(problems));
    const listed = await browser.evaluate(() => [...document.querySelectorAll('#pages li span')].map((span) => span.textContent));
    check('names: every file chosen has its page listed',
          JSON.stringify([...listed].sort()) === JSON.stringify(flatNames.map((name) => `${name}.html`).sort()),
          JSON.stringify(listed));
    const backslash = await downloadPage('a\\b.kv');
    writeFileSync(join(copies, 'a\\b.kv'), crlfCopy(awkward['a\\b.kv']));
    check('names: a page left out of the zip is still made, titled by its name',
          backslash && backslash.bytes.equals(nativePage(join(copies, 'a\\b.kv'), ['-4'])),
          backslash && backslash.name);

    // The sources of those that a site takes (names ending in .kv), against kv2html-site's.
    const siteNames = kept.filter((name) => name.endsWith('.kv'));
    const flatKv = join(work, 'flat-kv');
    mkdirSync(flatKv);
    for (const name of siteNames) writeFileSync(join(flatKv, name), awkward[name]);
    await choose('#files', siteNames.map((name) => join(flatKv, name)), '4', true);
    const flatKvSite = join(work, 'flat-kv-zip');
    await downloadSite(flatKvSite);
    const mismatch = sameTrees(flatKvSite, programSite(flatKv, ['--tabs=4', '--crlf']), ['.kv2html-site']);
    check('names: the zip is the site kv2html-site makes', mismatch === '', mismatch);

    if (browser.folders) {
        // folder: awkward names, against the make recipe's site with CR LF copies.
        const tree = join(work, 'tree');
        const files = {
            'demo.kv': demo,
            'a b/sp ace.kv': readFileSync(join(top, 'tests', 'fixtures', 'basics.kv')),
            'a b/-dash.kv': Buffer.from('int x; // a dash\r\n\tputs("-");\n'),
            '100%/per%25 cent.kv': Buffer.from('/* % */ 1.5e-3\n'),
            '#hash/#x#.kv': Buffer.from('#include <x>\n#define X 1\r'),
            'été/ünï ✓.kv': Buffer.from('string s = "é";\n\tfloat f;\n'),
            'notes.txt': Buffer.from('not a source\n'),
        };
        for (const [path, bytes] of Object.entries(files)) {
            mkdirSync(dirname(join(tree, path)), {recursive: true});
            writeFileSync(join(tree, path), bytes);
        }
        const status = await choose('#folder', [tree], '4', true);
        const site = join(work, 'site');
        await downloadSite(site);
        const made = programSite(tree, ['--tabs=4', '--crlf']);
        const mismatch = sameTrees(join(site, 'tree'), made, ['.kv2html-site']);
        check('folder: the zip is the site kv2html-site makes', mismatch === '',
              `status ${JSON.stringify(status)}; ${mismatch}`);
        const fromPage = filesBelow(join(site, 'tree'));
        const broken = [];
        for (const path of fromPage.filter((p) => p.endsWith('.kv.html'))) {
            const html = readFileSync(join(site, 'tree', path), 'latin1');
            const href = /<a href="([^"]*)">plain text<\/a>/.exec(html)?.[1];
            const target = href && fileURLToPath(new URL(href, pathToFileURL(join(site, 'tree', path))));
            if (!target || target !== join(site, 'tree', path.slice(0, -'.html'.length))) {
                broken.push(`${path} -> ${href}`);
            }
        }
        check('folder: every link leads to the source beside its page', broken.length === 0,
              broken.join(', '));

        // A folder whose names hold "\": nothing climbs out, nothing is lost without a word.
        const climb = join(work, 'climb', 'site');
        mkdirSync(join(climb, 'a'), {recursive: true});
        writeFileSync(join(climb, '..\\..\\..\\escaped.kv'), 'int escaped;\n');
        writeFileSync(join(climb, 'a\\b.kv'), 'int backslash;\n');
        writeFileSync(join(climb, 'a', 'b.kv'), 'int b;\n');
        await choose('#folder', [climb], '');
        const entries = await downloadSite(join(work, 'climb-zip'));
        check('folder: no zip entry leaves its folder', JSON.stringify(entries.sort()) ===
              JSON.stringify(['site/a/b.kv', 'site/a/b.kv.html', 'site/a/index.html', 'site/index.html']),
              JSON.stringify(entries));
        const said = await text('problems');
        check('folder: the names left out are named', said.includes('escaped.kv') && said.includes('a\\b.kv'),
              JSON.stringify(said));
        const escaped = await downloadPage('site/..\\..\\..\\escaped.kv');
        check('folder: a page is titled by its source\'s name as it is',
              escaped && escaped.bytes.equals(nativePage(join(climb, '..\\..\\..\\escaped.kv'), [])),
              JSON.stringify(await browser.evaluate(() => [...document.querySelectorAll('#pages li span')].map((span) => span.textContent))));
    }

    // added: one file more converts that one alone.
    const more = join(work, 'more');
    mkdirSync(more);
    writeFileSync(join(more, 'first.kv'), 'int first;\n');
    writeFileSync(join(more, 'second.kv'), 'int second;\n');
    await choose('#files', [join(more, 'first.kv')], '');
    const added = await converted(() => browser.setFiles('#files', [join(more, 'second.kv')]));
    check('added: a file added is converted alone', /^Made 1 page /.test(added) && /2 pages in all/.test(added),
          JSON.stringify(added));

    // unreadable: a chosen file removed before the pages are made again.
    const gone = join(work, 'gone');
    mkdirSync(gone);
    writeFileSync(join(gone, 'stays.kv'), 'int a;\n');
    writeFileSync(join(gone, 'goes.kv'), 'int b;\n');
    await choose('#files', [join(gone, 'stays.kv'), join(gone, 'goes.kv')], '');
    unlinkSync(join(gone, 'goes.kv'));
    const again = await converted(() => browser.evaluate(() => {
        const tabs = document.getElementById('tabs');
        tabs.value = '2';
        tabs.dispatchEvent(new Event('change'));
    }));
    const errors = await text('problems');
    const pages = await text('pages');
    check('unreadable: the page names the file and makes the other page',
          errors.includes('Unable to read \'goes.kv\'') && errors.includes('choose it again') &&
          pages.includes('stays.kv.html') && !pages.includes('goes.kv.html') && /1 source failed/.test(again),
          `status ${JSON.stringify(again)}, problems ${JSON.stringify(errors)}, pages ${JSON.stringify(pages)}`);

    // big: a source past the converter's memory, as a sparse file.
    const big = join(work, 'big.kv');
    const descriptor = openSync(big, 'w');
    ftruncateSync(descriptor, 2 ** 31 + 1);
    closeSync(descriptor);
    const bigStatus = await choose('#files', [big], '');
    const bigProblem = await text('problems');
    check('big: a source too big is refused with the limit named', /1 source failed/.test(bigStatus) &&
          /'big\.kv': it is 2\.15 GB, and a source here may be at most 2\.08 GB/.test(bigProblem),
          `status ${JSON.stringify(bigStatus)}, problems ${JSON.stringify(bigProblem)}`);
    unlinkSync(big);

    // restart: the converter's module broken (its instantiation made to fail), then sources.
    await open();
    await browser.evaluate(() => {
        converter.call('init', {module: null}).catch(() => {});
    });
    const restarted = await converted(() => browser.setFiles('#files', [join(more, 'first.kv'), join(more, 'second.kv')]));
    check('restart: a fresh converter takes over from a broken one', /^Made 2 pages/.test(restarted),
          JSON.stringify(restarted));

    // preview: UTF-8, and the plain text link.
    const utf8 = join(work, 'utf8');
    mkdirSync(utf8);
    writeFileSync(join(utf8, 'café.kv'), 'string s = "café ✓";\n');
    await choose('#files', [join(utf8, 'café.kv')], '');
    const preview = await browser.evaluate(() => document.getElementById('preview').src);
    const shownBlob = preview && await browser.evaluate(blobAt, preview);
    check('preview: the page shown is read as UTF-8', shownBlob && /charset=utf-8/i.test(shownBlob.type) &&
          Buffer.from(shownBlob.data, 'base64').includes(nativePage(join(utf8, 'café.kv'), [])),
          JSON.stringify(shownBlob && shownBlob.type));
    if (browser.page) {
        let frame;
        for (let tries = 0; !frame && tries < 200; tries++) {
            frame = browser.page.frames().find((candidate) => candidate.url() === preview);
            if (!frame) await sleep(50);
        }
        const seen = await frame.textContent('pre');
        await frame.click('a');
        await sleep(500);
        const after = browser.page.frames().find((candidate) => candidate !== browser.page.mainFrame());
        check('preview: the frame shows the text as written, and stays after its link is clicked',
              seen.includes('café ✓') && after.url() === preview && (await after.textContent('pre')).includes('café ✓'),
              `${JSON.stringify(seen)} then ${after.url()}`);
    }

    // dropped: a file dropped on the page, as the page's own drop handler receives it.
    await open();
    const droppedStatus = await converted(() => browser.evaluate((bytes) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(bytes)], 'dropped.kv'));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
    }, [...demo]));
    const droppedPage = await downloadPage('dropped.kv');
    writeFileSync(join(work, 'dropped.kv'), demo);
    check('dropped: a dropped file\'s page equals the program\'s',
          droppedPage && droppedPage.bytes.equals(nativePage(join(work, 'dropped.kv'), [])), droppedStatus);

    if (browser.pids().length > 0) {
        // memory: the browser's memory (all its processes, PSS) before a 50 MB source is
        // chosen, at the peak while it is converted, and after Clear; what the page let go of
        // collected first.
        const large = join(work, 'large.kv');
        const copies = Math.ceil(50e6 / demo.length);
        writeFileSync(large, Buffer.concat(Array(copies).fill(demo)));
        await open();
        await sleep(500);
        const before = memory(browser.pids());
        let peak = before;
        await browser.evaluate(() => {
            document.getElementById('status').textContent = '';
        });
        await browser.setFiles('#files', [large]);
        for (let waited = 0; !/^Made 1 page/.test(await text('status')); waited++) {
            if (waited > 6000) throw new Error('waited too long for the large source');
            peak = Math.max(peak, memory(browser.pids()));
            await sleep(20);
        }
        peak = Math.max(peak, memory(browser.pids()));
        await browser.evaluate(() => document.getElementById('clear').click());
        for (let k = 0; k < 2; k++) {
            await browser.evaluate(() => window.gc());
            await sleep(1000);
        }
        const after = memory(browser.pids());
        check('memory: after Clear, the browser holds less than a quarter of what it took',
              after - before < (peak - before) / 4,
              `before ${before.toFixed(0)} MB, peak ${peak.toFixed(0)} MB, after ${after.toFixed(0)} MB`);
        unlinkSync(large);
    }

    await browser.open('about:blank');
    const elsewhere = browser.requests().filter((url) => !url.startsWith('blob:') && !url.startsWith('data:') &&
                                                          url !== pageUrl && url !== 'about:blank');
    check('offline: no request but the page\'s own', elsewhere.length === 0, elsewhere.join(', '));
    // The one error the page may log: the frame's sandbox refusing the link it was clicked for.
    const logged = browser.errors().filter((message) => !/sandboxed/.test(message));
    check('the page logs no error', logged.length === 0, logged.join(' | '));
} catch (error) {
    failed++;
    console.log(`FAIL ${browser.name}: ${error.stack || error}`);
} finally {
    await browser.close();
    rmSync(work, {recursive: true, force: true});
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
