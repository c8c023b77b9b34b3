// The overview: one tile per station and sensor with its latest values, injection state,
// the time since its last record, a station clock that is off, its thresholds and its
// alarms; the raised alarms of the whole farm above, the records kept apart below.
// Refreshed every few seconds.
'use strict';

(() => {
  const {el, number, ageText, sensorPath, stateTexts} = farm;
  const refreshMs = 5000;

  function tile(sensor) {
    const latest = sensor.latest;
    const t = sensor.thresholds;
    const raised = sensor.alarms.filter((a) => a.raised_at);
    const failed = latest && latest.status !== 1;
    const oxygen = latest && !failed ? number(latest.oxygen, 1) : '–';
    const state = sensor.state ? sensor.state.state : null;
    return el('a', {class: `tile${raised.length ? ' tile-alarm' : ''}`, href: sensorPath(sensor),
      'data-location': sensor.location, 'data-logger': sensor.logger, 'data-sensor': sensor.sensor},
      el('div', {class: 'where'}, sensor.location),
      el('div', {class: 'which muted'}, `logger ${sensor.logger} · sensor ${sensor.sensor}`),
      el('div', {class: 'oxygen'}, el('span', {class: 'value'}, oxygen), ' mg/l',
          failed ? el('span', {class: 'error'}, ' reading failed') : null),
      el('div', {class: 'values'},
          `${number(latest && !failed ? latest.temperature : null, 1)} °C`,
          ' · saturation ', latest && latest.saturation !== null ? `${number(latest.saturation, 1)} %` : 'unknown'),
      el('div', {class: `state state-${state || 'none'}`}, state ? stateTexts[state] || state : 'no state yet'),
      el('div', {class: 'age'}, latest ? `last record ${ageText(latest.seconds_since)} ago` : 'no record yet',
          el('span', {class: 'muted'}, ` (interval ${sensor.interval.seconds} s, ${sensor.interval.source})`)),
      sensor.clock && sensor.clock.text ? el('div', {class: 'clock-off error'}, sensor.clock.text) : null,
      el('div', {class: 'thresholds'},
          `open ${number(t.open, 1)} · close ${number(t.close, 1)} · low ${number(t.low, 1)} · high ${number(t.high, 1)}`,
          sensor.thresholds_set ? '' : el('span', {class: 'muted'}, ' (server defaults)')),
      raised.length ? el('ul', {class: 'tile-alarms'}, raised.map((a) => el('li', {}, a.title))) : null);
  }

  function refusedItem(r) {
    const where = r.location === null ? 'unreadable station' : `${r.location} · logger ${r.logger} · sensor ${r.sensor}`;
    return el('li', {}, el('span', {}, where), ` · ${r.reason} · ${r.count}× · last ${farm.timeText(r.last_at)}`,
        el('div', {class: 'muted'}, r.request));
  }

  async function refresh() {
    const problem = document.getElementById('problem');
    try {
      const [stations, alarms] = await Promise.all([farm.get('/api/stations'), farm.get('/api/alarms')]);
      document.getElementById('tiles').replaceChildren(...stations.sensors.map(tile));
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
      document.getElementById('updated').textContent =
          `${stations.sensors.length} sensors · updated ${farm.timeText(stations.now)}`;
      problem.hidden = true;
    } catch (error) {
      problem.textContent = `Cannot read the server: ${error.message}`;
      problem.hidden = false;
    }
  }

  refresh();
  setInterval(refresh, refreshMs);
})();
