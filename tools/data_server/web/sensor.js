// A sensor's page: oxygen and temperature over a chosen range with the open and close
// thresholds as lines (as they were at each moment) and the injection state as a band
// below, both charts zoomed and read together; the thresholds form; the sensor's alarms,
// a maintenance pause, and the histories of thresholds and alarms.
'use strict';

(() => {
  const {el, number, timeText} = farm;
  const query = new URLSearchParams(location.search);
  // The sensor's key; a link of the older form names its location as text, which is the
  // location's UTF-8.
  const sensorKey = query.get('key') || [...new TextEncoder().encode(query.get('location') || '')]
      .map((b) => (/[A-Za-z0-9._~-]/.test(String.fromCharCode(b)) ? String.fromCharCode(b)
        : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join('') +
      `/${query.get('logger') || '0'}/${query.get('sensor') || '0'}`;
  // What the key names, for the title until the server's own text arrives.
  const parts = sensorKey.split('/');
  const key = {key: sensorKey, logger: parts[1] || '', sensor: parts[2] || '',
    location: new TextDecoder().decode(new Uint8Array((parts[0].match(/%[0-9A-Fa-f]{2}|[^%]/g) || [])
      .map((p) => (p.length === 3 ? parseInt(p.slice(1), 16) : p.charCodeAt(0)))))};
  const keyQuery = new URLSearchParams({key: sensorKey}).toString();
  const colors = {oxygen: '#1f5fbf', temperature: '#d9822b', open: '#1e9e4a', close: '#c0392b',
    low: '#8e44ad', state: '#3aa0d8'};
  let range = {seconds: 86400};
  let charts = [];

  const titles = {
    injection_no_effect: 'Injecting but oxygen stays low',
    low_oxygen: 'Oxygen below the low level',
    low_oxygen_forecast: 'Oxygen forecast to fall below the low level',
    reading_failure: 'Sensor readings fail',
    silent: 'Station silent',
  };

  function showProblem(error) {
    const problem = document.getElementById('problem');
    problem.textContent = error ? error.message : '';
    problem.hidden = !error;
  }

  function localInput(seconds) {
    const d = new Date(seconds * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  // The thresholds in force at each time: the change made last before it; before the first
  // change the server's defaults; with no change kept, the current ones throughout.
  function thresholdsAt(times, info) {
    const changes = info.changes;
    return times.map((t) => {
      if (changes.length === 0) {
        return info.thresholds;
      }
      let inForce = info.default;
      for (const change of changes) {
        if (change.at <= t) {
          inForce = change.thresholds;
        }
      }
      return inForce;
    });
  }

  function drawCharts(records, states, info, from, to) {
    for (const chart of charts) {
      chart.destroy();
    }
    charts = [];
    const times = records.time;
    // A failed reading carries markers, not values: leave a gap.
    const good = (values) => values.map((v, i) => (records.status[i] === 1 ? v : null));
    const inForce = thresholdsAt(times, info);
    document.getElementById('no-data').hidden = times.length > 0;
    const width = Math.max(400, document.getElementById('chart-oxygen').clientWidth || 900);
    // Charts of one sync key share the pointer and the zoom of their time axis.
    const cursor = {sync: {key: 'farm', setSeries: false}, drag: {x: true, y: false}};
    const oxygenChart = new uPlot({
      title: 'Oxygen and temperature',
      width,
      height: 320,
      cursor,
      scales: {x: {time: true}, mg: {auto: true}, c: {auto: true}},
      axes: [
        {},
        {scale: 'mg', label: 'oxygen mg/l', size: 130},
        {scale: 'c', label: 'temperature °C', side: 1, size: 70, grid: {show: false}},
      ],
      series: [
        {value: (u, v) => (v === null ? '–' : timeText(v))},
        {label: 'oxygen mg/l', scale: 'mg', stroke: colors.oxygen, width: 2,
          points: {show: true, size: 4}, value: (u, v) => number(v, 1)},
        {label: 'temperature °C', scale: 'c', stroke: colors.temperature, width: 1.5,
          value: (u, v) => number(v, 1)},
        {label: 'open', scale: 'mg', stroke: colors.open, width: 1.5, dash: [8, 4], points: {show: false},
          value: (u, v) => number(v, 1)},
        {label: 'close', scale: 'mg', stroke: colors.close, width: 1.5, dash: [8, 4], points: {show: false},
          value: (u, v) => number(v, 1)},
        {label: 'low alarm', scale: 'mg', stroke: colors.low, width: 1, dash: [2, 4], points: {show: false},
          value: (u, v) => number(v, 1)},
      ],
    }, [times, good(records.oxygen), good(records.temperature), inForce.map((t) => t.open),
      inForce.map((t) => t.close), inForce.map((t) => t.low)], document.getElementById('chart-oxygen'));
    charts.push(oxygenChart);

    // The band: each state from its record's time until the next one.
    const stateTimes = states.states.map((s) => Math.max(s.time, from));
    const stateValues = states.states.map((s) => farm.states.indexOf(s.state));
    if (stateTimes.length > 0) {
      stateTimes.push(Math.max(to, stateTimes[stateTimes.length - 1]));
      stateValues.push(stateValues[stateValues.length - 1]);
    }
    const stateChart = new uPlot({
      title: 'Injection state',
      width,
      height: 150,
      cursor,
      legend: {show: true},
      scales: {x: {time: true}, s: {range: [-0.5, 4.5]}},
      axes: [
        {},
        {scale: 's', size: 130, label: 'injection', splits: () => [0, 1, 2, 3, 4],
          values: (u, splits) => splits.map((v) => farm.stateTexts[farm.states[v]] || '')},
        {scale: 's', side: 1, size: 70, label: '\u00a0', grid: {show: false}, ticks: {show: false},
          values: (u, splits) => splits.map(() => '')},
      ],
      series: [
        {value: (u, v) => (v === null ? '–' : timeText(v))},
        {label: 'injection', scale: 's', stroke: colors.state, fill: 'rgba(58, 160, 216, 0.35)', width: 2,
          paths: uPlot.paths.stepped({align: 1}), points: {show: false},
          value: (u, v) => (v === null ? '–' : farm.stateTexts[farm.states[v]] || '?')},
      ],
    }, [stateTimes, stateValues], document.getElementById('chart-state'));
    charts.push(stateChart);
    for (const chart of charts) {
      chart.setScale('x', {min: from, max: to});
    }
  }

  async function loadRange() {
    const to = range.to !== undefined ? range.to : Math.floor(Date.now() / 1000);
    const from = range.from !== undefined ? range.from : to - range.seconds;
    const rangeQuery = `${keyQuery}&from=${from}&to=${to}`;
    document.getElementById('csv').href = `/api/records.csv?${rangeQuery}`;
    document.getElementById('range-text').textContent = `${timeText(from)} to ${timeText(to)}`;
    document.getElementById('from').value = localInput(from);
    document.getElementById('to').value = localInput(to);
    try {
      const [records, states, info] = await Promise.all([
        farm.get(`/api/records?${rangeQuery}`), farm.get(`/api/states?${rangeQuery}`),
        farm.get(`/api/thresholds?${keyQuery}`)]);
      drawCharts(records, states, info, from, to);
      showProblem(null);
    } catch (error) {
      showProblem(error);
    }
  }

  async function loadDetails() {
    try {
      const [stations, info, history] = await Promise.all([farm.get('/api/stations'),
        farm.get(`/api/thresholds?${keyQuery}`), farm.get(`/api/alarms/history?${keyQuery}`)]);
      const me = stations.sensors.find((s) => s.key === sensorKey);
      if (me) {
        showTitle(me);
      }
      const latest = me && me.latest;
      document.getElementById('latest').textContent = latest
        ? `Latest: ${latest.status === 1 ? number(latest.oxygen, 1) + ' mg/l' : 'reading failed'}, ` +
          `${number(latest.status === 1 ? latest.temperature : null, 1)} °C at ${timeText(latest.time)} ` +
          `(received ${farm.ageText(latest.seconds_since)} ago); ` +
          `${me.state ? farm.stateTexts[me.state.state] || me.state.state : 'no state yet'}`
        : 'No record from this sensor yet.';
      const shown = me ? me.alarms.filter((a) => a.raised_at || a.paused_until) : [];
      document.getElementById('alarm-panel').hidden = shown.length === 0;
      document.getElementById('alarms').replaceChildren(...shown.map((a) => farm.alarmItem(a, loadDetails, false)));

      const form = document.getElementById('thresholds');
      if (!form.dataset.filled) {
        for (const name of ['low', 'high', 'open', 'close', 'mode']) {
          form.elements[name].value = name === 'mode' ? info.thresholds.mode : number(info.thresholds[name], 2);
        }
        form.dataset.filled = 'yes';
      }
      document.querySelector('#changes tbody').replaceChildren(...info.changes.slice().reverse().map((c) =>
        el('tr', {}, el('td', {}, timeText(c.at)), el('td', {}, number(c.thresholds.low, 2)),
            el('td', {}, number(c.thresholds.high, 2)), el('td', {}, number(c.thresholds.open, 2)),
            el('td', {}, number(c.thresholds.close, 2)), el('td', {}, c.thresholds.mode),
            el('td', {}, c.address), el('td', {}, c.user || '–'))));
      document.querySelector('#history tbody').replaceChildren(...history.events.slice().reverse().map((e) =>
        el('tr', {}, el('td', {}, timeText(e.at)), el('td', {}, titles[e.kind] || e.kind),
            el('td', {}, e.event), el('td', {}, e.user || e.address || 'server'), el('td', {}, e.detail))));
    } catch (error) {
      showProblem(error);
    }
  }

  // The page's own rule: finite numbers, open below close, low not above high.
  function thresholdsProblem(values) {
    for (const name of ['low', 'high', 'open', 'close']) {
      const text = values[name].trim();
      if (!/^[0-9]+(\.[0-9]+)?$/.test(text) || !Number.isFinite(Number(text)) || Number(text) > 1000) {
        return `${name} must be a number from 0 to 1000`;
      }
    }
    if (!(Number(values.open) < Number(values.close))) {
      return 'open must be below close (injection starts at open and stops above close)';
    }
    if (Number(values.low) > Number(values.high)) {
      return 'low must not be above high';
    }
    return '';
  }

  document.getElementById('thresholds').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = event.target;
    const message = document.getElementById('thresholds-message');
    const values = {};
    for (const name of ['low', 'high', 'open', 'close', 'mode']) {
      values[name] = form.elements[name].value;
    }
    const problem = thresholdsProblem(values);
    message.className = 'error';
    if (problem) {
      message.textContent = problem;
      return;
    }
    try {
      await farm.post('/api/thresholds', Object.assign({key: sensorKey}, values));
      message.className = 'saved';
      message.textContent = `Saved at ${timeText(Math.floor(Date.now() / 1000))}.`;
      loadDetails();
      loadRange();
    } catch (error) {
      message.textContent = error.message;
    }
  });

  document.getElementById('pause').addEventListener('submit', async (event) => {
    event.preventDefault();
    const message = document.getElementById('pause-message');
    try {
      await farm.post('/api/alarms/pause', {key: sensorKey, minutes: event.target.elements.minutes.value});
      message.textContent = 'Paused.';
      loadDetails();
    } catch (error) {
      message.textContent = error.message;
    }
  });

  for (const button of document.querySelectorAll('[data-range]')) {
    button.addEventListener('click', () => {
      range = {seconds: Number(button.dataset.range)};
      loadRange();
    });
  }
  document.getElementById('custom').addEventListener('click', () => {
    const from = Date.parse(document.getElementById('from').value) / 1000;
    const to = Date.parse(document.getElementById('to').value) / 1000;
    if (!Number.isFinite(from) || !Number.isFinite(to) || from >= to) {
      showProblem(new Error('choose a start before the end'));
      return;
    }
    range = {from: Math.floor(from), to: Math.floor(to)};
    loadRange();
  });

  function showTitle(sensor) {
    document.title = `${sensor.location} · logger ${sensor.logger} · sensor ${sensor.sensor}`;
    document.getElementById('title').textContent = sensor.location;
    document.getElementById('which').textContent = `logger ${sensor.logger} · sensor ${sensor.sensor}`;
  }
  showTitle(key);
  if (typeof uPlot === 'undefined') {
    showProblem(new Error('the chart library is not installed on this server'));
  } else {
    loadRange();
  }
  loadDetails();
  setInterval(loadDetails, 10000);
})();
