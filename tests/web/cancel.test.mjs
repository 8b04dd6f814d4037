// Cancelling a running job, deleting finished results, and a job the
// service lost in a restart, from the page against the real service in
// Debian's Chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { docx, pngFromRows } from './fixtures.mjs';
import { fileFrom, launchBrowser, shotPath, startService } from './harness.mjs';

const kJobTimeout = 90000;

let svc;
let browser;

before(async () => {
  [svc, browser] = await Promise.all([startService(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

// ---- a Word package whose pictures take the service a while

// A w x h RGB picture of soft waves (small as PNG, full size once decoded).
function wavesPng(w, h, seed) {
  const rows = Buffer.alloc((w * 3 + 1) * h);
  const across = Array.from({ length: w }, (_, x) => 128 + 100 * Math.sin((x + seed * 37) / 40));
  for (let y = 0, o = 0; y < h; y++) {
    rows[o++] = 0;
    const down = 128 + 100 * Math.sin((y + seed * 11) / 55);
    for (let x = 0; x < w; x++) {
      rows[o++] = across[x];
      rows[o++] = down;
      rows[o++] = (across[x] + down) / 2;
    }
  }
  return pngFromRows(w, h, 3, rows);
}

const heavy = new Map();  // pictures -> package
function heavyDocx(pictures) {
  if (!heavy.has(pictures)) {
    heavy.set(pictures, docx(Array.from({ length: pictures }, (_, i) => (
      { name: `image${i + 1}.png`, data: wavesPng(1600, 1200, i + 1), inches: 4 }))));
  }
  return heavy.get(pictures);
}

// ---- the page

async function openPage(t) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'zh-CN' });
  await context.route('**/api/update/check*', (route) => route.fulfill({ json: { hasUpdate: false } }));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(svc.url + '/');
  t.after(() => context.close());
  return { page, done() { assert.deepEqual(errors, [], 'page errors'); } };
}

const text = (page, sel) => page.locator(sel).innerText();

// The job identifiers of the cancels and deletes the page sends, in order.
function recordJobs(page) {
  const ids = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/api\/jobs\/([^/]+)(\/cancel)?$/);
    if (m && (r.method() === 'DELETE' || (r.method() === 'POST' && m[2]))) ids.push(m[1]);
  });
  return ids;
}

test('取消 stops the running job: its files go, the start button works again', async (t) => {
  const { page, done } = await openPage(t);
  const ids = recordJobs(page);
  await page.click('#modes [data-v=all]');
  await page.locator('#fileInput').setInputFiles([
    { name: '很多图片.docx', mimeType: 'application/octet-stream', buffer: heavyDocx(16) }]);
  assert.equal(await page.locator('#cancelBtn').isVisible(), false);
  await page.click('#startBtn');
  // Asked for at once, during the upload: the page sends it when the
  // service names the job.
  await page.click('#cancelBtn');
  assert.equal(await text(page, '#cancelBtn'), '正在取消…');
  await page.locator('#cancelNote').waitFor({ timeout: kJobTimeout });
  assert.equal(await text(page, '#cancelNote'), '🚫 已取消：本次上传的文件和已生成的内容都已删除');
  assert.equal(await page.locator('#cancelBtn').isVisible(), false);
  assert.equal(await page.locator('#startBtn').isEnabled(), true);
  assert.equal(await text(page, '#startBtn'), '开始压缩');
  assert.equal(ids.length, 1);
  const st = await (await fetch(`${svc.url}/api/jobs/${ids[0]}`)).json();
  assert.equal(st.stage, '已取消');
  assert.ok(st.results.every((r) => r.error === '已取消' && r.dlUrl === ''), JSON.stringify(st));
  await page.screenshot({ path: shotPath('cancel-zh'), fullPage: true });

  // Started again, it runs to its end.
  await page.locator('#fileInput').setInputFiles([fileFrom('docx/docxrs_image.docx')]);
  await page.click('#startBtn');
  await page.locator('.rcard').first().waitFor({ timeout: kJobTimeout });
  done();
});

test('🗑 立即删除文件 removes a finished job: the cards say so and lose their links', async (t) => {
  const { page, done } = await openPage(t);
  const ids = recordJobs(page);
  await page.click('#modes [data-v=all]');
  await page.locator('#fileInput').setInputFiles([fileFrom('docx/docxrs_image.docx')]);
  await page.click('#startBtn');
  await page.locator('#deleteBtn').waitFor({ timeout: kJobTimeout });
  const link = await page.locator('.rcard a[data-dl]').first().getAttribute('href');
  assert.equal((await fetch(svc.url + link)).status, 200);
  await page.click('#deleteBtn');
  await page.waitForFunction(() => document.getElementById('overall').textContent.startsWith('🗑'));
  assert.equal(await text(page, '#overall'), '🗑 文件已删除：上传的文件、结果和报告都已从本机删除');
  assert.equal(await page.locator('.rcard').count(), 3);
  assert.deepEqual(await page.locator('.rcard .box.ok').allInnerTexts(), ['🗑 文件已删除', '🗑 文件已删除', '🗑 文件已删除']);
  assert.equal(await page.locator('#results a').count(), 0);
  assert.equal(await page.locator('#deleteBtn').count(), 0);
  assert.equal(await page.locator('.keep').count(), 0);
  assert.equal((await fetch(`${svc.url}/api/jobs/${ids[0]}`)).status, 404);
  assert.equal((await fetch(svc.url + link)).status, 404);
  await page.screenshot({ path: shotPath('deleted-zh'), fullPage: true });
  done();
});

test('batch: 取消 ends the batch after the file in progress; 删除 removes what finished', async (t) => {
  const { page, done } = await openPage(t);
  await page.locator('#fileInput').setInputFiles([
    fileFrom('docx/docxrs_image.docx'),
    { name: '很多图片.docx', mimeType: 'application/octet-stream', buffer: heavyDocx(16) },
    fileFrom('docx/markitdown_test.docx')]);
  await page.click('#startBtn');
  await page.waitForFunction(() => document.getElementById('overall').textContent.startsWith('批量处理 2/3'));
  await page.click('#cancelBtn');
  await page.locator('table.sum').waitFor({ timeout: kJobTimeout });
  const cells = await page.locator('table.sum tbody td.res').allInnerTexts();
  assert.equal(cells.length, 2, JSON.stringify(cells));  // the third never started
  assert.match(cells[0], /⬇ 下载/);
  assert.equal(cells[1], '✗ 已取消');
  assert.equal(await page.locator('#startBtn').isEnabled(), true);
  await page.click('#deleteBtn');
  await page.waitForFunction(() => document.getElementById('overall').textContent.startsWith('🗑'));
  assert.equal(await page.locator('table.sum a').count(), 0);
  assert.match(await page.locator('table.sum tbody td.res').first().innerText(), /^已删除/);
  done();
});

test('a job the restarted service no longer knows ends with a message', async (t) => {
  const { page, done } = await openPage(t);
  await page.click('#modes [data-v=all]');
  // Too large to hand to the chooser as bytes: from a file.
  const big = path.join(svc.root, '很多图片.docx');
  fs.writeFileSync(big, heavyDocx(48));
  await page.locator('#fileInput').setInputFiles(big);
  // The page's first look at the job: a second after the upload, long
  // before forty-eight pictures are done in every preset.
  const polled = page.waitForRequest((r) => new URL(r.url()).pathname.startsWith('/api/jobs/'),
    { timeout: kJobTimeout });
  await page.click('#startBtn');
  await polled;
  // The service dies in the middle of the job and a new one starts on the
  // same port: the page's polls now reach a service without that job.
  const port = Number(new URL(svc.url).port);
  await svc.kill();
  svc = await startService({ port });
  assert.equal(new URL(svc.url).port, String(port));
  await page.locator('.errview').waitFor({ timeout: kJobTimeout });
  assert.equal(await text(page, '.errview div'),
    '这个任务已不存在（本地处理引擎可能重启过），请重新开始');
  assert.equal(await page.locator('#startBtn').isEnabled(), true);
  await page.screenshot({ path: shotPath('lost-job-zh'), fullPage: true });

  // Started again, it runs to its end on the new service.
  await page.locator('#fileInput').setInputFiles([fileFrom('docx/docxrs_image.docx')]);
  await page.click('#startBtn');
  await page.locator('.rcard').first().waitFor({ timeout: kJobTimeout });
  done();
});
