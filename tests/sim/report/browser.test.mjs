// ostrel-sim's reports in a real browser: Debian's chromium, headless, with
// the network off, driven by playwright-core. Each report must load without
// a console error or a request, draw its charts with data (read back from
// the page's charts, not from the file), and answer the user: the sweep's
// table sorts and filters, a kept case opens its traces, a zoom of a run's
// time axis moves every chart, the Bode plot reads its values off.
// A screenshot of each page goes to REPORT_SHOTS.
//   REPORT_OUT=<outputs> REPORT_SHOTS=<folder> CHROMIUM=<chromium> node --test browser.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const out = process.env.REPORT_OUT;
const shots = process.env.REPORT_SHOTS;
const executablePath = process.env.CHROMIUM;
assert.ok(out && shots && executablePath, 'REPORT_OUT, REPORT_SHOTS and CHROMIUM must be set');
fs.mkdirSync(shots, { recursive: true });

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath, // the system's chromium; playwright fetches no browser of its own
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
});

// A page of a report, opened offline; problems collects console errors,
// page errors, failed requests and any request that leaves the file system.
async function open(rel, viewport = { width: 1400, height: 900 }) {
  const context = await browser.newContext({ viewport });
  await context.setOffline(true);
  const problems = [];
  const watch = (page) => {
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    page.on('request', (r) => {
      if (!/^(file|data|blob):/.test(r.url())) problems.push(`request: ${r.url()}`);
    });
  };
  context.on('page', watch);
  const page = await context.newPage();
  await page.goto(pathToFileURL(path.join(out, rel)).href);
  await page.waitForSelector('body[data-ready]', { timeout: 60000 });
  return { context, page, problems };
}

// Every chart of the page as the chart library holds it: its name, the
// data points of each series (held, and drawn after the library's sampling
// for the pixels there are), and how many of its canvas' pixels are painted.
function charts(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-chart]')].map((box) => {
    const chart = echarts.getInstanceByDom(box);
    const canvas = box.querySelector('canvas');
    const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let painted = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0 && (px[i] < 235 || px[i + 1] < 235 || px[i + 2] < 235)) painted++;
    return {
      name: box.dataset.chart,
      series: chart.getModel().getSeries().map((s) => ({ name: s.name, type: s.subType, points: s.getRawData().count(), drawn: s.getData().count() })),
      painted,
    };
  }));
}

function assertDrawn(list, expected) {
  assert.equal(list.length, expected, `charts: ${list.map((c) => c.name).join(', ')}`);
  for (const c of list) {
    assert.ok(c.series.some((s) => s.points > 0 && s.drawn > 0), `${c.name} has no data`);
    assert.ok(c.painted > 500, `${c.name} is blank (${c.painted} pixels painted)`);
  }
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

function readCsv(file) {
  const [head, ...rows] = fs.readFileSync(path.join(out, file), 'utf8').trimEnd().split('\n');
  const names = head.split(',');
  return rows.map((r) => {
    const f = r.split(',');
    return Object.fromEntries(names.map((n, i) => [n, i === names.length - 1 ? f.slice(i).join(',') : f[i]]));
  });
}

// The x window of each chart.
function xWindows(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-chart]')].map((box) =>
    echarts.getInstanceByDom(box).getModel().getComponent('xAxis', 0).axis.scale.getExtent()));
}

describe('run report', () => {
  test('loads offline and draws every panel, at most two points per pixel column', async () => {
    const { context, page, problems } = await open('position/report.html');
    const list = await charts(page);
    assertDrawn(list, 10);
    const currents = list.find((c) => c.name === 'currents');
    assert.equal(currents.series.length, 6);
    for (const s of currents.series) assert.ok(s.points > 1000 && s.points <= 2 * 1400, `${s.name}: ${s.points} points`);
    // The judged step's marks: rise, overshoot, settling.
    const marks = await page.evaluate(() => {
      const o = echarts.getInstanceByDom(document.querySelector('[data-chart=response]')).getOption();
      return o.series.flatMap((s) => [...(s.markPoint?.data || []), ...(s.markLine?.data || [])]
        .map((m) => m.name || m.label?.formatter || ''));
    });
    for (const want of ['10 %', '90 %', 'overshoot', 'step']) assert.ok(marks.some((m) => m.startsWith(want)), `mark ${want}: ${marks}`);
    assert.ok(marks.some((m) => /^settled \d/.test(m)), `settling mark: ${marks}`);
    const summary = await page.locator('table.facts').innerText();
    assert.match(summary, /rise time\s+75\.2 ms/);
    await screenshot(page, 'run-position');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a zoom of the time axis moves every chart to the same window', async () => {
    const { context, page, problems } = await open('position/report.html');
    const before = await xWindows(page);
    for (const w of before) assert.deepEqual(w, before[0]);
    const box = page.locator('[data-chart=currents]');
    await box.scrollIntoViewIfNeeded();
    const b = await box.boundingBox();
    await page.mouse.move(b.x + b.width * 0.3, b.y + b.height / 2);
    for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -600);
    await page.waitForFunction((full) => {
      const ext = echarts.getInstanceByDom(document.querySelector('[data-chart=fault]'))
        .getModel().getComponent('xAxis', 0).axis.scale.getExtent();
      return ext[1] - ext[0] < (full[1] - full[0]) * 0.9;
    }, before[0]);
    const zoomed = await xWindows(page);
    assert.equal(zoomed.length, 10);
    const span = zoomed[0][1] - zoomed[0][0];
    assert.ok(span < (before[0][1] - before[0][0]) * 0.9, `span ${span}`);
    for (const w of zoomed) assert.deepEqual(w, zoomed[0], 'every chart shows the same window');
    await page.click('#reset-zoom');
    await page.waitForFunction((full) => {
      const ext = echarts.getInstanceByDom(document.querySelector('[data-chart=fault]'))
        .getModel().getComponent('xAxis', 0).axis.scale.getExtent();
      return ext[0] === full[0] && ext[1] === full[1];
    }, before[0]);
    for (const w of await xWindows(page)) assert.deepEqual(w, before[0]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('zoomed into 2 ms a chart draws every period, exactly as run.csv has it', async () => {
    const { context, page, problems } = await open('position/report.html');
    await page.evaluate(() => report.charts[0].chart.dispatchAction({ type: 'dataZoom', startValue: 0.1, endValue: 0.102 }));
    const box = page.locator('[data-chart=currents]');
    await box.scrollIntoViewIfNeeded();
    await page.waitForFunction(() => {
      const s = echarts.getInstanceByDom(document.querySelector('[data-chart=currents]')).getOption().series[2];
      return s.data.length > 0 && s.data.length < 30;
    });
    const drawn = await page.evaluate(() => echarts.getInstanceByDom(document.querySelector('[data-chart=currents]'))
      .getOption().series.map((s) => ({ name: s.name, data: s.data })));
    // The periods from 0.1 to 0.102 s and one beyond each end.
    const all = readCsv('position/run.csv');
    const first = all.findIndex((r) => Number(r.t_s) >= 0.1) - 1;
    const last = all.findIndex((r) => Number(r.t_s) > 0.102);
    const rows = all.slice(first, last + 1);
    assert.equal(rows.length, 22);
    const iq = drawn.find((s) => s.name === 'i_q (plant)').data;
    assert.deepEqual(iq, rows.map((r) => [Number(r.t_s), Number(r.plant_i_q_a)]));
    // The readout: the period nearest the pointer, from the full columns.
    const b = await box.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    const readout = page.locator('[data-readout=currents]');
    await page.waitForFunction(() => document.querySelector('[data-readout=currents] .t').textContent !== 't 0 s');
    const text = (await readout.innerText()).replace(/\s+/g, ' ');
    assert.match(text, /^Currents t /);
    const t = Number(/ t (\S+) s/.exec(text)[1]);
    const row = rows.reduce((best, r) => (Math.abs(Number(r.t_s) - t) < Math.abs(Number(best.t_s) - t) ? r : best));
    const want = await page.evaluate((v) => g6(v), Number(row.plant_i_q_a));
    assert.ok(text.includes(`i_q (plant) ${want}`), `${text} against ${want}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a trip shows with the time it latched', async () => {
    const { context, page, problems } = await open('fault/report.html');
    assertDrawn(await charts(page), 10);
    const alert = await page.locator('table.facts tr.alert').innerText();
    assert.match(alert, /fault\s+3 \(DC-link voltage outside its window\) at 150\.1 ms/);
    const latched = await page.evaluate(() => {
      const o = echarts.getInstanceByDom(document.querySelector('[data-chart=fault]')).getOption();
      return o.series[0].markLine.data.map((m) => [m.xAxis, m.label.formatter]);
    });
    assert.deepEqual(latched, [[0.1501, 'latched']]);
    await screenshot(page, 'run-fault');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a run longer than the page keeps is drawn from each bucket\'s extremes', async () => {
    const { context, page, problems } = await open('long/report.html');
    const list = await charts(page);
    assertDrawn(list, 10);
    const note = await page.locator('.note.decimated').innerText();
    assert.match(note, /smallest and largest value of every 3 periods \(100002 points of 150001\), in the order they came/);
    assert.match(note, /Kept from/);
    for (const s of list.find((c) => c.name === 'speed').series) assert.ok(s.points > 1000 && s.points <= 2 * 1400, `${s.points}`);
    await screenshot(page, 'run-long');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('sweep report', () => {
  test('a grid: its charts, heat maps and a table that sorts by a metric', async () => {
    const { context, page, problems } = await open('grid/report.html');
    // 8 metrics against each of 2 parameters, and 8 heat maps.
    assertDrawn(await charts(page), 24);
    const results = readCsv('grid/results.csv');
    assert.equal(await page.locator('#results tbody tr').count(), results.length);
    const column = async (key) => {
      const idx = await page.locator('#results thead th').evaluateAll((ths, k) => ths.findIndex((t) => t.dataset.key === k), key);
      return page.locator(`#results tbody tr td:nth-child(${idx + 1})`).evaluateAll((tds) => tds.map((td) => td.title || td.textContent));
    };
    await page.click('#results th[data-key=overshoot_pct]');
    const up = (await column('overshoot_pct')).map(Number);
    assert.equal(up.length, results.length);
    for (let i = 1; i < up.length; i++) assert.ok(up[i - 1] <= up[i], `ascending at row ${i}: ${up[i - 1]}, ${up[i]}`);
    assert.equal(up[0], Math.min(...results.map((r) => Number(r.overshoot_pct))));
    await page.click('#results th[data-key=overshoot_pct]');
    const down = (await column('overshoot_pct')).map(Number);
    for (let i = 1; i < down.length; i++) assert.ok(down[i - 1] >= down[i], `descending at row ${i}`);
    // n/a sorts last either way.
    await page.click('#results th[data-key=settling_time_s]');
    const settling = await column('settling_time_s');
    const na = results.filter((r) => r.settling_time_s === 'n/a').length;
    assert.ok(na > 0);
    assert.deepEqual(settling.slice(-na), new Array(na).fill('n/a'));
    await screenshot(page, 'sweep-grid');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the failure filter leaves exactly the failing cases, and a range narrows them', async () => {
    const { context, page, problems } = await open('monte-carlo/report.html');
    const results = readCsv('monte-carlo/results.csv');
    const failing = results.filter((r) => r.pass === 'fail').map((r) => r.case);
    assert.ok(failing.length > 0 && failing.length < results.length);
    await page.selectOption('#filter-pass', 'fail');
    const shown = await page.locator('#results tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.case));
    assert.deepEqual(shown, failing);
    assert.equal(await page.locator('#row-count').innerText(), `${failing.length} of ${results.length} cases`);
    await page.selectOption('#filter-pass', '');
    await page.selectOption('#filter-metric', 'settling_time_s');
    await page.fill('#filter-min', '0.1252');
    const ranged = await page.locator('#results tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.case));
    assert.deepEqual(ranged, results.filter((r) => Number(r.settling_time_s) >= 0.1252).map((r) => r.case));
    // 8 metrics against each of 3 parameters, 8 histograms, the parallel coordinates.
    const list = await charts(page);
    assertDrawn(list, 33);
    const parallel = list.find((c) => c.name === 'parallel');
    assert.equal(parallel.series.reduce((n, s) => n + s.points, 0), results.length);
    await screenshot(page, 'sweep-monte-carlo');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a click on a case with kept traces opens them', async () => {
    const { context, page, problems } = await open('grid/report.html');
    const kept = readCsv('grid/results.csv').filter((r) => r.pass === 'fail').map((r) => r.case);
    assert.deepEqual(kept, ['5']);
    assert.ok(fs.existsSync(path.join(out, 'grid/traces/case-5/report.html')));
    const link = page.locator('#results tr[data-case="5"] a.case');
    assert.equal(await page.locator('#results a.case').count(), 1, 'only the kept case links its traces');
    const [opened] = await Promise.all([context.waitForEvent('page'), link.click()]);
    await opened.waitForSelector('body[data-ready]', { timeout: 60000 });
    assert.ok(opened.url().endsWith('/grid/traces/case-5/report.html'), opened.url());
    assertDrawn(await charts(opened), 10);
    assert.match(await opened.locator('table.facts').innerText(), /case\s+5 of the sweep: kp_vel=0\.02, plant\.J_kgm2=8e-05/);
    await screenshot(opened, 'sweep-grid-case-5');
    // A point of a chart opens them too.
    const sel = '[data-chart="scatter:overshoot_pct:kp_vel"]';
    await page.locator(sel).scrollIntoViewIfNeeded();
    const p = await page.evaluate((sel) => {
      const chart = echarts.getInstanceByDom(document.querySelector(sel));
      const fail = chart.getModel().getSeries().find((s) => s.name === 'fail');
      const d = fail.getData();
      const at = chart.convertToPixel({ seriesIndex: fail.seriesIndex }, [d.get(d.dimensions[0], 0), d.get(d.dimensions[1], 0)]);
      const rect = chart.getDom().getBoundingClientRect();
      return { x: rect.left + at[0], y: rect.top + at[1] };
    }, sel);
    const [again] = await Promise.all([context.waitForEvent('page'), page.mouse.click(p.x, p.y)]);
    await again.waitForSelector('body[data-ready]', { timeout: 60000 });
    assert.ok(again.url().endsWith('/grid/traces/case-5/report.html'), again.url());
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// A summary.txt as the page's table should group it: [label, text] lines
// (the label is the first 15 columns), and the figures of each reading (the
// lines indented under "at the error", "at the bridge" or "at the shaft").
function readSummary(file) {
  const text = fs.readFileSync(path.join(out, file), 'utf8');
  const lines = text.trimEnd().split('\n').map((l) => (l.length > 15 && l[14] === ' '
    ? [l.slice(0, 15).trimEnd(), l.slice(15).trim()] : [l.trimEnd(), '']));
  const plant = lines.some(([l]) => l === 'at the bridge') ? 'at the bridge' : 'at the shaft';
  const readings = {};
  for (const [key, name] of [['error', 'at the error'], ['plant', plant]]) {
    const at = lines.findIndex(([l]) => l === name);
    const sub = [];
    for (let i = at + 1; at >= 0 && i < lines.length && /^\s/.test(lines[i][0]); i++) sub.push([lines[i][0].trim(), lines[i][1]]);
    const line = (label) => sub.find(([l]) => l === label)?.[1] || '';
    const pm = line('phase margin').match(/^(\S+) deg at the gain crossover (\S+ Hz)/);
    const gm = line('gain margin').match(/^(\S+) dB at the phase crossover (\S+ Hz)/);
    readings[key] = { name, found: at >= 0, lines: sub, pm: pm?.[1], fc: pm?.[2], gm: gm?.[1], fp: gm?.[2] };
  }
  const fact = (label) => lines.find(([l]) => l === label)?.[1];
  const invalid = fact('invalid').match(/^(\d+) of (\d+) points/);
  return {
    text, lines, plant, readings, status: fact('status'), stability: fact('stability'),
    bandwidth: fact('bandwidth')?.match(/^(\S+ Hz) \(-3 dB of T\)/)?.[1],
    invalid: invalid ? Number(invalid[1]) : 0, points: Number(fact('points').match(/^(\d+)/)[1]),
  };
}

// The Bode charts as drawn: each chart's series with their data, and each
// series' marks: the labels of its mark points and the data of its mark
// lines.
function bodeCharts(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-chart]')].map((box) => {
    const o = echarts.getInstanceByDom(box).getOption();
    return [box.dataset.chart, {
      graphic: (o.graphic?.[0]?.elements || []).map((g) => g.style?.text || ''),
      series: o.series.map((x) => ({
        name: x.name, type: x.type, data: x.data,
        points: (x.markPoint?.data || []).map((m) => ({ coord: m.coord, label: m.label?.formatter || '' })),
        lines: (x.markLine?.data || []).map((m) => (Array.isArray(m)
          ? { from: m[0].coord, to: m[1].coord, label: m[0].label?.formatter || '' }
          : { x: m.xAxis, y: m.yAxis, label: m.label?.formatter || '' })),
      })),
    }];
  })));
}

// The frequency where a trace's points ([f, value]) first fall through
// level, interpolated in log frequency; null when they do not.
function crossing(points, level) {
  for (let i = 1; i < points.length; i++) {
    const [f0, y0] = points[i - 1];
    const [f1, y1] = points[i];
    if (typeof y0 === 'number' && typeof y1 === 'number' && y0 >= level && y1 < level) {
      return Math.exp(Math.log(f0) + (Math.log(f1) - Math.log(f0)) * (y0 - level) / (y0 - y1));
    }
  }
  return null;
}

const hzOf = (text) => Number(text.replace(/ Hz$/, ''));

// The marks of each reading on its own trace equal the summary's figures of
// that reading: the dots on 0 dB and -180 deg at its crossovers, the arrows
// of its margins, the bandwidth on T; and each sits where its trace crosses.
function assertMarks(charts, sum, where) {
  const mag = charts.magnitude.series;
  const ph = charts.phase.series;
  for (const key of ['error', 'plant']) {
    const r = sum.readings[key];
    assert.ok(r.found, `${where}: the summary has a reading ${r.name}`);
    const name = `L ${r.name}`;
    const m = mag.find((x) => x.name === name && x.type === 'line');
    const q = ph.find((x) => x.name === name && x.type === 'line');
    assert.ok(m && q, `${where}: a trace ${name}`);
    const want = (list) => list.filter(Boolean).map((t) => `${t}\n${r.name}`).sort();
    assert.deepEqual(m.points.map((x) => x.label).sort(),
      want([r.fc && `gain crossover ${r.fc}`, r.gm && `gain margin ${r.gm} dB at ${r.fp}`]), `${where}: magnitude marks of ${name}`);
    assert.deepEqual(q.points.map((x) => x.label).sort(),
      want([r.fp && `phase crossover ${r.fp}`, r.pm && `phase margin ${r.pm} deg at ${r.fc}`]), `${where}: phase marks of ${name}`);
    if (r.fc) {
      // The margin's arrow rises from -180 deg by the margin, at the crossover.
      const [arrow] = q.lines;
      assert.ok(Math.abs(arrow.from[0] / hzOf(r.fc) - 1) < 0.001, `${where}: ${name} arrow at ${arrow.from[0]}, crossover ${r.fc}`);
      assert.equal(arrow.from[1], -180);
      assert.ok(Math.abs(arrow.to[1] + 180 - Number(r.pm)) <= 0.05, `${where}: ${name} margin ${arrow.to[1] + 180} against ${r.pm}`);
      // The crossover is where the drawn trace falls through 0 dB (the
      // grid interpolated: within a few percent of the refined figure).
      const f = crossing(m.data, 0);
      assert.ok(f && Math.abs(f / hzOf(r.fc) - 1) < 0.05, `${where}: ${name} falls through 0 dB at ${f}, the mark at ${r.fc}`);
    }
    if (r.gm) {
      const [arrow] = m.lines;
      assert.ok(Math.abs(arrow.from[0] / hzOf(r.fp) - 1) < 0.001);
      assert.deepEqual([arrow.from[1], Math.abs(arrow.to[1] + Number(r.gm)) <= 0.05], [0, true], `${where}: ${name} gain margin arrow`);
    }
  }
  const t = mag.find((x) => x.name === 'closed loop T');
  const bw = t.points.map((x) => x.label).filter((l) => l.startsWith('bandwidth'));
  assert.deepEqual(bw, sum.bandwidth ? [`bandwidth ${sum.bandwidth}`] : [], `${where}: the bandwidth mark`);
}

// The summary table holds every line of summary.txt, each reading's lines
// in one group under it.
async function assertFacts(page, sum, where) {
  const groups = await page.locator('table.facts tbody.reading').evaluateAll((bodies) => bodies.map((b) =>
    [...b.rows].map((tr) => [tr.className, tr.cells[0].textContent, tr.cells[1].textContent])));
  const expected = ['error', 'plant'].filter((k) => sum.readings[k].found).map((k) => {
    const r = sum.readings[k];
    return [['head', r.name, sum.lines.find(([l]) => l === r.name)[1]], ...r.lines.map(([l, text]) => ['sub', l, text])];
  });
  assert.deepEqual(groups, expected, `${where}: the readings' groups`);
  const all = await page.locator('table.facts tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
  assert.deepEqual(all, sum.lines.map(([l, text]) => [l.trim(), text]), `${where}: every line of the summary`);
}

// The invalid points: the note counts what the summary counts, and each
// reading's triangles are its own run's invalid points.
async function assertInvalid(page, charts, sum, rows, where) {
  const note = page.locator('.note.invalid');
  if (sum.invalid === 0) {
    assert.equal(await note.count(), 0, `${where}: no invalid note`);
  } else {
    const at = await note.evaluate((e) => ({ ...e.dataset, text: e.textContent }));
    assert.equal(Number(at.invalid), sum.invalid, `${where}: the summary counts ${sum.invalid}`);
    assert.equal(Number(at.points), sum.points);
    assert.ok(at.text.startsWith(`${sum.invalid} of ${sum.points} points invalid`), at.text);
  }
  const setpoint = rows.filter((r) => r.valid === '0').length;
  const plant = rows.filter((r) => r.plant_valid === '0').length;
  assert.equal(rows.filter((r) => r.valid === '0' || r.plant_valid === '0').length, sum.invalid);
  for (const [name, c] of Object.entries(charts)) {
    const tri = c.series.filter((x) => x.name === 'invalid').map((x) => x.data.length);
    // T, the loop at the error (the setpoint run), the loop at the plant's input.
    const want = [setpoint, setpoint, plant].filter((x) => x > 0);
    assert.deepEqual(tri, want, `${where}: ${name}'s invalid points`);
    for (const x of c.series.filter((y) => y.type === 'line')) {
      const valid = x.name === `L ${sum.plant}` ? (r) => r.plant_valid === '1' : (r) => r.valid === '1';
      assert.equal(x.data.filter((d) => d[1] !== '-').length, rows.filter(valid).length, `${where}: ${name} ${x.name} over its valid points`);
    }
  }
}

describe('frequency-response report', () => {
  test('saturated: both loops and T/(1-T), the marks of each reading, the invalid points as the summary counts them', async () => {
    const { context, page, problems } = await open('bode-current/report.html');
    assertDrawn(await charts(page), 2);
    const sum = readSummary('bode-current/summary.txt');
    const rows = readCsv('bode-current/bode.csv');
    // One point is invalid only at the plant's input: the summary counts it.
    assert.ok(rows.some((r) => r.valid === '1' && r.plant_valid === '0'), 'a point invalid at the bridge only');
    const c = await bodeCharts(page);
    for (const chart of Object.values(c)) {
      assert.deepEqual(chart.series.filter((x) => x.type === 'line').map((x) => x.name).sort(),
        ['L at the bridge', 'L at the error', 'T/(1-T) (= L at the error: unity feedback)', 'closed loop T']);
    }
    const axis = await page.evaluate(() => echarts.getInstanceByDom(document.querySelector('[data-chart=magnitude]')).getOption().xAxis[0].type);
    assert.equal(axis, 'log');
    assertMarks(c, sum, 'bode-current');
    await assertFacts(page, sum, 'bode-current');
    await assertInvalid(page, c, sum, rows, 'bode-current');
    assert.match(sum.status, /^incomplete/);
    assert.equal(await page.locator('.banner.incomplete').count(), 1);

    // Hover: the tooltip reads both loops off the point, and says which
    // run was invalid there.
    const box = page.locator('[data-chart=magnitude]');
    await box.scrollIntoViewIfNeeded();
    const hover = async (i) => {
      const at = await page.evaluate((i) => {
        const chart = echarts.getInstanceByDom(document.querySelector('[data-chart=magnitude]'));
        const s = chart.getModel().getSeries().find((x) => x.name === 'closed loop T');
        const d = s.getData();
        const xy = chart.convertToPixel({ seriesIndex: s.seriesIndex }, [d.get(d.dimensions[0], i), 0]);
        const r = chart.getDom().getBoundingClientRect();
        return { x: r.left + xy[0], y: r.top + xy[1] };
      }, i);
      await page.mouse.move(at.x, at.y);
      const tip = page.locator('[data-chart=magnitude] div').filter({ hasText: 'coherence' }).first();
      await page.waitForFunction((f) => [...document.querySelectorAll('[data-chart=magnitude] div')]
        .some((e) => e.textContent.startsWith(f) && e.offsetParent !== null), await page.evaluate((v) => `${g6(v)} Hz`, Number(rows[i].f_hz)));
      return (await tip.innerText()).replace(/\s+/g, ' ');
    };
    const g = (v) => page.evaluate((v) => g6(v), Number(v));
    for (const i of [10, rows.findIndex((r) => r.valid === '1' && r.plant_valid === '0')]) {
      const text = await hover(i);
      const r = rows[i];
      assert.ok(text.includes(`L at the error ${await g(r.error_loop_magnitude_db)} dB, ${await g(r.error_loop_phase_deg)} deg`), text);
      assert.ok(text.includes(`L at the bridge ${await g(r.plant_loop_magnitude_db)} dB, ${await g(r.plant_loop_phase_deg)} deg`), text);
      assert.ok(text.includes(`T ${await g(r.magnitude_db)} dB, ${await g(r.phase_deg)} deg`), text);
      assert.ok(text.includes(`T/(1-T) ${await g(r.open_loop_magnitude_db)} dB`), text);
      assert.match(text, r.plant_valid === '1' ? /run at the bridge: coherence \S+, valid/ : new RegExp(`run at the bridge: coherence \\S+, invalid: ${r.plant_limits}`));
      assert.match(text, /setpoint run: coherence \S+, valid/);
    }
    await screenshot(page, 'bode-current');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('observer on: the margins marked are the loop at its error, not those of T/(1-T)', async () => {
    const { context, page, problems } = await open('bode-observer/report.html');
    assertDrawn(await charts(page), 2);
    const sum = readSummary('bode-observer/summary.txt');
    const rows = readCsv('bode-observer/bode.csv');
    const c = await bodeCharts(page);
    assertMarks(c, sum, 'bode-observer');
    await assertFacts(page, sum, 'bode-observer');
    await assertInvalid(page, c, sum, rows, 'bode-observer');
    // T/(1-T) is named for what it is, and crosses 0 dB elsewhere with
    // another phase: a margin read from it would not be this loop's.
    const unity = c.magnitude.series.find((x) => x.name.startsWith('T/(1-T)'));
    assert.equal(unity.name, 'T/(1-T) (not the loop: the observer filters the feedback)');
    assert.equal(unity.points.length + unity.lines.length, 0, 'no mark on T/(1-T)');
    const pts = (mag, deg) => rows.map((r) => [Number(r.f_hz), Number(r[mag]), Number(r[deg])]);
    const at = (list, f) => {
      const i = list.findIndex(([x]) => x >= f);
      const [f0, , p0] = list[i - 1];
      const [f1, , p1] = list[i];
      return p0 + (p1 - p0) * (Math.log(f) - Math.log(f0)) / (Math.log(f1) - Math.log(f0));
    };
    const unityPts = pts('open_loop_magnitude_db', 'open_loop_phase_deg');
    const fUnity = crossing(unityPts, 0);
    const pmUnity = 180 + at(unityPts, fUnity);
    const e = sum.readings.error;
    assert.ok(Math.abs(fUnity / hzOf(e.fc) - 1) > 0.15, `T/(1-T) crosses at ${fUnity} Hz, the loop at its error at ${e.fc}`);
    assert.ok(Math.abs(pmUnity - Number(e.pm)) > 3, `T/(1-T) ${pmUnity} deg, the loop at its error ${e.pm} deg`);
    const marked = c.phase.series.find((x) => x.name === 'L at the error').lines[0];
    assert.ok(Math.abs(marked.to[1] + 180 - pmUnity) > 3 && Math.abs(marked.from[0] / fUnity - 1) > 0.15);
    // The gain margin at the error is found, and none at the shaft.
    assert.ok(e.gm && !sum.readings.plant.gm, `${e.gm} ${sum.readings.plant.gm}`);
    assert.match(await page.locator('section').last().locator('.note').first().innerText(), /T\/\(1-T\), drawn light, is not this loop/);
    await screenshot(page, 'bode-observer');
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The current loop's d axis grows while its q axis measures clean; the
  // speed loop's points would give margins below zero: neither is marked.
  const unstableReport = async (name) => {
    const { context, page, problems } = await open(`${name}/report.html`);
    assertDrawn(await charts(page), 2);
    const sum = readSummary(`${name}/summary.txt`);
    assert.match(sum.stability, /^UNSTABLE/);
    const why = sum.status.replace(/^unstable: /, '');
    const banner = page.locator('.banner[data-status=unstable]');
    assert.equal(await banner.count(), 1);
    assert.ok((await banner.innerText()).includes(why), await banner.innerText());
    // The banner comes before the summary, where it is read first.
    assert.equal(await page.evaluate(() => document.querySelector('.banner').compareDocumentPosition(document.querySelector('table.facts')) & Node.DOCUMENT_POSITION_FOLLOWING), 4);
    const alerts = await page.locator('table.facts tr.alert td:first-child').allInnerTexts();
    assert.deepEqual(alerts, ['stability', 'figures', ...(sum.invalid ? ['invalid'] : []), 'status'], name);
    const c = await bodeCharts(page);
    for (const [chart, o] of Object.entries(c)) {
      assert.deepEqual(o.graphic, ['UNSTABLE: no frequency response, no margins'], `${name} ${chart}`);
      const labels = o.series.flatMap((x) => [...x.points, ...x.lines]);
      // Only the levels: -3 dB and 0 dB, -180 deg.
      assert.deepEqual(labels.map((l) => l.label).sort(), chart === 'magnitude' ? ['-3 dB', '0 dB'] : ['-180 deg'], `${name} ${chart}`);
    }
    await assertFacts(page, sum, name);
    await assertInvalid(page, c, sum, readCsv(`${name}/bode.csv`), name);
    await screenshot(page, name);
    assert.deepEqual(problems, []);
    await context.close();
  };
  test('an unstable drive says so above all and marks no figure', async () => {
    for (const name of ['bode-unstable', 'bode-unstable-speed']) await unstableReport(name);
  });

  test('tune --verify writes a report for each loop, its marks the summary\'s', async () => {
    for (const loop of ['current', 'speed', 'position']) {
      const { context, page, problems } = await open(`tune/${loop}/report.html`);
      assertDrawn(await charts(page), 2);
      const sum = readSummary(`tune/${loop}/summary.txt`);
      const c = await bodeCharts(page);
      assertMarks(c, sum, `tune ${loop}`);
      await assertFacts(page, sum, `tune ${loop}`);
      await assertInvalid(page, c, sum, readCsv(`tune/${loop}/bode.csv`), `tune ${loop}`);
      await screenshot(page, `tune-${loop}`);
      assert.deepEqual(problems, []);
      await context.close();
    }
  });
});

describe('optimization report', () => {
  test('the search, the before/after table and the validation, each evaluation read off', async () => {
    const { context, page, problems } = await open('optimize/report.html');
    // The objective, the worst constraint and one histogram per figure
    // judged (settling time, the objective; overshoot, required).
    const list = await charts(page);
    assertDrawn(list, 4);
    assert.deepEqual(list.map((c) => c.name),
      ['objective', 'worst', 'validation-settling_time_s', 'validation-overshoot_pct']);
    // Every evaluation of history.csv is a point of the search, feasible or not.
    const history = readCsv('optimize/history.csv');
    const objective = list.find((c) => c.name === 'objective');
    const dots = objective.series.filter((x) => x.type === 'scatter').reduce((a, x) => a + x.points, 0);
    assert.equal(dots, history.length);
    // The table holds the best gains of best.txt.
    const best = fs.readFileSync(path.join(out, 'optimize/best.txt'), 'utf8');
    const kp = /kp_vel = (\S+)/.exec(best)[1];
    const row = await page.$eval('#comparison', (t) => [...t.querySelectorAll('tr')]
      .map((r) => [...r.cells].map((c) => c.textContent)).find((r) => r[0] === 'kp_vel'));
    assert.ok(row, 'the comparison has a row of kp_vel');
    assert.equal(Number(row[2].split(' ')[0]).toPrecision(5), Number(kp).toPrecision(5));
    // Hovering an evaluation reads its gains off.
    const tip = await page.evaluate(() => {
      const chart = echarts.getInstanceByDom(document.querySelector('[data-chart="objective"]'));
      chart.dispatchAction({ type: 'showTip', seriesIndex: 1, dataIndex: 0 });
      return document.querySelector('[data-chart="objective"]').innerText;
    });
    assert.match(tip, /evaluation \d+/);
    assert.match(tip, /kp_vel/);
    // The validations' own reports are linked and open.
    for (const which of ['validate-tune', 'validate-best']) {
      assert.ok(await page.$(`a[href="${which}/report.html"]`), `a link to ${which}/report.html`);
      const v = await open(`optimize/${which}/report.html`);
      assert.deepEqual(v.problems, []);
      await v.context.close();
    }
    await screenshot(page, 'optimize');
    assert.deepEqual(problems, []);
    await context.close();
  });
});
