// The conversion's side of the page, run in a worker so that a large file never freezes the
// page. It loads the WebAssembly module (createKv2html, built from src/web/main.cpp) and
// answers two requests:
//   {type: 'convert', sources: [{path, file, title}], tabsize, crlf}
//       converts each source in turn; posts {type: 'progress', index, written} while it runs
//       (bytes of its page written so far), {type: 'page', index, page, seconds} (page a
//       Blob) or {type: 'page', index, error} for each,
//       and {type: 'finished'} at the end;
//   {type: 'zip', sources: [{path, file, page}], crlf}   (page a Blob)
//       posts {type: 'zip', zip}: each source's copy at its path and its page beside it.
// With crlf set, a source is first copied with CR LF line ends, as the make recipe's CRLF=1
// copies it, and the page is made from that copy, as the recipe makes it.
'use strict';

// The copy the make recipe's awk program writes: each line, without one CR at its end, then
// CR LF; a last line without its LF gets one too.
function crlfCopy(bytes) {
  let lines = 0;
  for (let i = 0; i < bytes.length; i++) if (bytes[i] === 10) lines++;
  if (bytes.length > 0 && bytes[bytes.length - 1] !== 10) lines++;
  const copy = new Uint8Array(bytes.length + 2 * lines);
  let to = 0;
  let start = 0;
  while (start < bytes.length) {
    let end = bytes.indexOf(10, start);
    const next = end < 0 ? bytes.length : end + 1;
    if (end < 0) end = bytes.length;
    if (end > start && bytes[end - 1] === 13) end--;
    copy.set(bytes.subarray(start, end), to);
    to += end - start;
    copy[to++] = 13;
    copy[to++] = 10;
    start = next;
  }
  return copy.subarray(0, to);
}

async function sourceBytes(file, crlf) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return crlf ? crlfCopy(bytes) : bytes;
}

// The page being written: the bytes the writer has flushed so far, in an array that doubles
// when it is full and is kept for the next page, since making a large array costs the browser
// more than the conversion does; and what to call after each block.
let page = new Uint8Array(0);
let pageSize = 0;
let onBlock = () => {};

const ready = createKv2html().then((kv2html) => {
  const device = kv2html.FS.makedev(64, 0);
  kv2html.FS.registerDevice(device, {
    open() {},
    close() {},
    write(stream, buffer, offset, length) {
      if (pageSize + length > page.length) {
        const larger = new Uint8Array(Math.max(2 * page.length, pageSize + length));
        larger.set(page.subarray(0, pageSize));
        page = larger;
      }
      page.set(kv2html.HEAPU8.subarray(offset, offset + length), pageSize);
      pageSize += length;
      onBlock();
      return length;
    },
  });
  kv2html.FS.mkdev('/dev/page', device);
  return kv2html;
});

// The page for bytes, in an array that the next conversion writes over; throws if the module
// has no memory for the source. progress is called with the page's size so far after each
// block the writer flushes.
function convert(kv2html, bytes, title, tabsize, progress) {
  const source = kv2html._kv2html_source_memory(bytes.length);
  if (source === 0) throw new Error('not enough memory for the source');
  kv2html.HEAPU8.set(bytes, source);
  const titleSize = kv2html.lengthBytesUTF8(title) + 1;
  const titleBytes = kv2html._malloc(titleSize);
  kv2html.stringToUTF8(title, titleBytes, titleSize);
  // A page is mostly two to three and a half times its source: room for four, which the
  // system gives only as it is written, saves copying as the page grows.
  if (page.length < 4 * bytes.length) page = new Uint8Array(4 * bytes.length + (1 << 20));
  pageSize = 0;
  onBlock = () => progress(pageSize);
  let failed;
  try {
    failed = kv2html._kv2html_convert(source, bytes.length, tabsize, titleBytes);
  } finally {
    kv2html._free(titleBytes);
    onBlock = () => {};
  }
  if (failed) throw new Error('the page could not be written');
  return page.subarray(0, pageSize);
}

async function convertAll({sources, tabsize, crlf}) {
  const kv2html = await ready;
  for (let index = 0; index < sources.length; index++) {
    const {file, title, path} = sources[index];
    let bytes;
    try {
      bytes = await sourceBytes(file, crlf);
    } catch (error) {
      postMessage({type: 'page', index, error: `Unable to read '${path}': ${error.message}`});
      continue;
    }
    let reported = 0;
    const started = performance.now();
    try {
      const page = convert(kv2html, bytes, title, tabsize, (written) => {
        // A message for each 4 MB of the page: one for each block would slow the page.
        if (written - reported >= 4e6) {
          reported = written;
          postMessage({type: 'progress', index, written});
        }
      });
      const seconds = (performance.now() - started) / 1000;
      postMessage({type: 'page', index, page: new Blob([page], {type: 'text/html'}), seconds});
    } catch (error) {
      postMessage({type: 'page', index, error: `Unable to convert '${path}': ${error.message}`});
    }
  }
  postMessage({type: 'finished'});
}

// Each file in the zip is marked as made on Unix, readable by all: unzip then takes its name
// as the UTF-8 it is, where for a zip made elsewhere it reads the name in an old DOS code page.
const zipped = (bytes) => [bytes, {os: 3, attrs: 0o100644 << 16}];

async function zipAll({sources, crlf}) {
  const files = {};
  for (const {path, file, page} of sources) {
    files[path] = zipped(await sourceBytes(file, crlf));
    files[`${path}.html`] = zipped(new Uint8Array(await page.arrayBuffer()));
  }
  const zip = fflate.zipSync(files, {level: 6});
  postMessage({type: 'zip', zip}, [zip.buffer]);
}

onmessage = (event) => {
  const request = event.data;
  const work = request.type === 'convert' ? convertAll(request) : zipAll(request);
  work.catch((error) => postMessage({type: 'failed', error: error.message}));
};
