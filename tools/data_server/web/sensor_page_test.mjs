// A sensor's page in a real browser (Debian's headless Chromium, driven by playwright-core)
// in a time zone that is not the server's, against the real data-server filled by the real
// shuttle: a pen with days of history, injection by its thresholds and by hand and a silent
// gap, and a pen of a few minutes. One browser and one server for the whole file.
//
//   DATA_SERVER=build/host/bin/data-server SHUTTLE=build/host/bin/shuttle \
//   DATA_SERVER_NPM_DIR=build/host/data_server_web node --test sensor_page_test.mjs
//
// DATA_SERVER_SCREENSHOT_DIR, when set, receives sensor.png.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {launchBrowser, pageProblems, startDataServer, stopAll} from './browser_support.mjs';

const dataServer = process.env.DATA_SERVER;
const shuttle = process.env.SHUTTLE;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'farm-sensor-'));
// Generous: only a hang fails on these.
const hang = 60000;
// The browser's zone: a fixed offset of five and a half hours, so that its days are not the
// server's UTC days.
const zone = 'Asia/Kolkata';
const zoneOffset = 5.5 * 3600;
const interval = 300;
const north = {location: 'pens/north', logger: 5, sensor: 0};
const young = {location: 'pens/young', logger: 5, sensor: 2};
const quiet = {location: 'pens/quiet', logger: 6, sensor: 0};

let server;
let browser;

const now = Math.floor(Date.now() / 1000);
// The quiet pen reported for a day and has been silent for two since.
const quietLatest = now - 2 * 86400;
// The start of the local day that holds t, back days before.
const localDay = (t, back) => Math.floor((t + zoneOffset) / 86400 - back) * 86400 - zoneOffset;
const at = (back, hours) => localDay(now, back) + hours * 3600;
// The local 12:00 of the day two back lies in the silent gap.
const gap = {from: at(2, 11), to: at(2, 13)};

// One reading every interval, as the station writes its data file.
function writeData(sensor, lines) {
  const file = `${sensor.location}_oxygen_${sensor.logger}_${sensor.sensor}.dat`;
  fs.mkdirSync(path.dirname(path.join(work, file)), {recursive: true});
  fs.writeFileSync(path.join(work, file), lines.map((l) => `${l.join(' ')}\n`).join(''));
  return file;
}

function run(program, args) {
  const result = spawnSync(program, args, {cwd: work, encoding: 'utf8', timeout: hang});
  assert.equal(result.status, 0, `${program}: ${result.stdout}${result.stderr}`);
}

// Three days and today of the north pen: injecting from 10:00 to 12:00 local on each past day,
// by hand from 15:00 to 15:30 yesterday, and silent from 11:00 to 13:00 two days back.
function northLines() {
  const lines = [];
  for (let t = localDay(now, 3); t < now - 60; t += interval) {
    if (t >= gap.from && t < gap.to) {
      continue;
    }
    const past = t < localDay(now, 0);
    const hour = ((t + zoneOffset) % 86400) / 3600;
    const manual = t >= at(1, 15) && t < at(1, 15.5);
    const injecting = past && hour >= 10 && hour < 12;
    const state = manual ? 4 : (injecting ? 3 : 2);
    const oxygen = injecting ? 6.6 : 7.6 + 0.3 * Math.sin(t / 5000);
    lines.push([t, oxygen.toFixed(2), '14.2', 2, '33.0', 1, state]);
  }
  return lines;
}

before(async () => {
  fs.mkdirSync(path.join(work, 'etc'));
  fs.writeFileSync(path.join(work, 'etc/marlune.cfg'),
    'oxygen_low_1      = 7.00\noxygen_high_1     = 8.00\nvalve_type        = normally_open\n');
  const database = `sqlite:${work}/farm.db`;
  server = await startDataServer(dataServer, ['--database', database, '--port', '0',
    '--web-port', '0', '--alarm-period', '1'], work);
  run(shuttle, ['-e', '-p', server.stationPort, '-c', 'etc/marlune.cfg', writeData(north, northLines())]);
  const youngLines = [];
  for (let t = now - 600; t < now - 30; t += 60) {
    youngLines.push([t, '8.10', '13.0', 1, '30.0', 1, 2]);
  }
  run(shuttle, ['-e', '-p', server.stationPort, '-c', 'etc/marlune.cfg', writeData(young, youngLines)]);
  const quietLines = [];
  for (let t = quietLatest - 86400; t <= quietLatest; t += interval) {
    quietLines.push([t, '7.80', '13.0', 1, '30.0', 1, 2]);
  }
  run(shuttle, ['-e', '-p', server.stationPort, '-c', 'etc/marlune.cfg', writeData(quiet, quietLines)]);
  // A mode stored before the modes were a list, and a flow rate of 2 kg/h set at the start of
  // yesterday.
  run(dataServer, ['--database', database, 'thresholds', north.location, String(north.logger),
    String(north.sensor), '5', '9.5', '6.5', '7.25']);
  run('sqlite3', [`${work}/farm.db`, "UPDATE thresholds SET mode = 'summer', flow_rate = 2; " +
    `UPDATE threshold_changes SET mode = 'summer', flow_rate = 2, changed_at = ${localDay(now, 1)};`]);
  browser = await launchBrowser(hang);
});

after(() => stopAll(browser, server, work));

function sensorUrl(sensor) {
  const key = `${encodeURIComponent(sensor.location).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)}/${sensor.logger}/${sensor.sensor}`;
  return `${server.web}/sensor?${new URLSearchParams({key})}`;
}

async function openSensor(sensor, viewport = {width: 1280, height: 1000}) {
  const context = await browser.newContext({viewport, timezoneId: zone, locale: 'en-US'});
  const page = await context.newPage();
  page.setDefaultTimeout(hang);
  const problems = pageProblems(page);
  return {context, page, problems, open: async () => {
    await page.goto(sensorUrl(sensor));
    await page.waitForSelector('#chart-oxygen canvas');
    await page.waitForSelector('#chart-state canvas');
  }};
}

// The range the page shows, in seconds, from its from and to fields.
function shownSpan(page) {
  return page.evaluate(() => (Date.parse(document.getElementById('to').value) -
      Date.parse(document.getElementById('from').value)) / 1000);
}

// Pixels drawn in one column of a chart's canvas, at time t of the range [from, to] shown:
// 'oxygen' counts the oxygen line's colour, 'blue' anything bluish (the state's line and any
// fill below it).
async function columnPixels(page, chart, t, from, to, kind) {
  const over = await page.locator(`${chart} .u-over`).boundingBox();
  const canvas = await page.locator(`${chart} canvas`).boundingBox();
  const x = over.x - canvas.x + (t - from) / (to - from) * over.width;
  return page.$eval(`${chart} canvas`, (c, [cssX, cssWidth, what]) => {
    const column = Math.round(cssX * c.width / cssWidth);
    const data = c.getContext('2d').getImageData(column, 0, 1, c.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
      const oxygen = Math.abs(r - 0x1f) + Math.abs(g - 0x5f) + Math.abs(b - 0xbf) < 60;
      // A fill at part opacity is seen over the chart's white: its alpha is low, not its colour.
      if (what === 'oxygen' ? a > 128 && oxygen : a > 40 && b - r > 30) {
        count++;
      }
    }
    return count;
  }, [x, canvas.width, kind]);
}

test('a pen of some days opens on the last day, breaks its line over a silent gap, draws its state as a level and shows its oxygen use per local day', async () => {
  const {context, page, problems, open} = await openSensor(north);
  await open();
  await page.locator('#range-text', {hasText: ' to '}).waitFor();
  assert.equal(await page.getByRole('button', {name: 'Last day'}).getAttribute('aria-pressed'), 'true');
  assert.equal(await shownSpan(page), 86400);
  assert.match(await page.locator('#zone').innerText(), /Asia\/(Kolkata|Calcutta) \(GMT\+5:30 now\)/);
  await page.locator('#latest', {hasText: 'mg/l'}).waitFor();
  assert.match(await page.locator('#latest').innerText(), / at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d GMT\+5:30 /);

  // Fourteen local days, today first, named as the browser names them.
  const rows = page.locator('#use-days tbody tr');
  await page.waitForFunction(() => document.querySelectorAll('#use-days tbody tr').length === 14);
  const name = (back) => new Date(localDay(now, back) * 1000 + 3600e3).toLocaleDateString('en-US',
    {timeZone: zone, weekday: 'short', day: 'numeric', month: 'short'});
  // Kilograms from yesterday on, when the flow rate was set.
  const expected = [[`${name(0)} (today)`, '0 min', '0.0 kg'], [name(1), '2 h 30 min', '5.0 kg'],
    [name(2), '1 h 10 min', '–'], [name(3), '2 h 00 min', '–']];
  for (let back = 4; back < 14; back++) {
    expected.push([name(back), '0 min', '–']);
  }
  const shown = [];
  for (let i = 0; i < 14; i++) {
    shown.push(await rows.nth(i).locator('td').allInnerTexts());
  }
  assert.deepEqual(shown, expected);
  assert.equal(await page.locator('#use-note').isHidden(), true, 'sensor 0 has a valve');
  const csv = await page.request.get(`${server.web}${await page.locator('#use-csv').getAttribute('href')}`);
  const lines = (await csv.text()).trim().split('\n');
  assert.equal(lines[0], 'location,logger,sensor,day_start,day_end,injecting_seconds,oxygen_kg');
  assert.deepEqual(lines.slice(11), [
    `pens/north,5,0,${localDay(now, 3)},${localDay(now, 2)},7200,`,
    `pens/north,5,0,${localDay(now, 2)},${localDay(now, 1)},4200,`,
    `pens/north,5,0,${localDay(now, 1)},${localDay(now, 0)},9000,5.0`,
    `pens/north,5,0,${localDay(now, 0)},${localDay(now, -1)},0,0.0`]);

  // Over the week: no line across the silent gap, a line where the records are; the state a
  // level of a line's width, nothing filled below it.
  const dayText = await page.locator('#range-text').innerText();
  await page.getByRole('button', {name: 'Last week'}).click();
  // The range's text changes once the charts show the week.
  await page.waitForFunction((text) => document.getElementById('range-text').textContent !== text, dayText);
  assert.equal(await shownSpan(page), 604800);
  const to = await page.evaluate(() => Date.parse(document.getElementById('to').value) / 1000);
  const from = to - 604800;
  const middle = (gap.from + gap.to) / 2;
  const later = at(2, 18);
  assert.equal(await columnPixels(page, '#chart-oxygen', middle, from, to, 'oxygen'), 0, 'no line over the gap');
  assert.ok(await columnPixels(page, '#chart-oxygen', later, from, to, 'oxygen') > 0, 'a line where records are');
  const level = await columnPixels(page, '#chart-state', later, from, to, 'blue');
  assert.ok(level > 0 && level <= 8, `the state's column holds ${level} bluish pixels`);
  assert.equal(await columnPixels(page, '#chart-state', middle + 1800, from, to, 'blue'), 0, 'no state over the gap');
  if (process.env.DATA_SERVER_SCREENSHOT_DIR) {
    await page.screenshot({path: path.join(process.env.DATA_SERVER_SCREENSHOT_DIR, 'sensor.png'), fullPage: true});
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('a pen younger than a day opens on the last hour, a silent one on its last day, and a sensor without a valve says so', async () => {
  const {context, page, problems, open} = await openSensor(young);
  await open();
  assert.equal(await page.getByRole('button', {name: 'Last hour'}).getAttribute('aria-pressed'), 'true');
  assert.equal(await shownSpan(page), 3600);
  await page.locator('#use-note', {hasText: 'only sensors 0 and 1 drive a valve'}).waitFor();

  await page.goto(sensorUrl(quiet));
  await page.locator('#range-text', {hasText: ' to '}).waitFor();
  assert.equal(await shownSpan(page), 86400);
  // The range ends at the latest record (the from and to fields show whole minutes).
  const to = await page.evaluate(() => Date.parse(document.getElementById('to').value) / 1000);
  assert.ok(Math.abs(to - quietLatest) <= interval + 60, `ends ${to - quietLatest} s from the latest record`);
  assert.equal(await page.locator('[data-range][aria-pressed=true]').count(), 0);
  assert.equal(await page.locator('#no-data').isHidden(), true, 'the records are shown');
  assert.equal(await page.locator('#use-note').isHidden(), true, 'sensor 0 has a valve');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the mode is a choice of the server\'s list, a stored mode off the list shows until changed, and a decimal comma is a point', async () => {
  const {context, page, problems, open} = await openSensor(north);
  await open();
  const form = page.locator('#thresholds');
  const mode = form.locator('[name=mode]');
  await page.waitForFunction(() => document.querySelector('#thresholds [name=mode]').options.length === 3);
  assert.deepEqual(await mode.locator('option').allInnerTexts(), ['auto', 'manual', 'summer (not on the list)']);
  assert.equal(await mode.inputValue(), 'summer');
  assert.match(await form.innerText(), /does not act on it/);
  assert.deepEqual(await form.locator('.unit').allInnerTexts(), ['mg/l', 'mg/l', 'mg/l', 'mg/l']);

  await form.getByRole('button', {name: 'Save thresholds'}).click();
  await page.locator('#thresholds-message', {hasText: 'mode must be auto or manual'}).waitFor();
  await mode.selectOption('manual');
  assert.equal(await form.locator('[name=flow_rate]').inputValue(), '2');
  await form.locator('[name=unit]').selectOption('saturation');
  assert.deepEqual(await form.locator('.unit').allInnerTexts(), Array(4).fill('% saturation'));
  await form.locator('[name=flow_rate]').fill('1,5');
  await form.locator('[name=low]').fill('5,5');
  await form.locator('[name=high]').fill(' 9,5\t');
  await form.locator('[name=open]').fill('6,75 ');
  await form.getByRole('button', {name: 'Save thresholds'}).click();
  await page.locator('#thresholds-message', {hasText: 'Saved'}).waitFor();
  await page.locator('#changes tbody tr', {hasText: '6.75'}).waitFor();
  // Levels in % saturation are drawn against the saturation.
  await page.locator('#chart-oxygen .u-legend', {hasText: 'saturation %'}).waitFor();
  assert.match(await page.locator('#changes tbody tr').first().innerText(),
    /GMT\+5:30\s+5\.50\s+9\.50\s+6\.75\s+7\.25\s+% saturation\s+1\.50\s+manual\s+127\.0\.0\.1/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a page from before the server\'s restart says it is out of date', async () => {
  const {context, page, open} = await openSensor(north);
  // The page as the server's previous run served it: with that run's token.
  await page.route('**/sensor?*', async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/(name="farm-token" content=")[0-9a-f]{32}/, '$10123456789abcdef0123456789abcdef');
    await route.fulfill({response, body});
  });
  await open();
  const form = page.locator('#thresholds');
  await page.waitForFunction(() => document.querySelector('#thresholds').dataset.filled === 'yes');
  await form.locator('[name=mode]').selectOption('auto');
  await form.getByRole('button', {name: 'Save thresholds'}).click();
  await page.locator('#thresholds-message', {hasText: 'this page is out of date, reload it'}).waitFor();
  await context.close();
});

test('on a 390 x 844 phone the page does not scroll sideways and every chart fits', async () => {
  const {context, page, problems, open} = await openSensor(north, {width: 390, height: 844});
  await open();
  await page.waitForFunction(() => document.querySelectorAll('#use-days tbody tr').length === 14);
  await page.locator('#changes tbody tr').first().waitFor();
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide`);
  for (const chart of ['#chart-oxygen', '#chart-state']) {
    const box = await page.locator(`${chart} .uplot`).boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `${chart}: ${box.x} + ${box.width}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});
