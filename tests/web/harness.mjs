// What the page tests share: the real service started from the build folder
// (its own TMPDIR and HOME, stopped by pid), Debian's Chromium driven by
// Playwright, the corpus, and the folder for screenshots.
//
//   PT_BINARY_DIR  build folder holding `papertrim` (default: <source>/build)
//   PT_SOURCE_DIR  source folder (default: two folders up from here); the
//                  corpus lies beside it in ../shared/corpus
//   PT_WEB_OUT     screenshots and the service's folders
//                  (default: <build>/test-output/web)
//   PT_CHROMIUM    the browser (default: /usr/bin/chromium)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.PT_SOURCE_DIR || path.resolve(here, '..', '..');
export const binaryDir = process.env.PT_BINARY_DIR || path.join(sourceDir, 'build');
export const outDir = process.env.PT_WEB_OUT || path.join(binaryDir, 'test-output', 'web');
export const corpusDir = path.resolve(sourceDir, '..', 'shared', 'corpus');
const chromiumPath = process.env.PT_CHROMIUM || '/usr/bin/chromium';

// How long the service may take to print its address.
const kStartTimeoutMs = 15000;

export function corpusFile(rel) {
  const p = path.join(corpusDir, rel);
  if (!fs.existsSync(p)) throw new Error(`corpus file missing: ${p}`);
  return p;
}

// A file for the file chooser: name, MIME type and bytes.
export function fileFrom(rel, name) {
  return {
    name: name || path.basename(rel),
    mimeType: 'application/octet-stream',
    buffer: fs.readFileSync(corpusFile(rel)),
  };
}

export function textFile(name, text = 'not an office file\n') {
  return { name, mimeType: 'text/plain', buffer: Buffer.from(text) };
}

// Starts `papertrim -port <port> -nobrowser` in a fresh folder (port 0: one
// the system picks); resolves with { url, pid, root, stop(), kill() }.
export async function startService({ port = 0 } = {}) {
  const exe = path.join(binaryDir, 'papertrim');
  if (!fs.existsSync(exe)) throw new Error(`service not built: ${exe}`);
  // One folder per run, emptied first: the service's TMPDIR and HOME.
  const root = path.join(outDir, 'service');
  fs.rmSync(root, { recursive: true, force: true });
  const tmp = path.join(root, 'tmp');
  const home = path.join(root, 'home');
  fs.mkdirSync(tmp, { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  const child = spawn(exe, ['-port', String(port), '-nobrowser'], {
    // Update checks the page triggers go to a closed local port instead of
    // the configured release hosts: nothing leaves the machine.
    env: {
      ...process.env, TMPDIR: tmp, HOME: home,
      // The launcher's start line read below, in Chinese.
      LC_ALL: 'zh_CN.UTF-8',
      HTTPS_PROXY: 'http://127.0.0.1:9', https_proxy: 'http://127.0.0.1:9',
      NO_PROXY: '', no_proxy: '',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start:\n${out}`)), kStartTimeoutMs);
    const onData = (d) => {
      out += d.toString();
      const m = /Papertrim GUI 已启动: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`service exited (${code}):\n${out}`)); });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    url, pid: child.pid, root, tmp, home,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGTERM');
        await exited;
      }
    },
    // Ends the service at once, as a crash or a power cut would.
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGKILL');
        await exited;
      }
    },
  };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh profile folder of its own.
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
}

export function shotPath(name) {
  fs.mkdirSync(outDir, { recursive: true });
  return path.join(outDir, `${name}.png`);
}

// The value of one field of a multipart body.
export function formField(buf, name) {
  const text = buf.toString('latin1');
  const m = new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)\\r\\n`).exec(text);
  return m ? Buffer.from(m[1], 'latin1').toString('utf8') : undefined;
}

// The file name of the "file" field of a multipart body.
export function formFileName(buf) {
  const m = /name="file"; filename="([^"]*)"/.exec(buf.toString('latin1'));
  return m ? Buffer.from(m[1], 'latin1').toString('utf8') : undefined;
}
