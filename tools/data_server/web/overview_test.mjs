// The farm overview in a real browser (Debian's headless Chromium, driven by playwright-core)
// against the real data-server, fed on its station port as a station's uploader feeds it: the
// tiles' colours by the water, a pending alarm's countdown, a gone alarm said quietly on a
// healthy tile, the worst first, a hundred pens on one screen and the phone's width. One
// browser and one server for the whole file.
//
//   DATA_SERVER=build/host/bin/data-server DATA_SERVER_NPM_DIR=build/host/data_server_web \
//   node --test overview_test.mjs
//
// DATA_SERVER_SCREENSHOT_DIR, when set, receives overview.png.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {launchBrowser, pageProblems, startDataServer, stopAll} from './browser_support.mjs';

const dataServer = process.env.DATA_SERVER;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'farm-overview-'));
const database = `sqlite:${work}/farm.db`;
// Generous: only a hang fails on these.
const hang = 60000;

let server;
let browser;

// One request on the station port, as the station's uploader sends it; the reply.
function exchange(text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(server.stationPort), '127.0.0.1');
    let reply = '';
    socket.on('connect', () => socket.write(`${text}\r\r\0`));
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('end', () => resolve(reply));
    socket.on('error', reject);
  });
}

// A reading of a sensor at a station time, and the injection state that goes with it.
async function reading(location, logger, sensor, time, oxygen, state = 'not_injecting') {
  const status = oxygen === null ? 0 : 1;
  const value = oxygen === null ? '-1.0' : oxygen.toFixed(2);
  const stored = await exchange(`PUT /${location}/oxygen/${logger}/${sensor}/?oxy=${value}&temp=14.0` +
    `&time=${time}&depth=2&salinity=33.0&status=${status}`);
  assert.match(stored, /"stored"|"duplicate"/, stored);
  await exchange(`PUT /${location}/state/${logger}/${sensor}/?state=${state}`);
}

async function api(path) {
  const response = await fetch(`${server.web}${path}`);
  assert.equal(response.status, 200, path);
  return response.json();
}

// Polls the API until check finds what it waits for (the server's alarm evaluation runs
// every second); the last answer when it does.
async function until(what, path, check) {
  for (const started = Date.now(); Date.now() - started < hang;) {
    const answer = await api(path);
    if (check(answer)) {
      return answer;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.fail(`waited in vain for ${what}`);
}

function sensorOf(stations, location, logger, sensor) {
  const station = stations.stations.find((s) => s.location === location && s.logger === logger);
  return station && station.sensors.find((s) => s.sensor === sensor);
}

const now = Math.floor(Date.now() / 1000);

before(async () => {
  // The low level's alarm waits ten minutes, so that the test sees its countdown, and a pen
  // that injects in vain a quarter of an hour: neither is raised within the test. A station with a single record is
  // assumed to send every 15 s, the shortest interval: silent after 45 s.
  server = await startDataServer(dataServer, ['--database', database, '--port', '0', '--web-port', '0',
    '--hold-off', 'low_oxygen=600,injection_no_effect=900,silent=0', '--default-interval', '15',
    '--alarm-period', '1'], work);
  // The inlet's station falls silent after one record; south bay's pen 3 too, until its
  // station sends again.
  for (const sensor of [0, 1]) {
    await reading('inlet', 3, sensor, now, 7.8);
  }
  await reading('south-bay', 2, 3, now - 60, 8.0);
  // North bay: pen 0 in trouble, pen 1 falling for the last 45 minutes while its valve is
  // open, pens 2 and 3 healthy, pen 2's thresholds calling for injection it cannot give.
  for (let minute = 45; minute >= 0; minute--) {
    const t = now - minute * 60;
    await reading('north-bay', 1, 1, t, 8.4 - (45 - minute) * 0.04, 'injecting');
    await reading('north-bay', 1, 2, t, 8.1, minute < 30 ? 'injecting' : 'not_injecting');
  }
  // Two readings a minute apart: the station's interval is learned as 60 s.
  for (const t of [now - 60, now]) {
    await reading('north-bay', 1, 0, t, 3.8, 'injecting');
    await reading('north-bay', 1, 3, t, 8.3);
    for (const [sensor, oxygen] of [[0, 8.2], [1, 7.9], [2, t === now ? null : 7.7]]) {
      await reading('south-bay', 2, sensor, t, oxygen);
    }
  }
  browser = await launchBrowser(hang);
});

after(() => stopAll(browser, server, work));

async function newPage(viewport) {
  const page = await browser.newPage({viewport});
  page.setDefaultTimeout(hang);
  const problems = pageProblems(page);
  return {page, problems};
}

function tileOf(page, location, logger, sensor) {
  return page.locator(`.tile[data-location="${location}"][data-logger="${logger}"][data-sensor="${sensor}"]`);
}

async function colourOf(tile) {
  return tile.evaluate((node) => getComputedStyle(node).backgroundColor);
}

test('tiles are coloured by the water, alarms beside it, the worst first', async () => {
  // South bay 2/3 goes silent and comes back: its alarm is gone but not acknowledged.
  await until('south bay 2/3 silent', '/api/alarms', (answer) =>
    answer.alarms.some((a) => a.location === 'south-bay' && a.sensor === 3 && a.state === 'raised'));
  await reading('south-bay', 2, 3, now, 8.0);
  await until('the pending low level, the forecast, the gone alarm and the late inlet', '/api/stations', (s) => {
    const low = sensorOf(s, 'north-bay', 1, 0);
    const falling = sensorOf(s, 'north-bay', 1, 1);
    const gone = sensorOf(s, 'south-bay', 2, 3);
    const inlet = s.stations.find((station) => station.location === 'inlet');
    return low.alarms && low.alarms.some((a) => a.state === 'pending') && falling.forecast &&
      gone.alarms && gone.alarms.some((a) => a.state === 'cleared') && inlet.late;
  });

  const {page, problems} = await newPage({width: 1280, height: 900});
  await page.goto(`${server.web}/`);
  await page.locator('.tile').first().waitFor();
  await page.locator('.tile-pending[data-kind="low_oxygen"]').waitFor();
  const colours = {};
  for (const [name, location, logger, sensor, water] of [
    ['low', 'north-bay', 1, 0, 'low'], ['falling', 'north-bay', 1, 1, 'watch'],
    ['healthy', 'north-bay', 1, 3, 'normal'], ['failed', 'south-bay', 2, 2, 'unknown'],
    ['late', 'inlet', 3, 0, 'unknown'], ['gone alarm', 'south-bay', 2, 3, 'normal']]) {
    const tile = tileOf(page, location, logger, sensor);
    assert.equal(await tile.getAttribute('data-water'), water, name);
    colours[name] = await colourOf(tile);
  }
  // Four colours for the four waters; the gone alarm leaves a healthy tile as healthy.
  assert.equal(new Set([colours.low, colours.falling, colours.healthy, colours.failed]).size, 4, JSON.stringify(colours));
  assert.equal(colours.late, colours.failed);
  assert.equal(colours['gone alarm'], colours.healthy);
  const gone = tileOf(page, 'south-bay', 2, 3);
  assert.match(await gone.locator('.tile-cleared').innerText(), /Station silent \(gone\)/);
  assert.equal(await gone.locator('.tile-cleared').evaluate((node) => getComputedStyle(node).fontWeight), '400');
  assert.equal(await gone.evaluate((node) => node.classList.contains('tile-alarm')), false);

  // The pending alarm: what is seen, for how long, and when it will be raised.
  assert.match(await tileOf(page, 'north-bay', 1, 0).locator('.tile-pending[data-kind="low_oxygen"]').innerText(),
    /^below 5\.0 for \d+ (s|min), alarm at 10 min$/);
  // The falling pen's forecast; the late station's alarm with its button.
  assert.match(await tileOf(page, 'north-bay', 1, 1).locator('.forecast').innerText(), /mg\/l per hour/);
  const late = tileOf(page, 'inlet', 3, 0);
  await late.locator('.tile-raised', {hasText: 'Station silent'}).getByRole('button', {name: 'Acknowledge'}).waitFor();
  // The valve's hours today, and the pen without a valve says what its hours are.
  await page.locator('.use').first().waitFor();
  assert.match(await tileOf(page, 'north-bay', 1, 1).locator('.use').innerText(), /^injected \d+ (s|min|h \d+ min) today$/);
  assert.match(await tileOf(page, 'north-bay', 1, 2).locator('.use').innerText(),
    /^\d+ (s|min|h \d+ min) today: the station's decisions, not oxygen used/);

  // The worst first: the stations by their worst tile, the tiles of each likewise.
  const stations = await page.locator('.station .where').allTextContents();
  assert.deepEqual(stations, ['north-bay', 'inlet', 'south-bay']);
  const north = await page.locator('.station[data-location="north-bay"] .tile').evaluateAll(
    (tiles) => tiles.map((t) => `${t.dataset.sensor} ${t.dataset.water}`));
  assert.deepEqual(north, ['0 low', '1 watch', '2 normal', '3 normal']);
  const south = await page.locator('.station[data-location="south-bay"] .tile').evaluateAll(
    (tiles) => tiles.map((t) => t.dataset.sensor));
  assert.equal(south[0], '2', 'the failed reading first in its station');

  // The filter: by water, then by text.
  await page.locator('#filter-water').selectOption('low');
  assert.deepEqual(await page.locator('.tile').evaluateAll((tiles) => tiles.map((t) => t.dataset.location)), ['north-bay']);
  await page.locator('#filter-water').selectOption('');
  await page.locator('#filter-text').fill('inlet');
  assert.equal(await page.locator('.tile').count(), 2);
  await page.locator('#filter-text').fill('');

  if (process.env.DATA_SERVER_SCREENSHOT_DIR) {
    await page.setViewportSize({width: 1200, height: 600});
    await page.locator('#filter-text').blur();
    await page.screenshot({path: path.join(process.env.DATA_SERVER_SCREENSHOT_DIR, 'overview.png'), fullPage: true});
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('a hundred pens fit on a 1920 x 1080 screen, and a phone does not scroll sideways', async () => {
  // Twenty-two more stations of four pens and one of two: 100 tiles in all.
  const at = Math.floor(Date.now() / 1000);
  for (let n = 1; n <= 23; n++) {
    for (let sensor = 0; sensor < (n === 23 ? 2 : 4); sensor++) {
      for (const t of [at - 60, at]) {
        await reading(`cage-row-${String(n).padStart(2, '0')}`, 10 + n, sensor, t, 7.6 + sensor / 10);
      }
    }
  }
  const {page, problems} = await newPage({width: 1920, height: 1080});
  await page.goto(`${server.web}/`);
  await page.waitForFunction(() => document.querySelectorAll('.tile').length === 100);
  const bottom = await page.locator('.tile').evaluateAll((tiles) =>
    Math.max(...tiles.map((t) => t.getBoundingClientRect().bottom)));
  assert.ok(bottom <= 1080, `the last tile ends at ${bottom} px`);

  await page.setViewportSize({width: 390, height: 844});
  await page.waitForFunction(() => document.querySelectorAll('.tile').length === 100);
  const widths = await page.evaluate(() => ({scroll: document.documentElement.scrollWidth, view: window.innerWidth}));
  assert.ok(widths.scroll <= widths.view, `the page is ${widths.scroll} px wide on a ${widths.view} px screen`);
  assert.deepEqual(problems, []);
  await page.close();
});
