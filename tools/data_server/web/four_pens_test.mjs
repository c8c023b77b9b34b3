// A station with four sensors on the farm's pages, in a real browser (Debian's headless
// Chromium, driven by playwright-core): the real data-server filled by the real shuttle from
// one data file per sensor, each sensor with thresholds of its own set at the server. The
// overview shows four tiles, each with its own reading, thresholds and alarm, and each
// tile's page charts that sensor's records under that sensor's thresholds.
//
//   DATA_SERVER=build/host/bin/data-server SHUTTLE=build/host/bin/shuttle \
//   DATA_SERVER_NPM_DIR=build/host/data_server_web node --test four_pens_test.mjs
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {launchBrowser, pageProblems, pixelsOf, startDataServer, stopAll} from './browser_support.mjs';

const dataServer = process.env.DATA_SERVER;
const shuttle = process.env.SHUTTLE;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'farm-four-pens-'));
const location = 'etc/cove';
const logger = 4;
// Generous: only a hang fails on these.
const hang = 60000;

// Each pen's water for the last hour, its injection state, its thresholds at the server
// (low, high, open, close) and the one alarm those thresholds give it.
const pens = [
  {oxygen: '7.6', state: 2, levels: ['5.0', '10.0', '7.0', '8.0'], alarm: null},
  {oxygen: '4.2', state: 3, levels: ['3.0', '10.0', '6.0', '7.0'],
    alarm: 'Injecting but oxygen stays low'},
  {oxygen: '8.9', state: 2, levels: ['9.0', '12.0', '9.5', '10.5'],
    alarm: 'Oxygen below the low level'},
  {oxygen: null, state: 1, levels: ['4.0', '11.0', '6.5', '7.5'], alarm: 'Sensor readings fail'},
];

let server;
let browser;

function run(command, args) {
  const result = spawnSync(command, args, {cwd: work, encoding: 'utf8', timeout: hang});
  assert.equal(result.status, 0, `${command} ${args.join(' ')}: ${result.stdout}${result.stderr}`);
}

const now = Math.floor(Date.now() / 1000);

before(async () => {
  fs.mkdirSync(path.join(work, 'etc'));
  fs.writeFileSync(path.join(work, 'etc/marlune.cfg'), 'sensors_active    = 4\n');
  server = await startDataServer(dataServer, ['--database', `sqlite:${work}/farm.db`,
    '--port', '0', '--web-port', '0', '--hold-off', 'injection_no_effect=2,low_oxygen=2',
    '--alarm-period', '1'], work);
  for (const [sensor, pen] of pens.entries()) {
    run(dataServer, ['--database', `sqlite:${work}/farm.db`, 'thresholds', location,
      String(logger), String(sensor), ...pen.levels]);
    // An hour of the pen, a reading a minute sent three times; a failed reading carries
    // the station's markers and status 0.
    const lines = [];
    for (let minute = 60; minute >= 1; minute--) {
      for (let send = 0; send < 3; send++) {
        const t = now - minute * 60 + send;
        lines.push(pen.oxygen === null ? `${t} -1.0 -100.0 0 33.0 0 ${pen.state}`
          : `${t} ${pen.oxygen} ${(12 + sensor).toFixed(1)} 2 33.0 1 ${pen.state}`);
      }
    }
    const file = `${location}_oxygen_${logger}_${sensor}.dat`;
    fs.writeFileSync(path.join(work, file), lines.map((l) => `${l}\n`).join(''));
    run(shuttle, ['-e', '-p', server.stationPort, '-c', 'etc/marlune.cfg', file]);
  }
  browser = await launchBrowser(hang);
});

after(() => stopAll(browser, server, work));

async function newPage() {
  const page = await browser.newPage({viewport: {width: 1280, height: 1000}});
  page.setDefaultTimeout(hang);
  const problems = pageProblems(page);
  return {page, problems};
}

function tileOf(page, sensor) {
  return page.locator(`.tile[data-sensor="${sensor}"]`);
}

test('four sensors of one station: four tiles, each with its own thresholds and alarm', async () => {
  const {page, problems} = await newPage();
  await page.goto(`${server.web}/`);
  await page.waitForSelector('.tile');
  assert.equal(await page.locator('.tile').count(), 4);
  // One station: its line names it once above its four tiles.
  assert.equal(await page.locator('.station').count(), 1);
  assert.equal(await page.locator('.station .where').textContent(), location);
  assert.match(await page.locator('.station-line').textContent(), new RegExp(`logger ${logger} · last seen`));
  for (const [sensor, pen] of pens.entries()) {
    const tile = tileOf(page, sensor);
    assert.equal(await tile.locator('.which').textContent(), `sensor ${sensor}`);
    assert.equal(await tile.locator('.oxygen .value').textContent(), pen.oxygen ?? '–');
    const [low, high, open, close] = pen.levels.map((v) => Number(v).toFixed(1));
    assert.ok((await tile.getAttribute('title')).endsWith(
      `low ${low} · open ${open} · close ${close} · high ${high} mg/l`), await tile.getAttribute('title'));
    if (pen.alarm) {
      await tile.locator('.tile-alarms li', {hasText: pen.alarm}).waitFor();
    }
  }
  // Each alarm on its own tile alone: the alarms come within a few evaluations, so the
  // tiles are read again once all three are up.
  for (const [sensor, pen] of pens.entries()) {
    const alarms = await tileOf(page, sensor).locator('.tile-alarms li .title').allTextContents();
    assert.deepEqual(alarms, pen.alarm ? [pen.alarm] : [], `sensor ${sensor}`);
  }
  assert.equal(await page.locator('.tile-alarm').count(), 3);
  assert.deepEqual(problems, []);
  await page.close();
});

test('each tile opens its own sensor: its records charted under its thresholds', async () => {
  for (const [sensor, pen] of pens.entries()) {
    const {page, problems} = await newPage();
    await page.goto(`${server.web}/`);
    await tileOf(page, sensor).click();
    await page.waitForURL(/\/sensor\?/);
    await page.getByRole('button', {name: 'Last hour'}).click();
    // The chart of the page's first range is there already: wait until the hour is drawn.
    await page.waitForSelector('#charts[aria-busy="false"]');
    const [, , open, close] = pen.levels;
    // The form is filled by a request of its own.
    const form = page.locator('#thresholds[data-filled]');
    assert.equal(Number(await form.locator('[name=open]').inputValue()), Number(open), `sensor ${sensor}`);
    assert.equal(Number(await form.locator('[name=close]').inputValue()), Number(close), `sensor ${sensor}`);
    assert.ok(await pixelsOf(page, '#chart-oxygen canvas', '#1e9e4a') > 100, `sensor ${sensor}: open line`);
    assert.ok(await pixelsOf(page, '#chart-oxygen canvas', '#c0392b') > 100, `sensor ${sensor}: close line`);
    if (pen.oxygen !== null) {
      // The pen's water was steady: wherever the pointer rests, the chart reads its value.
      assert.ok(await pixelsOf(page, '#chart-oxygen canvas', '#1f5fbf') > 500, `sensor ${sensor}: oxygen`);
      const box = await page.locator('#chart-oxygen .u-over').boundingBox();
      await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
      const reading = page.locator('#chart-oxygen .u-legend .u-series').nth(1).locator('.u-value');
      await page.waitForFunction((el) => /^\d+\.\d$/.test(el.textContent), await reading.elementHandle());
      assert.equal(await reading.textContent(), pen.oxygen, `sensor ${sensor}`);
    }
    // Its own alarm, and no other sensor's.
    if (pen.alarm) {
      await page.locator('#alarms .alarm', {hasText: pen.alarm}).waitFor();
    }
    const others = pens.filter((p) => p.alarm && p.alarm !== pen.alarm).map((p) => p.alarm);
    for (const text of await page.locator('#alarms .alarm').allTextContents()) {
      assert.ok(!others.some((title) => text.includes(title)), `sensor ${sensor}: ${text}`);
    }
    assert.deepEqual(problems, [], `sensor ${sensor}`);
    await page.close();
  }
});
