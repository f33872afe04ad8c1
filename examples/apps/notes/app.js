// Notes: one document per note under the key "note:<time>-<random>", in the view's write store
// (or its first store). The list is a live query, so notes written in another view or on
// another device show up without a reload.
const statusLine = document.getElementById('status');
const list = document.getElementById('notes');
const form = document.getElementById('new-note');
const input = document.getElementById('note-text');

let storeId = null;

function showStatus(text, isError = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('error', isError);
}

function render(rows) {
  const notes = rows
    .filter((row) => typeof row.value?.text === 'string')
    .sort((a, b) => (b.value.createdAt ?? 0) - (a.value.createdAt ?? 0));
  list.replaceChildren(...notes.map((row) => {
    const item = document.createElement('li');
    item.dataset.key = row.key;
    const text = document.createElement('span');
    text.textContent = row.value.text;
    if (row.value.createdAt) {
      const time = document.createElement('time');
      time.textContent = new Date(row.value.createdAt).toLocaleString();
      text.append(time);
    }
    const remove = document.createElement('button');
    remove.textContent = 'Delete';
    remove.addEventListener('click', () => {
      window.folivar.delete(storeId, row.key).catch((error) => showStatus(error.message, true));
    });
    item.append(text, remove);
    return item;
  }));
  showStatus(notes.length === 1 ? '1 note' : `${notes.length} notes`);
}

// The store the view writes to: its write store, else the first store it may use.
async function chooseStore() {
  const config = await window.folivar.view.getConfig();
  if (config?.writeStoreId) return config.writeStoreId;
  const stores = await window.folivar.stores.list();
  return stores.length > 0 ? stores[0].id : null;
}

async function addNote(text) {
  const key = `note:${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
  await window.folivar.set(storeId, key, { text, createdAt: Date.now() });
}

async function start() {
  storeId = await chooseStore();
  if (!storeId) {
    showStatus('This view has no store to keep notes in.', true);
    form.hidden = true;
    return;
  }
  const subscription = window.folivar.subscribe([storeId], { prefix: 'note:' }, render);
  render(await subscription.initialResults);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    input.value = '';
    addNote(text).catch((error) => showStatus(error.message, true));
  });
}

function whenReady(run) {
  if (window.__folivar_ready__) run();
  else window.addEventListener('folivar-ready', run, { once: true });
}

whenReady(() => start().catch((error) => showStatus(error.message, true)));
