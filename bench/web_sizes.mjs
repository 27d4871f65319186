// Converts sources of 1, 10 and 50 MB (or --sizes) with kv2html-web.html in headless Chromium
// and with the native program, and prints for each size: the native program's whole run (its
// start included), the page's first conversion after it opened and a repeat, as the page
// states them (reading the file included), and the memory of all of Chromium's processes
// (their proportional set size, so that shared pages count once) before the file is chosen,
// at the peak while it is converted, and after "Clear the list".
//   usage: node bench/web_sizes.mjs [--build DIR] [--web FILE] [--sizes 1,10,50] [--runs N]
// Each source is the benchmark's korvane.kv (bench/make_corpus.py, in /tmp/kv2html-bench)
// cut or repeated to the size. Times are medians of --runs (5) runs; memory is from the last.
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

import {launch} from '../tests/browser/engines.mjs';

const top = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at < 0 ? fallback : args[at + 1];
};
const native = resolve(option('--build', join(top, 'build')), 'kv2html');
const web = resolve(option('--web', join(top, 'build-web', 'kv2html-web.html')));
const sizes = option('--sizes', '1,10,50').split(',').map(Number);
const runs = Number(option('--runs', '5'));
const corpus = '/tmp/kv2html-bench';

execFileSync('python3', [join(top, 'bench', 'make_corpus.py'), '--dir', corpus], {stdio: 'inherit'});
const text = readFileSync(join(corpus, 'korvane.kv'));

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

function nativeSeconds(source) {
    const started = process.hrtime.bigint();
    const result = spawnSync(native, ['-4', source], {stdio: ['ignore', 'ignore', 'inherit']});
    if (result.status !== 0) throw new Error(`${native} failed on ${source}`);
    return Number(process.hrtime.bigint() - started) / 1e9;
}

// Proportional set size of the processes, in MB.
function memory(pids) {
    let kilobytes = 0;
    for (const pid of pids) {
        try {
            const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
            kilobytes += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
        } catch {
            // gone meanwhile
        }
    }
    return kilobytes / 1024;
}

const work = mkdtempSync(join(tmpdir(), 'kv2html-bench-sizes-'));
const browser = await launch('chromium', top);
const page = pathToFileURL(web).href;
const status = () => browser.evaluate(() => document.getElementById('status').textContent);

async function convert(source) {
    await browser.evaluate(() => {
        document.getElementById('status').textContent = '';
    });
    await browser.setFiles('#files', [source]);
    let peak = 0;
    for (;;) {
        peak = Math.max(peak, memory(browser.pids()));
        const said = await status();
        if (/^Made/.test(said)) {
            const seconds = /in ([0-9.]+) s/.exec(said);
            if (!said.startsWith('Made 1 page') || !seconds) throw new Error(`the page said: ${said}`);
            return {seconds: Number(seconds[1]), peak};
        }
        await new Promise((done) => setTimeout(done, 20));
    }
}

async function clear() {
    await browser.evaluate(() => document.getElementById('clear').click());
    // What the page let go of, collected: the page's heap, then a moment for the rest.
    await browser.evaluate(() => window.gc && window.gc());
    await new Promise((done) => setTimeout(done, 2000));
    await browser.evaluate(() => window.gc && window.gc());
    await new Promise((done) => setTimeout(done, 1000));
}

try {
    console.log(`medians of ${runs} runs; seconds, and MB of memory (Chromium's processes, PSS)`);
    console.log('size   native  first  ratio  repeat  ratio    memory before  peak  after Clear');
    for (const size of sizes) {
        const bytes = size * 1e6;
        const source = join(work, `${size}MB.kv`);
        const copies = Math.ceil(bytes / text.length);
        let data = Buffer.concat(Array(copies).fill(text)).subarray(0, bytes);
        data = data.subarray(0, data.lastIndexOf(10) + 1);
        writeFileSync(source, data);
        const natives = [];
        const firsts = [];
        const repeats = [];
        let last = null;
        for (let run = 0; run < runs; run++) {
            natives.push(nativeSeconds(source));
            await browser.open(page);
            await browser.evaluate(() => new Promise((done) => {
                const wait = () => (document.getElementById('status').textContent === 'No sources chosen.'
                    ? done() : setTimeout(wait, 20));
                wait();
            }));
            await new Promise((done) => setTimeout(done, 500));
            const before = memory(browser.pids());
            const first = await convert(source);
            await clear();
            const repeat = await convert(source);
            await clear();
            const after = memory(browser.pids());
            firsts.push(first.seconds);
            repeats.push(repeat.seconds);
            last = {before, peak: Math.max(first.peak, repeat.peak), after};
        }
        const n = median(natives);
        const f = median(firsts);
        const r = median(repeats);
        console.log(`${String(size).padStart(3)} MB ${n.toFixed(3).padStart(7)} ${f.toFixed(3).padStart(6)}` +
                    `${(f / n).toFixed(1).padStart(7)} ${r.toFixed(3).padStart(7)}${(r / n).toFixed(1).padStart(7)}` +
                    `${last.before.toFixed(0).padStart(17)}${last.peak.toFixed(0).padStart(6)}` +
                    `${last.after.toFixed(0).padStart(13)}`);
    }
} finally {
    await browser.close();
    rmSync(work, {recursive: true, force: true});
}
