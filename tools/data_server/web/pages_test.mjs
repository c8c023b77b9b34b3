// The farm's pages in a real browser (Debian's headless Chromium, driven by playwright-core),
// against the real data-server filled by the real shuttle from data files this test writes:
// what a person sees on the overview and on a sensor's page.
//
//   DATA_SERVER=build/host/bin/data-server SHUTTLE=build/host/bin/shuttle \
//   DATA_SERVER_NPM_DIR=build/host/data_server_web node --test pages_test.mjs
//
// The pictures of the pages come from overview_test.mjs and sensor_page_test.mjs.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {launchBrowser, pageProblems, pixelsOf, startDataServer, stopAll} from './browser_support.mjs';

const dataServer = process.env.DATA_SERVER;
const shuttle = process.env.SHUTTLE;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'farm-pages-'));
const pen = 'pens/pen1';
const odd = 'pens/<script>alert(1)</script>';
// Generous: only a hang fails on these.
const hang = 60000;

let server;
let browser;

// A data file as the station writes it: three sends a reading, one reading a minute, with
// the injection state as the last word.
function writeData(location, logger, lines) {
  const file = `${location}_oxygen_${logger}_0.dat`;
  fs.mkdirSync(path.dirname(path.join(work, file)), {recursive: true});
  fs.appendFileSync(path.join(work, file), lines.map((l) => `${l.join(' ')}\n`).join(''));
  return file;
}

function runShuttle(file) {
  const result = spawnSync(shuttle, ['-e', '-p', server.stationPort, '-c', 'etc/marlune.cfg', file],
    {cwd: work, encoding: 'utf8', timeout: hang});
  assert.equal(result.status, 0, `shuttle: ${result.stdout}${result.stderr}`);
}

const now = Math.floor(Date.now() / 1000);

before(async () => {
  fs.mkdirSync(path.join(work, 'etc'));
  fs.writeFileSync(path.join(work, 'etc/marlune.cfg'),
    'oxygen_low_1      = 7.00\noxygen_high_1     = 8.00\nvalve_type        = normally_open\n');
  server = await startDataServer(dataServer, ['--database', `sqlite:${work}/farm.db`,
    '--port', '0', '--web-port', '0', '--hold-off', 'injection_no_effect=2,low_oxygen=100000',
    '--alarm-period', '1'], work);
  // Two hours of pen 1: steady, then oxygen falls while the station injects and stays low.
  const lines = [];
  for (let minute = 120; minute >= 1; minute--) {
    const t = now - minute * 60;
    const falling = minute <= 40;
    const oxygen = falling ? Math.max(4.2, 7.6 - (40 - minute) * 0.2) : 7.6 + 0.3 * Math.sin(minute / 8);
    const state = oxygen <= 7.0 ? 3 : 2;
    for (let send = 0; send < 3; send++) {
      lines.push([t + send, oxygen.toFixed(1), (14 + minute / 100).toFixed(1), 2, '33.0', 1, state]);
    }
  }
  runShuttle(writeData(pen, 7, lines));
  runShuttle(writeData(odd, 3, [[now - 120, '8.1', '13.0', 1, '30.0', 1, 2],
    [now - 60, '8.0', '13.1', 1, '30.0', 1, 2]]));
  browser = await launchBrowser(hang);
});

after(() => stopAll(browser, server, work));

async function newPage() {
  const page = await browser.newPage({viewport: {width: 1280, height: 1000}});
  page.setDefaultTimeout(hang);
  const problems = pageProblems(page);
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  return {page, problems};
}

test('the overview shows a tile per sensor, the odd location as text, and the alarm', async () => {
  const {page, problems} = await newPage();
  await page.goto(`${server.web}/`);
  await page.waitForSelector('.tile');
  const tiles = page.locator('.tile');
  assert.equal(await tiles.count(), 2);
  const where = await page.locator('.station .where').allTextContents();
  assert.deepEqual(where.sort(), [odd, pen].sort());
  assert.equal(await page.locator('.station .where script').count(), 0);

  const penStation = page.locator('.station', {has: page.locator('.where', {hasText: /^pens\/pen1$/})});
  const penTile = penStation.locator('.tile');
  const text = await penTile.innerText();
  assert.match(text, /4\.2\s*mg\/l/);
  assert.match(text, /injecting/);
  assert.match(text, /\d+ %/);
  assert.match(await penStation.locator('.station-line').innerText(), /last seen \d+ (s|min) ago/);
  assert.match(await penTile.getAttribute('title'), /open 7\.0 · close 8\.0/);
  // The hold-off is 2 s of the server's clock: the alarm comes within a few evaluations.
  await penTile.locator('.tile-alarms li', {hasText: 'Injecting but oxygen stays low'}).waitFor();
  await page.locator('#alarms .alarm', {hasText: 'Injecting but oxygen stays low'}).waitFor();
  assert.equal(await page.locator('.tile-alarm').count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the range chosen last is the one drawn, though the first one is answered after it', async () => {
  const {page, problems} = await newPage();
  // The records of the range the page opens on (the last hour, for this pen of two hours)
  // are answered only once the day chosen after them is drawn.
  let opened;
  const openingAsked = new Promise((resolve) => {
    opened = resolve;
  });
  let releaseOpening;
  const openingHeld = new Promise((resolve) => {
    releaseOpening = resolve;
  });
  let asked = 0;
  await page.route(/\/api\/records\?/, async (route) => {
    if (asked++ === 0) {
      opened();
      await openingHeld;
    }
    await route.continue();
  });
  await page.goto(`${server.web}/`);
  await page.locator('.station', {has: page.locator('.where', {hasText: /^pens\/pen1$/})}).locator('.tile').click();
  await page.waitForURL(/\/sensor\?/);
  await openingAsked;
  await page.getByRole('button', {name: 'Last day'}).click();
  await page.waitForSelector('#chart-oxygen canvas');
  releaseOpening();
  await page.waitForSelector('#charts[aria-busy="false"]');
  // At the chart's left edge the pointer reads the record nearest to it: on the day's chart
  // the pen's first one, two hours old, where the hour's would read one an hour old.
  const over = await page.locator('#chart-oxygen .u-over').boundingBox();
  await page.mouse.move(over.x + 2, over.y + over.height / 2);
  const text = await page.locator('#chart-oxygen .u-legend .u-series').first().locator('.u-value').textContent();
  // "2024-01-31 14:05:09 CET": the zone's short name is not one Date.parse reads.
  const shown = Date.parse(text.slice(0, 19).replace(' ', 'T')) / 1000;
  assert.ok(shown <= now - 7200 + 90, `left edge reads ${text}`);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a sensor page charts the records with the thresholds and takes new thresholds', async () => {
  const {page, problems} = await newPage();
  await page.goto(`${server.web}/`);
  await page.locator('.station', {has: page.locator('.where', {hasText: /^pens\/pen1$/})}).locator('.tile').click();
  await page.waitForURL(/\/sensor\?/);
  await page.getByRole('button', {name: 'Last hour'}).click();
  // The chart of the page's first range is there already: wait until the hour is drawn.
  await page.waitForSelector('#charts[aria-busy="false"]');
  // Lines and points of oxygen, the two dashed threshold lines, the injection band.
  assert.ok(await pixelsOf(page, '#chart-oxygen canvas', '#1f5fbf') > 500, 'oxygen drawn');
  assert.ok(await pixelsOf(page, '#chart-oxygen canvas', '#1e9e4a') > 100, 'open line drawn');
  assert.ok(await pixelsOf(page, '#chart-oxygen canvas', '#c0392b') > 100, 'close line drawn');
  assert.ok(await pixelsOf(page, '#chart-state canvas', '#3aa0d8', 90) > 500, 'state band drawn');

  // Hovering reads the values under the pointer.
  const box = await page.locator('#chart-oxygen .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2);
  const reading = page.locator('#chart-oxygen .u-legend .u-series').nth(1).locator('.u-value');
  await page.waitForFunction((el) => /^\d+\.\d$/.test(el.textContent), await reading.elementHandle());

  // Dragging across the chart zooms in: the same spot of the chart then reads an earlier
  // time, and the state band below follows.
  const timeAt = async (chart, fraction) => {
    const over = await page.locator(`${chart} .u-over`).boundingBox();
    await page.mouse.move(over.x + over.width * fraction, over.y + over.height / 2);
    const text = await page.locator(`${chart} .u-legend .u-series`).first().locator('.u-value').textContent();
    // "2024-01-31 14:05:09 CET": the zone's short name is not one Date.parse reads.
    return Date.parse(text.slice(0, 19).replace(' ', 'T'));
  };
  const before = await timeAt('#chart-oxygen', 0.8);
  const stateBefore = await timeAt('#chart-state', 0.05);
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, {steps: 5});
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, {steps: 5});
  await page.mouse.up();
  const after = await timeAt('#chart-oxygen', 0.8);
  assert.ok(after < before - 15 * 60 * 1000, `zoomed: ${new Date(after)} vs ${new Date(before)}`);
  assert.ok(await timeAt('#chart-state', 0.05) > stateBefore + 5 * 60 * 1000, 'the state band follows the zoom');
  await page.locator('#chart-oxygen .u-over').dblclick();

  // The alarm, acknowledged from the page.
  const alarm = page.locator('#alarms .alarm', {hasText: 'Injecting but oxygen stays low'});
  await alarm.waitFor();
  await alarm.getByRole('button', {name: 'Acknowledge'}).click();
  await page.locator('#alarms .alarm', {hasText: 'acknowledged, still present'}).waitFor();
  await page.locator('#history td', {hasText: 'acknowledged'}).first().waitFor();

  // Thresholds: the page's rule first, then a good set, kept with where it came from.
  const form = page.locator('#thresholds');
  await form.locator('[name=open]').fill('8');
  await form.locator('[name=close]').fill('7');
  await form.getByRole('button', {name: 'Save thresholds'}).click();
  await page.locator('#thresholds-message', {hasText: 'open must be below close'}).waitFor();
  await form.locator('[name=open]').fill('6.25');
  await form.locator('[name=close]').fill('nan');
  await form.getByRole('button', {name: 'Save thresholds'}).click();
  await page.locator('#thresholds-message', {hasText: 'close must be a number'}).waitFor();
  await form.locator('[name=close]').fill('7.75');
  await form.getByRole('button', {name: 'Save thresholds'}).click();
  await page.locator('#thresholds-message', {hasText: 'Saved'}).waitFor();
  await page.locator('#changes tbody tr', {hasText: '6.25'}).waitFor();
  assert.match(await page.locator('#changes tbody tr').first().innerText(), /7\.75\s+mg\/l\s+–\s+auto\s+127\.0\.0\.1/);

  // The CSV of the range holds the records shown.
  const csv = await page.request.get(await page.locator('#csv').getAttribute('href', {}).then((h) => `${server.web}${h}`));
  const rows = (await csv.text()).trim().split('\n');
  assert.equal(rows[0], 'location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at');
  assert.ok(rows.length > 150, `${rows.length} rows`);
  assert.deepEqual(problems, []);
  await page.close();

  // The station's next upload fetches what the page set, under the same key.
  runShuttle(writeData(pen, 7, [[now, '4.3', '14.0', 2, '33.0', 1, 3]]));
  const config = fs.readFileSync(path.join(work, 'etc/marlune.cfg'), 'utf8');
  assert.match(config, /oxygen_low_1\s*=\s*6\.25/);
  assert.match(config, /oxygen_high_1\s*=\s*7\.75/);
});
