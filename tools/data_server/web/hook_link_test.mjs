// The page link in the alarm hook's lines, against the real data-server filled by the real
// shuttle: a failed reading raises an alarm at once, and the hook writes its line to a file.
// The link must reach the page when the system chose its port, and come from --public-url
// when the page listens on every address.
//
//   DATA_SERVER=build/host/bin/data-server SHUTTLE=build/host/bin/shuttle \
//   DATA_SERVER_NPM_DIR=build/host/data_server_web node --test hook_link_test.mjs
import {test, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {startDataServer} from './browser_support.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'farm-hook-'));
// Generous: only a hang fails on these.
const hang = 60000;
const servers = [];

after(() => {
  for (const server of servers) {
    server.process.removeAllListeners('exit');
    server.process.kill('SIGTERM');
  }
  fs.rmSync(work, {recursive: true, force: true});
});

// Resolves to the first line the hook wrote to file, once there is one.
function firstHookLine(file) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no hook line in ${file}`)), hang);
    const look = () => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      if (text.includes('\n')) {
        clearTimeout(timer);
        watcher.close();
        resolve(JSON.parse(text.slice(0, text.indexOf('\n'))));
      }
    };
    const watcher = fs.watch(path.dirname(file), look);
    look();
  });
}

const cases = [
  {name: 'port chosen by the system', listen: '127.0.0.1', extra: [], link: (web) => `${web}/`},
  {name: 'every address with --public-url', listen: '0.0.0.0',
    extra: ['--public-url', 'https://farm.example/oxygen'], link: () => 'https://farm.example/oxygen/'},
  // No one address of the machine is the one people reach: no link, and a word at start-up.
  {name: 'every address without --public-url', listen: '0.0.0.0', extra: [], link: () => '',
    warning: /give --public-url for the hook's page link/},
];

for (const [index, c] of cases.entries()) {
  test(`the hook's page link: ${c.name}`, async () => {
    const dir = path.join(work, String(index));
    fs.mkdirSync(path.join(dir, 'etc'), {recursive: true});
    fs.writeFileSync(path.join(dir, 'etc/marlune.cfg'), 'oxygen_low_1 = 7.00\noxygen_high_1 = 8.00\n');
    const hookFile = path.join(dir, 'hook', 'lines.jsonl');
    fs.mkdirSync(path.dirname(hookFile));
    const server = await startDataServer(process.env.DATA_SERVER, ['--database', `sqlite:${dir}/farm.db`,
      '--port', '0', '--web-listen', c.listen, '--web-port', '0', '--failures', '1',
      '--alarm-period', '1', '--alarm-hook', `cat >> '${hookFile}'`, ...c.extra], dir);
    servers.push(server);
    const file = 'pen_oxygen_3_0.dat';
    fs.writeFileSync(path.join(dir, file), `${Math.floor(Date.now() / 1000) - 30} -1.0 14.0 2 33.0 0 2\n`);
    const shuttle = spawnSync(process.env.SHUTTLE, ['-e', '-p', server.stationPort, '-c', 'etc/marlune.cfg', file],
      {cwd: dir, encoding: 'utf8', timeout: hang});
    assert.equal(shuttle.status, 0, `shuttle: ${shuttle.stdout}${shuttle.stderr}`);

    const line = await firstHookLine(hookFile);
    assert.equal(line.kind, 'reading_failure');
    assert.equal(line.page, c.link(server.web));
    if (c.warning) {
      assert.match(server.log(), c.warning);
    }
  });
}
