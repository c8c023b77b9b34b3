// The overview: the farm's stations, each with its line (last seen, interval, a clock that is
// off) and a small tile per sensor coloured by its water (low, watch, normal, or unknown when
// the last reading failed or the station is late), the worst first; a tile's alarms beside
// its water, never in its place. The raised alarms of the whole farm above, the records kept
// apart below. Refreshed every few seconds; today's injection every minute.
'use strict';

(() => {
  const {el, number, ageText, sensorPath, stateTexts} = farm;
  const refreshMs = 5000;
  const useMs = 60000;
  // Worst first: below the low level, then what cannot be seen, then the pens the station
  // injects into, then the healthy ones.
  const waterRank = {low: 0, unknown: 1, watch: 2, normal: 3};
  const waterTexts = {low: 'below the low level', unknown: 'unknown', watch: 'at or below open', normal: 'normal'};
  let last = null;
  let use = null;
  let useAt = 0;

  function unitText(thresholds) {
    return thresholds.unit === 'saturation' ? '%' : 'mg/l';
  }

  // How bad a tile is, for the order: its water, then a raised alarm, then a pending one.
  function badness(sensor) {
    const alarms = sensor.alarms || [];
    const raised = alarms.some((a) => a.state === 'raised' || a.state === 'acknowledged');
    const pending = alarms.some((a) => a.state === 'pending');
    return waterRank[sensor.water] * 4 + (raised ? 0 : pending ? 1 : 2);
  }

  function hoursText(seconds) {
    return ageText(seconds);
  }

  // A pending alarm: what is seen, for how long, and when it will be raised.
  function pendingText(alarm, now) {
    return `${alarm.condition} for ${ageText(now - alarm.pending_since)}, ` +
        `alarm at ${ageText(alarm.raise_at - alarm.pending_since)}`;
  }

  function tileAlarm(sensor, alarm, now) {
    const fields = {key: sensor.key, kind: alarm.kind};
    if (alarm.state === 'pending') {
      return el('li', {class: 'tile-pending', 'data-kind': alarm.kind}, pendingText(alarm, now));
    }
    if (alarm.state === 'cleared') {
      // Gone but not acknowledged: said quietly, the water's colour stays.
      return el('li', {class: 'tile-cleared', 'data-kind': alarm.kind}, el('span', {class: 'title'}, alarm.title), ' (gone)',
          el('button', {type: 'button', class: 'acknowledge', onclick: (event) => acknowledge(event, fields)}, 'Acknowledge'));
    }
    if (alarm.state === 'paused') {
      return el('li', {class: 'tile-paused muted', 'data-kind': alarm.kind}, el('span', {class: 'title'}, alarm.title), ' (paused)');
    }
    return el('li', {class: 'tile-raised', 'data-kind': alarm.kind}, el('span', {class: 'title'}, alarm.title),
        alarm.state === 'raised'
          ? el('button', {type: 'button', class: 'acknowledge', onclick: (event) => acknowledge(event, fields)}, 'Acknowledge')
          : el('span', {class: 'muted'}, ' (acknowledged)'));
  }

  async function acknowledge(event, fields) {
    event.preventDefault();
    event.stopPropagation();
    try {
      await farm.post('/api/alarms/acknowledge', fields);
      refresh();
    } catch (error) {
      event.target.after(el('span', {class: 'error'}, ` ${error.message}`));
    }
  }

  function useLine(sensor, thresholds) {
    const today = use && use.get(sensor.key);
    if (!today || (today.seconds === 0 && today.kg === undefined)) {
      return null;
    }
    if (today.kg !== undefined) {
      return el('div', {class: 'use'}, `injected ${hoursText(today.seconds)} today, ${number(today.kg, 1)} kg`);
    }
    if (sensor.no_valve && !(thresholds.flow_rate > 0)) {
      return el('div', {class: 'use muted'}, `${hoursText(today.seconds)} today: the station's decisions, not oxygen used (no valve)`);
    }
    return el('div', {class: 'use'}, `injected ${hoursText(today.seconds)} today`);
  }

  function tile(station, sensor, stations) {
    const latest = sensor.latest;
    const t = sensor.levels || stations.default_thresholds;
    const failed = latest && latest.status !== undefined;
    const saturationUnit = t.unit === 'saturation';
    const value = latest && !failed ? number(saturationUnit ? latest.saturation : latest.oxygen, 1) : '–';
    const other = latest && !failed
      ? (saturationUnit ? `${number(latest.oxygen, 1)} mg/l` : latest.saturation !== null ? `${number(latest.saturation, 0)} %` : '')
      : '';
    const raised = (sensor.alarms || []).some((a) => a.state === 'raised' || a.state === 'acknowledged');
    const levels = `low ${number(t.low, 1)} · open ${number(t.open, 1)} · close ${number(t.close, 1)} · high ${number(t.high, 1)} ${unitText(t)}` +
        (sensor.levels ? '' : ' (server defaults)');
    const state = sensor.state;
    return el('a', {class: `tile water-${sensor.water}${raised ? ' tile-alarm' : ''}`, href: sensorPath(sensor),
      title: `${station.location} · logger ${station.logger} · sensor ${sensor.sensor}: ${waterTexts[sensor.water]}; ${levels}`,
      'data-location': station.location, 'data-logger': station.logger, 'data-sensor': sensor.sensor,
      'data-water': sensor.water},
      el('div', {class: 'which'}, `sensor ${sensor.sensor}`),
      el('div', {class: 'oxygen'}, el('span', {class: 'value'}, value), ` ${saturationUnit ? '%' : 'mg/l'}`,
          other ? el('span', {class: 'muted'}, ` ${other}`) : null),
      failed ? el('div', {class: 'error'}, 'reading failed') : null,
      !latest ? el('div', {class: 'muted'}, 'no record yet') : null,
      el('div', {class: `state state-${state || 'none'}`}, state ? stateTexts[state] || state : 'no state yet'),
      sensor.forecast && sensor.forecast.text ? el('div', {class: 'forecast'}, sensor.forecast.text) : null,
      useLine(sensor, t),
      sensor.alarms ? el('ul', {class: 'tile-alarms'}, sensor.alarms.map((a) => tileAlarm(sensor, a, stations.now))) : null);
  }

  function stationLine(station) {
    const parts = [`logger ${station.logger}`,
      station.last_seen ? `last seen ${ageText(station.last_seen_ago)} ago` : 'nothing received yet',
      `interval ${station.interval} s (${station.interval_source})`];
    return el('div', {class: 'station-line'},
        el('span', {class: 'where'}, station.location), ` · ${parts.join(' · ')}`,
        station.late ? el('span', {class: 'error'}, ' · late') : null,
        station.clock && station.clock.text ? el('span', {class: 'clock-off error'}, ` · ${station.clock.text}`) : null);
  }

  function matches(station, sensor, text, water) {
    if (water === 'trouble' ? sensor.water === 'normal' && !(sensor.alarms || []).length
      : water && sensor.water !== water) {
      return false;
    }
    if (!text) {
      return true;
    }
    const words = `${station.location} logger ${station.logger} sensor ${sensor.sensor} ${sensor.water} ${sensor.state || ''}`;
    return words.toLowerCase().includes(text);
  }

  function render() {
    if (!last) {
      return;
    }
    const text = document.getElementById('filter-text').value.trim().toLowerCase();
    const water = document.getElementById('filter-water').value;
    const groups = [];
    let shown = 0;
    let total = 0;
    for (const station of last.stations) {
      station.last_seen_ago = station.last_seen ? last.now - station.last_seen : null;
      total += station.sensors.length;
      // Said once by the server: normal water, the station's key, its shared thresholds.
      for (const sensor of station.sensors) {
        sensor.water = sensor.water || 'normal';
        sensor.key = `${station.key}/${sensor.sensor}`;
        const set = sensor.thresholds !== undefined ? sensor.thresholds : station.thresholds;
        sensor.levels = set !== undefined ? last.threshold_sets[set] : null;
      }
      const sensors = station.sensors.filter((s) => matches(station, s, text, water))
          .sort((a, b) => badness(a) - badness(b) || a.sensor - b.sensor);
      if (sensors.length) {
        shown += sensors.length;
        groups.push({station, sensors, worst: badness(sensors[0])});
      }
    }
    groups.sort((a, b) => a.worst - b.worst);
    document.getElementById('tiles').replaceChildren(...groups.map((g) =>
      el('section', {class: 'station', 'data-location': g.station.location, 'data-logger': g.station.logger},
          stationLine(g.station),
          el('div', {class: 'station-tiles'}, g.sensors.map((s) => tile(g.station, s, last))))));
    const counts = {};
    for (const station of last.stations) {
      for (const sensor of station.sensors) {
        counts[sensor.water] = (counts[sensor.water] || 0) + 1;
      }
    }
    const summary = ['low', 'unknown', 'watch', 'normal'].filter((w) => counts[w])
        .map((w) => `${counts[w]} ${w}`).join(' · ');
    document.getElementById('updated').textContent =
        `${total} sensors (${summary})${shown !== total ? `, ${shown} shown` : ''} · updated ${farm.timeText(last.now)}`;
  }

  // Today, the browser's own day: its start and the next day's start, as the server's days.
  function today() {
    const start = new Date();
    start.setHours(0, 0, 0, 0);
    const end = new Date(start);
    end.setDate(end.getDate() + 1);
    return [Math.floor(start / 1000), Math.floor(end / 1000)];
  }

  async function refreshUse() {
    const [start, end] = today();
    const farmUse = await farm.get(`/api/injection/farm?days=${start},${end}`);
    use = new Map(farmUse.sensors.map((s) => [s.key, s]));
    const total = document.getElementById('farm-use');
    total.hidden = farmUse.total_kg === null;
    total.textContent = farmUse.total_kg === null ? '' : `Oxygen today: ${number(farmUse.total_kg, 1)} kg`;
    useAt = Date.now();
  }

  function refusedItem(r) {
    const where = r.location === null ? 'unreadable station' : `${r.location} · logger ${r.logger} · sensor ${r.sensor}`;
    return el('li', {}, el('span', {}, where), ` · ${r.reason} · ${r.count}× · last ${farm.timeText(r.last_at)}`,
        el('div', {class: 'muted'}, r.request));
  }

  async function refresh() {
    const problem = document.getElementById('problem');
    try {
      const [stations, alarms] = await Promise.all([farm.get('/api/stations'), farm.get('/api/alarms'),
        Date.now() - useAt >= useMs ? refreshUse() : null]);
      last = stations;
      render();
      const serverClock = document.getElementById('server-clock');
      serverClock.textContent = stations.server_clock.text;
      serverClock.hidden = !stations.server_clock.suspect;
      const storage = document.getElementById('storage');
      storage.textContent = stations.storage.text;
      storage.hidden = stations.storage.ok;
      document.getElementById('refused-panel').hidden = stations.refused === 0;
      if (stations.refused > 0) {
        const refused = await farm.get('/api/refused');
        document.getElementById('refused').replaceChildren(...refused.refused.map(refusedItem));
      }
      const shown = alarms.alarms.filter((a) => a.raised_at || a.paused_until);
      document.getElementById('alarm-panel').hidden = shown.length === 0;
      document.getElementById('alarms').replaceChildren(...shown.map((a) => farm.alarmItem(a, refresh, true)));
      problem.hidden = true;
    } catch (error) {
      problem.textContent = `Cannot read the server: ${error.message}`;
      problem.hidden = false;
    }
  }

  document.getElementById('filter').addEventListener('submit', (event) => event.preventDefault());
  document.getElementById('filter-text').addEventListener('input', render);
  document.getElementById('filter-water').addEventListener('change', render);
  refresh();
  setInterval(refresh, refreshMs);
})();
