// The conversion's side of the page, run in a worker so that a large file never freezes the
// page. The page reads every file itself and sends the bytes here: a worker made from a blob:
// URL may not read a File or Blob in every engine (WebKit's, opened from disk, reads none).
// Each request carries an id and is answered with {id, result} or {id, error, broken}; broken
// says the module is no longer to be trusted (a WebAssembly trap or abort), and the page then
// ends this worker and starts another. While a request runs, it may post {id, type: 'piece',
// kind, bytes, length} (the first length bytes of the ArrayBuffer bytes, handed over) and
// {id, type: 'progress', done}.
//   init {module, warm}            instantiates the WebAssembly module, compiled by the page,
//                                  and with warm, runs it once on a made-up source
//   source {size}                  memory for a source of size bytes; result false if none
//   append {bytes}                 the source's next bytes (no answer; an error comes with the
//                                  next request that answers)
//   convert {path, tabsize, crlf}  converts the source at path, then releases it: with crlf, the
//                                  CR LF copy first (pieces of kind 'copy'), and the page made
//                                  from it; pieces of kind 'page'; progress as source bytes
//                                  done; result {seconds, failed, memory}
//   plan {paths, tabsize, crlf}    the site of the sources at paths as a zip holds it (see
//                                  kv2html_plan in src/web/main.cpp)
//   drop                           releases a source that will not be converted
//   zipBegin {level}, zipEntry {name}, zipData {bytes (a Uint8Array), final}, zipEnd
//                                  a zip made as its files come (fflate's streaming Zip), each
//                                  file stored (level 0) or deflated; pieces of kind 'zip'
'use strict';

let kv2html = null;
let failure = null;  // an error of a request that is not answered, told with the next answer

// The pieces in which output goes to the page: each a fresh array that is handed over when
// full, so that no page is ever one array, however large.
const pieceSize = 8 << 20;
class Pieces {
    constructor(id, kind) {
        this.id = id;
        this.kind = kind;
        this.bytes = null;
        this.length = 0;
    }

    add(bytes) {
        let from = 0;
        while (from < bytes.length) {
            if (!this.bytes) {
                this.bytes = new Uint8Array(Math.max(pieceSize, bytes.length - from));
                this.length = 0;
            }
            const count = Math.min(bytes.length - from, this.bytes.length - this.length);
            this.bytes.set(bytes.subarray(from, from + count), this.length);
            this.length += count;
            from += count;
            if (this.length === this.bytes.length) this.flush();
        }
    }

    // The last piece of a page goes in an array of its own size: most pages are small.
    flush() {
        if (!this.bytes) return;
        const {buffer} = this.length === this.bytes.length ? this.bytes : this.bytes.slice(0, this.length);
        postMessage({id: this.id, type: 'piece', kind: this.kind, bytes: buffer,
                     length: this.length}, [buffer]);
        this.bytes = null;
    }
}

// Where the writer's blocks go while a page is made.
let onBlock = null;

function instantiate(module) {
    return new Promise((resolve, reject) => {
        createKv2html({
            instantiateWasm(imports, done) {
                WebAssembly.instantiate(module, imports).then((instance) => done(instance, module), reject);
                return {};
            },
        }).then(resolve, reject);
    }).then((made) => {
        const device = made.FS.makedev(64, 0);
        made.FS.registerDevice(device, {
            open() {},
            close() {},
            write(stream, buffer, offset, length) {
                onBlock(made.HEAPU8.subarray(offset, offset + length));
                return length;
            },
        });
        made.FS.mkdev('/dev/page', device);
        kv2html = made;
    });
}

// Pointers above 2 GB would come as negative numbers.
const pointer = (value) => value >>> 0;

let source = 0;      // the source's memory, or 0
let sourceSize = 0;
let filled = 0;

function release() {
    if (source) kv2html._free(source);
    source = 0;
}

function sendBytes(pieces, from, length) {
    for (let at = 0; at < length; at += pieceSize) {
        pieces.add(kv2html.HEAPU8.subarray(from + at, from + Math.min(length, at + pieceSize)));
    }
    pieces.flush();
}

// A string in the module's memory, ending in a NUL; 0 if there is no memory for it.
function put(text) {
    const size = kv2html.lengthBytesUTF8(text) + 1;
    const at = pointer(kv2html._malloc(size));
    if (at) kv2html.stringToUTF8(text, at, size);
    return at;
}

function convert(id, {path, tabsize, crlf}) {
    if (!source || filled !== sourceSize) throw new Error(`only ${filled} of ${sourceSize} bytes came`);
    const started = performance.now();
    let text = source;
    let length = sourceSize;
    source = 0;
    if (crlf) {
        text = pointer(kv2html._kv2html_crlf_copy(text, length));
        if (!text) return {failed: 'memory'};
        length = kv2html._kv2html_copy_length() >>> 0;
        sendBytes(new Pieces(id, 'copy'), text, length);
    }
    const pathBytes = put(path);
    if (!pathBytes) {
        kv2html._free(text);
        return {failed: 'memory'};
    }
    const pieces = new Pieces(id, 'page');
    let told = 0;
    onBlock = (bytes) => {
        pieces.add(bytes);
        // One message for each 4 MB of the page: one for each block would slow the page.
        if (pieces.length - told >= 4e6 || pieces.length < told) {
            told = pieces.length;
            postMessage({id, type: 'progress', done: kv2html._kv2html_converted() >>> 0});
        }
    };
    let failed;
    try {
        failed = kv2html._kv2html_convert(text, length, tabsize, pathBytes);
    } finally {
        onBlock = null;
        kv2html._free(pathBytes);
    }
    pieces.flush();
    return {failed: failed ? 'write' : null, seconds: (performance.now() - started) / 1000,
            memory: kv2html.HEAPU8.length};
}

let zip = null;
let zipFile = null;
let zipPieces = null;
let zipError = null;

// Each file in the zip is marked as made on Unix, readable by all: unzip then takes its name
// as the UTF-8 it is, where for a zip made elsewhere it reads the name in an old DOS code page.
function zipEntry({name}, level) {
    zipFile = level ? new fflate.ZipDeflate(name, {level}) : new fflate.ZipPassThrough(name);
    zipFile.os = 3;
    zipFile.attrs = 0o100644 << 16;
    zip.add(zipFile);
}

// A conversion of a made-up source when the worker starts, whose page goes nowhere: the
// engine optimises the code it runs most after a first run of it, so that the user's first
// conversion runs as fast as later ones.
function warmUp() {
    // The first megabytes of the module's memory written once, which is what costs on first
    // use: a small source then goes into memory already in use.
    const early = pointer(kv2html._kv2html_source_memory(8 << 20));
    if (early) {
        kv2html.HEAPU8.fill(0, early, early + (8 << 20));
        kv2html._free(early);
    }
    const line = '#include "x.kv"\r\nint f(string s) { /* a < b & c */ float x = 1.5e-3; ' +
        'char c = \'"\'; // done\r\n\treturn strlen(s) + 0x1F; }\r\n';
    const sample = new TextEncoder().encode(line.repeat(2000));
    source = pointer(kv2html._kv2html_source_memory(sample.length));
    if (!source) return;
    kv2html.HEAPU8.set(sample, source);
    sourceSize = sample.length;
    filled = sample.length;
    const pathBytes = put('warm-up.kv');
    onBlock = () => {};
    try {
        kv2html._kv2html_convert(source, sourceSize, 4, pathBytes);
    } finally {
        source = 0;
        onBlock = null;
        kv2html._free(pathBytes);
    }
}

let zipLevel = 0;
const requests = {
    init: ({module, warm}) => instantiate(module).then(() => {
        if (warm) warmUp();
        return true;
    }),
    source: ({size}) => {
        release();
        source = pointer(kv2html._kv2html_source_memory(size));
        sourceSize = size;
        filled = 0;
        return source !== 0;
    },
    append: ({bytes}) => {
        const array = new Uint8Array(bytes);
        if (!source || filled + array.length > sourceSize) throw new Error('bytes past the source');
        kv2html.HEAPU8.set(array, source + filled);
        filled += array.length;
    },
    convert: (request, id) => convert(id, request),
    plan: ({paths, tabsize, crlf}) => {
        const encoder = new TextEncoder();
        const encoded = paths.map((path) => encoder.encode(`${path}\0`));
        const size = encoded.reduce((sum, bytes) => sum + bytes.length, 0);
        const at = pointer(kv2html._malloc(Math.max(size, 1)));
        if (!at) throw new Error('no memory for the names');
        let to = at;
        for (const bytes of encoded) {
            kv2html.HEAPU8.set(bytes, to);
            to += bytes.length;
        }
        try {
            const json = pointer(kv2html._kv2html_plan(at, size, tabsize, crlf ? 1 : 0));
            const length = kv2html._kv2html_answer_length() >>> 0;
            return JSON.parse(new TextDecoder().decode(kv2html.HEAPU8.subarray(json, json + length)));
        } finally {
            kv2html._free(at);
        }
    },
    drop: () => {
        release();
        return true;
    },
    zipBegin: ({level}, id) => {
        zipLevel = level;
        zipError = null;
        zipPieces = new Pieces(id, 'zip');
        zip = new fflate.Zip((error, bytes) => {
            if (error) zipError = error;
            else zipPieces.add(bytes);
        });
        return true;
    },
    zipEntry: (request) => {
        zipEntry(request, zipLevel);
        return true;
    },
    zipData: ({bytes, final}, id) => {
        zipPieces.id = id;
        zipFile.push(bytes, final);
        if (zipError) throw zipError;
        zipPieces.flush();
        return true;
    },
    zipEnd: (request, id) => {
        zipPieces.id = id;
        zip.end();
        if (zipError) throw zipError;
        zipPieces.flush();
        zip = null;
        zipFile = null;
        return true;
    },
};

// A failure inside the module, or while it runs, leaves its memory as it was at that moment:
// nothing more is asked of it.
const trusted = (type, error) =>
    !(error instanceof WebAssembly.RuntimeError) && type !== 'convert' && type !== 'init';

// Requests are answered in the order they came; one that returns a promise holds the rest.
let queue = Promise.resolve();
self.onmessage = ({data}) => {
    queue = queue.then(async () => {
        const {id, type} = data;
        let result;
        let error = null;
        try {
            result = await requests[type](data, id);
        } catch (thrown) {
            error = thrown;
        }
        if (type === 'append') {
            failure = failure || error;
            return;
        }
        error = failure || error;
        failure = null;
        if (error) {
            postMessage({id, error: String(error.message || error), broken: !trusted(type, error)});
        } else {
            postMessage({id, result});
        }
    });
};
