// The three browser engines the page is tested in, each driven the way that works offline with
// Debian's packages, behind one small interface:
//   chromium  /usr/bin/chromium through playwright-core, in an offline context;
//   firefox   /usr/bin/firefox-esr through puppeteer-core over WebDriver BiDi, with every
//             proxy set to a closed port;
//   webkit    WebKitGTK's MiniBrowser through WebKitWebDriver (plain WebDriver over HTTP), on
//             an Xvfb display of its own, with every proxy set to a closed port.
// launch(engine, top) gives {name, folders, open(url), evaluate(fn, arg), setFiles(selector,
// paths), requests(), errors(), pids(), close()}, or a string saying why the engine cannot run
// here. errors() gives the errors the page logged (not in WebKitGTK, whose driver does not
// tell them); pids() the browser's processes (in Chromium).
// evaluate runs fn(arg) in the page (fn may return a promise) and gives its result as JSON;
// setFiles chooses the files (or, where folders is true, the folder) at paths with an input.
import {spawn} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, readdirSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function requireFromWeb(top, name) {
    try {
        return createRequire(join(top, 'web', 'package.json'))(name);
    } catch {
        return null;
    }
}

// The process ids below pid (itself included), from /proc.
export function descendants(pid) {
    const children = new Map();
    for (const entry of readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
            const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (!children.has(parent)) children.set(parent, []);
            children.get(parent).push(Number(entry));
        } catch {
            // gone meanwhile
        }
    }
    const found = [];
    const walk = (at) => {
        found.push(at);
        for (const child of children.get(at) || []) walk(child);
    };
    walk(pid);
    return found;
}

async function chromium(top) {
    const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
    if (!existsSync(executablePath)) return `needs Chromium at ${executablePath} (apt-get install chromium)`;
    const playwright = requireFromWeb(top, 'playwright-core');
    if (!playwright) return 'needs playwright-core (npm ci --prefix web)';
    // The flags Chromium needs on a machine with no network and as root; gc() for the memory
    // test.
    const browser = await playwright.chromium.launch({executablePath, args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--js-flags=--expose-gc']});
    const context = await browser.newContext({acceptDownloads: true, offline: true});
    const requests = [];
    context.on('request', (request) => requests.push(request.url()));
    const page = await context.newPage();
    const errors = [];
    page.on('console', (message) => {
        if (message.type() === 'error') errors.push(message.text());
    });
    page.on('pageerror', (error) => errors.push(error.message));
    return {
        name: 'Chromium',
        folders: true,
        page,
        open: (url) => page.goto(url),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        setFiles: (selector, paths) => page.setInputFiles(selector, paths),
        requests: () => requests,
        errors: () => errors,
        pids: () => descendants(process.pid).filter((pid) => {
            try {
                return /chrom/.test(readFileSync(`/proc/${pid}/comm`, 'latin1'));
            } catch {
                return false;
            }
        }),
        close: () => browser.close(),
    };
}

async function firefox(top) {
    const executablePath = process.env.FIREFOX || '/usr/bin/firefox-esr';
    if (!existsSync(executablePath)) return `needs Firefox ESR at ${executablePath} (apt-get install firefox-esr)`;
    const puppeteer = requireFromWeb(top, 'puppeteer-core');
    if (!puppeteer) return 'needs puppeteer-core (npm ci --prefix web)';
    const dead = {host: '127.0.0.1', port: 9};
    const browser = await puppeteer.launch({
        browser: 'firefox', executablePath, headless: true,
        extraPrefsFirefox: {
            'network.proxy.type': 1,
            'network.proxy.http': dead.host, 'network.proxy.http_port': dead.port,
            'network.proxy.ssl': dead.host, 'network.proxy.ssl_port': dead.port,
            'network.proxy.allow_hijacking_localhost': true,
        },
    });
    const page = await browser.newPage();
    const requests = [];
    page.on('request', (request) => requests.push(request.url()));
    const errors = [];
    page.on('console', (message) => {
        if (message.type() === 'error') errors.push(message.text());
    });
    page.on('pageerror', (error) => errors.push(error.message));
    return {
        name: 'Firefox',
        folders: false,
        open: (url) => page.goto(url),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        setFiles: async (selector, paths) => (await page.$(selector)).uploadFile(...paths),
        requests: () => requests,
        errors: () => errors,
        pids: () => [],
        close: () => browser.close(),
    };
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = createServer();
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            server.close(() => resolve(port));
        });
        server.on('error', reject);
    });
}

async function webkit() {
    const miniBrowser = process.env.MINIBROWSER ||
        '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
    const which = (name) => (process.env.PATH || '').split(':').some((dir) => existsSync(join(dir, name)));
    if (!existsSync(miniBrowser) || !which('WebKitWebDriver')) {
        return 'needs WebKitGTK\'s MiniBrowser and WebKitWebDriver (apt-get install webkit2gtk-driver)';
    }
    if (!which('Xvfb')) return 'needs Xvfb (apt-get install xvfb)';
    // A display of its own: Xvfb picks a free one and writes its number.
    const runtime = mkdtempSync(join(tmpdir(), 'kv2html-webkit-'));
    const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                       {stdio: ['ignore', 'pipe', 'ignore']});
    const display = await new Promise((resolve, reject) => {
        let text = '';
        xvfb.stdout.on('data', (data) => {
            text += data;
            if (text.includes('\n')) resolve(`:${text.trim()}`);
        });
        xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
    });
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
        env: {...process.env, DISPLAY: display, XDG_RUNTIME_DIR: runtime},
        stdio: 'ignore',
    });
    const stop = () => {
        driver.kill();
        xvfb.kill();
        rmSync(runtime, {recursive: true, force: true});
    };
    async function command(method, path, body) {
        const response = await fetch(`http://127.0.0.1:${port}${path}`, {
            method, headers: {'content-type': 'application/json'},
            body: body === undefined ? undefined : JSON.stringify(body),
        });
        const {value} = await response.json();
        if (value && value.error) throw new Error(`WebDriver ${path}: ${value.error}: ${value.message}`);
        return value;
    }
    let session;
    try {
        for (let tries = 0; ; tries++) {
            try {
                await command('GET', '/status');
                break;
            } catch (error) {
                if (tries > 100) throw error;
                await sleep(100);
            }
        }
        const dead = '127.0.0.1:9';
        ({sessionId: session} = await command('POST', '/session', {capabilities: {alwaysMatch: {
            'webkitgtk:browserOptions': {binary: miniBrowser, args: ['--automation']},
            proxy: {proxyType: 'manual', httpProxy: dead, sslProxy: dead},
        }}}));
    } catch (error) {
        stop();
        throw error;
    }
    const at = `/session/${session}`;
    // Requests the page made, from its resource timing, gathered before it is left.
    const requests = [];
    const gather = async () => {
        try {
            requests.push(...await command('POST', `${at}/execute/sync`, {
                script: 'return performance.getEntriesByType("resource").map((entry) => entry.name)',
                args: []}));
        } catch {
            // no page yet
        }
    };
    return {
        name: 'WebKitGTK',
        folders: false,
        open: async (url) => {
            await gather();
            await command('POST', `${at}/url`, {url});
        },
        evaluate: (fn, arg) => command('POST', `${at}/execute/sync`, {
            script: `return (${fn})(arguments[0]);`, args: [arg === undefined ? null : arg]}),
        setFiles: async (selector, paths) => {
            const element = await command('POST', `${at}/element`, {using: 'css selector', value: selector});
            await command('POST', `${at}/element/${Object.values(element)[0]}/value`,
                          {text: paths.join('\n')});
        },
        requests: () => requests,
        errors: () => [],
        pids: () => [],
        close: async () => {
            await gather();
            try {
                await command('DELETE', at);
            } finally {
                stop();
            }
        },
    };
}

export async function launch(engine, top) {
    if (engine === 'chromium') return chromium(top);
    if (engine === 'firefox') return firefox(top);
    if (engine === 'webkit') return webkit(top);
    throw new Error(`no engine ${engine}: chromium, firefox or webkit`);
}
