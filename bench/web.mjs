// Converts the benchmark's 30 MiB texts with kv2html-web.html in headless Chromium and with the
// native program, both on one core, and prints the speed of each and their ratio.
//   usage: node bench/web.mjs [--build DIR] [--web FILE] [--runs N] [--dir DIR] [--no-pin]
// --build DIR holds the native kv2html (default build/), --web the page (default
// build-web/kv2html-web.html), --dir the corpus (default /tmp/kv2html-bench, made by
// bench/make_corpus.py when missing). Chromium is /usr/bin/chromium or CHROMIUM; the page is
// driven with playwright-core (npm ci --prefix web).
//
// The browser's time is what the page reports for the conversion in its worker: from the
// source's bytes in the worker's memory to the whole page as one array, the WebAssembly
// module's work and the collection of its blocks. Reading the file and showing the page are
// left out, as the native time leaves out nothing but the process's start, which is small
// beside 30 MiB. Each figure is the median of the runs, the two programs taking turns. A
// browser run opens the page afresh and converts the file twice: first, in a worker just
// started, whose engine has not yet optimised the code and whose memory has yet to grow, and
// again, as a user's second conversion goes. While the page converts, a timer on the page's
// own thread measures the longest it waited, which shows whether the page froze, and counts
// the status lines it saw (the progress shown).
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdtempSync, rmSync, statSync, writeFileSync, chmodSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at < 0 ? fallback : args[at + 1];
};
const native = resolve(option('--build', join(top, 'build')), 'kv2html');
const web = resolve(option('--web', join(top, 'build-web', 'kv2html-web.html')));
const runs = Number(option('--runs', '5'));
const corpus = resolve(option('--dir', '/tmp/kv2html-bench'));
const pin = !args.includes('--no-pin');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const {chromium} = createRequire(join(top, 'web', 'package.json'))('playwright-core');

execFileSync('python3', [join(top, 'bench', 'make_corpus.py'), '--dir', corpus], {stdio: 'inherit'});
const names = ['c_headers.kv', 'korvane.kv'];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const mibPerSecond = (bytes, seconds) => bytes / (1 << 20) / seconds;

// One run of the native program on one core, the page to /dev/null: wall-clock seconds.
function nativeSeconds(source) {
  const command = pin ? ['taskset', '-c', '0', native, source] : [native, source];
  const started = process.hrtime.bigint();
  const result = spawnSync(command[0], command.slice(1), {stdio: ['ignore', 'ignore', 'inherit']});
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (result.status !== 0) throw new Error(`${native} failed on ${source}`);
  return seconds;
}

const work = mkdtempSync(join(tmpdir(), 'kv2html-bench-web-'));
// Chromium's processes all on the core the native program runs on.
let executablePath = chromiumPath;
if (pin) {
  executablePath = join(work, 'chromium-on-one-core');
  writeFileSync(executablePath, `#!/bin/sh\nexec taskset -c 0 ${chromiumPath} "$@"\n`);
  chmodSync(executablePath, 0o755);
}
const browser = await chromium.launch({executablePath, args: [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync']});
const context = await browser.newContext({offline: true});
const page = await context.newPage();

// Chooses source on the open page and waits for its page: {seconds, the longest the page's
// own thread waited meanwhile, how many status lines it saw}.
async function convertOnce(source) {
  await page.evaluate(() => {
    const watch = {longest: 0, seen: new Set()};
    let last = performance.now();
    watch.timer = setInterval(() => {
      const now = performance.now();
      watch.longest = Math.max(watch.longest, now - last);
      last = now;
      watch.seen.add(document.getElementById('status').textContent);
    }, 10);
    window.benchWatch = watch;
  });
  await page.setInputFiles('#files', source);
  await page.waitForFunction(() => /^(Made|The )/.test(document.getElementById('status').textContent),
                             null, {timeout: 600000});
  const status = await page.textContent('#status');
  const seconds = /in ([0-9.]+) s/.exec(status);
  if (!status.startsWith('Made 1 page') || !seconds) throw new Error(`the page said: ${status}`);
  const watch = await page.evaluate(() => {
    clearInterval(window.benchWatch.timer);
    return {longest: window.benchWatch.longest, updates: window.benchWatch.seen.size};
  });
  return {seconds: Number(seconds[1]), longest: watch.longest, updates: watch.updates};
}

// A run in the browser: the page opened afresh and the source converted (first), then the list
// cleared and the source chosen again (again), which finds the worker started and its memory
// grown.
async function browserRun(source) {
  await page.goto(pathToFileURL(web).href);
  const first = await convertOnce(source);
  await page.click('#clear');
  const again = await convertOnce(source);
  return {first, again};
}

try {
  console.log(`runs: ${runs} each, ${pin ? 'pinned to CPU 0' : 'not pinned'}; MiB/s, and the ` +
              'browser\'s against the native program\'s');
  console.log('file             native   browser first  ratio   again  ratio   ' +
              'longest wait of the page   status lines seen');
  for (const name of names) {
    const source = join(corpus, name);
    const size = statSync(source).size;
    // The two alternate, so that both meet what else the machine is doing alike; the first
    // run of each only warms the caches.
    const nativeRuns = [];
    const browserRuns = [];
    for (let run = 0; run <= runs; run++) {
      const seconds = nativeSeconds(source);
      const result = await browserRun(source);
      if (run > 0) {
        nativeRuns.push(seconds);
        browserRuns.push(result);
      }
    }
    const nativeSpeed = mibPerSecond(size, median(nativeRuns));
    const speed = (kind) => mibPerSecond(size, median(browserRuns.map((run) => run[kind].seconds)));
    const all = browserRuns.flatMap((run) => [run.first, run.again]);
    console.log(`${name.padEnd(14)}${nativeSpeed.toFixed(0).padStart(9)}` +
                `${speed('first').toFixed(0).padStart(16)}${(speed('first') / nativeSpeed).toFixed(2).padStart(7)}` +
                `${speed('again').toFixed(0).padStart(8)}${(speed('again') / nativeSpeed).toFixed(2).padStart(7)}` +
                `${Math.max(...all.map((run) => run.longest)).toFixed(0).padStart(24)} ms` +
                `${String(median(all.map((run) => run.updates))).padStart(17)}`);
  }
} finally {
  await browser.close();
  rmSync(work, {recursive: true, force: true});
}
