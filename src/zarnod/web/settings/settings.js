// Settings: voice profiles (built-in offline voices and the writer's own),
// the offline-voice fallback, service addresses and the projects folder.
// A profile names the environment variable of its key; the page has no
// field for a key and shows only whether the variable is set.

import {h, replace, notice, errorNotice, markNav, select} from '/common/app.js';
import {api} from '/common/api.js';

const $ = (id) => document.getElementById(id);
const PROVIDERS = ['espeak-ng', 'voicebox', 'kittentts', 'elevenlabs', 'sonra', 'openai', 'edge-tts', 'polly'];
const SERVICE_NAMES = {
  voicebox: 'Voicebox (local)', kittentts: 'KittenTTS (local)', elevenlabs: 'ElevenLabs', sonra: 'Sonra',
  openai: 'OpenAI-compatible server',
};

let profileRow = 0;

function keyState(p) {
  if (p.builtIn) return 'offline, no key';
  if (!p.apiKeyEnv) return 'no key needed';
  return p.keyPresent ? `${p.apiKeyEnv} is set` : `${p.apiKeyEnv} is not set`;
}

function builtInRow(p) {
  return h('tr', {dataset: {profile: p.id}},
      h('th', {scope: 'row'}, p.id), h('td', null, p.provider), h('td', null, p.providerVoiceId || p.voiceName || ''),
      h('td', null, p.language || ''), h('td', null, p.endpoint || ''), h('td', {class: 'key-state'}, keyState(p)),
      h('td', null, 'built in'));
}

// An editable row for one of the writer's profiles (or a new one).
function ownRow(p) {
  const n = ++profileRow;
  const field = (name, label, value, attrs) => h('input', Object.assign({type: 'text', name, value: value || '',
    'aria-label': label, autocomplete: 'off', id: `p${n}-${name}`}, attrs || {}));
  const id = field('id', 'Profile name', p.id, p.id ? {readonly: true} : {required: true});
  const provider = select({name: 'provider', 'aria-label': 'Provider'},
      PROVIDERS.includes(p.provider) || !p.provider ? PROVIDERS : [p.provider, ...PROVIDERS], p.provider || 'elevenlabs');
  const voice = field('providerVoiceId', 'Voice at the provider', p.providerVoiceId);
  const lang = field('language', 'Language', p.language, {size: 4});
  const endpoint = field('endpoint', 'Service address (empty: the service\u2019s own)', p.endpoint,
      {type: 'url', placeholder: 'default'});
  const keyEnv = field('apiKeyEnv', 'Environment variable of the key', p.apiKeyEnv,
      {placeholder: 'ELEVENLABS_API_KEY', pattern: '[A-Za-z_][A-Za-z0-9_]*'});
  const status = h('span', {role: 'status', class: 'key-state'}, p.id ? keyState(p) : '');
  const row = h('tr', {dataset: {profile: p.id || ''}});
  const save = h('button', {type: 'button', onclick: async () => {
    if (!id.value.trim()) {
      id.focus();
      return;
    }
    const profile = {provider: provider.value, providerVoiceId: voice.value.trim(), language: lang.value.trim(),
      endpoint: endpoint.value.trim(), apiKeyEnv: keyEnv.value.trim()};
    for (const k of Object.keys(profile)) if (!profile[k]) delete profile[k];
    try {
      await api.saveVoiceProfile(id.value.trim(), profile);
      replace(status, 'Saved.');
      loadProfiles();
    } catch (err) {
      replace(status, errorNotice(err, 'Not saved'));
    }
  }}, 'Save');
  const remove = h('button', {type: 'button', onclick: async () => {
    if (!p.id) {
      row.remove();
      return;
    }
    try {
      await api.removeVoiceProfile(p.id);
      loadProfiles();
    } catch (err) {
      replace(status, errorNotice(err, 'Not removed'));
    }
  }}, 'Remove');
  return build(row, [id, provider, voice, lang, endpoint, h('div', null, keyEnv, status), h('div', null, save, ' ', remove)]);
}

function build(row, cells) {
  cells.forEach((c, i) => row.appendChild(i === 0 ? h('th', {scope: 'row'}, c) : h('td', null, c)));
  return row;
}

function profileTable(profiles) {
  const head = h('thead', null, h('tr', null, ['Profile', 'Provider', 'Voice', 'Language', 'Address', 'Key', ''].map((t) =>
    h('th', {scope: 'col'}, t))));
  const body = h('tbody', {id: 'profile-rows'},
      profiles.filter((p) => p.builtIn).map(builtInRow),
      profiles.filter((p) => !p.builtIn).map(ownRow));
  return h('div', {class: 'table-wrap'}, h('table', {class: 'profiles'}, head, body));
}

async function loadProfiles() {
  try {
    const voices = await api.voices();
    replace($('profiles'), profileTable(voices.profiles || []));
  } catch (err) {
    replace($('profiles'), errorNotice(err, 'The voice profiles could not be read (is zarno-tools installed?)'));
  }
}

function services(addresses) {
  return Object.keys(addresses).map((name) => h('div', {class: 'form-row'},
      h('div', {class: 'field'},
          h('label', {for: 'svc-' + name}, SERVICE_NAMES[name] || name),
          h('input', {id: 'svc-' + name, type: 'url', name: 'svc-' + name, dataset: {service: name},
            value: addresses[name] || '', placeholder: 'default address', autocomplete: 'off'}))));
}

async function load() {
  try {
    const s = await api.settings();
    $('offline-fallback').checked = !!s.offlineFallback;
    $('projects-folder').value = s.projectsFolder || '';
    replace($('services'), services(s.serviceAddresses || {}),
        h('p', {class: 'hint'}, 'Leave empty for the built-in address. Keys are sent only over https or to this machine.'));
  } catch (err) {
    replace($('page-message'), errorNotice(err, 'The settings could not be read'));
  }
  await loadProfiles();
}

$('add-profile').addEventListener('click', () => {
  const rows = $('profile-rows');
  if (!rows) return;
  const row = ownRow({});
  rows.appendChild(row);
  row.querySelector('input').focus();
});

$('settings-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const serviceAddresses = {};
  for (const input of document.querySelectorAll('#services input[data-service]')) {
    serviceAddresses[input.dataset.service] = input.value.trim();
  }
  try {
    await api.saveSettings({offlineFallback: $('offline-fallback').checked,
      projectsFolder: $('projects-folder').value.trim(), serviceAddresses});
    replace($('save-result'), h('div', {class: 'notice notice-ok', role: 'status'},
        h('p', null, 'Saved. Project daemons started from now on use these settings.')));
  } catch (err) {
    replace($('save-result'), errorNotice(err, 'Not saved'));
  }
});

markNav();
load();
