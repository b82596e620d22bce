// Shared by every page: building the DOM, talking to zarnod, the live event
// stream and the messages shown when something is missing.
//
// Story and project text always reaches the page through text nodes (h()
// turns strings into text nodes, attributes go through setAttribute): no
// function here, or in any page, parses text as markup.

const SVG_NS = 'http://www.w3.org/2000/svg';

function append(node, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const c of child) append(node, c);
  } else if (child instanceof Node) {
    node.appendChild(child);
  } else {
    node.appendChild(document.createTextNode(String(child)));
  }
}

function build(node, attrs, children) {
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key === 'value' && 'value' in node) {
      node.value = value;
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

// An HTML element: h('p', {class: 'x'}, 'text', child, [more]).
export function h(tag, attrs, ...children) {
  return build(document.createElement(tag), attrs, children);
}

// An SVG element, same form as h().
export function s(tag, attrs, ...children) {
  return build(document.createElementNS(SVG_NS, tag), attrs, children);
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function replace(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

// The run's token, written into the page by zarnod; every state-changing
// request carries it.
function token() {
  const meta = document.querySelector('meta[name="zarnod-token"]');
  return meta ? meta.getAttribute('content') : '';
}

export class ApiError extends Error {
  constructor(status, message, detail) {
    super(message);
    this.status = status;
    this.detail = detail || {};
  }
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v === undefined || v === null || v === '') continue;
    q.append(k, String(v));
  }
  const text = q.toString();
  return text ? '?' + text : '';
}

export function url(path, params) {
  return path + query(params);
}

async function request(method, path, params, body) {
  const init = {method, headers: {Accept: 'application/json'}, credentials: 'same-origin'};
  if (method !== 'GET' && method !== 'HEAD') {
    init.headers['X-Zarnod-Token'] = token();
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body || {});
  }
  let res;
  try {
    res = await fetch(url(path, params), init);
  } catch (err) {
    throw new ApiError(0, 'zarnod does not answer: is it still running?');
  }
  const type = res.headers.get('Content-Type') || '';
  let data = null;
  if (type.includes('json')) {
    try {
      data = await res.json();
    } catch (err) {
      data = null;
    }
  }
  if (!res.ok) {
    const message = (data && (data.error || data.message)) || res.status + ' ' + res.statusText;
    throw new ApiError(res.status, message, data);
  }
  return data;
}

export const get = (path, params) => request('GET', path, params);
export const post = (path, body, params) => request('POST', path, params, body);
export const put = (path, body, params) => request('PUT', path, params, body);
export const del = (path, body, params) => request('DELETE', path, params, body);

// A message in place of content that could not be shown. `kind` is "error"
// (role=alert, read out at once) or "info".
export function notice(kind, message, detail) {
  return h('div', {class: 'notice notice-' + kind, role: kind === 'error' ? 'alert' : 'status'},
      h('p', {class: 'notice-text'}, message),
      detail ? h('p', {class: 'notice-detail'}, detail) : null);
}

// Says why a request failed, in the writer's terms where zarnod told us.
export function errorNotice(err, what) {
  const detail = err && err.detail && err.detail.hint ? err.detail.hint : null;
  const text = (what ? what + ': ' : '') + (err && err.message ? err.message : String(err));
  return notice('error', text, detail);
}

// Runs `load` and puts what it returns into `node`, or the reason it failed.
export async function fill(node, load, what) {
  node.setAttribute('aria-busy', 'true');
  try {
    const content = await load();
    replace(node, content);
  } catch (err) {
    replace(node, errorNotice(err, what));
  } finally {
    node.removeAttribute('aria-busy');
  }
}

// The live event stream of one project (or of all when `projectPath` is
// empty). `onEvent` gets {topic, project, payload, ...} for every event;
// `onState` gets "open", "reconnecting" or "error". The browser reconnects on
// its own after a dropped connection. Returns a function that closes it.
export function listen(projectPath, onEvent, onState) {
  const source = new EventSource(url('/api/events', {projectPath}));
  const handle = (e) => {
    let data;
    try {
      data = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    onEvent(data, e.type);
  };
  source.onmessage = handle;
  source.onopen = () => onState && onState('open');
  source.onerror = () => onState && onState(source.readyState === EventSource.CLOSED ? 'error' : 'reconnecting');
  return () => source.close();
}

// The topic, payload and project of a relayed daemon event. zarnod sends
// {"projectPath": P, "event": <the daemon's event envelope>}, whose envelope
// holds "topic", "ts" and "data".
export function eventParts(ev) {
  ev = ev || {};
  if (ev.event && typeof ev.event === 'object') {
    const inner = ev.event;
    return {topic: inner.topic || '', payload: inner.data || {}, ts: inner.ts || '', project: ev.projectPath || ''};
  }
  // zarnod's own notes (a listener that fell behind: {"topic":"zarnod.dropped","dropped":n}).
  const {topic, projectPath, ...rest} = ev;
  return {topic: topic || '', payload: rest, ts: '', project: projectPath || ''};
}

export function formatTime(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.toLocaleString();
}

export function formatDuration(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const m = Math.floor(total / 60);
  const sec = String(total % 60).padStart(2, '0');
  return m + ':' + sec;
}

export function projectPathFromPage() {
  return new URLSearchParams(window.location.search).get('projectPath') || '';
}

export function dashboardUrl(path) {
  return url('/dashboard/', {projectPath: path});
}

// Marks the current page's link in the site navigation.
export function markNav() {
  for (const a of document.querySelectorAll('.site-nav a')) {
    if (window.location.pathname.startsWith(a.getAttribute('href'))) a.setAttribute('aria-current', 'page');
  }
}

// A <select> with `options` ([value, label] pairs or plain values).
export function select(attrs, options, current) {
  const el = h('select', attrs);
  for (const o of options) {
    const [value, label] = Array.isArray(o) ? o : [o, o];
    const opt = h('option', {value}, label);
    if (String(value) === String(current ?? '')) opt.selected = true;
    el.appendChild(opt);
  }
  return el;
}

// Says something to screen readers (and shows it) without moving focus.
export function announce(region, text) {
  replace(region, text);
}
