// The HTML quality report in Debian's Chromium: papertrim-cli compresses a
// Word file made here (a scanned page of small print, a photo, a
// screenshot), and every row of the report must show both of its crops;
// the same file compressed from the English page gets an English report.
// The reports are saved as report-zh.png and report-en.png in the output
// folder (harness.mjs).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { docx, png } from './fixtures.mjs';
import { binaryDir, launchBrowser, outDir, shotPath, startService } from './harness.mjs';

const kReportName = '压缩质量报告.html';
const kCliTimeoutMs = 120000;
const kHan = /[\u3000-\u9fff\uff00-\uffef]/;

// A repeatable generator, so the pictures are the same on every run.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A scanned form: grainy paper, a dark heading bar, lines of small print
// and a block of finer print in the lower right corner.
function scanPage() {
  const w = 1600, h = 1200, next = random(11);
  const ink = new Uint8Array(w * h);
  const glyphs = (x0, y0, x1, y1, gw, gh, pitch, lead) => {
    for (let y = y0; y + gh <= y1; y += lead) {
      for (let x = x0; x + gw <= x1; x += pitch) {
        const shape = Math.floor(next() * 64);
        if (shape % 11 === 0) continue;  // a space between words
        for (let dy = 0; dy < gh; dy++) {
          for (let dx = 0; dx < gw; dx++) {
            const stem = dx === 0 || (dx === gw - 1 && shape & 1);
            const bar = (dy === 0 && shape & 2) || (dy === gh >> 1 && shape & 4) ||
              (dy === gh - 1 && shape & 8);
            if (stem || bar) ink[(y + dy) * w + x + dx] = 1;
          }
        }
      }
    }
  };
  glyphs(120, 260, 1480, 760, 9, 16, 13, 30);    // body text
  glyphs(900, 860, 1480, 1120, 5, 8, 7, 13);     // small print
  return png(w, h, 1, (x, y) => {
    if (y >= 100 && y < 190 && x >= 120 && x < 1480) return [35];
    const paper = 232 + Math.floor(next() * 12);
    return [ink[y * w + x] ? 45 + Math.floor(next() * 20) : paper];
  });
}

function photo() {
  const next = random(5);
  return png(1200, 900, 3, (x, y) => {
    const g = () => Math.floor(next() * 24) - 12;
    const sky = y < 450 + 80 * Math.sin(x / 90);
    const base = sky ? [90 + y / 8, 150 + y / 10, 230] : [60 + x / 20, 120 + y / 12, 50];
    return base.map((c) => Math.max(0, Math.min(255, Math.round(c + g()))));
  });
}

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    } else if (e.name === name) {
      return p;
    }
  }
  return null;
}

// The document's own words: the report quotes them as they are.
const kCaptions = ['图1 申请表扫描件', '图2 现场照片'];
const kCaptionWords = new Set(kCaptions.flatMap((c) => c.split(' ')));

let browser;
let input;
let reportPath;

before(async () => {
  const root = path.join(outDir, 'report');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  input = path.join(root, '扫描件与照片.docx');
  fs.writeFileSync(input, docx([
    { name: 'image1.png', data: scanPage(), inches: 6.5, caption: kCaptions[0] },
    { name: 'image2.png', data: photo(), inches: 4, caption: kCaptions[1] },
  ]));
  const cli = path.join(binaryDir, 'papertrim-cli');
  await new Promise((resolve, reject) => {
    // In Chinese, whatever the environment this test runs in.
    const env = { ...process.env, LC_ALL: '', LC_MESSAGES: '', LANG: 'zh_CN.UTF-8' };
    execFile(cli, ['-mode', 'all', '-o', path.join(root, 'out'), input],
      { timeout: kCliTimeoutMs, env }, (err, stdout, stderr) =>
        (err ? reject(new Error(`${err.message}\n${stdout}${stderr}`)) : resolve()));
  });
  // The most compressed preset: its crops differ most from the originals.
  reportPath = findFile(path.join(root, 'out', '3-极限压缩'), kReportName);
  assert.ok(reportPath, 'no report written');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// The rows of a report page: each picture's name and its crops.
function reportRows(page) {
  return page.$$eval('tr[id^="pic-"]', (trs) => trs.map((tr) => ({
    name: tr.querySelector('td.mono')?.firstChild?.textContent,
    images: [...tr.querySelectorAll('img')].map((img) => ({
      alt: img.alt, complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
      data: img.src.startsWith('data:image/'),
    })),
  })));
}

// Every row shows two crops of the same size, each of them whole;
// checkAlts(alts) holds their alternative texts to the report's language.
function assertCrops(rows, checkAlts) {
  assert.equal(rows.length, 2, JSON.stringify(rows));
  for (const row of rows) {
    checkAlts(row.images.map((i) => i.alt), row.name);
    for (const img of row.images) {
      assert.ok(img.complete && img.width > 0 && img.height > 0 && img.data,
        `${row.name} ${img.alt}: ${JSON.stringify(img)}`);
    }
    assert.equal(row.images[0].width, row.images[1].width, row.name);
    assert.equal(row.images[0].height, row.images[1].height, row.name);
  }
}

test('every row of the report shows its original and result crops', async () => {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'zh-CN' });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => { if (!r.url().startsWith('data:') && !r.url().startsWith('file:')) requests.push(r.url()); });
  await page.goto(pathToFileURL(reportPath).href, { waitUntil: 'load' });
  assertCrops(await reportRows(page), (alts, name) => assert.deepEqual(alts, ['原图', '压缩后'], name));
  assert.deepEqual(requests, [], 'the report fetches nothing');
  await page.screenshot({ path: shotPath('report-zh'), fullPage: true });
  await context.close();
});

test('a job started from the English page has an English report', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'en-US' });
  t.after(() => context.close());
  await context.route('**/api/update/check*', (route) => route.fulfill({ json: { hasUpdate: false } }));
  const page = await context.newPage();
  await page.goto(svc.url + '/');
  const name = 'scan-and-photo.docx';
  await page.locator('#fileInput').setInputFiles([
    { name, mimeType: 'application/octet-stream', buffer: fs.readFileSync(input) }]);
  await page.click('#startBtn');
  await page.locator('.rcard a[data-report]').waitFor({ timeout: kCliTimeoutMs });
  const popup = page.waitForEvent('popup');
  await page.click('.rcard a[data-report]');
  const report = await popup;
  await report.waitForLoadState();
  await report.screenshot({ path: shotPath('report-en'), fullPage: true });
  assertCrops(await reportRows(report), (alts, name) => {
    assert.equal(alts.length, 2, name);
    assert.ok(alts.every((a) => a && !kHan.test(a)) && alts[0] !== alts[1], `${name}: ${alts}`);
  });
  // Its words are English; the names of files and pictures, and the
  // document's own captions, are what they are.
  const words = (await report.locator('body').innerText())
    .split(/\s+/).filter((w) => !/\.(docx|png|jpe?g|emf|html)\b/i.test(w) && !kCaptionWords.has(w));
  assert.deepEqual(words.filter((w) => kHan.test(w)), []);
  assert.match(await report.evaluate(() => document.documentElement.lang), /^en/);
});
