// Checklist: the whole list is one document under the key "checklist" ({items: [{text, done}]}),
// so its history is the list's history: every change is listed and any of them can be brought
// back with a revert, which itself becomes a new change that reaches the other devices.
const KEY = 'checklist';
const statusLine = document.getElementById('status');
const itemList = document.getElementById('items');
const historyList = document.getElementById('history');
const form = document.getElementById('new-item');
const input = document.getElementById('item-text');

let storeId = null;
let items = [];

function showStatus(text, isError = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('error', isError);
}

function report(error) {
  showStatus(error.message, true);
}

function save(nextItems) {
  return window.folivar.set(storeId, KEY, { items: nextItems });
}

function renderItems() {
  itemList.replaceChildren(...items.map((item, index) => {
    const row = document.createElement('li');
    row.classList.toggle('done', item.done);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = item.done;
    box.addEventListener('change', () => {
      const next = items.map((it, i) => (i === index ? { ...it, done: box.checked } : it));
      save(next).catch(report);
    });
    const text = document.createElement('span');
    text.textContent = item.text;
    row.append(box, text);
    return row;
  }));
  const open = items.filter((item) => !item.done).length;
  showStatus(`${open} of ${items.length} open`);
}

async function renderHistory() {
  const changes = await window.folivar.history.get(storeId, KEY);
  const newestFirst = [...changes].sort((a, b) => b.timestamp - a.timestamp);
  historyList.replaceChildren(...newestFirst.map((change, index) => {
    const row = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = `${new Date(change.timestamp).toLocaleString()} ${change.message ?? ''}`.trim();
    row.append(label);
    if (index > 0) {
      const revert = document.createElement('button');
      revert.textContent = 'Revert';
      revert.addEventListener('click', () => {
        window.folivar.history.revert(storeId, KEY, change.hash).catch(report);
      });
      row.append(revert);
    }
    return row;
  }));
}

function applyRows(rows) {
  const row = rows.find((r) => r.key === KEY);
  items = Array.isArray(row?.value?.items) ? row.value.items : [];
  renderItems();
  renderHistory().catch(report);
}

async function chooseStore() {
  const config = await window.folivar.view.getConfig();
  if (config?.writeStoreId) return config.writeStoreId;
  const stores = await window.folivar.stores.list();
  return stores.length > 0 ? stores[0].id : null;
}

async function start() {
  storeId = await chooseStore();
  if (!storeId) {
    showStatus('This view has no store to keep the checklist in.', true);
    form.hidden = true;
    return;
  }
  const subscription = window.folivar.subscribe([storeId], { prefix: KEY }, applyRows);
  applyRows(await subscription.initialResults);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    input.value = '';
    save([...items, { text, done: false }]).catch(report);
  });
}

function whenReady(run) {
  if (window.__folivar_ready__) run();
  else window.addEventListener('folivar-ready', run, { once: true });
}

whenReady(() => start().catch(report));
