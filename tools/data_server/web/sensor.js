// A sensor's page: oxygen and temperature over a chosen range with the open and close
// thresholds as lines (as they were at each moment) and the injection state as steps of a
// level below, both charts zoomed and read together; the oxygen use of the last 14 local
// days; the thresholds form; the sensor's alarms, a maintenance pause, and the histories of
// thresholds and alarms. Every time is the browser's local time and says its zone.
'use strict';

(() => {
  const {el, number, timeText, zone} = farm;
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
  // The range shown: {seconds} back from now, or {from, to}; chosen to fit the data on load.
  let range = null;
  let charts = [];
  // What the server says of the sensor: its first and latest record and its interval.
  let sensorInfo = null;
  // A chart's line is broken where records are further apart than this many intervals: a
  // silent station's gap is not known, so it is not drawn as a line across.
  const gapIntervals = 3;
  const useDays = 14;
  // The blanks a value is trimmed of, the same as the server's.
  const blanks = /^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g;

  function unitText(unit) {
    return unit === 'saturation' ? '% saturation' : 'mg/l';
  }

  function interval() {
    return sensorInfo && sensorInfo.interval ? sensorInfo.interval.seconds : 60;
  }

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
    // A failed reading carries markers, not values: leave a gap. Where the station was silent
    // for longer than the gap, a point without values breaks the line.
    const gap = gapIntervals * interval();
    const times = [];
    const oxygen = [];
    const temperature = [];
    // The levels are compared with what the station compares them with: the oxygen, or its
    // saturation where the sensor's unit is % saturation.
    const saturation = info.thresholds.unit === 'saturation';
    const compared = saturation ? records.saturation : records.oxygen;
    const comparedLabel = saturation ? 'saturation %' : 'oxygen mg/l';
    records.time.forEach((t, i) => {
      if (i > 0 && t - records.time[i - 1] > gap) {
        times.push(records.time[i - 1] + 1);
        oxygen.push(null);
        temperature.push(null);
      }
      const good = records.status[i] === 1;
      times.push(t);
      oxygen.push(good ? compared[i] : null);
      temperature.push(good ? records.temperature[i] : null);
    });
    const inForce = thresholdsAt(times, info);
    document.getElementById('no-data').hidden = times.length > 0;
    const {width, narrow} = chartWidth();
    const axisSize = narrow ? 48 : 130;
    const xAxis = {label: `time (${zone})`, labelSize: 20};
    // Charts of one sync key share the pointer and the zoom of their time axis.
    const cursor = {sync: {key: 'farm', setSeries: false}, drag: {x: true, y: false}};
    const oxygenChart = new uPlot({
      title: 'Oxygen and temperature',
      width,
      height: 320,
      cursor,
      scales: {x: {time: true}, mg: {auto: true}, c: {auto: true}},
      axes: [
        xAxis,
        {scale: 'mg', label: comparedLabel, size: axisSize},
        {scale: 'c', label: 'temperature °C', side: 1, size: narrow ? 40 : 70, grid: {show: false}},
      ],
      series: [
        {value: (u, v) => (v === null ? '–' : timeText(v))},
        {label: comparedLabel, scale: 'mg', stroke: colors.oxygen, width: 2,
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
    }, [times, oxygen, temperature, inForce.map((t) => t.open),
      inForce.map((t) => t.close), inForce.map((t) => t.low)], document.getElementById('chart-oxygen'));
    charts.push(oxygenChart);

    // The level of each state from its record's time until the next one, but at most the gap:
    // after that the station's state is not known and the line stops.
    const stateTimes = [];
    const stateValues = [];
    states.states.forEach((s, i) => {
      const next = states.states[i + 1];
      const start = Math.max(s.time, from);
      const end = Math.min(next ? next.time : Math.min(to, Date.now() / 1000), s.time + gap);
      if (end <= start || (stateTimes.length > 0 && start <= stateTimes[stateTimes.length - 1])) {
        return;
      }
      const level = farm.states.indexOf(s.state);
      stateTimes.push(start);
      stateValues.push(level < 0 ? null : level);
      if (!next || end < next.time) {
        stateTimes.push(end, end + 0.001);
        stateValues.push(level < 0 ? null : level, null);
      }
    });
    const stateChart = new uPlot({
      title: 'Injection state',
      width,
      height: 150,
      cursor,
      legend: {show: true},
      scales: {x: {time: true}, s: {range: [-0.5, 4.5]}},
      axes: [
        xAxis,
        {scale: 's', size: axisSize, label: 'injection', splits: () => [0, 1, 2, 3, 4],
          values: (u, splits) => splits.map((v) => (narrow ? shortStates : farm.stateTexts)[farm.states[v]] || '')},
        {scale: 's', side: 1, size: narrow ? 40 : 70, label: '\u00a0', grid: {show: false}, ticks: {show: false},
          values: (u, splits) => splits.map(() => '')},
      ],
      series: [
        {value: (u, v) => (v === null ? '–' : timeText(v))},
        {label: 'injection', scale: 's', stroke: colors.state, width: 2,
          paths: uPlot.paths.stepped({align: 1}), points: {show: false},
          value: (u, v) => (v === null ? '–' : farm.stateTexts[farm.states[v]] || '?')},
      ],
    }, [stateTimes, stateValues], document.getElementById('chart-state'));
    charts.push(stateChart);
    for (const chart of charts) {
      chart.setScale('x', {min: from, max: to});
    }
  }

  // Short names of the states for the level axis of a narrow chart.
  const shortStates = {disabled: 'disabled', inactive: 'off', not_injecting: 'idle', injecting: 'on',
    injection_manual_on: 'manual'};

  // The charts' width: their box's, so that they fit a phone's screen too.
  function chartWidth() {
    const box = document.getElementById('chart-oxygen');
    const width = Math.floor(box.clientWidth || document.documentElement.clientWidth);
    return {width: Math.max(200, width), narrow: width < 600};
  }

  window.addEventListener('resize', () => {
    const {width} = chartWidth();
    for (const chart of charts) {
      if (Math.abs(chart.width - width) > 2) {
        chart.setSize({width, height: chart.height});
      }
    }
  });

  // The range that fits the data: the last hour for a pen younger than a day (or one without
  // records), else the last day; a pen silent for longer than that ends at its latest record.
  function openingRange(info) {
    if (!info || info.first_time === null || info.latest_time === null) {
      return {seconds: 3600};
    }
    const seconds = info.now - info.first_time < 86400 ? 3600 : 86400;
    if (info.latest_time < info.now - seconds) {
      return {from: info.latest_time - seconds + info.interval.seconds,
        to: info.latest_time + info.interval.seconds};
    }
    return {seconds};
  }

  function showChosenRange() {
    for (const button of document.querySelectorAll('[data-range]')) {
      button.setAttribute('aria-pressed', String(range.from === undefined &&
          Number(button.dataset.range) === range.seconds));
    }
  }

  // Each choice of range is numbered, and only the answer to the latest one is drawn: the
  // answer to an earlier choice (the range the page opens on, say) may come after it and
  // would draw its range under the newer one's buttons and dates. The charts' section is
  // busy while any choice is still loading.
  let rangeLoads = 0;
  let rangesLoading = 0;

  async function loadRange() {
    const load = ++rangeLoads;
    const section = document.getElementById('charts');
    rangesLoading++;
    section.setAttribute('aria-busy', 'true');
    showChosenRange();
    const to = range.to !== undefined ? range.to : Math.floor(Date.now() / 1000);
    const from = range.from !== undefined ? range.from : to - range.seconds;
    const rangeQuery = `${keyQuery}&from=${from}&to=${to}`;
    document.getElementById('csv').href = `/api/records.csv?${rangeQuery}`;
    document.getElementById('from').value = localInput(from);
    document.getElementById('to').value = localInput(to);
    try {
      const [records, states, info] = await Promise.all([
        farm.get(`/api/records?${rangeQuery}`), farm.get(`/api/states?${rangeQuery}`),
        farm.get(`/api/thresholds?${keyQuery}`)]);
      if (load === rangeLoads) {
        drawCharts(records, states, info, from, to);
        // Said once the charts show it.
        document.getElementById('range-text').textContent = `${timeText(from)} to ${timeText(to)}`;
        showProblem(null);
      }
    } catch (error) {
      if (load === rangeLoads) {
        showProblem(error);
      }
    } finally {
      rangesLoading--;
      section.setAttribute('aria-busy', rangesLoading > 0 ? 'true' : 'false');
    }
  }

  async function loadDetails() {
    try {
      const [stations, info, history] = await Promise.all([farm.get(`/api/stations?${keyQuery}`),
        farm.get(`/api/thresholds?${keyQuery}`), farm.get(`/api/alarms/history?${keyQuery}`)]);
      // The overview's answer groups sensors by station: this sensor with its station's names
      // and its key, the station's and its number.
      const me = stations.stations.flatMap((station) => station.sensors.map((s) =>
        Object.assign({location: station.location, logger: station.logger, alarms: [],
          key: `${station.key}/${s.sensor}`}, s)))
          .find((s) => s.key === sensorKey);
      if (me) {
        showTitle(me);
      }
      const latest = me && me.latest;
      document.getElementById('latest').textContent = latest
        ? `Latest: ${latest.status === undefined ? number(latest.oxygen, 1) + ' mg/l' : 'reading failed'}, ` +
          `${number(latest.status === undefined ? latest.temperature : null, 1)} °C at ${timeText(latest.time)} ` +
          `(received ${farm.ageText(latest.seconds_since)} ago); ` +
          `${me.state ? farm.stateTexts[me.state] || me.state : 'no state yet'}`
        : 'No record from this sensor yet.';
      // Where the oxygen is heading, from the sensor's own answer (the tile's has it too).
      const forecast = info.forecast || (me && me.forecast);
      document.getElementById('forecast').hidden = !(forecast && forecast.text);
      document.getElementById('forecast').textContent = forecast && forecast.text ? forecast.text : '';
      const shown = me ? me.alarms.filter((a) => a.raised_at || a.paused_until) : [];
      document.getElementById('alarm-panel').hidden = shown.length === 0;
      document.getElementById('alarms').replaceChildren(...shown.map((a) => farm.alarmItem(Object.assign({key: sensorKey}, a), loadDetails, false)));

      const form = document.getElementById('thresholds');
      modes = info.modes;
      if (!form.dataset.filled) {
        for (const name of ['low', 'high', 'open', 'close']) {
          form.elements[name].value = number(info.thresholds[name], 2);
        }
        form.elements.unit.value = info.thresholds.unit;
        form.elements.flow_rate.value = info.thresholds.flow_rate === null ? '' : String(info.thresholds.flow_rate);
        fillModes(form.elements.mode, info.modes, info.thresholds.mode);
        form.dataset.filled = 'yes';
        showUnits();
      }
      document.querySelector('#changes tbody').replaceChildren(...info.changes.slice().reverse().map((c) =>
        el('tr', {}, el('td', {}, timeText(c.at)), el('td', {}, number(c.thresholds.low, 2)),
            el('td', {}, number(c.thresholds.high, 2)), el('td', {}, number(c.thresholds.open, 2)),
            el('td', {}, number(c.thresholds.close, 2)), el('td', {}, unitText(c.thresholds.unit)),
            el('td', {}, c.thresholds.flow_rate === null ? '–' : number(c.thresholds.flow_rate, 2)),
            el('td', {}, c.thresholds.mode),
            el('td', {}, c.address), el('td', {}, c.user || '–'))));
      document.querySelector('#history tbody').replaceChildren(...history.events.slice().reverse().map((e) =>
        el('tr', {}, el('td', {}, timeText(e.at)), el('td', {}, titles[e.kind] || e.kind),
            el('td', {}, e.event), el('td', {}, e.user || e.address || 'server'), el('td', {}, e.detail))));
    } catch (error) {
      showProblem(error);
    }
  }

  // The unit beside each level is the one chosen in the form.
  function showUnits() {
    const unit = document.getElementById('thresholds').elements.unit.value;
    for (const label of document.querySelectorAll('#thresholds .unit')) {
      label.textContent = unitText(unit);
    }
  }
  document.getElementById('thresholds').elements.unit.addEventListener('change', showUnits);

  // The modes the server offers; a stored mode not among them is shown as it is, marked,
  // until a person picks one of the list.
  let modes = [];
  function fillModes(select, offered, stored) {
    const options = offered.map((mode) => el('option', {value: mode}, mode));
    if (!offered.includes(stored)) {
      options.push(el('option', {value: stored}, `${stored} (not on the list)`));
    }
    select.replaceChildren(...options);
    select.value = stored;
  }

  // A number as a person types it: digits with a decimal point or comma, the blanks around it
  // trimmed as the server trims them.
  function valueOf(text) {
    const trimmed = text.replace(blanks, '');
    return /^[0-9]+([.,][0-9]+)?$/.test(trimmed) ? Number(trimmed.replace(',', '.')) : NaN;
  }

  // The page's own rule, the server's: numbers from 0 to 1000, open below close, low not above
  // high, a mode of the list.
  function thresholdsProblem(values) {
    for (const name of ['low', 'high', 'open', 'close']) {
      const value = valueOf(values[name]);
      if (!Number.isFinite(value) || value > 1000) {
        return `${name} must be a number from 0 to 1000`;
      }
    }
    if (!(valueOf(values.open) < valueOf(values.close))) {
      return 'open must be below close (injection starts at open and stops above close)';
    }
    if (valueOf(values.low) > valueOf(values.high)) {
      return 'low must not be above high';
    }
    if (!modes.includes(values.mode)) {
      return `mode must be ${modes.join(' or ')}`;
    }
    if (values.flow_rate !== '' && !(valueOf(values.flow_rate) > 0 && valueOf(values.flow_rate) <= 1000)) {
      return 'flow rate must be a number above 0 and at most 1000 kg of oxygen per hour, or empty';
    }
    return '';
  }

  document.getElementById('thresholds').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = event.target;
    const message = document.getElementById('thresholds-message');
    const values = {};
    for (const name of ['low', 'high', 'open', 'close', 'mode', 'unit', 'flow_rate']) {
      values[name] = form.elements[name].value.replace(blanks, '');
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
      loadUse();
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
  // The starts of the last count local days and the end of today: a day of a clock change
  // is 23 or 25 hours long, as the browser's calendar has it.
  function localDays(count) {
    const today = new Date();
    today.setHours(0, 0, 0, 0);
    const days = [];
    for (let back = count - 1; back >= -1; back--) {
      const day = new Date(today);
      day.setDate(today.getDate() - back);
      days.push(day);
    }
    return days;
  }

  // "3 h 05 min", "45 min".
  function durationText(seconds) {
    const minutes = Math.round(seconds / 60);
    return minutes < 60 ? `${minutes} min`
      : `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
  }

  async function loadUse() {
    const days = localDays(useDays);
    const query = `${keyQuery}&days=${days.map((d) => Math.floor(d.getTime() / 1000)).join(',')}`;
    document.getElementById('use-csv').href = `/api/injection.csv?${query}`;
    try {
      const use = await farm.get(`/api/injection?${query}`);
      const note = document.getElementById('use-note');
      const anyKg = use.days.some((d) => d.kg !== null);
      note.hidden = use.valve || anyKg;
      document.querySelector('#use-days thead th:last-child').textContent =
          anyKg ? 'Oxygen' : 'Oxygen (set a flow rate to see it)';
      note.textContent = 'On this board only sensors 0 and 1 drive a valve: the hours of this sensor are ' +
          'the states its thresholds call for, not oxygen used.';
      const name = (day) => day.toLocaleDateString(undefined, {weekday: 'short', day: 'numeric', month: 'short'});
      document.querySelector('#use-days tbody').replaceChildren(...use.days.map((d, i) =>
        el('tr', {class: d.seconds === 0 ? 'use-zero' : null},
            el('td', {}, `${name(days[i])}${i === use.days.length - 1 ? ' (today)' : ''}`),
            el('td', {}, durationText(d.seconds)),
            el('td', {}, d.kg === null ? '–' : `${number(d.kg, 1)} kg`))).reverse());
    } catch (error) {
      showProblem(error);
    }
  }

  async function start() {
    try {
      sensorInfo = await farm.get(`/api/sensor?${keyQuery}`);
    } catch (error) {
      showProblem(error);
    }
    // A range chosen while the sensor's facts were on their way stays chosen.
    if (rangeLoads > 0) {
      return;
    }
    range = openingRange(sensorInfo);
    if (typeof uPlot === 'undefined') {
      showProblem(new Error('the chart library is not installed on this server'));
      document.getElementById('charts').setAttribute('aria-busy', 'false');
    } else {
      loadRange();
    }
  }

  showTitle(key);
  document.getElementById('zone').textContent =
      `Times are this browser's, in ${zone} (${farm.zoneAt(new Date())} now).`;
  start();
  loadDetails();
  loadUse();
  setInterval(loadDetails, 10000);
})();
