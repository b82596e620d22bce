// zarnod's JSON API as the pages use it: every route in one place.
// A route that names a project takes it as `projectPath`, and zarnod answers
// only for registered projects.

import {get, post, url} from '/common/app.js';

const P = (projectPath) => ({projectPath});

export const api = {
  health: () => get('/api/health'),
  settings: () => get('/api/settings'),
  saveSettings: (changes) => post('/api/settings', changes),
  voices: () => get('/api/voices'),
  // `profile` names its key's environment variable (apiKeyEnv), never a key.
  saveVoiceProfile: (id, profile) => post('/api/settings/voices', {id, profile}),
  removeVoiceProfile: (id) => post('/api/settings/voices/remove', {id}),
  log: (lines) => get('/api/log', {lines}),
  recentEvents: (projectPath) => get('/api/events/recent', projectPath ? P(projectPath) : {}),

  // With scenes, open findings, last analysis, missing and daemon state.
  projects: () => get('/api/projects/details'),
  // `path`: a project folder or a .fountain script; `target`: where a
  // script's new project goes (beside the script when empty).
  addProject: (path, target) => post('/api/projects', {path, target: target || undefined}),

  // Takes a project off the list; no file is touched.
  forgetProject: (p) => post('/api/projects/forget', P(p)),
  project: (p) => get('/api/project', P(p)),
  openProject: (p) => post('/api/project/open', P(p)),
  outline: (p) => get('/api/outline', P(p)),
  // filters: state, severity, domain, scene, limit, offset
  findings: (p, filters) => get('/api/findings', Object.assign(P(p), filters)),
  finding: (p, signalId) => get('/api/finding', {projectPath: p, signalId}),
  // action: ack, defer, resolve, ignore, archive
  changeFinding: (p, signalId, action, note) => post('/api/findings/action', {projectPath: p, signalId, action, note}),
  statistics: (p) => get('/api/stats', P(p)),
  analyse: (p) => post('/api/analyze', P(p)),
  reportUrl: (p) => url('/api/report.pdf', P(p)),

  cast: (p) => get('/api/cast', P(p)),
  setVoice: (p, characterId, voiceProfileId) => post('/api/cast', {projectPath: p, characterId, voiceProfileId}),
  // Every character without a voice (and the narrator) gets a distinct built-in offline voice.
  castAuto: (p) => post('/api/cast', {projectPath: p, auto: true}),
  setNarratorVoice: (p, voiceProfileId) => post('/api/cast', {projectPath: p, narrator: true, voiceProfileId}),
  // Waits for the audition; answers {run, media} (media: the registry's assets with their url).
  audition: (p, characterId) => post('/api/audition', {projectPath: p, characterId}),

  tableReads: (p) => get('/api/tablereads', P(p)),
  startTableRead: (p) => post('/api/tableread', P(p)),

  media: (p) => get('/api/media', P(p)),
  generateArtwork: (p, characterId) => post('/api/artwork', {projectPath: p, characterId}),
};
