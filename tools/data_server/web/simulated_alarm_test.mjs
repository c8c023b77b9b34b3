// The farm's page against a server filled by a short simulated run: the real daemon reads
// the sensor simulator, whose pen 0 is low and does not respond to its valve (an empty
// oxygen tank, a stuck valve); the station opens the valve and keeps injecting, shuttle
// uploads the records, and the page shows the alarm a person must act on.
//
//   MARLUNE=build/host/bin/marlune SENSOR_SIM=build/host/bin/sensor-sim \
//   DATA_SERVER=build/host/bin/data-server SHUTTLE=build/host/bin/shuttle \
//   MAKE_BOARD_ROOT=scripts/make-board-root DATA_SERVER_NPM_DIR=build/host/data_server_web \
//   node --test simulated_alarm_test.mjs
import {test, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {launchBrowser, startDataServer} from './browser_support.mjs';

// Generous: only a hang fails on these.
const hang = 120000;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'farm-simulated-'));
const children = [];
let daemonLog = '';
let browser;

function start(program, args, onLine) {
  const child = spawn(program, args, {cwd: root, stdio: ['ignore', 'pipe', 'pipe']});
  let pending = '';
  const take = (chunk) => {
    daemonLog += chunk;
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      onLine?.(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  children.push(child);
  return child;
}

function waitFor(what, check) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      const found = check();
      if (found) {
        resolve(found);
      } else if (Date.now() - started > hang) {
        reject(new Error(`${what} did not come:\n${daemonLog}`));
      } else {
        setTimeout(look, 200);
      }
    };
    look();
  });
}

after(async () => {
  if (browser) {
    await browser.close();
  }
  for (const child of children.reverse()) {
    child.removeAllListeners('exit');
    child.kill('SIGTERM');
  }
  fs.rmSync(root, {recursive: true, force: true});
});

test('a pen that stays low while its valve is open raises the alarm on the page', async () => {
  assert.equal(spawnSync(process.env.MAKE_BOARD_ROOT, [root]).status, 0);
  fs.writeFileSync(path.join(root, 'etc/marlune.cfg'), [
    'sampling_interval = 15', 'tx_slot = 3', 'retransmissions = 1', 'sensors_active = 1',
    'station_id = KAV7', 'location = pen1', 'oxygen_low_1 = 7.00', 'oxygen_high_1 = 8.00', '',
  ].join('\n'));

  const server = await startDataServer(process.env.DATA_SERVER, [
    '--database', `sqlite:${root}/farm.db`, '--port', '0', '--web-port', '0',
    '--hold-off', 'injection_no_effect=20,low_oxygen=100000', '--alarm-period', '1'], root);
  children.push(server.process);

  let sensorTerminal;
  start(process.env.MARLUNE, [], (line) => {
    const found = line.match(/Using pseudo terminal (\S+) for UART 0/);
    if (found) {
      sensorTerminal = found[1];
    }
  });
  await waitFor('the sensor channel', () => sensorTerminal);
  // Pen 0 at 5.0 mg/l, below its low limit of 7.0: the station opens its valve, but the
  // water does not respond to it.
  start(process.env.SENSOR_SIM, ['--device', sensorTerminal, '--board-root', root,
    '--sensors', '1', '--set', 'sensor 0 oxygen 5.0', '--set', 'sensor 0 valve_effect off',
    '--set', 'sensor 0 consumption 0']);

  const data = 'etc/pen1_oxygen_7_0.dat';
  await waitFor('the data file', () => fs.existsSync(path.join(root, data)));
  start(process.env.SHUTTLE, ['-p', server.stationPort, '-c', 'etc/marlune.cfg', data]);

  browser = await launchBrowser(hang);
  const page = await browser.newPage({viewport: {width: 1280, height: 1000}});
  page.setDefaultTimeout(hang);
  // The valve is open in the board root, as the station drives it (normally open: "0").
  await waitFor('the open valve', () => fs.readFileSync(path.join(root, 'tmp/valve0'), 'utf8').startsWith('0'));
  // The alarm needs the condition to hold for its hold-off of 20 s over the records of a
  // few intervals; the page is looked at again until it shows it.
  const alarm = page.locator('#alarms .alarm', {hasText: 'Injecting but oxygen stays low'});
  for (const started = Date.now(); Date.now() - started < hang; await page.waitForTimeout(2000)) {
    await page.goto(`${server.web}/`);
    await page.locator('.tile').first().waitFor();
    if (await alarm.count()) {
      break;
    }
  }
  assert.ok(await alarm.count(), `no alarm on the page:\n${await page.locator("body").innerText()}\n${server.log()}\n${daemonLog}`);
  const tile = page.locator('.station', {hasText: 'pen1'}).locator('.tile');
  assert.equal(await tile.count(), 1);
  await tile.locator('.tile-alarms li', {hasText: 'Injecting but oxygen stays low'}).waitFor();
  // The levels are in the tile's title: the water on its face, the bookkeeping on hover.
  assert.match(await tile.getAttribute('title'), /5\.0/);
});
