// The statistics charts, drawn as SVG with DOM calls (labels are text nodes).
// They show what the PDF report shows: findings by state, by severity and by
// domain, and findings per scene in story order with the densest scenes.

import {h, s} from '/common/app.js';

const WIDTH = 640;
const ROW = 26;
const LABEL = 170;

let chartCount = 0;

function figure(title, svg, summary) {
  const id = 'chart-' + ++chartCount;
  svg.setAttribute('aria-labelledby', id);
  return h('figure', {class: 'chart'},
      h('figcaption', {id}, title),
      svg,
      summary);
}

// Counts as a small table too, so the numbers can be read without the picture.
function table(rows, head) {
  return h('details', {class: 'chart-data'},
      h('summary', null, 'Numbers'),
      h('table', null,
          h('thead', null, h('tr', null, h('th', {scope: 'col'}, head), h('th', {scope: 'col'}, 'Findings'))),
          h('tbody', null, rows.map(([label, n]) => h('tr', null, h('th', {scope: 'row'}, label), h('td', null, String(n)))))));
}

// Horizontal bars, one per [label, count], largest scale first.
export function barChart(title, entries, className) {
  const rows = entries.filter(([, n]) => n > 0);
  const max = Math.max(1, ...rows.map(([, n]) => n));
  const height = Math.max(1, rows.length) * ROW + 8;
  const svg = s('svg', {viewBox: `0 0 ${WIDTH} ${height}`, role: 'img', class: 'chart-svg ' + (className || '')});
  if (rows.length === 0) {
    svg.appendChild(s('text', {x: 0, y: 18, class: 'chart-empty'}, 'No findings'));
  }
  rows.forEach(([label, n], i) => {
    const y = i * ROW + 4;
    const w = Math.max(2, Math.round((WIDTH - LABEL - 60) * n / max));
    svg.appendChild(s('g', {class: 'bar bar-' + String(label).replace(/[^a-z0-9-]/gi, '')},
        s('title', null, `${label}: ${n}`),
        s('text', {x: LABEL - 8, y: y + 16, 'text-anchor': 'end', class: 'chart-label'}, label || '(none)'),
        s('rect', {x: LABEL, y: y + 3, width: w, height: ROW - 8, rx: 2}),
        s('text', {x: LABEL + w + 6, y: y + 16, class: 'chart-value'}, String(n))));
  });
  return figure(title, svg, table(rows, 'Kind'));
}

// Findings per scene in story order: one column per scene, the densest
// (up to five) named below.
export function sceneChart(title, scenes) {
  const max = Math.max(1, ...scenes.map((sc) => sc.count));
  const height = 160;
  const plot = height - 24;
  const step = scenes.length ? WIDTH / scenes.length : WIDTH;
  const svg = s('svg', {viewBox: `0 0 ${WIDTH} ${height}`, role: 'img', class: 'chart-svg chart-scenes',
    preserveAspectRatio: 'none'});
  svg.appendChild(s('line', {x1: 0, y1: plot, x2: WIDTH, y2: plot, class: 'chart-axis'}));
  scenes.forEach((sc, i) => {
    if (!sc.count) return;
    const bh = Math.max(1, Math.round(plot * sc.count / max));
    svg.appendChild(s('rect', {x: i * step + step * 0.1, y: plot - bh, width: Math.max(0.5, step * 0.8), height: bh,
      class: 'scene-bar'}, s('title', null, `${sc.label}: ${sc.count}`)));
  });
  svg.appendChild(s('text', {x: 0, y: height - 6, class: 'chart-label'}, 'first scene'));
  svg.appendChild(s('text', {x: WIDTH, y: height - 6, 'text-anchor': 'end', class: 'chart-label'}, 'last scene'));
  const densest = [...scenes].filter((sc) => sc.count > 0).sort((a, b) => b.count - a.count).slice(0, 5);
  const list = densest.length
    ? h('ol', {class: 'densest'}, densest.map((sc) => h('li', null, `${sc.label} (${sc.count})`)))
    : h('p', null, 'No scene has findings.');
  return figure(title, svg, h('div', null, h('p', {class: 'chart-note'}, 'Densest scenes:'), list,
      table(scenes.map((sc) => [sc.label, sc.count]), 'Scene')));
}
