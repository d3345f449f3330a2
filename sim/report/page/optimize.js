// The report of an optimization: the summary with its before/after table;
// the search (the objective of each evaluation, meeting every requirement or
// not, and the best so far; the worst constraint of each); the validation
// (the distribution over the fresh samples of the objective metric and of
// each required metric, tune's gains against the best, the bounds marked).

function optimizeReport(root) {
  const d = report.data;
  heading(root);
  const h = d.history;
  const n = h.objective.length;
  section(root, 'Summary', factsTable(d.facts, (label, text) => label === 'best' && /least infeasible/.test(text)));
  section(root, 'Tune\'s gains against the optimized ones',
    el('table', { class: 'facts', id: 'comparison' },
      el('thead', {}, el('tr', {}, el('th', { text: '' }), el('th', { text: 'tune' }), el('th', { text: 'optimized' }))),
      el('tbody', {}, d.comparison.map(([label, a, b]) => el('tr', {}, el('td', { text: label }), el('td', { text: a }),
        el('td', { text: b }))))),
    el('pre', { class: 'plan', text: d.gains_text }));

  const s = section(root, 'Search',
    el('p', { class: 'note', text: `${n} evaluations; the best is evaluation ${d.best}. Hover reads an evaluation's gains off.` }));
  const feasible = (i) => h.feasible[i];
  const points = (key, want) => h[key].flatMap((v, i) => (feasible(i) === want ? [[i, v, i]] : []));
  const bestSoFar = [];
  let least = Infinity;
  for (let i = 0; i < n; i++) {
    if (feasible(i)) least = Math.min(least, h.objective[i]);
    if (Number.isFinite(least)) bestSoFar.push([i, least, i]);
  }
  const tip = (item) => {
    const i = item.data[2];
    const lines = [`<b>evaluation ${i}</b>${i === d.best ? ' (the best)' : ''}`,
      `${esc(d.objective)} (${esc(d.robust)}) ${g6(h.objective[i])}`,
      feasible(i) ? 'meets every requirement' : `<span style="color:#d1343f">infeasible: ${esc(h.worst_requirement[i])}</span>`,
      `worst constraint ${g6(h.worst[i])} (${esc(h.worst_requirement[i])})`,
      `${h.passed[i]} cases pass`];
    for (const [name, v] of Object.entries(h.gains)) lines.push(`${esc(name)} ${g6(v[i])}`);
    return lines.join('<br>');
  };
  const chart = (name, title, unit, series) => {
    const c = addChart(s, name);
    c.setOption({
      animation: false,
      title: { text: title, left: 8, top: 2, textStyle: { fontSize: 13, fontWeight: 600 } },
      legend: { top: 2, left: 'center' },
      grid: { left: 70, right: 30, top: 36, bottom: 42 },
      xAxis: { type: 'value', min: 0, max: Math.max(1, n - 1), name: 'evaluation', nameLocation: 'middle', nameGap: 26 },
      yAxis: { type: 'value', scale: true, name: unit, nameLocation: 'middle', nameGap: 52, nameRotate: 90,
        axisLabel: { formatter: (v) => g6(v) } },
      tooltip: { trigger: 'item', confine: true, formatter: tip },
      toolbox: { right: 8, top: 0, itemSize: 13, feature: { saveAsImage: { title: 'save as PNG' } } },
      series,
    });
    return c;
  };
  const dots = (key, want) => ({ type: 'scatter', name: want ? 'meets every requirement' : 'infeasible',
    data: points(key, want), symbolSize: want ? 9 : 7, color: want ? '#2a6fdb' : '#d1343f' });
  chart('objective', `${d.objective} (${d.robust} over the cases)`, d.objective, [
    { type: 'line', name: 'best so far', data: bestSoFar, step: 'end', symbol: 'none', color: '#333333', lineStyle: { width: 2 } },
    dots('objective', true), dots('objective', false)]);
  const worst = chart('worst', 'the worst constraint (met at or below 0, in units of its bound)', 'constraint', [
    dots('worst', true), dots('worst', false)]);
  worst.setOption({ series: [{ markLine: { symbol: 'none', silent: true, animation: false,
    data: [{ yAxis: 0, lineStyle: { color: '#8a96a3', type: 'dotted' } }] } }] });

  if (!d.validation) {
    section(root, 'Validation', el('p', { class: 'note', text: 'None: the plan draws nothing (--random), so there are no fresh samples to draw.' }));
    return;
  }
  const v = section(root, 'Validation on fresh samples',
    el('p', { class: 'note', text: 'The distribution of each figure over the validation\'s samples, tune\'s gains against the optimized ones; a dashed line is a requirement\'s bound.' }));
  const bins = 30;
  for (const m of d.validation.metrics) {
    const all = [...m.tune, ...m.best, ...m.bounds.map((b) => b.bound)].filter((x) => x !== null && Number.isFinite(x));
    let lo = all.length ? Math.min(...all) : 0;
    let hi = all.length ? Math.max(...all) : 1;
    if (!(hi > lo)) { lo -= 0.5 * Math.abs(lo || 1); hi += 0.5 * Math.abs(hi || 1); }
    const w = (hi - lo) / bins;
    const counts = (values) => {
      const c = new Array(bins).fill(0);
      for (const x of values) {
        if (x === null || !Number.isFinite(x)) continue;
        c[Math.min(bins - 1, Math.max(0, Math.floor((x - lo) / w)))]++;
      }
      return c.map((k, i) => [lo + w * (i + 0.5), k]);
    };
    const bars = (name, values, color) => ({ type: 'bar', name, data: counts(values), barGap: '-100%', barWidth: '95%',
      itemStyle: { color, opacity: 0.65 } });
    const c = addChart(v, `validation-${m.name}`);
    const tuneBars = bars('tune', m.tune, '#8a96a3');
    tuneBars.markLine = { symbol: 'none', silent: true, animation: false,
      data: m.bounds.map((b) => ({ xAxis: b.bound, lineStyle: { color: '#222222', type: 'dashed', width: 1.5 },
        label: { formatter: `${b.at_most ? '<=' : '>='} ${g6(b.bound)}`, color: '#222222' } })) };
    c.setOption({
      animation: false,
      title: { text: m.unit ? `${m.name} (${m.unit})` : m.name, left: 8, top: 2, textStyle: { fontSize: 13, fontWeight: 600 } },
      legend: { top: 2, left: 'center' },
      grid: { left: 60, right: 30, top: 36, bottom: 30 },
      xAxis: { type: 'value', min: lo, max: hi, axisLabel: { formatter: (x) => g6(x) } },
      yAxis: { type: 'value', name: 'samples', nameLocation: 'middle', nameGap: 40, nameRotate: 90 },
      tooltip: { trigger: 'axis', confine: true, axisPointer: { type: 'shadow' },
        formatter: (items) => [`<b>${g6(items[0].data[0] - w / 2)} to ${g6(items[0].data[0] + w / 2)}</b>`,
          ...items.map((it) => `${esc(it.seriesName)}: ${it.data[1]} samples`)].join('<br>') },
      toolbox: { right: 8, top: 0, itemSize: 13, feature: { saveAsImage: { title: 'save as PNG' } } },
      series: [tuneBars, bars('optimized', m.best, '#2a6fdb')],
    });
  }
}
