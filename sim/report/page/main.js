// Draws the page for its kind of data; a fault shows on the page as well as
// in the console.
(function main() {
  const root = document.getElementById('report');
  try {
    const kinds = { run: runReport, sweep: sweepReport, bode: bodeReport, optimize: optimizeReport };
    const draw = kinds[report.data.kind];
    if (!draw) throw new Error(`unknown kind of report '${report.data.kind}'`);
    draw(root);
    document.body.dataset.ready = 'true';
  } catch (e) {
    root.prepend(el('p', { class: 'warn', text: `This report could not be drawn: ${e.message}` }));
    throw e;
  }
})();
