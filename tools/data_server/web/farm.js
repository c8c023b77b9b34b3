// What both pages share: reading the API, sending changes with the page's token, building
// elements (every text from the server goes in as text, never as markup), and the forms
// of times and values.
'use strict';

const farm = (() => {
  const token = document.querySelector('meta[name="farm-token"]').content;

  // GET an API path; the parsed JSON, or an Error with the server's reason.
  async function get(path) {
    const response = await fetch(path, {cache: 'no-store'});
    const body = await response.json();
    if (!response.ok) {
      throw new Error(body.error || response.statusText);
    }
    return body;
  }

  // POST form fields to an API path with the page's token.
  async function post(path, fields) {
    const response = await fetch(path, {
      method: 'POST',
      headers: {'X-Farm-Token': token, 'Content-Type': 'application/x-www-form-urlencoded'},
      body: new URLSearchParams(fields).toString(),
    });
    const body = await response.json();
    if (!response.ok) {
      throw new Error(body.error || response.statusText);
    }
    return body;
  }

  // el('div', {class: 'tile'}, 'text', child, ...): strings become text nodes.
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) {
        continue;
      }
      if (name.startsWith('on')) {
        node.addEventListener(name.slice(2), value);
      } else {
        node.setAttribute(name, value === true ? '' : String(value));
      }
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) {
        continue;
      }
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function number(value, digits) {
    return value === null || value === undefined ? '–' : Number(value).toFixed(digits);
  }

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  // The browser's time zone, by which every time on the pages is shown: "Europe/Oslo".
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  const zoneShort = new Intl.DateTimeFormat('en-GB', {timeZoneName: 'short'});

  // The zone's short name at a moment ("CET", "CEST", "GMT+5:30"), which changes with DST.
  function zoneAt(date) {
    const part = zoneShort.formatToParts(date).find((p) => p.type === 'timeZoneName');
    return part ? part.value : zone;
  }

  // Seconds since 1970 as the browser's local date and time with its zone,
  // "2024-01-31 14:05:09 CET".
  function timeText(seconds) {
    if (seconds === null || seconds === undefined) {
      return '–';
    }
    const d = new Date(seconds * 1000);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
        `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ${zoneAt(d)}`;
  }

  // A duration for people: "45 s", "12 min", "3 h 20 min", "2 d 4 h".
  function ageText(seconds) {
    if (seconds === null || seconds === undefined) {
      return '–';
    }
    seconds = Math.max(0, Math.round(seconds));
    if (seconds < 120) {
      return `${seconds} s`;
    }
    const minutes = Math.floor(seconds / 60);
    if (minutes < 120) {
      return `${minutes} min`;
    }
    const hours = Math.floor(minutes / 60);
    if (hours < 48) {
      return `${hours} h ${minutes % 60} min`;
    }
    return `${Math.floor(hours / 24)} d ${hours % 24} h`;
  }

  // A sensor is named by the key the server gives it: the shown location may have lost
  // bytes that are not UTF-8, the key has them all.
  function sensorPath(sensor) {
    return `/sensor?${new URLSearchParams({key: sensor.key})}`;
  }

  function keyFields(sensor) {
    return {key: sensor.key};
  }

  // The injection states a station sends, in their number order.
  const states = ['disabled', 'inactive', 'not_injecting', 'injecting', 'injection_manual_on'];
  const stateTexts = {
    disabled: 'injection disabled',
    inactive: 'injection off',
    not_injecting: 'not injecting',
    injecting: 'injecting',
    injection_manual_on: 'injecting (manual)',
  };

  // One alarm as a list item, with the buttons a person needs: acknowledge while it is
  // raised and not acknowledged; pause or resume.
  function alarmItem(alarm, done, withWhere) {
    const fields = Object.assign(keyFields(alarm), {kind: alarm.kind});
    const act = async (path, more) => {
      try {
        await post(path, Object.assign({}, fields, more || {}));
        done();
      } catch (error) {
        item.append(el('span', {class: 'error'}, ` ${error.message}`));
      }
    };
    const stateText = {
      raised: 'raised',
      acknowledged: 'acknowledged, still present',
      cleared: 'gone, not acknowledged',
      pending: 'condition seen, waiting out its hold-off',
      paused: 'paused for maintenance',
    }[alarm.state] || alarm.state;
    const item = el('li', {class: `alarm alarm-${alarm.state}`, 'data-kind': alarm.kind},
        el('strong', {}, alarm.title),
        withWhere ? el('a', {href: sensorPath(alarm)}, ` ${alarm.location} · logger ${alarm.logger} · sensor ${alarm.sensor}`) : null,
        el('span', {class: 'alarm-state'}, ` — ${stateText}`),
        alarm.raised_at ? el('span', {}, ` since ${timeText(alarm.raised_at)}`) : null,
        alarm.paused_until ? el('span', {}, ` until ${timeText(alarm.paused_until)}`) : null,
        alarm.detail ? el('div', {class: 'alarm-detail'}, alarm.detail) : null);
    if (alarm.raised_at && !alarm.acknowledged) {
      item.append(el('button', {type: 'button', class: 'acknowledge',
        onclick: () => act('/api/alarms/acknowledge')}, 'Acknowledge'));
    }
    if (alarm.paused_until) {
      item.append(el('button', {type: 'button', onclick: () => act('/api/alarms/resume')}, 'Resume'));
    }
    return item;
  }

  return {get, post, el, number, zone, zoneAt, timeText, ageText, sensorPath, keyFields, states, stateTexts, alarmItem};
})();
