// The demo pane page: answers every relayed message from the host page.

const shell = window.__SHELL__;
const label = window.__MIREVO_SHELL_PANE_LABEL__;
const $ = (id) => document.getElementById(id);

function show(kind, name, text) {
  const li = document.createElement('li');
  const time = document.createElement('span');
  time.className = 'time';
  time.textContent = new Date().toLocaleTimeString([], {hour12: false});
  const who = document.createElement('span');
  who.className = 'name';
  who.textContent = name;
  const body = document.createElement('span');
  body.className = kind;
  body.textContent = text;
  li.append(time, who, body);
  const list = $('messages');
  list.prepend(li);
  while (list.children.length > 100) list.lastElementChild.remove();
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return JSON.stringify(err);
}

function parsePayload(payload) {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

async function answer(envelope) {
  const message = {
    reply: 'hello host',
    from: label ?? null,
    to: envelope.message?.text ?? null,
    at: Date.now(),
  };
  try {
    await shell.core.invoke('pane_relay_to_host', {
      envelope: {instanceId: envelope.instanceId, epoch: envelope.epoch, message},
    });
    show('ok', 'replied', JSON.stringify(message));
  } catch (err) {
    show('err', 'reply failed', errorText(err));
  }
}

async function setUp() {
  $('label').textContent = typeof label === 'string' ? label : 'no pane label';
  if (typeof shell?.event?.listen !== 'function') {
    $('status').textContent = 'not running inside the desktop shell';
    return;
  }
  try {
    await shell.event.listen('pane-relay-guest', (event) => {
      const envelope = parsePayload(event?.payload);
      if (typeof envelope?.instanceId !== 'string') return;
      $('status').textContent = `bound to ${envelope.instanceId} (epoch ${envelope.epoch})`;
      show('ok', envelope.instanceId, JSON.stringify(envelope.message));
      answer(envelope);
    });
    $('status').textContent = 'listening for the host page';
  } catch (err) {
    $('status').textContent = `cannot listen: ${errorText(err)}`;
  }
}

setUp();
