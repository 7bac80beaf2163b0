// Live time plots: rows of values in time, the last minutes of them kept, drawn by uPlot, and
// written out as CSV.
import uPlot from '/lib/uPlot.esm.js';

const COLOURS = ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989', '#0a7480', '#57606a'];

/**
 * A plot of named series over time. Each row holds a time (s since 1970) and a value or null
 * for each series, so that series sampled at different moments share one time axis.
 */
export class LivePlot {
  constructor(element, yLabel, hint) {
    this.element = element;
    this.yLabel = yLabel;
    this.hint = hint;
    this.names = [];
    this.times = [];
    this.columns = [];
    this.windowSeconds = 300;
    this.chart = null;
    this.drawPending = false;
    this.rebuild();
    new ResizeObserver(() => this.resize()).observe(element);
  }

  /** The column of a series, made when it is new. */
  column(name) {
    let k = this.names.indexOf(name);
    if (k < 0) {
      this.names.push(name);
      this.columns.push(new Array(this.times.length).fill(null));
      k = this.names.length - 1;
      this.rebuild();
    }
    return k;
  }

  /** Adds a row at `timeMs` with the values named in `values` (name -> number). */
  add(timeMs, values) {
    const columns = Object.keys(values).map((name) => this.column(name));
    this.times.push(timeMs / 1000);
    for (const column of this.columns) column.push(null);
    Object.values(values).forEach((value, k) => {
      this.columns[columns[k]][this.times.length - 1] = value;
    });
    this.trim();
    this.element.dataset.points = String(this.times.length);
    this.schedule();
  }

  setWindow(seconds) {
    this.windowSeconds = seconds;
    this.trim();
    this.schedule();
  }

  clear() {
    this.names = [];
    this.times = [];
    this.columns = [];
    this.element.dataset.points = '0';
    this.rebuild();
  }

  trim() {
    if (this.times.length === 0) return;
    const oldest = this.times[this.times.length - 1] - this.windowSeconds;
    let drop = 0;
    while (drop < this.times.length && this.times[drop] < oldest) drop += 1;
    if (drop === 0) return;
    this.times.splice(0, drop);
    for (const column of this.columns) column.splice(0, drop);
  }

  /** One redraw a frame, however many rows came. */
  schedule() {
    if (this.drawPending || !this.chart) return;
    this.drawPending = true;
    requestAnimationFrame(() => {
      this.drawPending = false;
      this.chart.setData([this.times, ...this.columns]);
    });
  }

  rebuild() {
    if (this.chart) this.chart.destroy();
    this.chart = null;
    this.element.replaceChildren();
    if (this.names.length === 0) {
      this.element.append(Object.assign(document.createElement('p'), { className: 'hint', textContent: this.hint }));
      return;
    }
    const options = {
      width: Math.max(this.element.clientWidth, 300),
      height: 260,
      scales: { x: { time: true } },
      axes: [{}, { label: this.yLabel, size: 70 }],
      series: [
        { label: 'time' },
        ...this.names.map((name, k) => ({
          label: name,
          stroke: COLOURS[k % COLOURS.length],
          width: 2,
          spanGaps: true,
          points: { show: false },
        })),
      ],
    };
    this.chart = new uPlot(options, [this.times, ...this.columns], this.element);
  }

  resize() {
    if (this.chart) this.chart.setSize({ width: Math.max(this.element.clientWidth, 300), height: 260 });
  }

  /** The rows as CSV: an ISO time, then one column per series, empty where it has no value. */
  csv() {
    const quote = (text) => `"${String(text).replaceAll('"', '""')}"`;
    const lines = [['time', ...this.names].map(quote).join(',')];
    this.times.forEach((time, row) => {
      const cells = this.columns.map((column) => (column[row] === null ? '' : String(column[row])));
      lines.push([new Date(time * 1000).toISOString(), ...cells].join(','));
    });
    return lines.join('\r\n') + '\r\n';
  }
}

/** Offers text as a file download. */
export function download(fileName, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
