// What the page tests share: Debian's Chromium through playwright-core, a data-server
// started on free ports with its addresses read from its first lines, the count of a
// chart's pixels of one colour, the errors a page shows, and the teardown.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(path.join(process.env.DATA_SERVER_NPM_DIR, 'package.json'));
const {chromium} = require('playwright-core');

// Debian's Chromium: CHROMIUM, or the chromium on PATH.
export function chromiumPath() {
  const named = process.env.CHROMIUM || 'chromium';
  if (named.includes('/')) {
    return named;
  }
  const found = spawnSync('sh', ['-c', `command -v ${named}`], {encoding: 'utf8'}).stdout.trim();
  assert.ok(found, `${named} is not installed (Debian's chromium package)`);
  return found;
}

// Headless Chromium. Its own sandbox is turned off only when the test runs as root, where
// Chromium does not start with it.
export function launchBrowser(timeout) {
  return chromium.launch({
    executablePath: chromiumPath(),
    chromiumSandbox: process.getuid() !== 0 ? undefined : false,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
    timeout,
  });
}

// Starts data-server with args; resolves to {process, web, stationPort, log()} once it has
// named its station port and its web page.
export function startDataServer(program, args, cwd) {
  return new Promise((resolve, reject) => {
    const server = spawn(program, args, {cwd, stdio: ['ignore', 'pipe', 'pipe']});
    let log = '';
    let stationPort;
    server.stderr.on('data', (chunk) => { log += chunk; });
    server.on('exit', (code) => reject(new Error(`data-server ended (${code}): ${log}`)));
    const lines = readline.createInterface({input: server.stdout});
    lines.on('line', (line) => {
      log += `${line}\n`;
      const station = line.match(/station port [0-9.]+:(\d+)/);
      if (station) {
        stationPort = station[1];
      }
      const page = line.match(/web page (http:\/\/\S+)/);
      if (page) {
        resolve({process: server, web: page[1].replace(/\/$/, ''), stationPort, log: () => log});
      }
    });
  });
}

// Pixels of a canvas within distance of a colour ("#rrggbb"): what a person sees drawn.
export async function pixelsOf(page, selector, color, distance = 60) {
  return page.$eval(selector, (canvas, [hex, limit]) => {
    const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      const d = Math.abs(data[i] - want[0]) + Math.abs(data[i + 1] - want[1]) + Math.abs(data[i + 2] - want[2]);
      if (data[i + 3] > 128 && d < limit) {
        count++;
      }
    }
    return count;
  }, [color, distance]);
}

// The page's errors and the console's error lines, gathered as they come: a test that
// expects a clean page asserts this list stays empty.
export function pageProblems(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      problems.push(`console: ${message.text()}`);
    }
  });
  return problems;
}

// Closes what a test file's before() started, as far as it got: the browser, the
// data-server (its end is expected now, so it no longer rejects the start-up promise) and
// the work folder.
export async function stopAll(browser, server, work) {
  if (browser) {
    await browser.close();
  }
  if (server) {
    server.process.removeAllListeners('exit');
    server.process.kill('SIGTERM');
  }
  fs.rmSync(work, {recursive: true, force: true});
}
