// The Alerts page in real Chromium against the real server binary: channels made and edited
// through each kind's form (secrets write-only, refusals shown at their field), a test sent to
// a webhook receiver on loopback, an override set, a firing alert's badge on its tile and its
// entry in the list, and the page's accessibility.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { Server, axeViolations, launchBrowser, openPage, report, tile, waitFor } from './harness.mjs';


let server;
let browser;
let receiver;
const received = []; // the webhook requests, bodies parsed

before(async () => {
  receiver = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      try {
        received.push({ method: req.method, url: req.url, body: JSON.parse(body) });
      } catch {
        received.push({ method: req.method, url: req.url, body: null });
      }
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((res) => receiver.listen(0, '127.0.0.1', res));
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((res) => (receiver ? receiver.close(res) : res()));
});

async function openAlerts(page) {
  await page.click('#open-alerts');
  await page.waitForSelector('#alerts[open]');
  await page.waitForFunction(() => document.querySelector('#alert-channel-kind').options.length > 0
    && document.querySelector('#alert-override-agent').options.length > 0);
}

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return `${el.closest('tr')?.dataset.id ?? ''}|${el.id || el.className}`;
});

// Every violation axe finds in the open Alerts page, whatever its impact.
const alertsViolations = (page, what) => axeViolations(page, what, '#alerts');

// Fills the channel form: name, kind, then each member's field (a select for "security").
async function fillChannel(page, name, kind, members) {
  await page.fill('#alert-channel-name', name);
  await page.selectOption('#alert-channel-kind', kind);
  for (const [key, value] of Object.entries(members)) {
    const sel = `#alert-f-${key}`;
    if (await page.locator(sel).evaluate((el) => el.tagName === 'SELECT')) await page.selectOption(sel, value);
    else await page.fill(sel, value);
  }
}

const stored = (name) => JSON.parse(server.sql(`SELECT settings FROM alert_channels WHERE name = '${name}'`) || 'null');

test('alerts page: channel made in its form and tested, edited keeping its secret, an override, a firing alert badged and listed', async () => {
  const GiB = 1024 ** 3;
  await server.report(report('nas', { hdd_used: 60 * GiB, hdd_free: 40 * GiB, hdd_total: 100 * GiB }));
  await waitFor(async () => ((await server.json('/api/agents')) || []).some((a) => a.id === 'nas'),
    { what: 'agent nas stored' });
  const page = await openPage(browser.context, server.url);
  await tile(page, 'nas').waitFor();
  await openAlerts(page);

  // A webhook channel, made in its form; its secret URL never shows again.
  const hookURL = `http://127.0.0.1:${receiver.address().port}/hook/s3cret-part`;
  await fillChannel(page, 'phone', 'webhook', { url: hookURL });
  assert.equal(await page.getAttribute('#alert-f-url', 'type'), 'password');
  await page.click('#alert-channel-add');
  const row = page.locator('.alert-channel', { hasText: 'phone' });
  await row.waitFor();
  const id = await row.getAttribute('data-id');
  // Focus lands on the saved channel's row; the form is empty again.
  assert.equal(await focused(page), `${id}|edit-channel`);
  assert.equal(await page.inputValue('#alert-channel-name'), '');
  assert.equal(await page.inputValue('#alert-f-url'), '');
  assert.ok(!(await page.locator('#alerts').innerText()).includes('s3cret-part'));

  await row.locator('.send-test').click();
  await waitFor(async () => (await row.locator('.test-result').getAttribute('data-outcome')) === 'delivered',
    { what: 'test delivered' });
  assert.equal(await row.locator('.test-result').innerText(), 'Delivered (HTTP 200)');
  await waitFor(() => received.some((r) => r.body?.rule === 'test'), { what: 'test message received' });
  assert.equal(received[0].method, 'POST');
  assert.equal(received[0].url, '/hook/s3cret-part');

  // Edited: renamed and switched off and on again, the URL left as stored. The form says a
  // URL is stored (by its origin only) and shows no part of its secret.
  await row.locator('.edit-channel').click();
  assert.equal(await focused(page), '|alert-channel-name');
  assert.equal(await page.inputValue('#alert-f-url'), '');
  assert.match(await page.locator('#alert-f-url-hint').innerText(), /^Stored \(http:\/\/127\.0\.0\.1:\d+\/\*{8}\)\. Leave empty to keep it\.$/);
  assert.ok(!(await page.locator('#alerts').innerText()).includes('s3cret-part'));
  await page.fill('#alert-channel-name', 'pager');
  await page.click('#alert-channel-add');
  const edited = page.locator(`.alert-channel[data-id="${id}"]`, { hasText: 'pager' });
  await edited.waitFor();
  assert.deepEqual(stored('pager'), { url: hookURL });
  const before = received.length;
  await edited.locator('.send-test').click();
  await waitFor(async () => (await edited.locator('.test-result').getAttribute('data-outcome')) === 'delivered',
    { what: 'test after the edit delivered' });
  await waitFor(() => received.length > before, { what: 'second test received' });
  assert.equal(received.at(-1).url, '/hook/s3cret-part');

  // An override: disk alerts for nas from 50 % on.
  await page.selectOption('#alert-override-agent', 'nas');
  await page.fill('input[name="ov-disk-threshold"]', '50');
  await page.click('#alert-override-save');
  await waitFor(async () => {
    const r = await server.json('/api/alerts/rules/nas');
    return r.override?.disk?.threshold === 50;
  }, { what: 'override stored' });

  // nas at 60 %: the alert fires at once; its tile gets a badge, the list an entry.
  await server.report(report('nas', { hdd_used: 60 * GiB, hdd_free: 40 * GiB, hdd_total: 100 * GiB }));
  const badge = tile(page, 'nas').locator('.badge');
  await badge.waitFor({ state: 'visible', timeout: 15000 });
  assert.equal(await badge.innerText(), 'Alerts');
  await page.locator('#alert-recent li', { hasText: 'nas: disk 60% (threshold 50%)' }).waitFor({ timeout: 10000 });
  await waitFor(() => received.some((r) => r.body?.rule === 'disk' && r.body?.state === 'firing'),
    { what: 'alert received', timeoutMs: 15000 });

  // The page with a channel, rules and a firing alert, in both schemes.
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    found.push(...await alertsViolations(page, `${scheme} alerts`));
  }
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(found, []);

  // A reload shows the badge again, from the server's state.
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await tile(page, 'nas').locator('.badge').waitFor({ state: 'visible', timeout: 10000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Each kind's fields, as typed, and the settings a GET then shows (secrets masked).
const KINDS = [
  ['webhook', { url: 'http://127.0.0.1:9/hooks/hook-secret', ca_file: '/etc/ssl/lab-ca.pem' },
    { url: 'http://127.0.0.1:9/********', ca_file: '/etc/ssl/lab-ca.pem' }, ['hook-secret']],
  ['ntfy', { url: 'https://ntfy.example.net/topic-secret', token: 'tk_ntfy-secret', priority: '5' },
    { url: 'https://ntfy.example.net/********', token: '********', priority: 5 }, ['topic-secret', 'tk_ntfy-secret']],
  ['gotify', { url: 'https://gotify.example.net', token: 'gotify-secret', priority: '0' },
    { url: 'https://gotify.example.net', token: '********', priority: 0 }, ['gotify-secret']],
  ['discord', { url: 'https://discord.example.net/api/webhooks/1/discord-secret' },
    { url: 'https://discord.example.net/********' }, ['discord-secret']],
  ['slack', { url: 'https://hooks.example.net/services/slack-secret' },
    { url: 'https://hooks.example.net/********' }, ['slack-secret']],
  ['telegram', { token: '123456:tgSecret', chat_id: '-1001234567' },
    { token: '********', chat_id: -1001234567 }, ['tgSecret']],
  ['telegram', { token: '123457:tgSecret2', chat_id: '@lab_alerts', api_url: 'https://tg.example.net' },
    { token: '********', chat_id: '@lab_alerts', api_url: 'https://tg.example.net' }, ['tgSecret2']],
  ['email', {
    host: 'smtp.example.net', security: 'tls', port: '465', username: 'monitor', password: 'mail-secret',
    from: 'monitor@example.net', to: 'a@example.net, b@example.net',
  }, {
    host: 'smtp.example.net', security: 'tls', port: 465, username: 'monitor', password: '********',
    from: 'monitor@example.net', to: ['a@example.net', 'b@example.net'],
  }, ['mail-secret']],
];

test('each kind\'s form stores its members; secrets stay write-only; refusals show at their field', async () => {
  const page = await openPage(browser.context, server.url);
  await openAlerts(page);
  const dialogText = () => page.locator('#alerts').innerText();
  const inputValues = () => page.locator('#alert-channel-form input').evaluateAll((els) => els.map((e) => e.value).join(' '));
  const byName = async (name) => (await server.json('/api/alerts/channels')).find((c) => c.name === name);

  for (const [i, [kind, typed, shown, secrets]] of KINDS.entries()) {
    const name = `${kind}-${i}`;
    await fillChannel(page, name, kind, typed);
    await page.click('#alert-channel-add');
    await page.locator('.alert-channel', { hasText: name }).waitFor();
    const c = await byName(name);
    assert.equal(c.kind, kind, name);
    assert.deepEqual(c.settings, shown, name);
    // Saved again unchanged from the edit form: every secret kept, none shown.
    await page.locator('.alert-channel', { hasText: name }).locator('.edit-channel').click();
    const values = await inputValues();
    for (const s of secrets) {
      assert.ok(!values.includes(s) && !(await dialogText()).includes(s), `${name}: ${s} shown`);
    }
    const before = stored(name);
    await page.click('#alert-channel-add');
    await waitFor(async () => (await page.inputValue('#alert-channel-name')) === '', { what: `${name} saved` });
    assert.equal(await page.locator('#alert-channel-msg').innerText(), '', name);
    assert.deepEqual(stored(name), before, name);
  }

  // The email form with every field, the one with the most, passes axe as well.
  await page.selectOption('#alert-channel-kind', 'email');
  assert.deepEqual(await alertsViolations(page, 'email form'), []);

  // Refusals: the server's reason next to the field it names, that field marked and focused.
  const refusals = [
    ['ntfy', { url: 'https://ntfy.example.net/t', priority: '9' }, 'priority', 'must be an integer from 1 to 5'],
    ['webhook', { url: 'ftp://example.net/x' }, 'url', 'must be an http:// or https:// URL'],
    ['gotify', { url: 'https://gotify.example.net' }, 'token', 'needed'],
    ['email', { host: 'smtp.example.net', security: 'none', username: 'u', password: 'p', from: 'a@example.net', to: 'b@example.net' },
      'password', 'needs security "starttls" or "tls"'],
    ['email', { host: 'smtp.example.net', from: 'a@example.net', to: 'b@example.net, not-an-address' },
      'to', 'must hold e-mail addresses such as you@example.org'],
  ];
  for (const [kind, typed, key, why] of refusals) {
    await page.selectOption('#alert-channel-kind', kind === 'slack' ? 'discord' : 'slack'); // a fresh form
    await fillChannel(page, `bad-${kind}`, kind, typed);
    await page.click('#alert-channel-add');
    const err = page.locator(`#alert-f-${key}-error`);
    await waitFor(async () => (await err.innerText()) === why, { what: `${kind} ${key} refusal` });
    assert.equal(await page.getAttribute(`#alert-f-${key}`, 'aria-invalid'), 'true');
    assert.equal(await focused(page), `|alert-f-${key}`);
    assert.match(await page.locator('#alert-channel-msg').innerText(), new RegExp(`^Not saved: .+: ${why.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    assert.equal(await byName(`bad-${kind}`), undefined);
  }
  assert.deepEqual(await alertsViolations(page, 'refused form'), []);
  // The name: none at all (the page's own check), then one of 60 letters of 2 bytes each.
  for (const [name, why] of [['', 'needed'], ['é'.repeat(60), 'want 1 to 100 bytes']]) {
    await page.fill('#alert-channel-name', name);
    await page.click('#alert-channel-add');
    await waitFor(async () => (await page.locator('#alert-channel-name-error').innerText()) === why, { what: `name ${why}` });
    assert.equal(await focused(page), '|alert-channel-name');
  }

  // An optional secret removed on request; a required one left empty is kept.
  await page.locator('.alert-channel', { hasText: 'ntfy-1' }).locator('.edit-channel').click();
  await page.check('#alert-f-token-clear');
  await page.click('#alert-channel-add');
  await waitFor(async () => (await byName('ntfy-1')).settings.token === '', { what: 'token removed' });
  assert.deepEqual(stored('ntfy-1'), { url: 'https://ntfy.example.net/topic-secret', token: '', priority: 5 });

  // Moved to another kind, a channel keeps none of the old kind's secrets.
  const hook = page.locator('.alert-channel', { hasText: 'webhook-0' });
  await hook.locator('.edit-channel').click();
  await page.selectOption('#alert-channel-kind', 'discord');
  assert.equal(await page.getAttribute('#alert-f-url', 'aria-required'), 'true');
  await page.click('#alert-channel-add');
  await waitFor(async () => (await page.locator('#alert-f-url-error').innerText()) === 'needed', { what: 'new kind\'s URL asked for' });
  await page.click('#alert-channel-cancel');
  assert.equal(await focused(page), `${await hook.getAttribute('data-id')}|edit-channel`);
  assert.equal((await byName('webhook-0')).kind, 'webhook');

  // A delete moves focus to the channel that took its place, the last one's to the one before.
  const ids = await page.locator('.alert-channel').evaluateAll((rows) => rows.map((r) => r.dataset.id));
  await page.locator(`.alert-channel[data-id="${ids[1]}"] .delete-channel`).click();
  await waitFor(async () => (await focused(page)) === `${ids[2]}|edit-channel`, { what: 'focus after a delete' });
  await page.locator(`.alert-channel[data-id="${ids.at(-1)}"] .delete-channel`).click();
  await waitFor(async () => (await focused(page)) === `${ids.at(-2)}|edit-channel`, { what: 'focus after the last delete' });
  assert.deepEqual(page.errors, []);
  await page.close();
});
