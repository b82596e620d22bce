// The dashboard of one project: outline, findings with their lifecycle,
// analysis with live progress, statistics, the PDF report, the cast, table
// reads and artwork. Everything from the story reaches the page as text.

import {h, replace, clear, notice, errorNotice, fill, listen, eventParts, formatTime, formatDuration,
  projectPathFromPage, markNav, select} from '/common/app.js';
import {api} from '/common/api.js';
import {barChart, sceneChart} from '/dashboard/charts.js';

const projectPath = projectPathFromPage();
const $ = (id) => document.getElementById(id);

const PAGE_SIZE = 50;
const STATES = ['detected', 'acknowledged', 'deferred', 'resolved', 'ignored', 'archived'];
const SEVERITIES = ['high', 'medium', 'low'];
const DOMAINS = ['character', 'relationships', 'dialogue', 'pacing', 'scene-purpose', 'structure'];
// [action, button, what the writer is told after it]
const ACTIONS = [['ack', 'Acknowledge', 'Acknowledged'], ['defer', 'Defer', 'Deferred'],
  ['resolve', 'Resolve', 'Resolved'], ['ignore', 'Ignore', 'Ignored']];

// The nodes of the workflows the page starts, in order (a progress event
// names the node a run has just reached): the bar moves one step per node
// when a run reports no counts of its own.
const WORKFLOW_NODES = {
  'deterministic-analysis': ['VALIDATE_PROJECT', 'DETERMINISTIC_RULES', 'EMIT_SIGNALS', 'DONE'],
  'generate-table-read': ['LOAD_CASTING', 'LOAD_NARRATOR', 'RESOLVE_NARRATOR', 'LOAD_COMPOSITION',
    'PROCESS_DIALOGUE', 'PROCESS_ACTION', 'MERGE_AUDIO', 'SAVE_RESULT', 'DONE'],
};

const state = {
  scenes: [],          // outline scenes in story order
  sceneLabel: new Map(),
  characterName: new Map(),
  filters: {state: '', severity: '', domain: '', scene: ''},
  offset: 0,
};

function sceneLabel(id) {
  return state.sceneLabel.get(id) || id;
}

function sceneHeading(sc) {
  return sc.heading || sc.slugline || sc.title || sc.id;
}

// ---- outline ---------------------------------------------------------------

function severityBadges(counts) {
  if (typeof counts === 'number') {
    return counts ? [h('span', {class: 'badge'}, `${counts} finding${counts === 1 ? '' : 's'}`)] : [];
  }
  const out = [];
  for (const sev of [...SEVERITIES, ...Object.keys(counts || {}).filter((k) => !SEVERITIES.includes(k))]) {
    const n = counts && counts[sev];
    if (n) out.push(h('span', {class: 'badge sev-' + sev}, `${n} ${sev || 'other'}`));
  }
  return out;
}

function outlineItem(sc, i) {
  const cast = (sc.characters || []).map((c) => (typeof c === 'string' ? state.characterName.get(c) || c : c.name || c.id));
  const findings = sc.findings ?? sc.findingsBySeverity ?? sc.openFindings ?? 0;
  return h('li', {dataset: {sceneId: sc.id}},
      h('div', {class: 'scene-heading'}, h('span', {class: 'scene-number'}, String(sc.index ?? i + 1) + '.'), sceneHeading(sc)),
      cast.length ? h('div', {class: 'scene-cast'}, cast.join(', ')) : null,
      h('div', {class: 'scene-findings'}, severityBadges(findings)));
}

async function loadOutline() {
  const outline = await api.outline(projectPath);
  const story = outline.story || outline;
  const title = story.title || outline.title;
  if (title) {
    $('project-title').textContent = title;
    document.title = title + ' · zarnod';
  }
  for (const c of story.characters || outline.characters || []) state.characterName.set(c.id, c.name || c.id);
  state.scenes = story.scenes || outline.scenes || [];
  state.sceneLabel.clear();
  state.scenes.forEach((sc, i) => state.sceneLabel.set(sc.id, `${sc.index ?? i + 1}. ${sceneHeading(sc)}`));
  fillSceneFilter();
  if (state.scenes.length === 0) return notice('info', 'This story has no scenes yet.');
  return h('ol', {class: 'outline', 'aria-label': 'Scenes in story order', tabindex: '0'}, state.scenes.map(outlineItem));
}

// ---- findings --------------------------------------------------------------

function fillFilter(id, label, values, current) {
  const el = $(id);
  const next = select({}, [['', 'Any ' + label], ...values], current);
  replace(el, [...next.childNodes]);
  el.value = current;
}

function fillSceneFilter() {
  fillFilter('f-scene', 'scene', state.scenes.map((sc) => [sc.id, state.sceneLabel.get(sc.id)]), state.filters.scene);
}

function targetsText(scope) {
  if (!scope || !scope.kind) return '';
  const targets = (scope.targets || []).map((t) => (scope.kind === 'scene' ? sceneLabel(t) : state.characterName.get(t) || t));
  return scope.kind + (targets.length ? ': ' + targets.join(', ') : '');
}

function findingItem(f) {
  const note = h('input', {type: 'text', 'aria-label': 'Note', placeholder: 'Note (optional)', autocomplete: 'off'});
  const status = h('span', {role: 'status', class: 'hint'});
  const buttons = ACTIONS.map(([action, label, done]) => h('button', {type: 'button', dataset: {action},
    onclick: async (e) => {
      const all = e.currentTarget.parentNode.querySelectorAll('button');
      all.forEach((b) => (b.disabled = true));
      try {
        await api.changeFinding(projectPath, f.signalId, action, note.value.trim());
        status.textContent = done + '.';
        await refreshFindings();
        // The finding keeps its place in the writer's attention: focus its
        // first button again when it is still on the page.
        const again = $('findings').querySelector(`li[data-signal-id="${CSS.escape(f.signalId)}"] button`);
        if (again) again.focus();
        refreshStatistics();
        refreshOutline();
      } catch (err) {
        replace(status, errorNotice(err, label + ' failed'));
        all.forEach((b) => (b.disabled = false));
      }
    }}, label));
  const events = f.eventCount ?? 1;
  return h('li', {class: 'finding', dataset: {signalId: f.signalId, state: f.state}},
      h('div', null,
          h('span', {class: 'badge sev-' + (f.severity || 'none')}, f.severity || 'no severity'),
          h('span', {class: 'badge'}, f.domain || 'no domain'),
          h('span', {class: 'badge state finding-state'}, f.state)),
      h('p', {class: 'finding-message'}, f.message),
      h('div', {class: 'finding-meta'}, targetsText(f.scope)),
      h('div', {class: 'finding-log'}, `${events} event${events === 1 ? '' : 's'} in the log`,
          f.lastEvent ? ', latest ' + formatTime(f.lastEvent) : '',
          f.firstSeen && f.firstSeen !== f.lastEvent ? ', first seen ' + formatTime(f.firstSeen) : ''),
      h('div', {class: 'finding-actions', role: 'group', 'aria-label': 'Change this finding'}, note, buttons, status));
}

async function loadFindings() {
  const params = {...state.filters, limit: PAGE_SIZE, offset: state.offset};
  const res = await api.findings(projectPath, params);
  const items = res.signals || res.findings || res.items || [];
  const total = res.total ?? items.length;
  const first = Math.min(total, state.offset + 1);
  const last = state.offset + items.length;
  $('findings-status').textContent = `${total} finding${total === 1 ? '' : 's'} match.`;
  if (items.length === 0) {
    return notice('info', total ? 'No findings on this page.' : 'No findings match these filters.');
  }
  const pager = h('div', {class: 'pager'},
      h('button', {type: 'button', disabled: state.offset === 0, onclick: () => page(-1)}, 'Previous'),
      h('span', null, `${first}–${last} of ${total}`),
      h('button', {type: 'button', disabled: last >= total, onclick: () => page(1)}, 'Next'));
  return [h('ul', {class: 'findings', 'aria-label': 'Findings'}, items.map(findingItem)), pager];
}

function page(dir) {
  state.offset = Math.max(0, state.offset + dir * PAGE_SIZE);
  refreshFindings().then(() => $('findings').querySelector('.findings button, .findings input')?.focus());
}

// Reloads the findings, keeping what the writer was doing: notes typed but
// not yet used, and the focused control, survive a refresh that events or
// another change set off.
async function refreshFindings() {
  const box = $('findings');
  const notes = new Map();
  for (const li of box.querySelectorAll('li.finding')) {
    const input = li.querySelector('.finding-actions input');
    if (input && input.value) notes.set(li.dataset.signalId, input.value);
  }
  const active = document.activeElement;
  const activeLi = active && box.contains(active) ? active.closest('li.finding') : null;
  const focus = activeLi && {id: activeLi.dataset.signalId, action: active.dataset.action || ''};
  await fill(box, loadFindings, 'The findings could not be read');
  for (const li of box.querySelectorAll('li.finding')) {
    const input = li.querySelector('.finding-actions input');
    if (notes.has(li.dataset.signalId) && input) input.value = notes.get(li.dataset.signalId);
    if (focus && li.dataset.signalId === focus.id) {
      const el = focus.action ? li.querySelector(`button[data-action="${focus.action}"]`) : input;
      if (el) el.focus();
    }
  }
}

function refreshOutline() {
  return fill($('outline'), loadOutline, 'The outline could not be read');
}

function setupFilters() {
  fillFilter('f-state', 'state', STATES, '');
  fillFilter('f-severity', 'severity', SEVERITIES, '');
  fillFilter('f-domain', 'domain', DOMAINS, '');
  fillSceneFilter();
  $('filters').addEventListener('change', (e) => {
    state.filters[e.target.name] = e.target.value;
    state.offset = 0;
    refreshFindings();
  });
  $('filters').addEventListener('submit', (e) => e.preventDefault());
}

// ---- statistics ------------------------------------------------------------

function entries(map) {
  return Object.entries(map || {}).sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
}

async function loadStatistics() {
  const st = await api.statistics(projectPath);
  const stats = st.statistics || st;
  const perScene = new Map((stats.byScene || stats.perScene || []).map((x) => [x.sceneId || x.id, x.count]));
  const scenes = state.scenes.length
    ? state.scenes.map((sc) => ({label: sceneLabel(sc.id), count: perScene.get(sc.id) || 0}))
    : [...perScene].map(([id, count]) => ({label: id, count}));
  const ordered = (map, order) => [...order.filter((k) => map && k in map).map((k) => [k, map[k]]),
    ...entries(map).filter(([k]) => !order.includes(k))];
  return [
    h('p', null, `${stats.total ?? 0} finding${stats.total === 1 ? '' : 's'} in all.`),
    h('div', {class: 'grid'},
        barChart('By state', ordered(stats.byState, STATES), 'by-state'),
        barChart('By severity', ordered(stats.bySeverity, SEVERITIES), 'by-severity'),
        barChart('By domain', entries(stats.byDomain), 'by-domain')),
    sceneChart('Findings per scene, in story order', scenes),
  ];
}

function refreshStatistics() {
  return fill($('stats'), loadStatistics, 'The statistics could not be read');
}

// ---- progress of runs ------------------------------------------------------

// Moves a <progress> and its text from one run event; returns true when the
// run ended.
function showProgress(bar, text, topic, p) {
  const wf = p.workflowId || '';
  if (topic === 'oru.analysis.started') {
    bar.removeAttribute('value');
    text.textContent = 'Started…';
  } else if (topic === 'oru.analysis.progress') {
    if (typeof p.current === 'number' && typeof p.total === 'number' && p.total > 0) {
      bar.value = Math.min(100, (100 * p.current) / p.total);
      text.textContent = `${p.scope === 'action' ? 'Action' : p.scope === 'dialogue' ? 'Dialogue' : 'Item'} ${p.current} of ${p.total}`;
    } else if (typeof p.percent === 'number') {
      bar.value = Math.min(100, p.percent);
      text.textContent = `${Math.round(p.percent)}% (${p.completed ?? 0} of ${p.total ?? '?'} scenes)`;
    } else if (p.nodeId) {
      const nodes = WORKFLOW_NODES[wf] || [];
      const i = nodes.indexOf(String(p.nodeId).toUpperCase());
      if (i > 0) bar.value = (100 * i) / (nodes.length - 1);
      text.textContent = 'Step: ' + String(p.nodeId).toLowerCase().replace(/_/g, ' ');
    }
  } else if (topic === 'oru.analysis.completed') {
    bar.value = 100;
    text.textContent = 'Done' + (typeof p.signalsEmitted === 'number' ? `: ${p.signalsEmitted} new findings.` : '.');
    return true;
  } else if (topic === 'oru.analysis.failed' || topic === 'oru.analysis.cancelled') {
    text.textContent = (topic.endsWith('failed') ? 'Failed: ' : 'Cancelled. ') + (p.error || '');
    return true;
  }
  return false;
}

const MEDIA_WORKFLOWS = new Set(['generate-table-read', 'generate-audition', 'generate-scene-audio',
  'generate-dialogue-audio', 'generate-action-audio', 'generate-artwork']);

function onEvent(raw) {
  const parts = eventParts(raw);
  const payload = parts.payload;
  // A workflow's own topics say the same as the analysis ones.
  const topic = parts.topic.replace(/^oru\.workflow\./, 'oru.analysis.');
  // The page fell behind and lost events: read everything again.
  if (topic === 'zarnod.dropped') {
    analysisEnded();
    return;
  }
  if (!topic.startsWith('oru.analysis.') || topic === 'oru.analysis.active' || topic === 'oru.analysis.log') return;
  const wf = payload.workflowId || '';
  if (wf === 'generate-table-read') {
    onReadEvent(topic, payload);
  } else if (wf === 'generate-artwork') {
    if (topic === 'oru.analysis.completed' || topic === 'oru.analysis.failed') refreshArtwork();
  } else if (!MEDIA_WORKFLOWS.has(wf)) {
    $('analysis-progress').hidden = false;
    if (showProgress($('analysis-bar'), $('analysis-text'), topic, payload)) {
      $('analyse').disabled = false;
      analysisEnded();
    }
  }
}

let analysisTimer = 0;
function analysisEnded() {
  // Several runs can end close together (a queued analysis after a save):
  // read the results once they settle.
  clearTimeout(analysisTimer);
  $('findings').setAttribute('aria-busy', 'true');
  analysisTimer = setTimeout(() => {
    refreshFindings();
    refreshStatistics();
    refreshOutline();
    loadLastAnalysis();
  }, 300);
}

// Runs the analysis: zarnod answers when it ends, and its progress arrives
// meanwhile as events.
async function analyse() {
  const button = $('analyse');
  button.disabled = true;
  $('analysis-progress').hidden = false;
  $('analysis-bar').removeAttribute('value');
  $('analysis-text').textContent = 'Analysing…';
  try {
    const result = (await api.analyse(projectPath)) || {};
    if (result.status && result.status !== 'completed') throw new Error(result.error || 'the analysis ' + result.status);
    showProgress($('analysis-bar'), $('analysis-text'), 'oru.analysis.completed', result);
    $('analysis-last').textContent = 'Last analysis: ' + new Date().toLocaleString();
    analysisEnded();
  } catch (err) {
    replace($('analysis-text'), errorNotice(err, 'The analysis did not run'));
  } finally {
    button.disabled = false;
  }
}

async function loadLastAnalysis() {
  try {
    const info = await api.project(projectPath);
    if (info.lastAnalysis) $('analysis-last').textContent = 'Last analysis: ' + formatTime(info.lastAnalysis);
  } catch (err) {
    // The sections say on their own what they cannot show.
  }
}

// ---- cast ------------------------------------------------------------------

function voiceOptions(voices) {
  return (voices.profiles || []).map((v) => {
    const kind = v.builtIn ? 'offline' : v.provider + (v.apiKeyEnv && !v.keyPresent ? ', no key set' : '');
    return [v.id, `${v.id} (${kind})`];
  });
}

// The newest audition of a character in the project's media.
function newestAudition(assets, characterId) {
  const mine = (assets || []).filter((a) => a.type === 'audition' && a.context && a.context.characterId === characterId);
  mine.sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt)));
  return mine[0];
}

function runError(run) {
  const r = run && (run.result || run);
  if (!r) return '';
  if (r.status === 'failed' || r.status === 'cancelled') return r.error || 'the run ' + r.status;
  return '';
}

function castRow(c, options) {
  const id = 'voice-' + c.id.replace(/[^A-Za-z0-9_-]/g, '_');
  const status = h('span', {role: 'status', class: 'hint'});
  const player = h('div', {class: 'audition-player'});
  const current = c.voiceProfileId || '';
  const opts = current && !options.some(([v]) => v === current) ? [[current, current + ' (unknown)'], ...options] : options;
  const sel = select({id, dataset: {characterId: c.id}}, [['', '(no voice)'], ...opts], current);
  sel.addEventListener('change', async () => {
    if (!sel.value) return;
    sel.disabled = true;
    try {
      if (c.isNarrator) await api.setNarratorVoice(projectPath, sel.value);
      else await api.setVoice(projectPath, c.id, sel.value);
      status.textContent = 'Voice saved.';
    } catch (err) {
      replace(status, errorNotice(err, 'Not saved'));
    } finally {
      sel.disabled = false;
    }
  });
  const audition = h('button', {type: 'button', class: 'audition', dataset: {characterId: c.id}, onclick: async () => {
    audition.disabled = true;
    status.textContent = 'Voicing an audition…';
    try {
      const res = await api.audition(projectPath, c.id);
      const failed = runError(res.run);
      if (failed) throw new Error(failed);
      const asset = newestAudition(res.media, c.id);
      if (!asset) throw new Error('no audition was saved');
      const audio = h('audio', {controls: true, src: asset.url, 'aria-label': 'Audition of ' + (c.name || c.id)});
      replace(player, audio);
      status.textContent = 'Audition ready.';
      audio.play().catch(() => {});
    } catch (err) {
      replace(status, errorNotice(err, 'No audition'));
    } finally {
      audition.disabled = false;
    }
  }}, 'Audition');
  return h('div', {class: 'cast-row', dataset: {characterId: c.id}},
      h('span', {class: 'cast-name'}, c.name || c.id),
      h('label', {for: id, class: 'visually-hidden'}, 'Voice of ' + (c.name || c.id)),
      sel, c.isNarrator ? null : audition, status, player);
}

async function loadCast() {
  const [cast, voices] = await Promise.all([api.cast(projectPath), api.voices()]);
  const options = voiceOptions(voices);
  const rows = (cast.cast || []).map((c) => castRow({id: c.characterId, name: c.name, voiceProfileId: c.voiceProfileId}, options));
  if (rows.length === 0) return notice('info', 'This story has no characters yet.');
  const uncast = (cast.cast || []).filter((c) => !c.voiceProfileId).length + (cast.narratorVoiceProfileId ? 0 : 1);
  if (uncast) {
    const status = h('span', {role: 'status', class: 'hint'});
    const auto = h('button', {type: 'button', id: 'cast-auto', onclick: async () => {
      auto.disabled = true;
      try {
        await api.castAuto(projectPath);
        await fill($('cast'), loadCast, 'The cast could not be read');
        $('cast').querySelector('select')?.focus();
      } catch (err) {
        replace(status, errorNotice(err, 'Not cast'));
        auto.disabled = false;
      }
    }}, 'Give every uncast character an offline voice');
    rows.unshift(h('div', {class: 'form-row'}, auto, status));
  }
  rows.push(castRow({id: 'narrator', name: 'Narrator (action lines)', isNarrator: true,
    voiceProfileId: cast.narratorVoiceProfileId || ''}, options));
  return rows;
}

// ---- table reads -----------------------------------------------------------

const readCounts = {done: 0, failed: 0};

function onReadEvent(topic, p) {
  $('read-progress').hidden = false;
  const ended = showProgress($('read-bar'), $('read-text'), topic, p);
  if (topic === 'oru.analysis.progress' && p.entity_id) {
    const failed = p.entity_status && p.entity_status !== 'completed';
    readCounts[failed ? 'failed' : 'done'] += 1;
    const kind = p.scope === 'action' ? 'Action' : p.scope === 'dialogue' ? 'Dialogue' : 'Line';
    const list = $('read-lines');
    list.appendChild(h('li', {class: failed ? 'failed' : '', dataset: {elementId: p.entity_id}},
        `${kind} ${p.current ?? ''} of ${p.total ?? ''}: ${failed ? 'not voiced (' + p.entity_status + ')' : 'voiced'} `,
        h('span', {class: 'element-id'}, p.entity_id)));
    list.scrollTop = list.scrollHeight;
    $('read-lines-summary').textContent = `Lines voiced: ${readCounts.done}` + (readCounts.failed ? `, not voiced: ${readCounts.failed}` : '');
  }
  if (ended) {
    $('start-read').disabled = false;
    $('read-lines-box').open = false;
    refreshReads();
  }
}

async function startRead() {
  const button = $('start-read');
  button.disabled = true;
  clear($('read-lines'));
  readCounts.done = readCounts.failed = 0;
  $('read-lines-box').open = true;
  $('read-lines-summary').textContent = 'Lines voiced';
  $('read-progress').hidden = false;
  $('read-bar').removeAttribute('value');
  $('read-text').textContent = 'Starting the table read…';
  try {
    const res = await api.startTableRead(projectPath);
    const failed = runError(res.run);
    if (failed) throw new Error(failed);
  } catch (err) {
    replace($('read-text'), errorNotice(err, 'The table read could not start'));
    button.disabled = false;
  }
}

function planLine(entry, audio, names) {
  const speaker = entry.characterName || names.get(entry.characterId);
  const who = speaker || (entry.elementType === 'dialogue' ? 'Dialogue' : entry.elementType === 'action' ? 'Narrator' : entry.elementType);
  const start = entry.start ?? entry.offset ?? 0;
  return h('li', {class: entry.hasAudio ? '' : 'no-audio', dataset: {elementId: entry.elementId, start: String(start)}},
      h('button', {type: 'button', onclick: () => {
        audio.currentTime = start / 1000;
        audio.play().catch(() => {});
      }},
      h('span', {class: 'when'}, formatDuration(start)),
      h('span', {class: 'who'}, who),
      entry.text || [sceneLabel(entry.sceneId), ' ', h('span', {class: 'element-id'}, entry.elementId)]));
}

function readItem(read, open) {
  const manifest = read.manifest || {};
  const title = 'Read of ' + formatTime(Number(manifest.timestamp || read.id));
  const audio = h('audio', {controls: true, preload: 'metadata', src: read.fullMix, class: 'full-mix',
    'aria-label': 'Full mix, ' + title});
  const names = new Map(state.characterName);
  const trackName = (t) => (t.name === 'narrator' ? 'Narrator' : names.get(t.name) || t.name);
  const tracks = (read.tracks || []).map((t) => h('li', {dataset: {track: t.name}},
      h('span', {class: 'track-name'}, trackName(t)),
      h('audio', {controls: true, preload: 'none', src: t.url, 'aria-label': 'Track of ' + trackName(t)})));
  const plan = Array.isArray(read.sequence) ? read.sequence : [];
  const planList = h('ol', {class: 'plan', 'aria-label': 'Reading plan: choose a line to hear it'},
      plan.map((e) => planLine(e, audio, names)));
  // Marks the line being heard.
  audio.addEventListener('timeupdate', () => {
    const t = audio.currentTime * 1000;
    let current = null;
    for (const li of planList.children) {
      if (Number(li.dataset.start) <= t) current = li;
      li.classList.remove('playing');
    }
    if (current) current.classList.add('playing');
  });
  const skipped = manifest.skipped || [];
  const body = h('div', null,
      skipped.length ? notice('info', `${skipped.length} line${skipped.length === 1 ? '' : 's'} could not be voiced.`) : null,
      h('h3', null, 'Full mix'), audio,
      tracks.length ? [h('h3', null, 'Tracks'), h('ul', {class: 'tracks'}, tracks)] : null,
      plan.length ? [h('h3', null, 'Reading plan'), planList] : null);
  const lines = manifest.totalEntries ?? plan.length;
  return h('details', {class: 'read', open, dataset: {readId: String(read.id)}},
      h('summary', null, title, lines ? ` · ${lines} lines` : ''), body);
}

async function loadReads() {
  const res = await api.tableReads(projectPath);
  const reads = res.reads || [];
  if (reads.length === 0) return notice('info', 'No table read yet.');
  return reads.map((r, i) => readItem(r, i === 0));
}

function refreshReads() {
  return fill($('reads'), loadReads, 'The table reads could not be listed');
}

// ---- artwork ---------------------------------------------------------------

async function loadArtwork() {
  const res = await api.media(projectPath);
  const items = (res.assets || []).filter((a) => a.type === 'artwork');
  items.sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt)));
  if (items.length === 0) return notice('info', 'No artwork generated yet.');
  return h('div', {class: 'artwork'}, items.map((a) => {
    const id = a.context && a.context.characterId;
    const name = (a.context && a.context.characterName) || state.characterName.get(id) || id || '';
    return h('figure', null,
        h('img', {src: a.url, alt: 'Portrait of ' + name, loading: 'lazy'}),
        h('figcaption', null, name, a.createdAt ? ' · ' + formatTime(a.createdAt) : ''));
  }));
}

function refreshArtwork() {
  return fill($('artwork'), loadArtwork, 'The artwork could not be listed');
}

function artworkForm() {
  const sel = select({id: 'artwork-character'}, [...state.characterName].map(([id, name]) => [id, name]), '');
  const status = h('span', {role: 'status', class: 'hint'});
  const button = h('button', {type: 'button', onclick: async () => {
    button.disabled = true;
    status.textContent = 'Asking the image service for a portrait…';
    try {
      const res = await api.generateArtwork(projectPath, sel.value);
      const failed = runError(res.run);
      if (failed) throw new Error(failed);
      status.textContent = 'Started; the portrait appears here when it is ready.';
    } catch (err) {
      replace(status, errorNotice(err, 'No portrait'));
    } finally {
      button.disabled = false;
    }
  }}, 'Generate a portrait');
  return h('div', {class: 'form-row'},
      h('div', {class: 'field narrow'}, h('label', {for: 'artwork-character'}, 'Character'), sel), button, status);
}

// ---- start ----------------------------------------------------------------

// Starts (or finds) the project's daemon; says so plainly when it cannot run.
async function openDaemon() {
  try {
    await api.openProject(projectPath);
  } catch (err) {
    const d = err.detail && err.detail.daemon;
    const why = (d && d.error) || err.message;
    replace($('page-message'), notice('error', 'The project\u2019s daemon could not start: ' + why,
        'The outline, findings and statistics still show what the project\u2019s files hold; analysis, ' +
        'lifecycle changes, voices and table reads need the daemon.'));
  }
}

async function start() {
  markNav();
  if (!projectPath) {
    replace($('page-message'), h('div', {class: 'notice notice-info', role: 'status'},
        h('p', null, 'No project chosen. ', h('a', {href: '/projects/'}, 'Choose one on the Projects page.'))));
    for (const id of ['outline', 'findings', 'stats', 'cast', 'reads', 'artwork']) clear($(id));
    document.querySelectorAll('#analyse, #start-read').forEach((b) => (b.disabled = true));
    return;
  }
  $('project-path').textContent = projectPath;
  $('report').setAttribute('href', api.reportUrl(projectPath));
  $('analyse').addEventListener('click', analyse);
  $('start-read').addEventListener('click', startRead);
  setupFilters();
  listen(projectPath, onEvent, (st) => {
    if (st === 'error') replace($('page-message'), notice('error', 'The live updates stopped: reload the page.'));
  });
  const daemon = openDaemon();
  await refreshOutline();
  if (state.characterName.size) replace($('artwork-form'), artworkForm());
  await daemon;
  await Promise.all([refreshFindings(), refreshStatistics(), loadLastAnalysis()]);
  await Promise.all([
    fill($('cast'), loadCast, 'The cast could not be read'),
    refreshReads(),
    refreshArtwork(),
  ]);
  document.body.dataset.ready = 'true';
}

start();
