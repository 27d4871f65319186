// The page's side of kv2html in the browser: takes the sources a user chooses or drops, reads
// them and has a worker convert the bytes, and lists the pages, each to show or download, and
// the site as one zip. Each source is known by its path below what was chosen (its bare name
// for a file chosen alone). The site's rules, in the WebAssembly module as kv2html-site has
// them, title each page and lay out the zip: each source's copy at its path, its page beside
// it, an index page in each folder, and what cannot be held left out with the reason.
'use strict';

const $ = (id) => document.getElementById(id);
const elements = {
    files: $('files'),
    folder: $('folder'),
    drop: $('drop'),
    chosen: $('chosen'),
    tabs: $('tabs'),
    crlf: $('crlf'),
    packing: $('packing'),
    clear: $('clear'),
    zip: $('zip'),
    status: $('status'),
    progress: $('progress'),
    problemsBox: $('problems-box'),
    problems: $('problems'),
    pages: $('pages'),
    preview: $('preview'),
};

// ---- Names --------------------------------------------------------------------------------

function baseName(path) {
    return path.slice(path.lastIndexOf('/') + 1);
}

// The path of a file chosen with a folder. Chromium gives a "\" in a name as "/" in the
// relative path (so "..\x.kv" would come as "../x.kv"); the name itself is right.
function folderPath(file) {
    const relative = file.webkitRelativePath;
    if (!relative) return file.name;
    const spelt = `/${file.name.split('\\').join('/')}`;
    return relative.endsWith(spelt)
        ? `${relative.slice(0, relative.length - spelt.length)}/${file.name}`
        : relative;
}

// Why the zip cannot hold a file at path, or null: no entry may leave the folder it is
// unpacked in, nor be read differently by another system.
function unusableName(path) {
    const parts = path.split('/');
    if (parts.some((part) => part === '' || part === '.' || part === '..')) {
        return 'its path has an empty, "." or ".." part';
    }
    if (path.includes('\\')) return 'it holds "\\", which Windows takes for a folder separator';
    return null;
}

// The site as a zip holds it, for the sources at paths: the zip's files, each {name, path,
// kind} (kind 'copy' or 'page' of the source at path) or {name, index} (an index page's
// text), and what is left out, each {path, reason}. Paths the zip cannot hold are left out
// here; the site's rules decide the rest. What was chosen within one folder is that folder's
// site, in a folder of its name in the zip; anything else is one site at the zip's top.
async function sitePlan(paths) {
    const leftOut = [];
    const usable = [];
    for (const path of paths) {
        const reason = unusableName(path);
        if (reason) leftOut.push({path, reason});
        else usable.push(path);
    }
    const tops = new Set(usable.map((path) => path.slice(0, path.indexOf('/') + 1)));
    const prefix = tops.size === 1 ? [...tops][0] : '';
    const files = [];
    if (usable.length === 0) return {files, leftOut};
    const answer = await rulesWorker().call('plan', {
        paths: usable.map((path) => path.slice(prefix.length)), tabsize: tabsize(),
        crlf: elements.crlf.checked});
    for (const step of answer.sources) {
        const path = prefix + step.path;
        if (step.leftOut) {
            leftOut.push({path, reason: step.leftOut});
        } else {
            files.push({name: path, path, kind: 'copy'}, {name: prefix + step.page, path, kind: 'page'});
        }
    }
    for (const step of answer.indexes) {
        if (step.leftOut) leftOut.push({path: prefix + step.path, reason: step.leftOut});
        else files.push({name: prefix + step.path, index: step.page});
    }
    return {files, leftOut};
}

// ---- What was chosen, and what was made ---------------------------------------------------

const sources = new Map();  // path -> {path, file}, in the order chosen
const notes = [];           // what the page has to say about what was chosen, until Clear
// path -> {path, page, copy, seconds, item} or {path, error}, for resultOptions; page and copy
// are Pieces.
const results = new Map();
let resultOptions = '';
let shown = null;           // the result shown in the frame

// The tab width as the command line's option gives it: none keeps tabs, "-" removes them (any
// width below 0 does).
function tabsize() {
    const value = elements.tabs.value;
    return value === '' ? 0 : value === '-' ? -1 : Number(value);
}

function say(text) {
    elements.status.textContent = text;
}

function amount(bytes) {
    if (bytes < 1e6) return `${(bytes / 1e3).toFixed(1)} kB`;
    return bytes < 1e9 ? `${(bytes / 1e6).toFixed(1)} MB` : `${(bytes / 1e9).toFixed(2)} GB`;
}

const plural = (count, one, more) => `${count} ${count === 1 ? one : more}`;

function addSource(path, file) {
    if (sources.has(path)) {
        notes.push(`'${path}' was chosen again: the file chosen last takes the place of the other.`);
        sources.delete(path);
        forgetResult(path);
    }
    sources.set(path, {path, file});
}

function forgetResult(path) {
    const result = results.get(path);
    if (!result) return;
    if (result.previewUrl) URL.revokeObjectURL(result.previewUrl);
    if (result.item) result.item.remove();
    if (shown === result) hidePreview();
    results.delete(path);
}

function forgetResults() {
    for (const path of [...results.keys()]) forgetResult(path);
}

function hidePreview() {
    shown = null;
    elements.preview.removeAttribute('src');
    elements.preview.hidden = true;
}

// What the zip would leave out of the sources chosen, as last worked out.
let leftOut = [];
let planning = 0;

async function replan() {
    const mine = ++planning;
    let planned;
    try {
        planned = (await sitePlan([...sources.keys()])).leftOut;
    } catch (error) {
        planned = [{path: 'the site', reason: `its plan failed: ${error.message}`}];
    }
    if (mine !== planning) return;
    leftOut = planned;
    showProblems();
}

// The problems list: notes, sources that failed, and what the zip leaves out. It is shown,
// and announced, only once there is something in it.
function showProblems() {
    const lines = [...notes];
    for (const source of sources.values()) {
        const result = results.get(source.path);
        if (result && result.error) lines.push(result.error);
    }
    for (const {path, reason} of leftOut) lines.push(`Left out of the zip: '${path}', since ${reason}.`);
    if (lines.length > 0 && !elements.problems.hasAttribute('role')) {
        elements.problems.setAttribute('role', 'alert');
    }
    elements.problems.replaceChildren(...lines.map((line) => {
        const item = document.createElement('li');
        item.textContent = line;
        return item;
    }));
    elements.problemsBox.hidden = lines.length === 0;
    const made = [...results.values()].filter((result) => result.page).length;
    elements.zip.disabled = zipping || made === 0;
    const size = [...sources.values()].reduce((sum, source) => sum + source.file.size, 0);
    elements.chosen.textContent = sources.size === 0 ? 'No sources chosen.'
        : `${plural(sources.size, 'source', 'sources')} chosen, ${amount(size)}.`;
}

// The largest page shown without being asked for.
const largestShown = 2 << 20;

// The preview is the page with a <base> in front that sends its "plain text" link to a new
// window, which the frame's sandbox does not open: the link leads nowhere inside the frame
// (the source beside the page is not there) rather than blanking it. It is read as UTF-8;
// the page itself, as downloaded, is the program's bytes.
function show(result) {
    if (!result.previewUrl) {
        result.previewUrl = URL.createObjectURL(
            new Blob(['<base target="_blank">', ...result.page.arrays], {type: 'text/html;charset=utf-8'}));
    }
    shown = result;
    elements.preview.src = result.previewUrl;
    elements.preview.title = `Page of ${result.path}`;
    elements.preview.hidden = false;
}

function listPage(result) {
    const item = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = `${result.path}.html`;
    const view = document.createElement('button');
    view.type = 'button';
    view.textContent = 'Show';
    view.setAttribute('aria-label', `Show the page of ${result.path}`);
    view.onclick = () => show(result);
    const save = document.createElement('button');
    save.type = 'button';
    save.textContent = 'Download';
    save.className = 'download';
    save.setAttribute('aria-label', `Download the page of ${result.path}`);
    save.onclick = () => download(new Blob(result.page.arrays, {type: 'text/html'}),
                                  `${baseName(result.path)}.html`);
    item.append(name, ' ', view, ' ', save, ` (${amount(result.page.size)})`);
    elements.pages.append(item);
    result.item = item;
}

// A page or a copy as it came from the worker: arrays of up to 8 MB. A browser makes a Blob
// only by copying its bytes, which for a page of hundreds of megabytes takes longer than the
// conversion: one is made only when a page is shown or downloaded.
class Pieces {
    constructor() {
        this.arrays = [];
        this.size = 0;
    }

    add(bytes) {
        this.arrays.push(bytes);
        this.size += bytes.length;
    }
}

// ---- The converter ------------------------------------------------------------------------

// The WebAssembly, compiled once when the page opens, for every worker the page starts.
const compiled = (() => {
    const text = atob($('wasm').textContent.trim());
    const bytes = new Uint8Array(text.length);
    for (let k = 0; k < text.length; k++) bytes[k] = text.charCodeAt(k);
    return WebAssembly.compile(bytes);
})();
const workerUrl = URL.createObjectURL(
    new Blob([$('worker-source').textContent], {type: 'text/javascript'}));

// A worker and its requests (see worker.js), with the WebAssembly module if withModule, run
// once beforehand if warm. A worker whose module failed, or that is ended, answers nothing
// more: its requests fail with an error marked broken.
class WorkerLink {
    constructor(withModule, warm = false) {
        this.worker = new Worker(workerUrl);
        this.calls = new Map();
        this.next = 1;
        this.dead = null;
        this.memory = 0;
        this.worker.onmessage = ({data}) => {
            const call = this.calls.get(data.id);
            if (!call) return;
            if (data.type === 'piece') {
                call.onPiece(data.kind, new Uint8Array(data.bytes, 0, data.length));
            } else if (data.type === 'progress') {
                call.onProgress(data.done);
            } else {
                this.calls.delete(data.id);
                if (data.error === undefined) {
                    call.resolve(data.result);
                } else {
                    const error = new Error(data.error);
                    error.broken = data.broken;
                    call.reject(error);
                    if (data.broken) this.end(error);
                }
            }
        };
        this.worker.onerror = (event) => {
            event.preventDefault();
            this.end(new Error(event.message || 'the worker stopped'));
        };
        this.ready = withModule ? compiled.then((module) => this.call('init', {module, warm}))
            : Promise.resolve();
        this.ready.catch(() => {});
    }

    call(type, fields = {}, transfer = [], handlers = {}) {
        if (this.dead) return Promise.reject(this.dead);
        const id = this.next++;
        return new Promise((resolve, reject) => {
            this.calls.set(id, {resolve, reject, onPiece: () => {}, onProgress: () => {}, ...handlers});
            this.worker.postMessage({...fields, id, type}, transfer);
        });
    }

    // A request that is not answered; a failure comes with the next that is.
    send(type, fields = {}, transfer = []) {
        if (!this.dead) this.worker.postMessage({...fields, id: 0, type}, transfer);
    }

    end(error = new Error('ended')) {
        if (this.dead) return;
        this.dead = error;
        error.broken = true;
        this.worker.terminate();
        for (const call of this.calls.values()) call.reject(error);
        this.calls.clear();
    }
}

// The worker that converts, started when the page opens so that the first conversion waits for
// nothing; replaced by a fresh one after a failure, and after a run that left it holding much
// memory (a WebAssembly module's memory only grows), so that the memory goes back.
let converter = new WorkerLink(true, true);
let converterBusy = false;
const heldMemory = 64 << 20;
const startingMemory = 16 << 20;  // the module's memory when it starts

// The worker that applies the site's rules, beside the converter so that it never waits for a
// conversion.
let rules = new WorkerLink(true);

function rulesWorker() {
    if (rules.dead) rules = new WorkerLink(true);
    return rules;
}

function freshConverter() {
    converter.end();
    converter = new WorkerLink(true, true);
    converterBusy = false;
}

// The memory a module may have is 2 GB: the source, its NUL and padding, and the converter's
// own few megabytes must fit (with CR LF copies, the copy as well).
const largestSource = 2 ** 31 - (64 << 20);
const sliceSize = 8 << 20;

function readFailure(path, error) {
    return `Unable to read '${path}': ${error.message} The browser reads a file only as it ` +
        'was when it was chosen: if it was changed, moved or removed since, choose it again.';
}

function memoryFailure(path, size, crlf) {
    return `Unable to convert '${path}' (${amount(size)}): the browser gave the converter too ` +
        `little memory; it may use at most ${amount(2 ** 31)}` +
        (crlf ? ', which must hold the source and its CR LF copy.' : '.');
}

// Reads a source and has the worker convert it; returns its result, or null if the run was
// overtaken. progress(done) is told the bytes read and converted, up to twice the size.
async function convertSource(worker, source, options, current, progress) {
    const {path, file} = source;
    if (file.size > largestSource) {
        return {error: `Unable to convert '${path}': it is ${amount(file.size)}, and a source here ` +
                       `may be at most ${amount(largestSource)} (the memory the browser gives the ` +
                       'converter). The kv2html program converts it.'};
    }
    await worker.ready;
    if (!await worker.call('source', {size: file.size})) {
        return {error: memoryFailure(path, file.size, false)};
    }
    for (let at = 0; at < file.size; at += sliceSize) {
        let bytes;
        try {
            bytes = await file.slice(at, at + sliceSize).arrayBuffer();
        } catch (error) {
            worker.send('drop');
            return {error: readFailure(path, error)};
        }
        if (!current()) return null;
        worker.send('append', {bytes}, [bytes]);
        progress(at + bytes.byteLength);
    }
    const page = new Pieces();
    const copy = new Pieces();
    const answer = await worker.call('convert', {path, ...options}, [], {
        onPiece: (kind, bytes) => (kind === 'copy' ? copy : page).add(bytes),
        onProgress: (done) => progress(file.size + Math.min(done, file.size)),
    });
    worker.memory = answer.memory || worker.memory;
    if (answer.failed === 'memory') return {error: memoryFailure(path, file.size, true)};
    if (answer.failed) return {error: `Unable to convert '${path}': the page could not be written.`};
    return {path, page, seconds: answer.seconds, copy: options.crlf ? copy : null};
}

// ---- Converting ---------------------------------------------------------------------------

let run = 0;  // counts the runs; a run goes on only while it is the latest

// Converts each source that has no page for the options as they now stand.
async function update() {
    const options = {tabsize: tabsize(), crlf: elements.crlf.checked};
    const key = JSON.stringify(options);
    if (key !== resultOptions) {
        forgetResults();
        resultOptions = key;
    }
    const mine = ++run;
    const current = () => mine === run;
    // A worker still at a request whose answer is no longer wanted is replaced, and so is one
    // whose module failed.
    if (converterBusy || converter.dead) freshConverter();
    const list = [...sources.values()].filter((source) => !results.has(source.path));
    replan();
    showProblems();
    if (list.length === 0) {
        elements.progress.hidden = true;
        say(sources.size === 0 ? 'No sources chosen.' : 'Nothing more to convert.');
        return;
    }
    const total = list.reduce((sum, source) => sum + source.file.size, 0);
    elements.progress.max = Math.max(2 * total, 1);
    elements.progress.value = 0;
    elements.progress.hidden = false;
    const started = performance.now();
    let before = 0;  // bytes of the sources done, counted twice (read, converted)
    let seconds = 0;
    let converted = 0;
    let made = 0;
    let failed = 0;
    converterBusy = true;
    for (const [index, source] of list.entries()) {
        const {path, file} = source;
        say(`Converting ${path} (${index + 1} of ${list.length})…`);
        let result;
        try {
            result = await convertSource(converter, source, options, current, (done) => {
                if (current()) elements.progress.value = before + done;
            });
        } catch (error) {
            if (!current()) return;
            result = {error: `Unable to convert '${path}': ${error.message}`};
            // The module failed, or its worker stopped: its memory is not to be trusted, and a
            // fresh one takes the next source.
            if (error.broken) {
                // The module aborts only where memory for a string runs out (as for a CR LF
                // copy).
                result.error = /^Aborted/.test(error.message) ? memoryFailure(path, file.size, options.crlf)
                    : `Unable to convert '${path}': the converter stopped (${error.message}).`;
                freshConverter();
                converterBusy = true;
            }
        }
        if (!current()) return;
        if (!result) continue;
        before += 2 * file.size;
        elements.progress.value = before;
        result.path = path;
        results.set(path, result);
        if (result.error) {
            failed++;
            showProblems();
            continue;
        }
        made++;
        converted += file.size;
        seconds += result.seconds;
        listPage(result);
        // A page of megabytes takes the browser seconds to lay out: such a one is shown only
        // when asked for.
        if (!shown && result.page.size <= largestShown) show(result);
        if (index === 0 || index === list.length - 1) showProblems();
    }
    converterBusy = false;
    if (converter.memory > heldMemory) freshConverter();
    elements.progress.hidden = true;
    showProblems();
    const total2 = (performance.now() - started) / 1000;
    // A speed is told only where the clock's steps are small beside the time.
    const speed = converted >= 1e6 && seconds > 0 ? `, ${amount(converted / seconds)}/s` : '';
    const all = [...results.values()].filter((result) => result.page).length;
    say(`Made ${plural(made, 'page', 'pages')} from ${amount(converted)} in ${total2.toFixed(3)} s ` +
        `(reading included; the conversion itself ${seconds.toFixed(3)} s${speed})` +
        (failed ? `; ${plural(failed, 'source', 'sources')} failed.` : '.') +
        (all > made ? ` ${all} pages in all.` : ''));
}

// ---- The zip ------------------------------------------------------------------------------

let zipping = false;
// No ZIP64 records are written: a zip and every file in it stay below 4 GB, with at most
// 65,535 files.
const largestZip = 2 ** 32 - (64 << 20);
const mostZipFiles = 0xffff;

function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The bytes of a file of the zip, in arrays of up to 8 MB: Pieces as they are, a File read.
async function* arraysOf(data, of) {
    if (data instanceof Pieces) {
        yield* data.arrays;
        return;
    }
    for (let at = 0; at < data.size; at += sliceSize) {
        let bytes;
        try {
            bytes = new Uint8Array(await data.slice(at, at + sliceSize).arrayBuffer());
        } catch (error) {
            throw new Error(readFailure(of, error));
        }
        yield bytes;
    }
}

const crcTable = (() => {
    const table = new Int32Array(256);
    for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c;
    }
    return table;
})();

function crc32(crc, bytes) {
    let c = ~crc;
    for (let k = 0; k < bytes.length; k++) c = crcTable[(c ^ bytes[k]) & 0xff] ^ (c >>> 8);
    return ~c >>> 0;
}

// A record of the zip format: fields of 2 or 4 bytes, little-endian, then bytes.
function record(fields, tail = new Uint8Array(0)) {
    const size = fields.reduce((sum, [width]) => sum + width, 0);
    const bytes = new Uint8Array(size + tail.length);
    const view = new DataView(bytes.buffer);
    let at = 0;
    for (const [width, value] of fields) {
        if (width === 2) view.setUint16(at, value, true);
        else view.setUint32(at, value, true);
        at += width;
    }
    bytes.set(tail, at);
    return bytes;
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// A zip of stored files, made here: each file's bytes go into it as they are (no copy), after
// a header with their CRC. Each file is marked as made on Unix, readable by all, with its name
// in UTF-8: unzip then takes the name as the UTF-8 it is.
async function storedZip(files, progress) {
    const parts = [];
    const central = [];
    let offset = 0;
    const now = new Date();
    const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
    const date = ((now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
    const encoder = new TextEncoder();
    for (const {name, data, of} of files) {
        const arrays = [];
        let crc = 0;
        let size = 0;
        for await (const bytes of arraysOf(data, of)) {
            crc = crc32(crc, bytes);
            size += bytes.length;
            arrays.push(bytes);
            progress(bytes.length);
            await nextTask();
        }
        const nameBytes = encoder.encode(name);
        const common = [[2, 20], [2, 0x800], [2, 0], [2, time], [2, date], [4, crc], [4, size],
                        [4, size], [2, nameBytes.length], [2, 0]];
        const header = record([[4, 0x04034b50], ...common], nameBytes);
        central.push(record([[4, 0x02014b50], [2, (3 << 8) | 20], ...common, [2, 0], [2, 0], [2, 0],
                             [4, (0o100644 << 16) >>> 0], [4, offset]], nameBytes));
        parts.push(header, ...arrays);
        offset += header.length + size;
    }
    const centralSize = central.reduce((sum, bytes) => sum + bytes.length, 0);
    parts.push(...central, record([[4, 0x06054b50], [2, 0], [2, 0], [2, files.length],
                                   [2, files.length], [4, centralSize], [4, offset], [2, 0]]));
    return parts;
}

// A zip of deflated files, made by the zip library in a worker of its own.
async function deflatedZip(files, progress) {
    const zipper = new WorkerLink(false);
    const parts = [];
    const handlers = {onPiece: (kind, bytes) => parts.push(bytes)};
    try {
        await zipper.call('zipBegin', {level: 1}, [], handlers);
        for (const {name, data, of} of files) {
            await zipper.call('zipEntry', {name}, [], handlers);
            // A File's bytes are read for this alone and go over; a page's are copied.
            const own = !(data instanceof Pieces);
            let last = null;
            for await (const bytes of arraysOf(data, of)) {
                if (last) {
                    await zipper.call('zipData', {bytes: last, final: false}, own ? [last.buffer] : [], handlers);
                    progress(last.length);
                }
                last = bytes;
            }
            last = last || new Uint8Array(0);
            await zipper.call('zipData', {bytes: last, final: true}, own ? [last.buffer] : [], handlers);
            progress(last.length);
        }
        await zipper.call('zipEnd', {}, [], handlers);
        return parts;
    } finally {
        zipper.end();
    }
}

async function downloadZip() {
    zipping = true;
    elements.zip.disabled = true;
    const made = [...sources.keys()].filter((path) => results.has(path) && results.get(path).page);
    let plan;
    try {
        plan = await sitePlan(made);
    } catch (error) {
        say(`The zip could not be made: ${error.message}`);
        zipping = false;
        showProblems();
        return;
    }
    const encoder = new TextEncoder();
    const files = plan.files.map(({name, path, kind, index}) => {
        if (index !== undefined) {
            const page = new Pieces();
            page.add(encoder.encode(index));
            return {name, data: page, of: name};
        }
        const result = results.get(path);
        return {name, data: kind === 'page' ? result.page : result.copy || sources.get(path).file, of: path};
    });
    const pageCount = plan.files.filter((file) => file.kind === 'page').length;
    const total = files.reduce((sum, file) => sum + file.data.size, 0);
    if (total > largestZip || files.length > mostZipFiles) {
        say(`The site is ${amount(total)} in ${files.length} files, and a zip made here holds at ` +
            `most ${amount(largestZip)} in ${mostZipFiles} files: download the pages one by one, ` +
            'or make the site with the kv2html-site program.');
        zipping = false;
        showProblems();
        return;
    }
    const compressed = elements.packing.value === '1';
    elements.progress.max = Math.max(total, 1);
    elements.progress.value = 0;
    elements.progress.hidden = false;
    const pages = plural(pageCount, 'page', 'pages');
    say(`Packing the site: ${pages} and their sources…`);
    const started = performance.now();
    let done = 0;
    const progress = (bytes) => {
        done += bytes;
        elements.progress.value = done;
    };
    try {
        const parts = compressed ? await deflatedZip(files, progress) : await storedZip(files, progress);
        const zip = new Blob(parts, {type: 'application/zip'});
        download(zip, 'kv2html-site.zip');
        const seconds = (performance.now() - started) / 1000;
        say(`Packed ${pages} and their sources into kv2html-site.zip (${amount(zip.size)}) in ` +
            `${seconds.toFixed(1)} s` +
            (plan.leftOut.length || made.length < sources.size
                ? `; ${plural(plan.leftOut.length + sources.size - made.length, 'source', 'sources')} ` +
                  'left out (see Problems).' : '.'));
    } catch (error) {
        say(`The zip could not be made: ${error.message}`);
    } finally {
        zipping = false;
        elements.progress.hidden = true;
        showProblems();
    }
}

// ---- Choosing -----------------------------------------------------------------------------

// A folder is searched for Korvane sources, as the make recipe searches a tree; a file
// chosen alone is converted whatever its name.
function addFiles(files, fromFolder) {
    for (const file of files) {
        const path = fromFolder ? folderPath(file) : file.name;
        if (fromFolder && !path.endsWith('.kv')) continue;
        addSource(path, file);
    }
}

// The entries of a dropped folder, read to the end (each call gives only some).
function readFolder(folder) {
    const reader = folder.createReader();
    const entries = [];
    return new Promise((resolve, reject) => {
        const more = () => reader.readEntries((some) => {
            if (some.length === 0) {
                resolve(entries);
            } else {
                entries.push(...some);
                more();
            }
        }, reject);
        more();
    });
}

async function addEntry(entry, inFolder) {
    const path = entry.fullPath.replace(/^\/+/, '');
    try {
        if (entry.isDirectory) {
            for (const child of await readFolder(entry)) await addEntry(child, true);
        } else if (!inFolder || entry.name.endsWith('.kv')) {
            addSource(path, await new Promise((resolve, reject) => entry.file(resolve, reject)));
        }
    } catch (error) {
        notes.push(`Unable to read '${path}', which was dropped: ${error.message || error.name}`);
    }
}

// What was dropped is taken while the event lasts (its items are gone after); a file dropped
// alone is taken as the File it gives, which WebKit's entry for it may not find again.
async function dropped(event) {
    event.preventDefault();
    elements.drop.classList.remove('over');
    const items = [...event.dataTransfer.items].filter((item) => item.kind === 'file').map((item) => ({
        entry: item.webkitGetAsEntry ? item.webkitGetAsEntry() : null,
        file: item.getAsFile(),
    }));
    for (const {entry, file} of items) {
        if (entry && entry.isDirectory) await addEntry(entry, false);
        else if (file) addSource(file.name, file);
        else if (entry) await addEntry(entry, false);
    }
    update();
}

elements.files.onchange = () => {
    addFiles(elements.files.files, false);
    elements.files.value = '';
    update();
};
elements.folder.onchange = () => {
    addFiles(elements.folder.files, true);
    elements.folder.value = '';
    update();
};
elements.tabs.onchange = update;
elements.crlf.onchange = update;
elements.clear.onclick = () => {
    run++;
    planning++;
    sources.clear();
    notes.length = 0;
    leftOut = [];
    forgetResults();
    elements.pages.replaceChildren();
    // The worker goes, with its memory, if it is at work or its memory grew.
    if (converterBusy || converter.memory > startingMemory) freshConverter();
    elements.progress.hidden = true;
    showProblems();
    say('No sources chosen.');
};
elements.zip.onclick = downloadZip;
// Anything dropped anywhere on the page is taken, the drop zone only showing where to.
document.body.addEventListener('dragover', (event) => {
    event.preventDefault();
    elements.drop.classList.add('over');
});
document.body.addEventListener('dragleave', () => elements.drop.classList.remove('over'));
document.body.addEventListener('drop', dropped);

converter.ready.then(() => {
    if (sources.size === 0 && run === 0) say('No sources chosen.');
}, (error) => {
    say(`This browser cannot run the converter: ${error.message}`);
});
