// The report of a frequency response: magnitude and phase on a log frequency
// axis of the closed loop T, of the loop broken at its own error (the
// reading the margins come from), of the loop at the plant's input, each
// over its own valid points, and of T/(1-T) as a lighter trace; the
// bandwidth and each reading's crossovers and margins marked in its colour,
// as the summary gives them (none of an unstable drive); invalid points
// shown apart.

// Each trace's colour; a reading's marks and its group in the summary
// table take it too.
const bodeColors = { t: '#2a6fdb', error: '#d1343f', plant: '#0b8f8c', unity: '#a7b0bb', invalid: '#8a96a3' };

// The summary as a table, each reading's lines ("at the error", "at the
// bridge" or "at the shaft", and the indented lines below it) grouped in
// one body; the lines that need the reader's attention highlighted.
function bodeFactsTable(facts, readings) {
  const alert = (label, text) => (label === 'invalid' && !/^none/.test(text)) ||
    (label === 'stability' && /^UNSTABLE/.test(text)) || (label === 'figures' && /^none/.test(text)) ||
    (label === 'status' && text !== 'complete');
  const table = el('table', { class: 'facts' });
  let body = null;
  for (const [label, text] of facts) {
    const sub = /^\s/.test(label);
    const reading = readings.find((r) => r.name === label);
    if (reading) {
      body = el('tbody', { class: 'reading', 'data-reading': reading.key, style: `--reading: ${reading.color}` });
      table.append(body);
    } else if (!sub && label !== '') {
      if (!body || body.classList.contains('reading')) {
        body = el('tbody');
        table.append(body);
      }
    }
    body ||= table.appendChild(el('tbody'));
    body.append(el('tr', { class: [sub ? 'sub' : reading ? 'head' : null, alert(label, text) ? 'alert' : null].filter(Boolean).join(' ') || null },
      el('td', { text: label.trim() }), el('td', { text })));
  }
  return table;
}

// A reason with its full stop (it may begin with a signal's name, so its
// case stays).
function endSentence(text) {
  const t = String(text || '').trim();
  return t && !/[.!?]$/.test(t) ? `${t}.` : t;
}

function bodeReport(root) {
  const d = report.data;
  heading(root);
  const p = d.points;
  const k = d.marks;
  const n = p.f_hz.length;
  const unstable = d.status === 'unstable';
  const plantName = d.plant_reading; // "at the bridge" or "at the shaft"
  const readings = [
    { key: 'error', name: 'at the error', color: bodeColors.error, marks: k.at_error },
    { key: 'plant', name: plantName, color: bodeColors.plant, marks: k.at_plant },
  ];

  if (unstable) {
    root.append(el('div', { class: 'banner unstable', 'data-status': 'unstable' },
      el('b', { text: 'Unstable drive: ' }),
      `${endSentence(d.why)} A closed loop that does not settle has no frequency response: the points are drawn as they were measured, and no bandwidth, crossover or margin is marked.`));
  } else if (d.status === 'incomplete') {
    root.append(el('div', { class: 'banner incomplete', 'data-status': 'incomplete' },
      el('b', { text: 'Incomplete measurement: ' }), endSentence(d.why)));
  }
  section(root, 'Summary', bodeFactsTable(d.facts, readings));

  // The points each reading leaves out: T, T/(1-T) and the loop at the
  // error come from the setpoint run, the loop at the plant's input from
  // the plant run; a point invalid in either is one the summary counts.
  const count = (f) => p.f_hz.filter((_, i) => f(i)).length;
  const invalidSetpoint = count((i) => !p.valid[i]);
  const invalidPlant = count((i) => !p.plant_valid[i]);
  const invalidAny = count((i) => !p.valid[i] || !p.plant_valid[i]);
  const notes = [];
  notes.push(el('p', { class: 'note' },
    (unstable
      ? 'The drive is unstable: the points are drawn light, as measured, and no figure is read from them. L at the error is the loop broken at its own error, the inner loops closed. '
      : 'The margins are read from L at the error: the loop broken at its own error, the inner loops closed. ') +
    `L ${plantName} is the drive seen from the plant's input (a disturbance injected ${plantName}), whatever is inside the controller. ` +
    (d.unity_feedback
      ? 'T/(1-T), drawn light, equals L at the error here: the feedback is unity.'
      : 'T/(1-T), drawn light, is not this loop: the feedback runs through the observer\'s filter, so no figure is read from it.')));
  if (invalidAny) {
    const pl = (m) => `${m} point${m === 1 ? '' : 's'}`;
    notes.push(el('p', { class: 'note invalid', 'data-invalid': String(invalidAny), 'data-points': String(n),
      'data-invalid-setpoint': String(invalidSetpoint), 'data-invalid-plant': String(invalidPlant) },
    `${invalidAny} of ${n} points invalid (a limit acted, the response grew, the tone was unclear or the drive tripped): ` +
      `${pl(invalidSetpoint)} of the setpoint run (T, T/(1-T) and L at the error), ${pl(invalidPlant)} of the run ${plantName} (L ${plantName}). ` +
      'Each is drawn as a hollow triangle in the colour of its trace and left out of its line and its figures.'));
  }
  notes.push(el('p', { class: 'note' }, 'Hover reads the values off; the wheel zooms the frequency axis of both charts.'));
  const s = section(root, 'Frequency response', ...notes);

  // A trace over its valid points (a gap at the others); [f, value, index].
  const series = (key, ok) => p.f_hz.map((f, i) => (ok(i) ? [f, p[key][i], i] : [f, '-', i]));
  const bad = (key, ok) => p.f_hz.flatMap((f, i) => (ok(i) || !Number.isFinite(p[key][i]) ? [] : [[f, p[key][i], i]]));
  const setpointOk = (i) => p.valid[i];
  const plantOk = (i) => p.plant_valid[i];

  const value = (db, deg) => `${g6(db)} dB, ${g6(deg)} deg`;
  const invalidText = (limits) => `<span style="color:${bodeColors.error}">invalid: ${esc(limits)}</span>`;
  const tip = (items) => {
    const item = items.find((it) => Array.isArray(it.data) && Number.isInteger(it.data[2]));
    if (!item) return '';
    const i = item.data[2];
    const swatch = (c) => `<span style="display:inline-block;width:10px;height:3px;margin-right:5px;vertical-align:middle;background:${c}"></span>`;
    const lines = [`<b>${g6(p.f_hz[i])} Hz</b>` + (p.f_asked_hz[i] !== p.f_hz[i] ? ` (asked ${g6(p.f_asked_hz[i])} Hz)` : '')];
    lines.push(`${swatch(bodeColors.t)}T ${value(p.magnitude_db[i], p.phase_deg[i])}`);
    lines.push(`${swatch(bodeColors.error)}L at the error ${value(p.error_loop_magnitude_db[i], p.error_loop_phase_deg[i])}`);
    lines.push(`${swatch(bodeColors.plant)}L ${esc(plantName)} ${value(p.plant_loop_magnitude_db[i], p.plant_loop_phase_deg[i])}`);
    lines.push(`${swatch(bodeColors.unity)}T/(1-T) ${value(p.open_loop_magnitude_db[i], p.open_loop_phase_deg[i])}`);
    lines.push(`setpoint run: coherence ${g6(p.coherence[i])}, ${p.valid[i] ? 'valid' : invalidText(p.limits[i])}`);
    lines.push(`run ${esc(plantName)}: coherence ${g6(p.plant_coherence[i])}, ${p.plant_valid[i] ? 'valid' : invalidText(p.plant_limits[i])}`);
    return lines.join('<br>');
  };

  // Marks: a vertical line at a frequency (the bandwidth), a level, a
  // margin as an arrow at one frequency, a crossover as a dot on its level;
  // each reading's marks ride on its own trace, so that hiding the trace
  // hides them.
  const vline = (x, text, color, pos) => ({ xAxis: x, lineStyle: { color, type: 'dashed', width: 1.2 },
    label: { formatter: text, color, position: pos } });
  const hline = (y, text, pos) => ({ yAxis: y, lineStyle: { color: '#8a96a3', type: 'dotted' },
    label: { formatter: text, color: '#5b6776', position: pos || 'insideStartTop' } });
  const arrow = (x, from, to, color) => [
    { coord: [x, from], symbol: 'none', lineStyle: { color, type: 'solid', width: 2 }, label: { show: false } },
    { coord: [x, to], symbol: 'arrow', symbolSize: 9 }];
  const marks = (data) => ({ symbol: 'none', silent: true, data, animation: false });

  // The labels of the figures, beside their marks: the loop at the error's
  // on the side its trace leaves free, the loop at the plant's input's on
  // the other, each turned where it would leave the plot; two of one kind
  // on the same side and close are set apart vertically. A trace falls
  // through its crossover from the upper left to the lower right, so a
  // crossover's label stands below its dot on the left and above it on the
  // right; a margin's stands level with the middle of its arrow, left of a
  // phase margin's (the phase falls to the right of it) and right of a gain
  // margin's (the gain is higher to the left of it).
  const font = '11px system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif';
  const logFrom = Math.log(p.f_hz[0]);
  const logSpan = Math.log(p.f_hz[n - 1]) - logFrom || 1;
  const gridLeft = 70;
  const gridRight = 30;
  const place = (chart, labels) => {
    const plot = chart.getWidth() - gridLeft - gridRight;
    const xpx = (f) => ((Math.log(f) - logFrom) / logSpan) * plot;
    for (const l of labels) {
      l.text = `${l.figure}\n${l.r.name}`;
      l.width = Math.max(...l.text.split('\n').map((t) => textWidth(t, font))) + 6;
      const free = l.free || 'left';
      const want = l.r.key === 'error' ? free : free === 'left' ? 'right' : 'left';
      const room = want === 'left' ? xpx(l.x) - 10 : plot - xpx(l.x) - 10;
      l.side = room >= l.width ? want : want === 'left' ? 'right' : 'left';
      l.dy = l.dot ? (l.side === 'left' ? 20 : -20) : 0;
    }
    for (const kind of [true, false]) {
      const [a, b] = labels.filter((l) => l.dot === kind);
      if (a && b && a.side === b.side && Math.abs(xpx(a.x) - xpx(b.x)) < Math.max(a.width, b.width)) {
        // Set apart: the dots' labels further from their level, the arrows' either side of the middle.
        if (kind) b.dy += b.side === 'left' ? 32 : -32;
        else {
          a.dy -= 16;
          b.dy += 16;
        }
      }
    }
    return labels.map((l) => ({
      reading: l.r.key,
      coord: [l.x, l.y], symbol: 'circle', symbolSize: l.dot ? 7 : 1,
      itemStyle: l.dot ? { color: l.r.color, borderColor: '#ffffff', borderWidth: 1 } : { color: 'rgba(0, 0, 0, 0)' },
      label: { show: true, formatter: l.text, position: l.side, distance: l.dot ? 6 : 8, offset: [0, l.dy],
        color: l.r.color, fontSize: 11, lineHeight: 14, align: l.side === 'left' ? 'right' : 'left',
        backgroundColor: 'rgba(255, 255, 255, 0.75)', padding: [1, 3] } }));
  };
  const labelsOn = (tr, data) => {
    for (const r of readings) {
      tr[r.key].markPoint = { silent: true, animation: false, data: data.filter((m) => m.reading === r.key) };
    }
  };

  const common = (title, unit, name) => ({
    animation: false,
    title: { text: title, left: 8, top: 2, textStyle: { fontSize: 13, fontWeight: 600 } },
    legend: { top: 2, left: 90, right: 40, itemGap: 14,
      data: ['closed loop T', 'L at the error', `L ${plantName}`, unityName, ...(invalidAny ? ['invalid'] : [])] },
    grid: { left: gridLeft, right: gridRight, top: 40, bottom: name ? 42 : 24 },
    xAxis: { type: 'log', min: p.f_hz[0], max: p.f_hz[n - 1], name, nameLocation: 'middle', nameGap: 26,
      axisLabel: { formatter: (v) => g6(v) }, minorTick: { show: true }, minorSplitLine: { show: true, lineStyle: { color: '#f1f3f6' } } },
    yAxis: { type: 'value', scale: true, name: unit, nameLocation: 'middle', nameGap: 48, nameRotate: 90,
      nameTextStyle: { color: '#5b6776' }, axisLabel: { formatter: (v) => g6(v) } },
    tooltip: { trigger: 'axis', confine: true, formatter: tip, axisPointer: { type: 'line' } },
    dataZoom: [{ type: 'inside', xAxisIndex: 0, filterMode: 'none' }],
    toolbox: { right: 8, top: 0, itemSize: 13, feature: { saveAsImage: { title: 'save as PNG' } } },
    // An unstable drive says so across each chart.
    graphic: unstable ? [{ type: 'text', left: 'center', top: 'middle', silent: true, z: 100,
      style: { text: 'UNSTABLE: no frequency response, no margins', fill: 'rgba(209, 52, 63, 0.55)', fontSize: 26, fontWeight: 700 } }] : [],
  });
  const unityName = d.unity_feedback ? 'T/(1-T) (= L at the error: unity feedback)' : 'T/(1-T) (not the loop: the observer filters the feedback)';
  const traces = (suffix) => {
    const line = (name, key, ok, color, style) => ({ type: 'line', name, data: series(key + suffix, ok), color,
      symbol: style.symbol || 'circle', symbolSize: style.size || 5, showSymbol: style.symbol !== 'none', connectNulls: false, z: style.z || 2,
      lineStyle: { width: style.width || 1.6, type: style.type || 'solid', opacity: unstable ? 0.45 : 1 },
      itemStyle: { opacity: unstable ? 0.45 : 1 } });
    const invalid = (key, ok, color) => ({ type: 'scatter', name: 'invalid', data: bad(key + suffix, ok), symbol: 'triangle', symbolSize: 10, z: 4,
      itemStyle: { color: '#ffffff', borderColor: color, borderWidth: 1.5 } });
    const key = (k) => (suffix === '_db' ? `${k}magnitude` : `${k}phase`);
    const tk = suffix === '_db' ? 'magnitude' : 'phase';
    return {
      unity: line(unityName, key('open_loop_'), setpointOk, bodeColors.unity, { symbol: 'none', width: 1.4, type: 'dotted', z: 1 }),
      t: line('closed loop T', tk, setpointOk, bodeColors.t, { size: 6 }),
      error: line('L at the error', key('error_loop_'), setpointOk, bodeColors.error, { size: 5, width: 1.8 }),
      plant: line(`L ${plantName}`, key('plant_loop_'), plantOk, bodeColors.plant, { size: 5, type: 'dashed', symbol: 'rect' }),
      invalid: [invalid(tk, setpointOk, bodeColors.t), invalid(key('error_loop_'), setpointOk, bodeColors.error),
        invalid(key('plant_loop_'), plantOk, bodeColors.plant)].filter((x) => x.data.length),
    };
  };

  // Magnitude: -3 dB and 0 dB, the bandwidth on T; each reading's gain
  // crossover (on 0 dB) and its gain margin (from 0 dB down to |L| at the
  // phase crossover).
  const mag = addChart(s, 'magnitude', 'tall');
  const m = traces('_db');
  m.t.markLine = marks([hline(-3.0103, '-3 dB', 'insideStartBottom'), hline(0, '0 dB'),
    ...(k.bandwidth ? [vline(k.bandwidth.f_hz, '', bodeColors.t)] : [])]);
  const magLabels = [];
  for (const r of readings) {
    const gx = r.marks.gain_crossover;
    const px = r.marks.phase_crossover;
    m[r.key].markLine = marks(px ? [arrow(px.f_hz, 0, -px.value, r.color)] : []);
    if (gx) magLabels.push({ r, x: gx.f_hz, y: 0, figure: `gain crossover ${gx.hz}`, dot: true });
    if (px) magLabels.push({ r, x: px.f_hz, y: -px.value / 2, figure: `gain margin ${px.text} at ${px.hz}`, dot: false, free: 'right' });
  }
  labelsOn(m, place(mag, magLabels));
  mag.group = 'bode';
  mag.setOption({ ...common('Magnitude', 'dB', ''), series: [m.unity, m.t, m.error, m.plant, ...m.invalid] });
  if (k.bandwidth) {
    // The bandwidth's label level along the top of the plot, right of its
    // line, clear of the crossovers' labels near 0 dB.
    const top = mag.getModel().getComponent('yAxis', 0).axis.scale.getExtent()[1];
    mag.setOption({ series: [{}, { markPoint: { silent: true, animation: false, data: [{
      coord: [k.bandwidth.f_hz, top], symbol: 'circle', symbolSize: 1, itemStyle: { color: 'rgba(0, 0, 0, 0)' },
      label: { show: true, formatter: `bandwidth ${k.bandwidth.hz}`, position: 'right', distance: 4, offset: [0, 10],
        color: bodeColors.t, fontSize: 11, backgroundColor: 'rgba(255, 255, 255, 0.75)', padding: [1, 3] } }] } }] });
  }

  // Phase: -180 deg and the bandwidth on T; each reading's phase crossover
  // (on -180 deg) and its phase margin (from -180 deg up to the phase of L
  // at the gain crossover).
  const ph = addChart(s, 'phase', 'tall');
  const q = traces('_deg');
  q.t.markLine = marks([hline(-180, '-180 deg', 'insideStartBottom'), ...(k.bandwidth ? [vline(k.bandwidth.f_hz, '', bodeColors.t)] : [])]);
  const phLabels = [];
  for (const r of readings) {
    const gx = r.marks.gain_crossover;
    const px = r.marks.phase_crossover;
    q[r.key].markLine = marks(gx ? [arrow(gx.f_hz, -180, -180 + gx.value, r.color)] : []);
    if (px) phLabels.push({ r, x: px.f_hz, y: -180, figure: `phase crossover ${px.hz}`, dot: true });
    if (gx) phLabels.push({ r, x: gx.f_hz, y: -180 + gx.value / 2, figure: `phase margin ${gx.text} at ${gx.hz}`, dot: false });
  }
  labelsOn(q, place(ph, phLabels));
  ph.group = 'bode';
  const phase = common('Phase', 'deg', 'frequency (Hz)');
  // Ticks every 45 deg (90 over a wide range), -180 deg in view for the margins.
  const angles = ['phase_deg', 'open_loop_phase_deg', 'error_loop_phase_deg', 'plant_loop_phase_deg']
    .flatMap((key) => p[key]).filter((x) => Number.isFinite(x));
  const step = Math.max(...angles, 0) - Math.min(...angles, -180) > 450 ? 90 : 45;
  phase.yAxis.min = Math.floor((Math.min(...angles, -180) - 5) / step) * step;
  phase.yAxis.max = Math.ceil(Math.max(...angles, 0) / step) * step;
  phase.yAxis.interval = step;
  phase.yAxis.scale = false;
  ph.setOption({ ...phase, series: [q.unity, q.t, q.error, q.plant, ...q.invalid] });
  echarts.connect('bode');
}
