// The page's side of kv2html in the browser: takes the sources a user chooses or drops, has
// the worker convert them, and lists the pages, each to show or download, and the site as one
// zip. Each source is known by its path below what was chosen (its bare name for a file
// chosen alone), and each page is made as the make recipe makes it in a site: named by the
// source's bare name, or ./name for a name starting with "-", so that its title is that name
// and its "plain text" link leads to the copy beside it.
'use strict';

const $ = (id) => document.getElementById(id);
const elements = {
  files: $('files'),
  folder: $('folder'),
  drop: $('drop'),
  tabs: $('tabs'),
  crlf: $('crlf'),
  clear: $('clear'),
  zip: $('zip'),
  status: $('status'),
  progress: $('progress'),
  errors: $('errors'),
  pages: $('pages'),
  preview: $('preview'),
};

const sources = new Map();  // path -> File, in the order chosen
let results = [];           // for each source converted: {path, page (a Blob), url} or {path, error}
let worker = null;
let workerBusy = false;     // whether the worker is still answering a request
let workerUrl = null;

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

function pageTitle(path) {
  const name = baseName(path);
  return name.startsWith('-') ? `./${name}` : name;
}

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
  return bytes < 1e6 ? `${(bytes / 1e3).toFixed(1)} kB` : `${(bytes / 1e6).toFixed(1)} MB`;
}

// The worker, free for a new request: the one there is if it is idle, else a new one in place
// of one that is still at work on a request whose answer is no longer wanted. The WebAssembly
// module is compiled once for each worker, and the code the engine optimises as it runs is kept
// for the next conversion.
function idleWorker() {
  if (worker && !workerBusy) return worker;
  if (worker) worker.terminate();
  if (!workerUrl) {
    const code = $('worker-source').textContent;
    workerUrl = URL.createObjectURL(new Blob([code], {type: 'text/javascript'}));
  }
  const started = new Worker(workerUrl);
  started.onerror = (event) => {
    event.preventDefault();
    say(`The converter stopped: ${event.message}`);
    elements.progress.hidden = true;
    started.terminate();
    if (worker === started) worker = null;
  };
  worker = started;
  workerBusy = false;
  return started;
}

function forgetResults() {
  for (const result of results) if (result.url) URL.revokeObjectURL(result.url);
  results = [];
  elements.pages.replaceChildren();
  elements.errors.replaceChildren();
  elements.preview.removeAttribute('src');
  elements.preview.hidden = true;
  elements.zip.disabled = true;
}

// The largest page shown without being asked for.
const largestShown = 2 << 20;

function show(result) {
  elements.preview.src = result.url;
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
  const download = document.createElement('a');
  download.href = result.url;
  download.download = `${baseName(result.path)}.html`;
  download.textContent = 'Download';
  download.setAttribute('aria-label', `Download the page of ${result.path}`);
  item.append(name, ' ', view, ' ', download);
  elements.pages.append(item);
}

function listError(message) {
  const item = document.createElement('li');
  item.textContent = message;
  elements.errors.append(item);
}

// Converts every source again, as the options now stand.
function convertAll() {
  forgetResults();
  if (sources.size === 0) {
    say('No sources chosen.');
    return;
  }
  const list = [...sources].map(([path, file]) => ({path, file, title: pageTitle(path)}));
  const total = list.reduce((sum, source) => sum + source.file.size, 0);
  let before = 0;  // bytes of the sources already converted
  let seconds = 0;
  let converted = 0;
  // The bar moves as sources are done; while one is converted, the status counts its page.
  elements.progress.max = Math.max(total, 1);
  elements.progress.value = 0;
  elements.progress.hidden = false;
  say(`Converting ${list.length} ${list.length === 1 ? 'source' : 'sources'}…`);
  const conversion = idleWorker();
  workerBusy = true;
  conversion.onmessage = ({data}) => {
    if (data.type === 'progress') {
      say(`Converting ${list[data.index].path} (${data.index + 1} of ${list.length}): ` +
          `${amount(data.written)} of its page written…`);
    } else if (data.type === 'page') {
      const {path} = list[data.index];
      before += list[data.index].file.size;
      elements.progress.value = before;
      if (data.error) {
        results.push({path, error: data.error});
        listError(data.error);
        return;
      }
      const {page} = data;
      const result = {path, page, url: URL.createObjectURL(page)};
      results.push(result);
      listPage(result);
      converted += list[data.index].file.size;
      seconds += data.seconds;
      // A page of megabytes takes the browser seconds to lay out: such a one is shown
      // only when asked for.
      if (results.length === 1 && page.size <= largestShown) show(result);
    } else if (data.type === 'finished') {
      workerBusy = false;
      elements.progress.hidden = true;
      const pages = results.filter((result) => result.page).length;
      const failed = results.length - pages;
      // A speed is told only where the clock's steps are small beside the time.
      const speed = converted >= 1e6 && seconds > 0 ? `, ${amount(converted / seconds)}/s` : '';
      say(`Made ${pages} ${pages === 1 ? 'page' : 'pages'} from ${amount(converted)} ` +
          `in ${seconds.toFixed(3)} s${speed}` +
          (failed ? `; ${failed} ${failed === 1 ? 'source' : 'sources'} failed.` : '.'));
      elements.zip.disabled = pages === 0;
    } else if (data.type === 'failed') {
      workerBusy = false;
      elements.progress.hidden = true;
      say(`The conversion stopped: ${data.error}`);
    }
  };
  conversion.postMessage({type: 'convert', sources: list, tabsize: tabsize(),
                          crlf: elements.crlf.checked});
}

function downloadZip() {
  const made = results.filter((result) => result.page);
  const list = made.map(({path, page}) => ({path, file: sources.get(path), page}));
  elements.zip.disabled = true;
  say('Packing the site…');
  const packing = idleWorker();
  workerBusy = true;
  packing.onmessage = ({data}) => {
    workerBusy = false;
    elements.zip.disabled = false;
    if (data.type !== 'zip') {
      say(`The zip could not be made: ${data.error}`);
      return;
    }
    const url = URL.createObjectURL(new Blob([data.zip], {type: 'application/zip'}));
    const link = document.createElement('a');
    link.href = url;
    link.download = 'kv2html-site.zip';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    say(`Packed ${made.length} ${made.length === 1 ? 'page' : 'pages'} and their sources ` +
        `into kv2html-site.zip (${amount(data.zip.length)}).`);
  };
  // Blobs go to the worker as they are; it reads them as it packs.
  packing.postMessage({type: 'zip', crlf: elements.crlf.checked,
                       sources: list.map(({path, file, page}) => ({path, file, page}))});
}

// A folder is searched for Korvane sources, as the make recipe searches a tree; a file
// chosen alone is converted whatever its name.
function addFiles(files, fromFolder) {
  for (const file of files) {
    const path = file.webkitRelativePath || file.name;
    if (fromFolder && !path.endsWith('.kv')) continue;
    sources.delete(path);
    sources.set(path, file);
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
  if (entry.isDirectory) {
    for (const child of await readFolder(entry)) await addEntry(child, true);
  } else if (!inFolder || entry.name.endsWith('.kv')) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    const path = entry.fullPath.replace(/^\//, '');
    sources.delete(path);
    sources.set(path, file);
  }
}

async function dropped(event) {
  event.preventDefault();
  elements.drop.classList.remove('over');
  const entries = [...event.dataTransfer.items]
      .map((item) => item.webkitGetAsEntry && item.webkitGetAsEntry())
      .filter(Boolean);
  try {
    if (entries.length > 0) {
      for (const entry of entries) await addEntry(entry, false);
    } else {
      addFiles(event.dataTransfer.files, false);
    }
  } catch (error) {
    listError(`Unable to read what was dropped: ${error.message}`);
  }
  convertAll();
}

elements.files.onchange = () => {
  addFiles(elements.files.files, false);
  elements.files.value = '';
  convertAll();
};
elements.folder.onchange = () => {
  addFiles(elements.folder.files, true);
  elements.folder.value = '';
  convertAll();
};
elements.tabs.onchange = convertAll;
elements.crlf.onchange = convertAll;
elements.clear.onclick = () => {
  sources.clear();
  if (worker && workerBusy) {
    worker.terminate();
    worker = null;
  }
  forgetResults();
  elements.progress.hidden = true;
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
