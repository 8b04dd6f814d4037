// The browser page against the real service, in Debian's Chromium.
// Screenshots of the main states go to the output folder (harness.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  fileFrom, formField, formFileName, launchBrowser, shotPath, startService, textFile,
} from './harness.mjs';

// What the page says of legacy files depends on whether the service finds
// LibreOffice in the PATH it inherits from this process.
const kHasOffice = (process.env.PATH || '').split(':').some((d) => {
  try { fs.accessSync(d + '/soffice', fs.constants.X_OK); return d.startsWith('/'); } catch { return false; }
});
const kUnsupported = '支持 Word / Excel / PowerPoint 文档（.docx / .xlsx / .pptx 及启用宏的、模板格式）；' +
  '旧版 .doc / .xls / .ppt ' + (kHasOffice ? '会用本机的 LibreOffice 自动转换'
    : '需本机安装 LibreOffice 才能自动转换，或先用 WPS/Office 另存为新格式');
const legacyHint = (legacy, ext) => (kHasOffice
  ? `检测到旧版 ${legacy}：将用本机的 LibreOffice 自动转换为 ${ext} 处理，转换后即可压缩或清信息`
  : `检测到旧版 ${legacy}：本机未安装 LibreOffice，无法自动转换。请安装 LibreOffice，或用 WPS/Office 另存为 ${ext} 后再选择`);
const kJobTimeout = 90000;
const kXssName = '<img src=x onerror=alert(1)>.docx';

let svc;
let browser;

before(async () => {
  [svc, browser] = await Promise.all([startService(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

// A fresh context (own storage) on the service's page. The update check is
// answered "nothing new" unless the test routes it itself; every dialog is
// recorded and dismissed unless `onDialog` says otherwise; page errors fail
// the test at the end through `done()`.
async function openPage(t, { viewport = { width: 1280, height: 860 }, locale = 'zh-CN', onDialog, beforeGoto } = {}) {
  const context = await browser.newContext({ viewport, locale, acceptDownloads: true });
  await context.route('**/api/update/check*', (route) =>
    route.fulfill({ json: { hasUpdate: false } }));
  // Records every overall status line the page shows.
  await context.addInitScript(() => {
    window.__overall = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('overall');
      new MutationObserver(() => {
        const t = el.textContent;
        if (window.__overall[window.__overall.length - 1] !== t) window.__overall.push(t);
      }).observe(el, { childList: true, characterData: true, subtree: true });
    });
  });
  const page = await context.newPage();
  const dialogs = [];
  const errors = [];
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (onDialog) await onDialog(d); else await d.dismiss();
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (beforeGoto) await beforeGoto(page, context);
  await page.goto(svc.url + '/');
  t.after(() => context.close());
  return {
    page, context, dialogs, errors,
    done() { assert.deepEqual(errors, [], 'page errors'); },
  };
}

// Records the multipart forms posted to /api/compress.
function recordPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/compress') {
      const b = r.postDataBuffer() || Buffer.alloc(0);
      posts.push({
        name: formFileName(b), mode: formField(b, 'mode'), target: formField(b, 'target'),
        force: formField(b, 'force'), fonts: formField(b, 'fonts'),
      });
    }
  });
  return posts;
}

const text = (page, sel) => page.locator(sel).innerText();
const visible = (page, sel) => page.locator(sel).isVisible();
const modeOn = (page) => page.locator('#modes .mode.on').getAttribute('data-v');
const stored = (page, key, area = 'localStorage') =>
  page.evaluate(([a, k]) => window[a].getItem(k), [area, key]);

async function choose(page, files) {
  await page.locator('#fileInput').setInputFiles(files);
}

// The entries of a ZIP from its central directory: name, method and the
// bytes of stored entries.
function zipEntries(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(eocd >= 0, 'no end of central directory');
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const out = [];
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(at), 0x02014b50);
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28), extraLen = buf.readUInt16LE(at + 30), commentLen = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.subarray(at + 46, at + 46 + nameLen).toString('utf8');
    const dataAt = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    out.push({ name, method, data: buf.subarray(dataAt, dataAt + size) });
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

async function waitResults(page, timeout = kJobTimeout) {
  await page.locator('#results').waitFor({ state: 'visible', timeout });
  await page.waitForFunction(() => !document.getElementById('startBtn').disabled, null, { timeout });
}

describe('idle page', () => {
  test('served with the product word early, the version filled in, and fits a narrow window', async (t) => {
    const body = await (await fetch(svc.url + '/')).text();
    assert.ok(Buffer.from(body).subarray(0, 4096).toString().includes('Papertrim'));
    assert.ok(!body.includes('{{'), 'placeholders left');

    const { page, done } = await openPage(t);
    assert.match(await page.title(), /Papertrim/);
    assert.equal(await page.locator('header img').getAttribute('alt'), 'Papertrim');
    assert.equal(await text(page, 'h1'), 'Papertrim 智能文档压缩v1.7.1');
    assert.equal(await text(page, 'footer'), 'Papertrim v1.7.1 · 🔄 检查更新');
    assert.equal(await page.locator('#startBtn').isDisabled(), true);
    assert.equal(await text(page, '#startBtn'), '开始压缩');
    assert.equal(await modeOn(page), 'balanced');
    assert.equal(await page.locator('#rmFonts').isChecked(), true);
    assert.equal(await page.locator('#force').isChecked(), false);
    for (const sel of ['#progress', '#results', '#logBox', '#legacyHint', '#fileName']) {
      assert.equal(await visible(page, sel), false, sel);
    }
    assert.ok((await text(page, '.info')).includes('🔒 隐私说明：本工具 100% 本地处理——文件不上传任何服务器、仅联网核对新版本号（不含任何文件内容）、不留云端副本。营业执照、身份证等敏感证件可放心使用。'));
    await page.screenshot({ path: shotPath('idle-zh'), fullPage: true });

    await page.setViewportSize({ width: 380, height: 800 });
    await choose(page, [textFile('a.docx'), textFile('b.xlsx'), textFile('c.pptx')]);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `horizontal overflow of ${overflow}px`);
    await page.screenshot({ path: shotPath('narrow-zh'), fullPage: true });
    done();
  });
});

describe('choices', () => {
  test('file rules, mode area and the start button label', async (t) => {
    const { page, dialogs, done } = await openPage(t);
    await page.click('#modes [data-v=all]');
    assert.equal(await stored(page, 'pt_mode'), 'all');

    await choose(page, [textFile('notes.txt')]);
    assert.deepEqual(dialogs.pop(), { type: 'alert', message: kUnsupported });
    assert.equal(await page.locator('#startBtn').isDisabled(), true);

    await choose(page, [textFile('a.docx')]);
    assert.equal(await text(page, '#fileName'), '📎 a.docx（1 KB）');
    assert.equal(await visible(page, '#dropPrompt'), false);
    assert.equal(await page.locator('#startBtn').isEnabled(), true);
    assert.equal(await visible(page, '#opts'), true);

    await choose(page, [textFile('旧合同.DOC')]);
    assert.equal(await text(page, '#fileName'), '📎 旧合同.DOC（1 KB，旧版格式将自动转换）');
    assert.equal(await visible(page, '#legacyHint'), true);
    assert.equal(await text(page, '#legacyHint'), legacyHint('.doc', '.docx'));
    for (const [name, legacy, ext] of [['账目.xls', '.xls', '.xlsx'], ['讲稿.PPT', '.ppt', '.pptx']]) {
      await choose(page, [textFile(name)]);
      assert.equal(await visible(page, '#legacyHint'), true, name);
      assert.equal(await text(page, '#legacyHint'), legacyHint(legacy, ext), name);
    }
    await choose(page, [textFile('a.docx')]);
    assert.equal(await visible(page, '#legacyHint'), false);

    // Several files: unsupported ones dropped, "all" hidden and replaced by
    // "balanced" without touching the stored mode.
    await choose(page, [textFile('a.docx'), textFile('b.xlsx'), textFile('c.txt')]);
    assert.equal(await text(page, '#fileName'), '📎 已选 2 个文件（共 1 KB）：a.docx、b.xlsx（已忽略 1 个不支持的文件）');
    assert.equal(await visible(page, '#modes [data-v=all]'), false);
    assert.equal(await modeOn(page), 'balanced');
    assert.equal(await stored(page, 'pt_mode'), 'all');
    assert.equal(await visible(page, '#opts'), false);
    assert.equal(await visible(page, '#legacyHint'), false);
    assert.equal(await text(page, '#startBtn'), '批量压缩 2 个文件');
    await page.click('#modes [data-v=clean]');
    assert.equal(await text(page, '#startBtn'), '清除 2 个文件的信息');

    await choose(page, ['1.docx', '2.docx', '3.pptx', '4.xlsx', '5.doc'].map((n) => textFile(n)));
    assert.equal(await text(page, '#fileName'), '📎 已选 5 个文件（共 1 KB）：1.docx、2.docx、3.pptx 等');

    // Nothing supported among several: the alert, and the choice stays.
    await choose(page, [textFile('x.txt'), textFile('y.pdf')]);
    assert.deepEqual(dialogs.pop(), { type: 'alert', message: kUnsupported });
    assert.equal(await text(page, '#startBtn'), '清除 5 个文件的信息');

    // Two files, one supported: a single choice.
    await choose(page, [textFile('x.txt'), textFile('deck.pptx')]);
    assert.equal(await text(page, '#fileName'), '📎 deck.pptx（1 KB）');
    assert.equal(await visible(page, '#modes [data-v=all]'), true);
    assert.equal(await text(page, '#startBtn'), '清除文件信息');
    assert.equal(await visible(page, '#opts'), false);
    assert.equal(dialogs.length, 0);
    done();
  });

  test('macro-enabled documents and templates are offered and taken', async (t) => {
    const { page, dialogs, done } = await openPage(t);
    const accept = (await page.locator('#fileInput').getAttribute('accept')).split(',');
    for (const ext of ['.docx', '.docm', '.potx', '.xltm', '.doc']) assert.ok(accept.includes(ext), ext);
    assert.equal(await text(page, '#fileLabel'), '① 选择文件（.docx / .xlsx / .pptx 及启用宏的、模板格式）');
    await choose(page, [textFile('宏.docm'), textFile('模板.POTX')]);
    assert.equal(await text(page, '#fileName'), '📎 已选 2 个文件（共 1 KB）：宏.docm、模板.POTX');
    assert.equal(dialogs.length, 0);
    done();
  });

  test('stored mode and font choice come back after a reload; an unknown stored mode leaves "balanced"', async (t) => {
    const { page, done } = await openPage(t);
    await page.click('#modes [data-v=clean]');
    await page.locator('#rmFonts').uncheck();
    assert.equal(await stored(page, 'pt_rmfonts'), '0');
    await page.reload();
    assert.equal(await modeOn(page), 'clean');
    assert.equal(await page.locator('#rmFonts').isChecked(), false);
    assert.equal(await visible(page, '#opts'), false);
    assert.equal(await text(page, '#startBtn'), '清除文件信息');

    await page.locator('#rmFonts').check();
    assert.equal(await stored(page, 'pt_rmfonts'), '1');
    await page.evaluate(() => localStorage.setItem('pt_mode', 'turbo'));
    await page.reload();
    assert.equal(await modeOn(page), 'balanced');
    assert.equal(await page.locator('#rmFonts').isChecked(), true);
    done();
  });

  test('storage that refuses every call: defaults, and the page still works', async (t) => {
    const { page, done } = await openPage(t, {
      beforeGoto: (p) => p.addInitScript(() => {
        for (const area of ['localStorage', 'sessionStorage']) {
          Object.defineProperty(window, area, { get() { throw new DOMException('denied', 'SecurityError'); } });
        }
      }),
    });
    assert.equal(await modeOn(page), 'balanced');
    assert.equal(await page.locator('#rmFonts').isChecked(), true);
    await page.click('#modes [data-v=clean]');
    await page.locator('#rmFonts').uncheck();
    await choose(page, [textFile('a.docx')]);
    assert.equal(await modeOn(page), 'clean');
    assert.equal(await text(page, '#startBtn'), '清除文件信息');
    done();
  });

  test('the drop zone: reached by keyboard with a visible focus, and files dropped anywhere on the window', async (t) => {
    const { page, done } = await openPage(t);
    // Past the two languages of the switch and the log button.
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'drop');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');
    // Enter opens the chooser: the page clicks its file input. (Whether
    // headless Chromium then raises its chooser event depends on timing of
    // its user-activation bookkeeping, so the click itself is what is
    // checked, and the files are set on the input as the chooser would.)
    await page.evaluate(() => {
      window.__chooserClicks = 0;
      document.getElementById('fileInput').addEventListener('click', (e) => {
        window.__chooserClicks++;
        e.preventDefault();
      });
    });
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    assert.equal(await page.evaluate(() => window.__chooserClicks), 2);
    await page.setInputFiles('#fileInput', [textFile('kbd.xlsx')]);
    assert.equal(await text(page, '#fileName'), '📎 kbd.xlsx（1 KB）');

    // Dragging over the window marks the zone; a drop beside it is taken.
    const dt = await page.evaluateHandle(() => {
      const d = new DataTransfer();
      d.items.add(new File(['x'], 'one.docx'));
      d.items.add(new File(['y'], 'two.pptx'));
      return d;
    });
    await page.dispatchEvent('footer', 'dragover', { dataTransfer: dt });
    assert.equal(await page.locator('#drop.hl').count(), 1);
    await page.dispatchEvent('footer', 'drop', { dataTransfer: dt });
    assert.equal(await page.locator('#drop.hl').count(), 0);
    assert.equal(await text(page, '#fileName'), '📎 已选 2 个文件（共 1 KB）：one.docx、two.pptx');
    done();
  });
});

describe('log window', () => {
  test('opens on the run log, refreshes every 3 s, keeps the reader\'s place, stops when closed', async (t) => {
    const { page, done } = await openPage(t);
    let logCalls = 0;
    page.on('request', (r) => { if (r.url().includes('/api/log?n=300')) logCalls++; });
    const opened = Date.now();
    await page.click('#logOpen');
    assert.equal(await visible(page, '#logMask'), true);
    await page.waitForFunction(() => document.getElementById('logBody').textContent.includes('服务启动'));
    assert.match(await text(page, '#logMeta'), /^日志文件：.*papertrim_gui\.log\u3000·\u3000最近 \d+ 条$/);
    assert.equal(await page.locator('#logDl').getAttribute('href'), '/api/log?dl=1&lang=zh');
    await page.screenshot({ path: shotPath('log-window-zh') });
    // Refreshed every 3 s: a second load comes, and not much sooner (a slow
    // machine may delay it, never hasten it).
    for (let i = 0; i < 100 && logCalls < 2; i++) await page.waitForTimeout(100);
    assert.ok(logCalls >= 2, `log loaded ${logCalls} times in 10 s`);
    assert.ok(Date.now() - opened >= 2500, `second load after ${Date.now() - opened} ms`);

    // A long log: the view follows the end only when the reader is there.
    let n = 300;
    await page.route('**/api/log?n=300*', (route) => route.fulfill({
      json: { ok: true, file: '/tmp/papertrim_gui.log', total: n,
        lines: Array.from({ length: n }, (_, i) => `2026-01-01 00:00:00 | 行 ${i}`) },
    }));
    const atEnd = () => page.evaluate(() => {
      const b = document.getElementById('logBody');
      return b.scrollHeight - b.scrollTop - b.clientHeight <= 1;
    });
    await page.click('#logRefresh');
    await page.waitForFunction(() => document.getElementById('logBody').textContent.includes('行 299'));
    assert.equal(await atEnd(), true);
    await page.evaluate(() => { document.getElementById('logBody').scrollTop = 100; });
    n = 310;
    await page.click('#logRefresh');
    await page.waitForFunction(() => document.getElementById('logBody').textContent.includes('行 309'));
    assert.equal(await page.evaluate(() => document.getElementById('logBody').scrollTop), 100);
    await page.evaluate(() => { const b = document.getElementById('logBody'); b.scrollTop = b.scrollHeight; });
    n = 320;
    await page.click('#logRefresh');
    await page.waitForFunction(() => document.getElementById('logBody').textContent.includes('行 319'));
    assert.equal(await atEnd(), true);

    await page.unroute('**/api/log?n=300*');
    await page.route('**/api/log?n=300*', (route) => route.fulfill({ json: { ok: true, file: 'f', total: 0, lines: [] } }));
    await page.click('#logRefresh');
    await page.waitForFunction(() => document.getElementById('logBody').textContent.startsWith('（暂无日志'));
    assert.equal(await text(page, '#logBody'), '（暂无日志——开始一次压缩后这里会显示分析/压缩/报错详情）');
    await page.unroute('**/api/log?n=300*');
    await page.route('**/api/log?n=300*', (route) => route.fulfill({ json: { ok: false } }));
    await page.click('#logRefresh');
    await page.waitForFunction(() => document.getElementById('logBody').textContent === '读取失败');

    // Closing by the mask stops the refresh.
    await page.mouse.click(5, 5);
    assert.equal(await visible(page, '#logBox'), false);
    const calls = logCalls;
    await page.waitForTimeout(3300);
    assert.equal(logCalls, calls);
    await page.click('#logOpen');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#logBox'), false);
    done();
  });
});

describe('update bar', () => {
  const offer = { hasUpdate: true, version: '9.9.9', url: 'https://example.invalid/Papertrim-9.9.9.zip', size: 31457280, notes: '修复若干问题' };

  test('offer, download progress, done and reveal; every state-changing call carries X-PT', async (t) => {
    let status = null;
    const posts = [];
    const { page, done } = await openPage(t, {
      beforeGoto: async (p) => {
        await p.route('**/api/update/check*', (r) => r.fulfill({ json: offer }));
        await p.route('**/api/update/download*', (r) => {
          posts.push([r.request().url(), r.request().headers()['x-pt']]);
          return r.fulfill({ json: { state: 'running', done: 0, total: offer.size } });
        });
        await p.route('**/api/update/status*', (r) => r.fulfill({ json: status }));
        await p.route('**/api/update/reveal*', (r) => {
          posts.push([r.request().url(), r.request().headers()['x-pt']]);
          return r.fulfill({ json: { ok: true } });
        });
      },
    });
    const bar = page.locator('#updBar');
    await bar.waitFor();
    assert.equal(await bar.locator('.t').innerText(), '🎉 发现新版本 v9.9.9（30.0MB） · 修复若干问题');
    assert.equal(await bar.locator('.a').isVisible(), false);
    assert.equal(await bar.locator('.x').getAttribute('title'), '本次不再提示');
    const box = await bar.boundingBox();
    assert.ok(box.width <= 780 && await bar.evaluate((e) => getComputedStyle(e).position) === 'fixed');

    status = { state: 'running', done: 10485760, total: offer.size, speed: 2097152 };
    await bar.locator('.m').click();
    const shows = async (t1, b1) => {
      await page.waitForFunction(([t, b]) => {
        const bar = document.getElementById('updBar');
        return bar.querySelector('.t').textContent === t && bar.querySelector('.m').textContent === b;
      }, [t1, b1]);
    };
    await shows('⬇ 正在下载 v9.9.9：10.0 / 30.0 MB · 2.0 MB/s · 约剩 10 秒', '下载中 33%');
    assert.equal(await bar.locator('.m').isDisabled(), true);
    status = { state: 'running', done: 10485760, total: offer.size, speed: 51200 };
    await shows('⬇ 正在下载 v9.9.9：10.0 / 30.0 MB · 50 KB/s · 约剩 7 分钟', '下载中 33%');
    status = { state: 'running', done: 31457000, total: offer.size, stalled: true };
    await shows('⬇ 正在下载 v9.9.9：30.0 / 30.0 MB · 等待数据…（连接不稳，会自动重试续传）', '下载中 99%');
    status = { state: 'running', done: 0, total: 0 };
    await shows('⬇ 正在下载 v9.9.9…', '下载中 0%');
    status = { state: 'done', done: offer.size, total: offer.size, name: 'Papertrim-9.9.9.zip', dir: '/home/u/Downloads' };
    await shows('✅ 已下载并校验通过：Papertrim-9.9.9.zip（在"下载"文件夹）。解压后运行新版本即可', '打开文件夹');
    assert.equal(await bar.locator('.a').isVisible(), false);
    await bar.locator('.m').click();
    for (let i = 0; i < 50 && posts.length < 2; i++) await page.waitForTimeout(50);
    assert.deepEqual(posts.map(([u, h]) => [new URL(u).pathname, h]),
      [['/api/update/download', '1'], ['/api/update/reveal', '1']]);
    done();
  });

  test('failure against the real service, browser download, dismissal per version and the manual check', async (t) => {
    let check = { json: offer };
    const { page, done } = await openPage(t, {
      beforeGoto: async (p) => {
        await p.addInitScript(() => { window.__ext = []; window.openExternal = (u) => window.__ext.push(u); });
        await p.route('**/api/update/check*', (r) => (check.abort ? r.abort() : r.fulfill({ json: check.json })));
      },
    });
    const bar = page.locator('#updBar');
    // The service itself has nothing to offer: its answer is the error state.
    await bar.locator('.m').click();
    await page.waitForFunction(() => document.querySelector('#updBar .m').textContent === '重试');
    assert.equal(await bar.locator('.t').innerText(), '⚠ 下载失败：没有可用的更新');
    assert.equal(await bar.locator('.a').innerText(), '用浏览器下载');
    await bar.locator('.a').click();
    assert.deepEqual(await page.evaluate(() => window.__ext), [offer.url]);

    await bar.locator('.x').click();
    assert.equal(await bar.count(), 0);
    assert.equal(await stored(page, 'updDismiss', 'sessionStorage'), '9.9.9');
    const checked = page.waitForResponse('**/api/update/check?*');
    await page.reload();
    await checked;
    await page.waitForTimeout(200);
    assert.equal(await bar.count(), 0, 'dismissed version shown again');

    // A manual check shows it anyway.
    const link = page.locator('#updLink');
    assert.equal(await link.getAttribute('title'), '检查是否有新版本');
    const forced = page.waitForRequest('**/api/update/check?force=1&lang=zh');
    await link.click();
    await forced;
    await bar.waitFor();
    await page.waitForFunction(() => document.getElementById('updLink').textContent === '发现新版本 v9.9.9');
    await page.waitForFunction(() => document.getElementById('updLink').textContent === '🔄 检查更新', null, { timeout: 8000 });

    check = { json: { hasUpdate: false } };
    await link.click();
    await page.waitForFunction(() => document.getElementById('updLink').textContent === '已是最新版本 ✓');
    check = { json: { hasUpdate: false, failed: true, reason: '域名解析失败' } };
    await link.click();
    await page.waitForFunction(() => document.getElementById('updLink').textContent === '检查失败：域名解析失败');
    check = { abort: true };
    await link.click();
    await page.waitForFunction(() => document.getElementById('updLink').textContent === '检查失败，请检查网络后重试');
    done();
  });

  test('an installable download: install asks first and shows the refusal', async (t) => {
    const { page, dialogs, done } = await openPage(t, {
      onDialog: (d) => d.accept(),
      beforeGoto: async (p) => {
        await p.route('**/api/update/check*', (r) => r.fulfill({ json: { ...offer, size: 0, notes: '' } }));
        await p.route('**/api/update/download*', (r) => r.fulfill({
          json: { state: 'done', done: 5, total: 5, name: 'P.zip', dir: '/d', canInstall: true } }));
        await p.route('**/api/update/install*', (r) => r.fulfill({
          json: { ok: false, error: '当前形态不支持一键更新，请点「打开文件夹」手动覆盖' } }));
      },
    });
    const bar = page.locator('#updBar');
    await bar.waitFor();
    assert.equal(await bar.locator('.t').innerText(), '🎉 发现新版本 v9.9.9');
    await bar.locator('.m').click();
    await page.waitForFunction(() => document.querySelector('#updBar .m').textContent === '立即更新并重启');
    assert.equal(await bar.locator('.t').innerText(), '✅ v9.9.9 已下载并校验通过，点「立即更新并重启」即可（会关闭当前窗口并打开新版本）');
    assert.equal(await bar.locator('.a').innerText(), '打开文件夹');
    await bar.locator('.m').click();
    await page.waitForFunction(() => document.querySelector('#updBar .t').textContent.startsWith('⚠'));
    assert.equal(await bar.locator('.t').innerText(), '⚠ 当前形态不支持一键更新，请点「打开文件夹」手动覆盖');
    assert.equal(await bar.locator('.m').innerText(), '立即更新并重启');
    assert.deepEqual(dialogs, [{ type: 'confirm', message: '将关闭当前窗口并启动新版本 v9.9.9。\n\n（本软件不保存你的文档，不会丢失内容。）继续吗？' }]);
    done();
  });
});

describe('starting a job', () => {
  test('the force confirmation, the form sent, and a refused start in the error view', async (t) => {
    let answer = true;
    const { page, dialogs, done } = await openPage(t, { onDialog: (d) => (answer ? d.accept() : d.dismiss()) });
    const posts = recordPosts(page);
    await page.route('**/api/compress?*', (r) => r.fulfill({ json: { ok: false, error: '磁盘满了' } }));
    await choose(page, [textFile('a.docx')]);
    await page.locator('#force').check();
    answer = false;
    await page.click('#startBtn');
    assert.deepEqual(dialogs.pop(), { type: 'confirm', message: '已勾选"允许牺牲清晰度达到目标"，但没有填目标体积(MB)。\n\n不填目标体积时该选项不会触发自动降档，只会按所选档位压缩。\n\n继续吗？' });
    await page.waitForTimeout(100);
    assert.deepEqual(posts, []);

    answer = true;
    await page.click('#startBtn');
    await page.locator('.errview').waitFor();
    assert.equal(await text(page, '.errview'), '✗ 出错了\n启动失败：磁盘满了');
    assert.equal(await visible(page, '#progress'), false);
    assert.equal(await text(page, '#startBtn'), '开始压缩');
    assert.equal(await page.locator('#startBtn').isEnabled(), true);
    assert.deepEqual(posts.pop(), { name: 'a.docx', mode: 'balanced', target: '0', force: '1', fonts: 'auto' });
    assert.equal(dialogs.pop().type, 'confirm');

    // A target: no question. "clean": no question whatever force says.
    await page.fill('#target', '12.5');
    await page.click('#startBtn');
    await page.waitForFunction(() => !document.getElementById('startBtn').disabled);
    await page.click('#modes [data-v=clean]');
    await page.locator('#rmFonts').uncheck();
    await page.click('#startBtn');
    await page.waitForFunction(() => !document.getElementById('startBtn').disabled);
    assert.deepEqual(posts, [
      { name: 'a.docx', mode: 'balanced', target: '12.5', force: '1', fonts: 'auto' },
      { name: 'a.docx', mode: 'clean', target: '12.5', force: '1', fonts: '' },
    ]);
    assert.deepEqual(dialogs, []);
    done();
  });

  test('a damaged file: the service\'s refusal in the error view', async (t) => {
    const { page, done } = await openPage(t);
    await choose(page, [fileFrom('broken/closedxml_~$LoadPivotTables.xlsx', 'damaged.xlsx')]);
    await page.click('#startBtn');
    await page.locator('.errview').waitFor();
    assert.equal(await text(page, '.errview div'),
      '启动失败：这个文件已损坏，或不是有效的 Office 文档（可能下载不完整、被改过扩展名）。请重新获取原文件后再试');
    done();
  });

  test('upload progress, and a file over the limit refused before it is sent', async (t) => {
    const { page, context, done } = await openPage(t);
    // 6 MB at 2 MB/s: the upload takes a few seconds and reports progress.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024 });
    const junk = { name: 'big.docx', mimeType: 'application/octet-stream', buffer: Buffer.alloc(6 << 20, 7) };
    await choose(page, [junk]);
    await page.click('#startBtn');
    await page.locator('.errview').waitFor({ timeout: 30000 });
    const seen = await page.evaluate(() => window.__overall);
    assert.ok(seen.some((s) => /^上传文件到本地处理引擎… \d+%（[\d.]+ [KM]B \/ 6\.0 MB）$/.test(s)), JSON.stringify(seen));
    assert.ok(seen.includes('文件已上传，正在检查…'), JSON.stringify(seen));
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

    // The page knows the service's limit: a file over it is never sent (the
    // limit is lowered here by serving the page with another figure).
    const small = await openPage(t, {
      beforeGoto: (p) => p.route((u) => new URL(u).pathname === '/', async (r) => {
        const res = await r.fetch();
        const body = (await res.text()).replace(/var MAX_UPLOAD = \d+;/, 'var MAX_UPLOAD = 2048;');
        await r.fulfill({ response: res, body });
      }),
    });
    const posts = recordPosts(small.page);
    await choose(small.page, [fileFrom('docx/docxrs_image.docx')]);
    await small.page.click('#startBtn');
    await small.page.locator('.errview').waitFor();
    assert.match(await text(small.page, '.errview div'), /^文件太大（\d+ KB），超过 2 KB 的上限，无法处理$/);
    assert.equal(posts.length, 0);
    small.done();
    done();
  });

  test('progress and result rendering of every job state', async (t) => {
    let job = null;
    const { page, done } = await openPage(t, {
      beforeGoto: async (p) => {
        await p.route('**/api/compress?*', (r) => r.fulfill({ json: { ok: true, id: 'j1' } }));
        await p.route('**/api/jobs/j1?*', (r) => (job === 'gone'
          ? r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' })
          : r.fulfill({ json: job })));
      },
    });
    const lines = () => page.locator('#plist .pline').evaluateAll((els) => els.map((e) => ({
      dim: e.classList.contains('dim'),
      text: e.innerText.replace(/\n+/g, ' | '),
      bar: e.querySelector('.bar > i')?.style.width ?? null,
    })));
    const overallIs = (s) => page.waitForFunction((s) => document.getElementById('overall').textContent === s, s);
    const presets = ['清晰优先', '均衡推荐', '极限压缩'];
    await page.click('#modes [data-v=all]');
    await choose(page, [textFile('deck.pptx')]);
    job = { stage: '排队中…', done: false, error: '', results: null, prepareStage: '', preparePct: 0 };
    await page.click('#startBtn');
    assert.equal(await text(page, '#startBtn'), '处理中…');
    await overallIs('排队中…');

    job = { ...job, stage: '分析图片 3/10…', prepareStage: '分析图片 3/10…', preparePct: 130,
      results: presets.map((p, i) => ({ preset: p, prog: 0, done: false, stage: `方案 ${i + 1}/3 排队中` })) };
    await overallIs('分析图片 3/10…');
    assert.deepEqual(await lines(), [
      { dim: false, text: '🔍 图片分析 | 100% | 分析图片 3/10…', bar: '100%' },
      ...presets.map((p) => ({ dim: true, text: `${p} | 0% | 等待分析完成…`, bar: '0%' })),
    ]);

    job = { ...job, stage: '共 3 个方案并行压缩中', prepareStage: '', preparePct: 100, results: [
      { preset: '清晰优先', prog: 100, done: true, stage: '完成' },
      { preset: '均衡推荐', prog: 42, done: false, stage: '压缩中 42%（5/12 张图）' },
      { preset: '<b>极限</b>', prog: -5, done: false, error: '<i>坏</i>' },
    ] };
    await overallIs('共 3 个方案并行压缩中（已完成 1/3）');
    await page.screenshot({ path: shotPath('running-zh'), fullPage: true });
    assert.deepEqual(await lines(), [
      { dim: false, text: '清晰优先 | ✅ 完成 | 等待其他方案…', bar: null },
      { dim: false, text: '均衡推荐 | 42% | 压缩中 42%（5/12 张图）', bar: '42%' },
      { dim: false, text: '<b>极限</b> | 0% | 排队中… | ✗ <i>坏</i>', bar: '0%' },
    ]);

    const fontHint = { size: '3.2 MB', names: 'Calibri、<Fancy>', system: false, err: '写入失败' };
    job = { ...job, done: true, stage: '完成', results: [
      { preset: '清晰优先', origMB: '2.0', newMB: '1.5', pct: '25', danger: 2, rated: 3, dlUrl: '/api/jobs/j1/dl?p=1', reportUrl: '/api/jobs/j1/dl?p=1r',
        warns: ['<img src=x onerror=alert(2)>'], fontHint, done: true },
      { preset: '均衡推荐', origMB: '2.0', newMB: '1.0', pct: '50', origBytes: 1960000, newBytes: 1040000, danger: 0, rated: 3,
        dlUrl: '/api/jobs/j1/dl?p=2', reportUrl: '', fontNote: '已移除嵌入字体（Arial），省约 0.4 MB', done: true },
      { preset: '极限压缩', error: '方案失败: 坏图', done: true },
    ] };
    await waitResults(page);
    assert.equal(await text(page, '#overall'), '✅ 压缩完成——点卡片按钮下载，建议打开 PowerPoint 抽查关键页');
    assert.equal(await page.locator('#plist .pline').count(), 0);
    const cards = await page.locator('.rcard').evaluateAll((els) => els.map((e) => e.innerText.replace(/\n+/g, ' | ')));
    assert.deepEqual(cards, [
      '清晰优先 | 原大小 | 2.0 MB | 压缩后 | 1.5 MB | 缩减 | ↓ 25% | 质量自检 | 🔴 2 张有风险 | ⚠ <img src=x onerror=alert(2)> | ' +
        '📎 文档嵌入了 3.2 MB 字体（Calibri、<Fancy>）。含非系统字体，移除后对方电脑缺这些字体时会用替代字体显示，版面可能变化。 | ' +
        '⚠ 刚才尝试移除失败：写入失败（原文件已保留，可截图发给作者） | 移除嵌入字体后再处理一次 | ⬇ 下载文件 | 📊 质量报告',
      '均衡推荐 | 推荐 | 原大小 | 2.0 MB | 压缩后 | 1.0 MB | 缩减 | ↓ 47% | 质量自检 | ✅ 0 风险 | ✅ 已移除嵌入字体（Arial），省约 0.4 MB | ⬇ 下载文件',
      '极限压缩 | ✗ 方案失败: 坏图',
    ]);
    await page.screenshot({ path: shotPath('results-rendering-zh'), fullPage: true });
    assert.equal(await page.locator('.rcard .badge').count(), 1);
    assert.equal(await page.locator('.rcard a[target=_blank]').getAttribute('href'), '/api/jobs/j1/dl?p=1r&lang=zh');
    assert.equal(await page.locator('img[src=x]').count(), 0);

    // Every result failed: the failure line.
    job = { ...job, results: [{ preset: '均衡推荐', error: '方案失败: x', done: true }] };
    await page.click('#startBtn');
    await waitResults(page);
    assert.equal(await text(page, '#overall'), '❌ 处理失败，没有生成可下载的文件');

    // Figures from the bytes: kilobytes under a megabyte, a result that grew
    // says so, and where nothing was rated there is no rating.
    job = { ...job, error: '', results: [
      { preset: '均衡推荐', origMB: '0.1', newMB: '0.1', pct: '-3', origBytes: 52000, newBytes: 53600, danger: 0, rated: 0,
        dlUrl: '/api/jobs/j1/dl?p=2', reportUrl: '', done: true },
      { preset: '只清文件信息', origMB: '0.0', newMB: '0.0', pct: '1', origBytes: 900, newBytes: 890, danger: 0,
        dlUrl: '/api/jobs/j1/dl?p=3', reportUrl: '', done: true },
    ] };
    await page.click('#startBtn');
    await waitResults(page);
    assert.deepEqual(await page.locator('.rcard .rows').evaluateAll((els) => els.map((e) => e.innerText.replace(/\n+/g, ' | '))), [
      '原大小 | 52 KB | 压缩后 | 54 KB | 变化 | 变大 3%',
      '原大小 | 1 KB | 压缩后 | 1 KB | 缩减 | ↓ 1%',
    ]);

    // An error before the end stops the polling in the error view.
    job = { stage: '失败', done: false, error: '分析文档失败: 坏包', results: null };
    await page.click('#startBtn');
    await page.locator('.errview').waitFor();
    assert.equal(await text(page, '.errview div'), '分析文档失败: 坏包');

    // A job the service no longer knows (it restarted) is over at once,
    // and the user can start again.
    job = 'gone';
    await page.click('#startBtn');
    await page.locator('.errview').waitFor();
    assert.equal(await text(page, '.errview div'), '这个任务已不存在（本地处理引擎可能重启过），请重新开始');
    assert.equal(await page.locator('#startBtn').isEnabled(), true);
    done();
  });
});

// The remaining tests run real jobs on corpus files.
describe('jobs', () => {
  test('a single .docx under "推荐均衡": progress, one card, a package that opens, the report', async (t) => {
    const { page, done } = await openPage(t);
    await choose(page, [fileFrom('docx/docxrs_image.docx')]);
    const polled = page.waitForResponse((r) => r.url().includes('/api/jobs/'));
    await page.click('#startBtn');
    assert.equal(await visible(page, '#progress'), true);
    await polled;
    await waitResults(page);
    // A small file is often done by the first poll: the progress states
    // themselves are rendered from scripted answers above.
    const seen = await page.evaluate(() => window.__overall);
    assert.equal(seen[0], '上传文件到本地处理引擎…');
    assert.equal(seen[seen.length - 1], '✅ 压缩完成——点卡片按钮下载，建议打开 Word 抽查关键页');
    assert.equal(await visible(page, '#progress'), true);
    assert.equal(await page.locator('.rcard').count(), 1);
    assert.equal(await page.locator('.rcard h3').textContent(), '均衡推荐推荐');
    assert.match(await text(page, '.rcard .rows'), /^原大小\s+\d+ KB\s+压缩后\s+\d+ KB\s+(缩减\s+↓ \d+%|变化\s+变大 \d+%)(\s+质量自检\s+(✅ 0 风险|🔴 \d+ 张有风险))?$/);
    await page.screenshot({ path: shotPath('results-zh'), fullPage: true });

    const dl = page.waitForEvent('download');
    await page.click('text=⬇ 下载文件');
    const file = await (await dl).path();
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.subarray(0, 2).toString(), 'PK');
    assert.ok(bytes.includes(Buffer.from('[Content_Types].xml')));
    assert.match((await dl).suggestedFilename(), /均衡版.*\.docx$/);

    const href = await page.locator('.rcard a', { hasText: '📊 质量报告' }).getAttribute('href');
    assert.match((await fetch(svc.url + href)).headers.get('content-type'), /^text\/html/);
    const popup = page.waitForEvent('popup');
    await page.click('text=📊 质量报告');
    const report = await popup;
    await report.waitForLoadState();
    assert.ok(report.url().endsWith(href));
    assert.ok((await report.locator('body').innerText()).length > 50);
    done();
  });

  test('"全部方案": three cards side by side, the recommended one marked', async (t) => {
    const { page, done } = await openPage(t);
    await page.click('#modes [data-v=all]');
    await choose(page, [fileFrom('docx/docxrs_image.docx')]);
    await page.click('#startBtn');
    await waitResults(page);
    assert.deepEqual(await page.locator('.rcard h3').allTextContents(), ['清晰优先', '均衡推荐推荐', '极限压缩']);
    const tops = await page.locator('.rcard').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
    assert.equal(new Set(tops).size, 1, 'cards not side by side');
    assert.equal(await page.locator('.rcard a', { hasText: '⬇ 下载文件' }).count(), 3);
    assert.equal(await page.locator('.rcard a', { hasText: '📊 质量报告' }).count(), 3);
    await page.screenshot({ path: shotPath('results-all-zh'), fullPage: true });
    done();
  });

  test('"只清信息": one card, a download and no report', async (t) => {
    const { page, done } = await openPage(t);
    const posts = recordPosts(page);
    await page.click('#modes [data-v=clean]');
    await choose(page, [fileFrom('docx/markitdown_test.docx')]);
    assert.equal(await text(page, '#startBtn'), '清除文件信息');
    await page.click('#startBtn');
    await waitResults(page);
    assert.equal(posts[0].mode, 'clean');
    assert.equal(await text(page, '#overall'), '✅ 文件信息已深度清除——点卡片按钮下载，可直接转发');
    assert.equal(await page.locator('.rcard').count(), 1);
    assert.match(await text(page, '.rcard h3'), /^(只清文件信息|移除嵌入字体 \+ 清文件信息)$/);
    assert.equal(await page.locator('.rcard a', { hasText: '⬇ 下载文件' }).count(), 1);
    assert.equal(await page.locator('.rcard a', { hasText: '📊 质量报告' }).count(), 0);
    // Nothing was rated, so there is no rating; how long results stay.
    assert.doesNotMatch(await text(page, '.rcard .rows'), /质量自检/);
    assert.equal(await text(page, '.keep'), '⏱ 结果在处理完成后保留 1 小时，之后自动删除，请及时下载。');

    // A result that has expired: the page says so and keeps the view.
    await page.route('**/api/jobs/*/dl*', (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }));
    await page.click('text=⬇ 下载文件');
    await page.waitForFunction(() => document.getElementById('overall').textContent.startsWith('⚠'));
    assert.equal(await text(page, '#overall'), '⚠ 下载失败：结果在处理完成后保留 1 小时，这份结果已删除，请重新处理');
    assert.equal(await page.locator('.rcard').count(), 1);
    done();
  });

  test('a batch with an unsupported file and a hostile name: one by one, then the summary', async (t) => {
    const { page, dialogs, done } = await openPage(t);
    const posts = recordPosts(page);
    await page.click('#modes [data-v=all]');
    await choose(page, [fileFrom('docx/docxrs_image.docx', kXssName), fileFrom('docx/markitdown_test.docx'), textFile('readme.txt')]);
    assert.equal(await text(page, '#fileName'),
      `📎 已选 2 个文件（共 264 KB）：${kXssName}、markitdown_test.docx（已忽略 1 个不支持的文件）`);
    assert.equal(await modeOn(page), 'balanced');
    await page.click('#startBtn');
    await waitResults(page);
    assert.deepEqual(posts.map((p) => [p.name, p.mode, p.target, p.force, p.fonts]), [
      [kXssName, 'balanced', '0', '0', 'auto'], ['markitdown_test.docx', 'balanced', '0', '0', 'auto']]);
    const seen = await page.evaluate(() => window.__overall);
    assert.ok(seen.includes(`批量处理 1/2：${kXssName} · 上传到本地处理引擎…`), JSON.stringify(seen));
    assert.ok(seen.some((s) => s.startsWith('批量处理 2/2：markitdown_test.docx · ')), JSON.stringify(seen));
    assert.equal(await visible(page, '#progress'), false);

    assert.match(await text(page, '.sumline'), /^✅ 已处理 2\/2 个文件：\d+(\.\d)? [KM]B → \d+(\.\d)? [KM]B（(↓|变大) \d+%）$/);
    assert.deepEqual(await page.locator('table.sum th').allInnerTexts(), ['文件', '压缩前', '压缩后', '缩减', '结果']);
    const first = page.locator('table.sum tbody tr').first().locator('td.fn');
    assert.equal(await first.innerText(), kXssName);
    assert.equal(await first.getAttribute('title'), kXssName);
    assert.equal(await page.locator('img[src=x]').count(), 0);
    await page.screenshot({ path: shotPath('batch-summary-zh'), fullPage: true });

    // Each row links its own quality report.
    const reports = await page.locator('table.sum td.res a', { hasText: '📊 质量报告' }).evaluateAll((els) => els.map((a) => a.getAttribute('href')));
    assert.equal(reports.length, 2);
    for (const href of reports) {
      assert.match(href, /^\/api\/jobs\/j\d+\/dl\?p=.+\.html&lang=zh$/);
      assert.match((await fetch(svc.url + href)).headers.get('content-type'), /^text\/html/);
    }
    await page.screenshot({ path: shotPath('batch-zip-zh'), fullPage: true });

    // "全部下载": one ZIP whose entries are the rows' own downloads.
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    const dl = page.waitForEvent('download');
    await page.click('text=⬇ 全部下载（2 个）');
    const zip = fs.readFileSync(await (await dl).path());
    assert.match((await dl).suggestedFilename(), /^Papertrim_批量结果_\d{8}_\d{6}\.zip$/);
    const rows = await page.locator('table.sum td.res a.dl').evaluateAll((els) => els.map((a) => a.getAttribute('href')));
    const entries = zipEntries(zip);
    assert.equal(entries.length, 2);
    for (let i = 0; i < 2; i++) {
      assert.match(entries[i].name, /_均衡版_\d{8}_\d{6}\.docx$/);
      assert.equal(entries[i].method, 0, 'stored');
      const want = Buffer.from(await (await fetch(svc.url + rows[i])).arrayBuffer());
      assert.ok(entries[i].data.equals(want), entries[i].name);
    }
    assert.equal(downloads.length, 1);

    // Results that went: the report link and the ZIP say so in the page and
    // keep the table.
    const state = fs.readdirSync(svc.tmp).find((n) => n.startsWith('papertrim-'));
    const firstJob = /\/api\/jobs\/(j\d+)\//.exec(reports[0])[1];
    fs.rmSync(path.join(svc.tmp, state, 'papertrim_' + firstJob, 'out'), { recursive: true });
    const kGone = '结果在处理完成后保留 1 小时，这份结果已删除，请重新处理';
    let pages = page.context().pages().length;
    await page.locator('table.sum td.res a', { hasText: '📊 质量报告' }).first().click();
    await page.waitForFunction(() => document.getElementById('overall').textContent.startsWith('⚠'));
    assert.equal(await text(page, '#overall'), '⚠ 打开质量报告失败：' + kGone);
    assert.equal(page.context().pages().length, pages, 'no tab opened');
    await page.evaluate(() => { document.getElementById('overall').textContent = ''; });
    await page.click('text=⬇ 全部下载（2 个）');
    await page.waitForFunction(() => document.getElementById('overall').textContent.startsWith('⚠'));
    assert.equal(await text(page, '#overall'), '⚠ 下载失败：' + kGone);
    assert.equal(await page.locator('table.sum tbody tr').count(), 2);
    // The other row's report still opens, in a tab of its own.
    const popup = page.waitForEvent('popup');
    await page.locator('table.sum td.res a', { hasText: '📊 质量报告' }).nth(1).click();
    const report = await popup;
    await report.waitForLoadState();
    assert.ok(report.url().endsWith(reports[1]));
    assert.equal(downloads.length, 1);
    assert.equal(dialogs.length, 0);
    done();
  });

  test('a document without pictures: the notice, and its switch to "clean" that starts at once', async (t) => {
    const { page, done } = await openPage(t);
    const posts = recordPosts(page);
    await choose(page, [fileFrom('docx/phpword_reader-comments.docx')]);
    await page.click('#startBtn');
    await waitResults(page);
    assert.equal(await text(page, '#overall'), '📄 这份文档里没有图片可压缩');
    assert.equal(await page.locator('.rcard').count(), 0);
    assert.equal(await text(page, '.notice'),
      '📄 这份文档里没有图片，没有可压缩的内容。\n如果只是想去掉作者、公司、修订记录等信息再转发，可以直接用「只清信息」。\n改用「只清信息」并开始');
    await page.click('text=改用「只清信息」并开始');
    assert.equal(await modeOn(page), 'clean');
    assert.equal(await stored(page, 'pt_mode'), 'clean');
    await page.locator('.rcard').waitFor({ timeout: kJobTimeout });
    await waitResults(page);
    assert.deepEqual(posts.map((p) => p.mode), ['balanced', 'clean']);
    assert.equal(await text(page, '.rcard h3'), '只清文件信息');
    done();
  });

  test('the font retry sends "all" for one submission only', async (t) => {
    const { page, done } = await openPage(t);
    const posts = recordPosts(page);
    await page.locator('#rmFonts').uncheck();
    await choose(page, [fileFrom('pptx/phppres_PPTX_InvalidImage.pptx')]);
    await page.click('#startBtn');
    await waitResults(page);
    assert.match(await text(page, '.rcard .box.font'), /^📎 文档嵌入了 \d+(\.\d)? [KM]B 字体（.+）。/);
    await page.click('text=移除嵌入字体后再处理一次');
    await page.waitForFunction(() => document.getElementById('startBtn').disabled);
    await waitResults(page);
    await page.click('#startBtn');
    await page.waitForFunction(() => document.getElementById('startBtn').disabled);
    await waitResults(page);
    assert.deepEqual(posts.map((p) => p.fonts), ['', 'all', '']);
    done();
  });
});

// ---- the page in English

// The Chinese characters of the page's visible text, its title, and the
// tooltips, labels and placeholders of what is shown, each with the text
// it stood in; text marked as Chinese (the switch's own "中文") and the
// strings in `allowed` (names of files the test chose) are left out.
function chineseOnScreen(page, allowed = []) {
  return page.evaluate((allowed) => {
    const han = /[\u3000-\u9fff\uff00-\uffef]/;
    const found = [];
    const note = (s) => {
      const rest = allowed.reduce((acc, a) => acc.split(a).join(''), s || '');
      if (han.test(rest)) found.push(rest.trim());
    };
    const counts = (el) => el && !el.closest('[lang^="zh"], script, style') && el.checkVisibility();
    note(document.title);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (counts(n.parentElement)) note(n.textContent);
    }
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
      if (!counts(el)) continue;
      for (const a of ['title', 'aria-label', 'placeholder', 'alt']) note(el.getAttribute(a));
    }
    return found;
  }, allowed);
}

// Serves the page with `edit` applied to its text.
const servedWith = (edit) => (p) => p.route((u) => new URL(u).pathname === '/', async (r) => {
  const res = await r.fetch();
  await r.fulfill({ response: res, body: edit(await res.text()) });
});

// The service's requests of a context that lack lang=<lang>.
function recordLangless(context, lang) {
  const bad = [];
  context.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') && u.searchParams.get('lang') !== lang) bad.push(`${r.method()} ${u.pathname}${u.search}`);
  });
  return bad;
}

describe('English page', () => {
  test('idle and chosen files: English words only, in a wide and a narrow window', async (t) => {
    const { page, dialogs, done } = await openPage(t, { locale: 'en-US' });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.title(), 'Papertrim · Smart document compression');
    assert.equal(await text(page, 'h1'), 'Papertrim document compressionv1.7.1');
    assert.equal(await text(page, '#fileLabel'), '① Choose files (.docx / .xlsx / .pptx and their macro-enabled and template forms)');
    assert.equal(await text(page, '#startBtn'), 'Compress');
    assert.equal(await text(page, 'footer'), 'Papertrim v1.7.1 · 🔄 Check for updates');
    assert.equal(await page.locator('#target').getAttribute('placeholder'), 'Auto');
    assert.equal(await page.locator('#langs [data-lang=en]').getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await chineseOnScreen(page), []);
    await page.screenshot({ path: shotPath('idle-en'), fullPage: true });

    await choose(page, [textFile('a.docx')]);
    assert.equal(await text(page, '#fileName'), '📎 a.docx (1 KB)');
    await page.click('#modes [data-v=clean]');
    assert.equal(await text(page, '#startBtn'), 'Clean the file');
    await choose(page, ['1.docx', '2.docx', '3.pptx', '4.xlsx', 'x.txt'].map((n) => textFile(n)));
    assert.equal(await text(page, '#fileName'),
      '📎 4 files chosen (1 KB in all): 1.docx, 2.docx, 3.pptx and more (skipped 1 unsupported)');
    assert.equal(await text(page, '#startBtn'), 'Clean 4 files');
    await page.click('#modes [data-v=balanced]');
    assert.equal(await text(page, '#startBtn'), 'Compress 4 files');
    assert.deepEqual(await chineseOnScreen(page), []);

    await page.setViewportSize({ width: 380, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `horizontal overflow of ${overflow}px`);
    await page.screenshot({ path: shotPath('narrow-en'), fullPage: true });
    assert.equal(dialogs.length, 0);
    done();
  });

  test('every state the page draws from scripted answers, in English', async (t) => {
    let job = null;
    const offer = { hasUpdate: true, version: '9.9.9', url: 'https://example.invalid/P.zip', size: 31457280, notes: 'Fixes' };
    const { page, context, done } = await openPage(t, {
      locale: 'en-US',
      onDialog: (d) => d.accept(),
      beforeGoto: async (p) => {
        // A table entry the service would name its recommended preset by,
        // and a lower upload limit.
        await servedWith((body) => body.replace('  var LANG_KEY',
          '  TEXTS.zh["test.preset"] = "均衡推荐"; TEXTS.en["test.preset"] = "Balanced";\n  var LANG_KEY')
          .replace(/var MAX_UPLOAD = \d+;/, 'var MAX_UPLOAD = 2048;'))(p);
        await p.route('**/api/update/check*', (r) => r.fulfill({ json: offer }));
        await p.route('**/api/compress?*', (r) => r.fulfill({ json: { ok: true, id: 'j1' } }));
        await p.route('**/api/jobs/j1?*', (r) => r.fulfill({ json: job }));
      },
    });
    const langless = recordLangless(context, 'en');
    assert.equal(await text(page, '#updBar .t'), '🎉 New version v9.9.9 (30.0 MB) · Fixes');
    assert.equal(await text(page, '#updBar .m'), 'Download update');
    assert.equal(await page.locator('#updBar .x').getAttribute('title'), "Don't show again for now");
    await page.click('#updBar .x');

    await page.click('#modes [data-v=all]');
    await choose(page, [textFile('deck.pptx')]);
    const overallIs = (s) => page.waitForFunction((s) => document.getElementById('overall').textContent === s, s);
    job = { stage: 'Analysing pictures 3/10…', done: false, error: '', prepareStage: 'Analysing pictures 3/10…', preparePct: 30,
      results: ['Clarity', 'Balanced', 'Smallest'].map((p) => ({ preset: p, prog: 0, done: false })) };
    await page.click('#startBtn');
    assert.equal(await text(page, '#startBtn'), 'Working…');
    assert.equal(await text(page, '#cancelBtn'), 'Cancel');
    await overallIs('Analysing pictures 3/10…');
    assert.equal(await page.locator('#plist .pline').first().innerText(), '🔍 Picture analysis\n30%\nAnalysing pictures 3/10…');
    job = { ...job, stage: 'Compressing 3 versions', prepareStage: '', results: [
      { preset: 'Clarity', prog: 100, done: true, stage: 'Done' },
      { preset: 'Balanced', prog: 42, done: false },
      { preset: 'Smallest', prog: 5, done: false, stage: 'Compressing 5%' },
    ] };
    await overallIs('Compressing 3 versions (1 of 3 done)');
    assert.deepEqual(await page.locator('#plist .pline').evaluateAll((els) => els.map((e) => e.innerText.replace(/\n+/g, ' | '))), [
      'Clarity | ✅ Done | Waiting for the other versions…', 'Balanced | 42% | Queued…', 'Smallest | 5% | Compressing 5%']);
    assert.deepEqual(await chineseOnScreen(page, ['deck.pptx']), []);
    await page.screenshot({ path: shotPath('running-en'), fullPage: true });

    job = { ...job, done: true, stage: 'Done', results: [
      { preset: 'Clarity', origMB: '2.0', newMB: '1.5', pct: '25', danger: 2, rated: 3, dlUrl: '/api/jobs/j1/dl?p=1', reportUrl: '/api/jobs/j1/dl?p=1r',
        fontHint: { size: '3.2 MB', names: 'Calibri', system: true, err: 'disk full' }, done: true },
      { preset: 'Balanced', origMB: '2.0', newMB: '2.1', pct: '-5', origBytes: 1960000, newBytes: 2058000, danger: 0, rated: 3,
        dlUrl: '/api/jobs/j1/dl?p=2', reportUrl: '', done: true },
      { preset: 'Smallest', error: 'Preset failed: bad picture', done: true },
    ] };
    await waitResults(page);
    assert.equal(await text(page, '#overall'), '✅ Done. Download from the cards, and check a few key pages in PowerPoint.');
    assert.deepEqual(await page.locator('.rcard').evaluateAll((els) => els.map((e) => e.innerText.replace(/\n+/g, ' | '))), [
      'Clarity | Original | 2.0 MB | Compressed | 1.5 MB | Saved | ↓ 25% | Quality check | 🔴 2 at risk | ' +
        '📎 The document embeds 3.2 MB of fonts (Calibri). They come with Windows or Office, so removing them hardly changes how it looks. | ' +
        '⚠ Removing them just now failed: disk full (the original file is kept; a screenshot of this helps the author) | ' +
        'Remove embedded fonts and run again | ⬇ Download file | 📊 Quality report',
      'Balanced | Recommended | Original | 2.0 MB | Compressed | 2.1 MB | Change | 5% larger | Quality check | ✅ No risk | ⬇ Download file',
      'Smallest | ✗ Preset failed: bad picture',
    ]);
    assert.equal(await page.locator('.rcard a[data-report]').getAttribute('href'), '/api/jobs/j1/dl?p=1r&lang=en');
    assert.equal(await text(page, '.keep'), '⏱ Results are kept for 1 h after processing, then deleted. Download them soon.');
    assert.deepEqual(await chineseOnScreen(page, ['deck.pptx']), []);
    await page.screenshot({ path: shotPath('results-rendering-en'), fullPage: true });

    // A cancelled job, in the service's English word for it.
    job = { stage: 'Cancelled', done: true, error: 'Cancelled', results: [{ preset: 'Balanced', error: 'Cancelled', done: true }] };
    await page.click('#startBtn');
    await page.locator('#cancelNote').waitFor();
    assert.equal(await text(page, '#cancelNote'), '🚫 Cancelled. The uploaded file and everything made from it have been deleted.');

    // The page's own failures.
    job = 'gone';
    await page.unroute('**/api/jobs/j1?*');
    await page.route('**/api/jobs/j1?*', (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }));
    await page.click('#startBtn');
    await page.locator('.errview').waitFor();
    assert.equal(await text(page, '.errview'),
      '✗ Something went wrong\nThis job no longer exists (the local engine may have restarted). Please start again.');
    assert.deepEqual(await chineseOnScreen(page, ['deck.pptx']), []);
    await page.screenshot({ path: shotPath('error-en'), fullPage: true });
    await choose(page, [textFile('big.docx', 'x'.repeat(3000))]);
    await page.click('#startBtn');
    await page.waitForFunction(() => document.querySelector('.errview div').textContent.startsWith('The file'));
    assert.equal(await text(page, '.errview div'), 'The file is too large (3 KB); the limit is 2 KB');
    assert.deepEqual(langless, []);
    done();
  });

  test('the switch changes the words at once, and the choice outlives a reload', async (t) => {
    const requests = [];
    const job = (lang) => ({ done: true, error: '', stage: '', results: [
      { preset: lang === 'en' ? 'Clean only' : '只清文件信息', origMB: '0.1', newMB: '0.1', pct: '2', origBytes: 90000, newBytes: 88000,
        danger: 0, dlUrl: '/api/jobs/j1/dl?p=3', reportUrl: '', done: true },
    ] });
    const { page, done } = await openPage(t, {
      beforeGoto: async (p) => {
        await p.route('**/api/compress?*', (r) => r.fulfill({ json: { ok: true, id: 'j1' } }));
        await p.route('**/api/jobs/j1?*', (r) => {
          const lang = new URL(r.request().url()).searchParams.get('lang');
          requests.push(lang);
          return r.fulfill({ json: job(lang) });
        });
      },
    });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await page.click('#modes [data-v=clean]');
    await choose(page, [textFile('合同.docx')]);
    await page.click('#startBtn');
    await waitResults(page);
    assert.equal(await text(page, '.rcard h3'), '只清文件信息');
    assert.equal(await text(page, '#overall'), '✅ 文件信息已深度清除——点卡片按钮下载，可直接转发');

    await page.click('#langs [data-lang=en]');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.title(), 'Papertrim · Smart document compression');
    assert.equal(await text(page, '#fileName'), '📎 合同.docx (1 KB)');
    assert.equal(await text(page, '#startBtn'), 'Clean the file');
    assert.equal(await text(page, '#overall'), '✅ File information removed. Download it from the card; it is ready to share.');
    assert.match(await text(page, '.rcard .rows'), /^Original\s+90 KB\s+Compressed\s+88 KB\s+Saved\s+↓ 2%$/);
    // The job's own words come again, from the service, in English.
    await page.waitForFunction(() => document.querySelector('.rcard h3').textContent === 'Clean only');
    assert.equal(requests[requests.length - 1], 'en');
    assert.equal(await page.locator('.rcard a[data-dl]').getAttribute('href'), '/api/jobs/j1/dl?p=3&lang=en');
    assert.deepEqual(await chineseOnScreen(page, ['合同.docx']), []);
    assert.equal(await stored(page, 'papertrim.lang'), 'en');

    // Remembered, over the browser's Chinese.
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await text(page, '#startBtn'), 'Clean the file');
    assert.equal(await page.locator('#langs [data-lang=en]').getAttribute('aria-pressed'), 'true');
    await page.click('#langs [data-lang=zh]');
    assert.equal(await text(page, 'h1'), 'Papertrim 智能文档压缩v1.7.1');
    assert.equal(await stored(page, 'papertrim.lang'), 'zh');
    await page.reload();
    assert.equal(await text(page, '#startBtn'), '清除文件信息');
    done();
  });

  // The service's side of the page's language: its own texts in the
  // language the page asks for.
  test('the service answers in English: a rejected upload and the words on legacy files', async (t) => {
    const { page, context, dialogs, done } = await openPage(t, { locale: 'en-US' });
    const langless = recordLangless(context, 'en');
    await choose(page, [textFile('notes.txt')]);
    const alert = dialogs.pop();
    assert.ok(alert.message.startsWith('Papertrim takes Word / Excel / PowerPoint documents ' +
      '(.docx / .xlsx / .pptx and their macro-enabled and template forms); legacy .doc / .xls / .ppt files '), alert.message);
    await choose(page, [textFile('notes.docx', 'plain text, not a package\n')]);
    await page.click('#startBtn');
    await page.locator('.errview').waitFor();
    const why = await text(page, '.errview div');
    assert.ok(why.startsWith('Could not start: ') && why.length > 'Could not start: '.length, why);
    assert.deepEqual(langless, []);
    assert.deepEqual([alert.message, why].filter((s) => /[\u3000-\u9fff\uff00-\uffef]/.test(s)), [], 'Chinese from the service');
    await choose(page, [textFile('old.doc')]);
    assert.equal(await visible(page, '#legacyHint'), true);
    assert.deepEqual(await chineseOnScreen(page, ['old.doc']), []);
    done();
  });

  test('a real job from the English page: its results, report link and download, every call in English', async (t) => {
    const { page, context, done } = await openPage(t, { locale: 'en-US' });
    const langless = recordLangless(context, 'en');
    await choose(page, [fileFrom('docx/docxrs_image.docx')]);
    await page.click('#startBtn');
    await waitResults(page);
    const seen = await page.evaluate(() => window.__overall);
    assert.equal(seen[0], 'Uploading the file to the local engine…');
    assert.equal(await text(page, '#overall'), '✅ Done. Download from the cards, and check a few key pages in Word.');
    assert.match(await text(page, '.rcard .rows'),
      /^Original\s+\d+ KB\s+Compressed\s+\d+ KB\s+(Saved\s+↓ \d+%|Change\s+\d+% larger)(\s+Quality check\s+(✅ No risk|🔴 \d+ at risk))?$/);
    const href = await page.locator('.rcard a[data-report]').getAttribute('href');
    assert.match(href, /&lang=en$/);
    const popup = page.waitForEvent('popup');
    await page.click('text=📊 Quality report');
    const report = await popup;
    await report.waitForLoadState();
    assert.ok(report.url().endsWith(href));
    const dl = page.waitForEvent('download');
    await page.click('text=⬇ Download file');
    assert.equal(fs.readFileSync(await (await dl).path()).subarray(0, 2).toString(), 'PK');
    await page.screenshot({ path: shotPath('results-en'), fullPage: true });
    assert.deepEqual(langless, []);
    // The service's words on the card (the preset's name, its notes).
    assert.deepEqual(await chineseOnScreen(page, ['docxrs_image.docx']), []);
    done();
  });
});
