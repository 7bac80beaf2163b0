// The page's parts built from the API's JSON: node cards, log rows, the I/O of a node, numbers.

/** An element with attributes (on* become listeners) and children (text or elements). */
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) element.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(element.dataset, value);
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  element.append(...children.filter((child) => child !== null && child !== undefined));
  return element;
}

/** "0x0054524E": hex with at least `digits` digits; a dash for none. */
export function hex(value, digits) {
  if (value === null || value === undefined) return '–';
  return `0x${value.toString(16).toUpperCase().padStart(digits, '0')}`;
}

/** Reads "0x3E8" or "1000"; NaN for anything else. */
export function number(text) {
  const trimmed = String(text).trim();
  if (trimmed === '') return NaN;
  return Number(trimmed);
}

export function time(ms) {
  const at = new Date(ms);
  return at.toLocaleTimeString(undefined, { hour12: false }) + '.' + String(at.getMilliseconds()).padStart(3, '0');
}

export function stateClass(state) {
  return `state state-${state.replaceAll(' ', '-')}`;
}

const NMT_BUTTONS = [
  ['start', 'Start'],
  ['stop', 'Stop'],
  ['preop', 'Pre-operational'],
  ['reset', 'Reset'],
  ['reset_comm', 'Reset communication'],
];

/** A node's card: its state, identity and NMT buttons; onNmt(node, command) runs a button. */
export function nodeCard(node, onNmt) {
  const id = node.identity || {};
  const rows = [
    ['Vendor ID', hex(id.vendor_id, 8)],
    ['Product', hex(id.product_code, 8)],
    ['Revision', hex(id.revision_number, 8)],
    ['Serial', hex(id.serial_number, 8)],
    ['Device type', hex(node.device_type, 8)],
  ];
  if (node.device_name) rows.unshift(['Device', `${node.device_name} (${node.eds})`]);
  return el(
    'article',
    { class: 'card node', dataset: { node: node.node }, 'aria-label': `Node ${node.node}` },
    el('h3', {}, `Node ${node.node}`, el('span', { class: stateClass(node.state), 'data-role': 'state' }, node.state)),
    el('dl', {}, ...rows.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value)])),
    el(
      'div',
      { class: 'buttons', role: 'group', 'aria-label': `NMT commands for node ${node.node}` },
      ...NMT_BUTTONS.map(([command, label]) =>
        el('button', { type: 'button', 'data-command': command, onclick: () => onNmt(node.node, command) }, label)),
    ),
  );
}

/** A log row: time, node, kind, code, meaning. */
export function logRow(kind, event) {
  let label = kind;
  let code = '';
  let meaning = '';
  if (kind === 'emergency') {
    label = 'EMCY';
    code = hex(event.code, 4);
    meaning = `${event.meaning}; register ${hex(event.error_register, 2)} (${event.register_bits})`;
  } else if (kind === 'module') {
    label = 'module';
    code = String(event.number);
    meaning = event.name;
  } else if (kind === 'state') {
    label = 'state';
    meaning = event.state;
  }
  return el(
    'tr',
    { class: `kind-${kind}` },
    el('td', { class: 'time' }, time(event.time || Date.now())),
    el('td', {}, event.node === 0 ? 'module' : String(event.node)),
    el('td', {}, label),
    el('td', { class: 'code' }, code),
    el('td', {}, meaning),
  );
}

/**
 * A node's CiA 401 I/O: the digital inputs as bits, the outputs as switches (onDigital(node,
 * byte, value)), the analogue inputs' last values and the outputs to set (onAnalogue(node,
 * channel, value)).
 */
export function ioCard(node, onDigital, onAnalogue) {
  const io = node.io;
  const inputs = [];
  for (let byte = 0; byte < io.digital_inputs; byte += 1) {
    const bits = [];
    for (let bit = 7; bit >= 0; bit -= 1) {
      bits.push(el('span', { class: 'bit', 'data-bit': bit, title: `input ${byte * 8 + bit + 1}` }, String(bit)));
    }
    inputs.push(el('span', { class: 'bits', 'data-byte': byte, role: 'img', 'aria-label': `digital inputs byte ${byte + 1}` }, ...bits));
  }
  const outputs = io.digital_outputs.map((value, byte) => {
    const boxes = [];
    for (let bit = 7; bit >= 0; bit -= 1) {
      const box = el('input', {
        type: 'checkbox',
        'data-byte': byte,
        'data-bit': bit,
        'aria-label': `node ${node.node} output ${byte * 8 + bit + 1}`,
        onchange: (event) => {
          const all = event.target.closest('.outputs').querySelectorAll('input');
          let next = 0;
          all.forEach((b) => { if (b.checked) next |= 1 << Number(b.dataset.bit); });
          onDigital(node.node, byte, next);
        },
      });
      box.checked = (value & (1 << bit)) !== 0;
      boxes.push(el('label', {}, box, String(bit)));
    }
    return el('span', { class: 'outputs', 'data-byte': byte }, ...boxes);
  });
  const analogue = [];
  for (let ch = 0; ch < io.analogue_inputs; ch += 1) {
    analogue.push(el('span', {}, `${ch + 1}: `, el('span', { class: 'value', 'data-ai': ch }, '–')));
  }
  const setters = io.analogue_outputs.map((value, ch) => {
    const input = el('input', { type: 'number', min: -32768, max: 32767, value, size: 7, 'aria-label': `node ${node.node} analogue output ${ch + 1}` });
    return el('span', { class: 'row' }, `${ch + 1}:`, input,
      el('button', { type: 'button', onclick: () => onAnalogue(node.node, ch, Number(input.value)) }, 'Set'));
  });
  return el(
    'fieldset',
    { class: 'card io', dataset: { node: node.node } },
    el('legend', {}, `Node ${node.node}`),
    el('dl', {},
      el('dt', {}, 'Digital inputs'), el('dd', {}, ...inputs),
      el('dt', {}, 'Digital outputs'), el('dd', {}, ...outputs),
      el('dt', {}, 'Analogue inputs'), el('dd', { class: 'row' }, ...analogue),
      el('dt', {}, 'Analogue outputs'), el('dd', { class: 'stack' }, ...setters)),
  );
}

/** Shows a sample of a node's inputs on its I/O card. */
export function showInputs(card, sample) {
  sample.digital.forEach((value, byte) => {
    card.querySelectorAll(`.bits[data-byte="${byte}"] .bit`).forEach((bit) => {
      bit.classList.toggle('on', (value & (1 << Number(bit.dataset.bit))) !== 0);
    });
  });
  sample.analogue.forEach((value, ch) => {
    const cell = card.querySelector(`[data-ai="${ch}"]`);
    if (cell) cell.textContent = String(value);
  });
}

/** Shows outputs written (by this page or another) on a node's I/O card. */
export function showOutputs(card, outputs) {
  outputs.digital_outputs.forEach((value, byte) => {
    card.querySelectorAll(`.outputs[data-byte="${byte}"] input`).forEach((box) => {
      box.checked = (value & (1 << Number(box.dataset.bit))) !== 0;
    });
  });
}

/** A PDO's value at a byte offset, read as a type, least significant byte first. */
export function pdoValue(data, offset, type) {
  const size = { u8: 1, i8: 1, u16: 2, i16: 2, u32: 4, i32: 4 }[type];
  if (offset + size > data.length) return null;
  let value = 0;
  for (let k = size - 1; k >= 0; k -= 1) value = value * 256 + data[offset + k];
  const bits = size * 8;
  if (type.startsWith('i') && value >= 2 ** (bits - 1)) value -= 2 ** bits;
  return value;
}
