// The projects page: every known project, newest first, and adding one by
// folder or by Fountain script.

import {h, replace, notice, errorNotice, formatTime, dashboardUrl, markNav, ApiError} from '/common/app.js';
import {api} from '/common/api.js';

const list = document.getElementById('projects');
const form = document.getElementById('add-form');
const result = document.getElementById('add-result');

function fact(label, value) {
  return h('li', null, h('span', {class: 'visually-hidden'}, label + ': '), value);
}

function projectItem(p) {
  const title = p.title || p.id || p.path;
  const heading = p.missing
    ? h('span', {class: 'project-title'}, title)
    : h('a', {class: 'project-title', href: dashboardUrl(p.path)}, title);
  const facts = h('ul', {class: 'project-facts'});
  if (p.missing) {
    facts.appendChild(h('li', {class: 'missing'}, 'Missing: the folder or its story is gone'));
  } else {
    facts.appendChild(fact('Scenes', `${p.scenes ?? 0} scene${p.scenes === 1 ? '' : 's'}`));
    facts.appendChild(fact('Open findings', `${p.openFindings ?? 0} open finding${p.openFindings === 1 ? '' : 's'}`));
    facts.appendChild(fact('Last analysis', p.lastAnalysis ? 'analysed ' + formatTime(p.lastAnalysis) : 'never analysed'));
    if (p.daemon === 'failed') facts.appendChild(h('li', {class: 'missing'}, 'its daemon could not start'));
  }
  const status = h('span', {role: 'status', class: 'hint'});
  const forget = h('button', {type: 'button', class: 'forget', onclick: async () => {
    forget.disabled = true;
    try {
      await api.forgetProject(p.path);
      await load();
      list.querySelector('a, button')?.focus();
    } catch (err) {
      replace(status, errorNotice(err, 'Not removed'));
      forget.disabled = false;
    }
  }}, 'Remove from the list', h('span', {class: 'visually-hidden'}, ': ' + title));
  return h('li', {dataset: {path: p.path}},
      heading,
      h('div', {class: 'project-path'}, p.path),
      facts,
      p.error ? notice('error', 'The story cannot be read: ' + p.error) : null,
      h('div', {class: 'form-row project-actions'}, forget, status));
}

async function load() {
  list.setAttribute('aria-busy', 'true');
  try {
    const projects = (await api.projects()) || [];
    // Newest first; missing projects stay listed, after the others.
    projects.sort((a, b) => (a.missing - b.missing) || (b.modified || 0) - (a.modified || 0));
    if (projects.length === 0) {
      replace(list, notice('info', 'No projects yet. Add a project folder or import a Fountain script above.'));
    } else {
      replace(list, h('ul', {class: 'project-list'}, projects.map(projectItem)));
    }
  } catch (err) {
    replace(list, errorNotice(err, 'The projects could not be listed'));
  } finally {
    list.removeAttribute('aria-busy');
  }
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  const path = form.elements.path.value.trim();
  const dest = form.elements.dest.value.trim();
  if (!path) return;
  const button = form.querySelector('button[type="submit"]');
  button.disabled = true;
  replace(result, notice('info', path.endsWith('.fountain') ? 'Reading the script…' : 'Adding the project…'));
  try {
    const added = await api.addProject(path, dest);
    const where = (added && added.path) || path;
    replace(result, h('div', {class: 'notice notice-ok', role: 'status'},
        h('p', null, 'Added ', h('a', {href: dashboardUrl(where)}, (added && added.title) || where), '.')));
    form.reset();
    await load();
  } catch (err) {
    replace(result, errorNotice(err instanceof ApiError ? err : new Error(String(err)), 'Not added'));
  } finally {
    button.disabled = false;
  }
});

markNav();
load();
