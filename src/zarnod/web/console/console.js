// The console: the live events of every open project's daemon, newest first,
// with pause and filter, and the end of the daemon log.

import {h, replace, clear, notice, errorNotice, fill, listen, eventParts, markNav} from '/common/app.js';
import {api} from '/common/api.js';

const LIMIT = 1000; // lines kept on the page
const list = document.getElementById('events');
const filterInput = document.getElementById('filter');
const pauseButton = document.getElementById('pause');
const streamState = document.getElementById('stream-state');

const seen = new Set(); // event ids already on the page (the latest ones and the stream overlap)
let paused = false;
let held = [];   // lines that arrived while paused
let filter = '';

function shortJson(v) {
  try {
    return JSON.stringify(v);
  } catch (err) {
    return String(v);
  }
}

function line(raw) {
  const {topic, payload, ts, project} = eventParts(raw);
  const text = shortJson(payload);
  const when = ts ? new Date(ts).toLocaleTimeString() : new Date().toLocaleTimeString();
  const li = h('li', {dataset: {topic}},
      h('span', {class: 'when'}, when),
      project ? h('span', {class: 'where'}, project.split('/').pop()) : null,
      h('span', {class: 'topic'}, topic),
      text);
  li.dataset.search = (topic + ' ' + project + ' ' + text).toLowerCase();
  li.hidden = !matches(li);
  return li;
}

function matches(li) {
  return !filter || li.dataset.search.includes(filter);
}

function show(li) {
  list.insertBefore(li, list.firstChild);
  while (list.children.length > LIMIT) list.removeChild(list.lastChild);
}

// False for an event already shown.
function fresh(raw) {
  const id = raw && raw.event && raw.event.id;
  if (!id) return true;
  if (seen.has(id)) return false;
  seen.add(id);
  return true;
}

// Live events that arrive before the latest kept ones are on the page wait
// for them, so the list stays newest first and a pause freezes all of it.
let ready = false;
const early = [];

function onEvent(raw) {
  if (!ready) {
    early.push(raw);
    return;
  }
  if (!fresh(raw)) return;
  const li = line(raw);
  if (paused) {
    held.push(li);
    if (held.length > LIMIT) held.shift();
    pauseButton.textContent = `Resume (${held.length} waiting)`;
  } else {
    show(li);
  }
}

pauseButton.addEventListener('click', () => {
  paused = !paused;
  pauseButton.setAttribute('aria-pressed', String(paused));
  if (!paused) {
    for (const li of held) show(li);
    held = [];
  }
  pauseButton.textContent = paused ? 'Resume' : 'Pause';
});

filterInput.addEventListener('input', () => {
  filter = filterInput.value.trim().toLowerCase();
  for (const li of list.children) li.hidden = !matches(li);
});

document.getElementById('clear-events').addEventListener('click', () => {
  clear(list);
  held = [];
  if (paused) pauseButton.textContent = 'Resume';
});

async function loadLog() {
  const res = await api.log(200);
  const lines = res.lines || res || [];
  if (lines.length === 0) return notice('info', 'The daemon log is empty.');
  return h('ol', {class: 'log-tail', 'aria-label': 'Daemon log, newest last', tabindex: '0'},
      lines.map((l) => h('li', null, typeof l === 'string' ? l : shortJson(l))));
}

function reloadLog() {
  const box = document.getElementById('log');
  return fill(box, loadLog, 'The daemon log could not be read').then(() => {
    const tail = box.querySelector('.log-tail');
    if (tail) tail.scrollTop = tail.scrollHeight;
  });
}

document.getElementById('reload-log').addEventListener('click', reloadLog);

// The latest events zarnod kept, so the console opens with what just happened.
async function loadRecent() {
  try {
    const res = await api.recentEvents('');
    for (const ev of res.events || []) if (fresh(ev)) show(line(ev));
  } catch (err) {
    replace(document.getElementById('page-message'), errorNotice(err, 'The latest events could not be read'));
  }
  ready = true;
  for (const raw of early.splice(0)) onEvent(raw);
  showStreamState();
}

// "Live" once the stream is open and the latest kept events are shown.
let streamStatus = 'connecting';
function showStreamState() {
  const st = streamStatus;
  streamState.textContent = st === 'open' ? (ready ? 'Live' : 'Connecting…') :
      st === 'reconnecting' ? 'Reconnecting…' : st === 'connecting' ? 'Connecting…' : 'Disconnected';
}

markNav();
loadRecent();
listen('', onEvent, (st) => {
  streamStatus = st;
  showStreamState();
  if (st === 'error') replace(document.getElementById('page-message'), notice('error', 'The live events stopped: is zarnod still running? Reload the page to try again.'));
});
reloadLog();
