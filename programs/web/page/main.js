// tarnix web's page: the nodes and their states, the log, CiA 401 I/O, the plots, SYNC, SDO and
// the simulated module's controls, kept live by the server's stream.
import { ApiError, get, hasToken, openStream, post, put } from '/api.js';
import { download, LivePlot } from '/charts.js';
import { el, hex, ioCard, logRow, nodeCard, number, pdoValue, showInputs, showOutputs, stateClass } from '/views.js';

const $ = (id) => document.getElementById(id);
const MAX_LOG_ROWS = 500;

const nodes = new Map();  // node ID -> the node's JSON
const pdos = new Map();   // COB-ID -> { count, data }
const traces = [];        // { cob, offset, type, name }
const analoguePlot = new LivePlot($('analogue-chart'), 'value',
  'No analogue input sampled yet: a CiA 401 node in pre-operational or operational has them.');
const pdoPlot = new LivePlot($('pdo-chart'), 'value',
  'No PDO plotted yet: forward a node\'s transmit PDOs, start the node, then choose a PDO and plot it.');

function notify(text, isError = false) {
  const notice = $('notice');
  notice.textContent = text;
  notice.classList.toggle('error', isError);
}

/** What an API error says, with an abort's meaning. */
function explain(error) {
  if (!(error instanceof ApiError)) return String(error);
  if (error.status === 401 && !hasToken()) {
    return 'This change needs the token: open the address tarnix web printed, with its ?token=.';
  }
  return error.message;
}

/** Runs an action of a control; its button is disabled meanwhile, its error shown. */
async function act(button, action) {
  if (button) button.disabled = true;
  try {
    const result = await action();
    notify('');
    return result;
  } catch (error) {
    notify(explain(error), true);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

function fillNodeSelect(select, filter = () => true) {
  const previous = select.value;
  select.replaceChildren(...[...nodes.values()].filter(filter)
    .map((node) => el('option', { value: node.node }, `node ${node.node}`)));
  if ([...select.options].some((option) => option.value === previous)) select.value = previous;
}

function renderNodes() {
  const onNmt = (id, command) => {
    const button = document.querySelector(`.node[data-node="${id}"] [data-command="${command}"]`);
    act(button, async () => {
      const answer = await post(`/api/nodes/${id}/nmt`, { command });
      if (answer.state) setState(id, answer.state);
    });
  };
  $('nodes').replaceChildren(...[...nodes.values()].map((node) => nodeCard(node, onNmt)));
  const ioNodes = [...nodes.values()].filter((node) => node.io);
  $('io').replaceChildren(...ioNodes.map((node) => ioCard(
    node,
    (id, byte, value) => act(null, () => put(`/api/nodes/${id}/do/${byte}`, { value })),
    (id, ch, value) => act(null, () => put(`/api/nodes/${id}/ao/${ch}`, { value })),
  )));
  if (ioNodes.length === 0) $('io').replaceChildren(el('p', {}, 'No node of the CiA 401 profile.'));
  for (const id of ['sdo-node', 'sim-node', 'pdo-node']) fillNodeSelect($(id));
  chooseSdoNode();
}

function setNodes(list) {
  nodes.clear();
  for (const node of list) nodes.set(node.node, node);
  renderNodes();
}

function setState(id, state) {
  const node = nodes.get(id);
  if (!node) return;
  node.state = state;
  const badge = document.querySelector(`.node[data-node="${id}"] [data-role="state"]`);
  if (badge) {
    badge.textContent = state;
    badge.className = stateClass(state);
  }
}

function log(kind, event) {
  const body = $('log').tBodies[0];
  body.prepend(logRow(kind, event));
  while (body.rows.length > MAX_LOG_ROWS) body.deleteRow(-1);
}

function onInputs(sample) {
  const card = document.querySelector(`.io[data-node="${sample.node}"]`);
  if (card) showInputs(card, sample);
  const values = {};
  sample.analogue.forEach((value, ch) => { values[`node ${sample.node} AI ${ch + 1}`] = value; });
  if (sample.analogue.length > 0) analoguePlot.add(sample.time, values);
}

function onPdo(pdo) {
  const seen = pdos.get(pdo.cob_id) || { count: 0, data: [] };
  const isNew = seen.count === 0;
  seen.count += 1;
  seen.data = pdo.data;
  pdos.set(pdo.cob_id, seen);
  renderPdos(isNew);
  const values = {};
  for (const trace of traces) {
    if (trace.cob !== pdo.cob_id) continue;
    const value = pdoValue(pdo.data, trace.offset, trace.type);
    if (value !== null) values[trace.name] = value;
  }
  if (Object.keys(values).length > 0) pdoPlot.add(pdo.time, values);
}

function renderPdos(listChanged) {
  const rows = [...pdos.entries()].sort(([a], [b]) => a - b).map(([cob, seen]) => el(
    'tr', {},
    el('td', { class: 'code' }, hex(cob, 3)),
    el('td', {}, String(seen.count)),
    el('td', { class: 'data' }, seen.data.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ')),
  ));
  $('pdos').tBodies[0].replaceChildren(...rows);
  if (listChanged) {
    const select = $('trace-cob');
    const previous = select.value;
    select.replaceChildren(...[...pdos.keys()].sort((a, b) => a - b)
      .map((cob) => el('option', { value: cob }, hex(cob, 3))));
    if (previous) select.value = previous;
  }
}

function showSync(sync) {
  $('sync-state').textContent = sync.period_ms > 0
    ? `on: every ${sync.period_ms} ms on ${hex(sync.cob_id, 3)}`
    : 'off';
}

// --- SDO panel -----------------------------------------------------------------------------

const dictionaries = new Map();  // node ID -> entries of its file
let dictionaryLoad = Promise.resolve();  // the chosen node's file, once fetched

function chooseSdoNode() {
  dictionaryLoad = loadDictionary();
  return dictionaryLoad;
}

async function loadDictionary() {
  const id = Number($('sdo-node').value);
  const node = nodes.get(id);
  const hasFile = Boolean(node && node.eds);
  $('sdo-name-row').hidden = !hasFile;
  if (!hasFile) return;
  if (!dictionaries.has(id)) {
    const answer = await act(null, () => get(`/api/nodes/${id}/dictionary`));
    if (!answer) return;
    dictionaries.set(id, answer.entries);
  }
  $('sdo-names').replaceChildren(...dictionaries.get(id).map((entry) => el('option', { value: entry.name })));
}

async function onSdoName() {
  await dictionaryLoad;
  const entries = dictionaries.get(Number($('sdo-node').value)) || [];
  const entry = entries.find((e) => e.name.toLowerCase() === $('sdo-name').value.trim().toLowerCase());
  if (!entry) return;
  $('sdo-index').value = hex(entry.index, 4);
  $('sdo-sub').value = String(entry.subindex);
  $('sdo-type').value = [...$('sdo-type').options].some((o) => o.value === entry.type) ? entry.type : '';
}

function sdoPath() {
  const node = $('sdo-node').value;
  const name = $('sdo-name-row').hidden ? '' : $('sdo-name').value.trim();
  if (name) return `/api/nodes/${node}/sdo?name=${encodeURIComponent(name)}`;
  const index = number($('sdo-index').value);
  const sub = number($('sdo-sub').value);
  if (Number.isNaN(index) || Number.isNaN(sub)) throw new Error('index and subindex: numbers, such as 0x1018 and 1');
  return `/api/nodes/${node}/sdo/${hex(index, 4)}/${sub}`;
}

function showSdo(answer, verb) {
  const result = $('sdo-result');
  result.classList.remove('error');
  const where = `node ${answer.node} ${hex(answer.index, 4)}:${answer.subindex.toString(16).toUpperCase().padStart(2, '0')}`;
  const name = answer.name ? ` ${answer.name}` : '';
  result.textContent = `${where}${name} ${verb} ${answer.type} ${answer.text}` +
    (typeof answer.value === 'number' && answer.text !== String(answer.value) ? ` (${answer.value})` : '');
}

function showSdoError(error) {
  const result = $('sdo-result');
  result.classList.add('error');
  result.textContent = explain(error);
}

async function sdoRead(event) {
  event.preventDefault();
  const button = $('sdo-read');
  button.disabled = true;
  try {
    const type = $('sdo-type').value;
    const path = sdoPath();
    const answer = await get(type ? `${path}${path.includes('?') ? '&' : '?'}type=${type}` : path);
    showSdo(answer, 'reads');
  } catch (error) {
    showSdoError(error);
  } finally {
    button.disabled = false;
  }
}

async function sdoWrite() {
  const button = $('sdo-write');
  button.disabled = true;
  try {
    const body = { value: $('sdo-value').value };
    if ($('sdo-type').value) body.type = $('sdo-type').value;
    showSdo(await put(sdoPath(), body), 'written:');
  } catch (error) {
    showSdoError(error);
  } finally {
    button.disabled = false;
  }
}

// --- start ---------------------------------------------------------------------------------

function wire() {
  $('scan').addEventListener('click', (event) => act(event.target, async () => {
    setNodes((await post('/api/scan')).nodes);
  }));
  $('clear-log').addEventListener('click', () => $('log').tBodies[0].replaceChildren());
  $('plot-window').addEventListener('change', (event) => {
    analoguePlot.setWindow(Number(event.target.value));
    pdoPlot.setWindow(Number(event.target.value));
  });
  $('analogue-csv').addEventListener('click', () => download('analogue-inputs.csv', analoguePlot.csv()));
  $('pdo-csv').addEventListener('click', () => download('pdo-traces.csv', pdoPlot.csv()));
  $('pdo-forward').addEventListener('click', (event) => act(event.target, async () => {
    const id = Number($('pdo-node').value);
    notify(`Installing the transmit PDOs of node ${id} in the module (a few seconds each)…`);
    for (const base of [0x180, 0x280]) await post(`/api/nodes/${id}/pdo`, { cob_id: base + id, direction: 'transmit' });
  }));
  $('trace-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const cob = Number($('trace-cob').value);
    if (!cob) return;
    const offset = Number($('trace-offset').value);
    const type = $('trace-type').value;
    traces.push({ cob, offset, type, name: `${hex(cob, 3)} ${type} at byte ${offset}` });
  });
  $('trace-clear').addEventListener('click', () => {
    traces.length = 0;
    pdoPlot.clear();
  });
  $('sync-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act($('sync-on'), async () => showSync(await post('/api/sync', {
      cob_id: number($('sync-cob').value),
      period_ms: number($('sync-period').value),
    })));
  });
  $('sync-off').addEventListener('click', (event) => act(event.target, async () => showSync(
    await post('/api/sync', { cob_id: number($('sync-cob').value), period_ms: 0 }))));
  $('sdo-form').addEventListener('submit', sdoRead);
  $('sdo-write').addEventListener('click', sdoWrite);
  $('sdo-node').addEventListener('change', chooseSdoNode);
  $('sdo-name').addEventListener('change', onSdoName);
  const sim = (action, body) => (event) => act(event.target, () =>
    post(`/api/sim/nodes/${$('sim-node').value}/${action}`, body ? body() : {}));
  $('sim-raise').addEventListener('click', sim('emergency', () => ({ code: number($('sim-code').value) })));
  $('sim-set-inputs').addEventListener('click', sim('inputs', () => ({ value: number($('sim-inputs').value) })));
  $('sim-unplug').addEventListener('click', sim('unplug'));
  $('sim-plug').addEventListener('click', sim('plug'));
}

async function start() {
  wire();
  const status = await act(null, () => get('/api/status'));
  if (status) {
    $('module').textContent = (status.simulated ? 'simulated module' : 'module') +
      (status.device ? ` on ${status.device}` : '') + ` · library ${status.version}` +
      (status.gateway_socket ? ` · gateway on ${status.gateway_socket}` : '');
    $('sim-panel').hidden = !status.simulated;
    showSync(status.sync);
  }
  const list = await act(null, () => get('/api/nodes'));
  if (list) setNodes(list.nodes);
  if (!hasToken()) notify('Opened without the token: the page shows the network but cannot change it.');
  openStream({
    nodes: (event) => setNodes(event.nodes),
    node: (node) => { nodes.set(node.node, node); renderNodes(); },
    state: (event) => { setState(event.node, event.state); log('state', event); },
    emergency: (event) => log('emergency', event),
    module: (event) => log('module', event),
    inputs: onInputs,
    outputs: (event) => {
      const node = nodes.get(event.node);
      if (node && node.io) {
        node.io.digital_outputs = event.digital_outputs;
        node.io.analogue_outputs = event.analogue_outputs;
      }
      const card = document.querySelector(`.io[data-node="${event.node}"]`);
      if (card) showOutputs(card, event);
    },
    pdo: onPdo,
    sync: showSync,
  }, (live) => {
    const badge = $('stream');
    badge.textContent = live ? 'live' : 'not live';
    badge.className = `badge ${live ? 'badge-on' : 'badge-off'}`;
  });
}

start();
