// Evaluated by the bench driver in the demo's pages (host and pane). Each run starts with
// start(name, options) and leaves its answer in window.__mirevoBench.result, which the driver
// polls: a page script cannot hand a promise back through the shell's script evaluation.
(() => {
  if (window.__mirevoBench) return;
  const shell = window.__SHELL__;
  const invoke = (name, args) => shell.core.invoke(name, args);
  // One clock for both pages: milliseconds since the epoch, sub-millisecond where allowed.
  const wallNow = () => performance.timeOrigin + performance.now();

  function stats(values) {
    const s = Float64Array.from(values).sort();
    const n = s.length;
    const median = n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    const rank = (p) => s[Math.min(n - 1, Math.max(0, Math.ceil(p * n) - 1))];
    let sum = 0;
    for (const x of s) sum += x;
    return {
      n,
      median_ms: median,
      p99_ms: rank(0.99),
      min_ms: s[0],
      max_ms: s[n - 1],
      mean_ms: sum / n
    };
  }

  // The smallest non-zero step of performance.now(): WebKit coarsens it.
  function clockStep() {
    let best = Infinity;
    for (let k = 0; k < 20; k++) {
      const a = performance.now();
      let b;
      do b = performance.now();
      while (b === a);
      best = Math.min(best, b - a);
    }
    return best;
  }

  // The bridge rejects with the command's error value, not always an Error.
  function errorText(error) {
    if (error instanceof Error) return String(error.stack ?? error);
    return typeof error === 'string' ? error : JSON.stringify(error);
  }

  function parsePayload(payload) {
    if (typeof payload !== 'string') return payload;
    try {
      return JSON.parse(payload);
    } catch {
      return payload;
    }
  }

  // Sequential awaited calls of one command, timed one by one and as a whole.
  async function roundTrip({command, n, warm}) {
    for (let i = 0; i < warm; i++) await invoke(command);
    const times = new Array(n);
    let last;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const a = performance.now();
      last = await invoke(command);
      times[i] = performance.now() - a;
    }
    const total = performance.now() - t0;
    return {
      ...stats(times),
      total_ms: total,
      mean_from_total_ms: total / n,
      clock_step_ms: clockStep(),
      reply_sample: last
    };
  }

  // Host page: the cheap listener. It counts the envelopes of each benchmark run, checks that
  // they come in the order sent, and acknowledges the run's last one to the pane; nothing else.
  // Also opens and binds the pane.
  const relay = {runs: new Map(), echoes: new Map()};
  function hostListener(event) {
    const envelope = parsePayload(event?.payload);
    const message = envelope?.message;
    if (message?.bench === true) {
      const now = wallNow();
      let run = relay.runs.get(message.run);
      if (!run) {
        run = {count: 0, next: 0, outOfOrder: 0, first: now, last: now};
        relay.runs.set(message.run, run);
      }
      run.count++;
      if (message.i !== run.next) run.outOfOrder++;
      run.next = message.i + 1;
      run.last = now;
      if (message.ack === true) {
        invoke('pane_relay_to_guest', {
          envelope: {
            instanceId: envelope.instanceId,
            epoch: envelope.epoch,
            message: {benchAck: message.run, count: run.count, outOfOrder: run.outOfOrder},
          },
        }).catch(() => {});
      }
    } else if (typeof message?.to === 'string') {
      const waiter = relay.echoes.get(message.to);
      if (waiter) waiter();
    }
  }
  let hostListening = false;
  async function relayHost({label, url, instanceId, epoch}) {
    if (!hostListening) {
      await shell.event.listen('pane-relay-host', hostListener);
      hostListening = true;
    }
    await invoke(
        'pane_webview_window_create',
        {label, url, x: 40, y: 80, width: 480, height: 360, visible: true});
    await invoke('pane_relay_bind', {instanceId, epoch, label});
    return {bound: true};
  }

  function relayCount(run) {
    return relay.runs.get(run) ?? {count: 0};
  }

  // Host page: host -> pane -> host through the demo pane's own answer, one at a time.
  async function relayEcho({instanceId, epoch, n, warm}) {
    const once = async (k) => {
      const text = `bench-echo-${k}`;
      const answered = new Promise((resolve) => relay.echoes.set(text, resolve));
      await invoke('pane_relay_to_guest', {envelope: {instanceId, epoch, message: {text}}});
      await answered;
      relay.echoes.delete(text);
    };
    for (let k = 0; k < warm; k++) await once(`w${k}`);
    const times = new Array(n);
    const t0 = performance.now();
    for (let k = 0; k < n; k++) {
      const a = performance.now();
      await once(k);
      times[k] = performance.now() - a;
    }
    const total = performance.now() - t0;
    return {...stats(times), total_ms: total, mean_from_total_ms: total / n};
  }

  // Pane page: N envelopes to the host, each awaited or all sent at once; the last asks for
  // the host's acknowledgement, which ends the run.
  const acks = new Map();
  let guestListening = false;
  async function listenForAcks() {
    if (guestListening) return;
    await shell.event.listen('pane-relay-guest', (event) => {
      const message = parsePayload(event?.payload)?.message;
      const waiter = acks.get(message?.benchAck);
      if (waiter) waiter({at: wallNow(), count: message.count, outOfOrder: message.outOfOrder});
    });
    guestListening = true;
  }
  async function relayGuest({instanceId, epoch, n, run, awaited}) {
    await listenForAcks();
    const acked = new Promise((resolve) => acks.set(run, resolve));
    const send = (i) => invoke('pane_relay_to_host', {
      envelope: {instanceId, epoch, message: {bench: true, run, i, ack: i === n - 1}},
    });
    const start = wallNow();
    let failed = 0;
    if (awaited) {
      for (let i = 0; i < n; i++) await send(i).catch(() => failed++);
    } else {
      const calls = new Array(n);
      for (let i = 0; i < n; i++) calls[i] = send(i).catch(() => failed++);
      await Promise.all(calls);
    }
    const end = wallNow();
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 30000));
    const ack = await Promise.race([acked, timeout]);
    acks.delete(run);
    if (!ack) throw new Error(`run ${run}: no acknowledgement from the host`);
    return {start, end, n, failed, ack};
  }

  // Host page: its script runs without a break for `ms` (it takes no event meanwhile), from the
  // next task on.
  const frozen = {};
  function freeze(ms) {
    setTimeout(() => {
      frozen.from = wallNow();
      const end = performance.now() + ms;
      while (performance.now() < end) {}
      frozen.to = wallNow();
    }, 0);
    return true;
  }

  // Pane page: `count` envelopes of a `bytes` long text to the host, `window` of them at a time
  // (the next goes when one is answered); the last asks for the host's acknowledgement, which
  // ends the run. floodAnswered counts the answers as they come.
  async function relayFlood({instanceId, epoch, count, bytes, window: width, run}) {
    await listenForAcks();
    const acked = new Promise((resolve) => acks.set(run, resolve));
    const pad = 'x'.repeat(bytes);
    bench.floodAnswered = 0;
    let next = 0;
    let failed = 0;
    const start = wallNow();
    await new Promise((resolve) => {
      const send = () => {
        if (next >= count) return;
        const i = next++;
        invoke('pane_relay_to_host', {
          envelope: {instanceId, epoch, message: {bench: true, run, i, ack: i === count - 1, pad}},
        }).catch(() => failed++).finally(() => {
          if (++bench.floodAnswered === count) resolve();
          send();
        });
      };
      for (let w = 0; w < width; w++) send();
    });
    const end = wallNow();
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 60000));
    const ack = await Promise.race([acked, timeout]);
    acks.delete(run);
    if (!ack) throw new Error(`run ${run}: no acknowledgement from the host`);
    return {start, end, n: count, failed, ack};
  }

  // Probe pane: one cheap command of the main thread after another (an envelope for an instance
  // that is not bound, answered at once) until stopProbe(); each round trip timed. A main thread
  // held by something else shows as a long one.
  let probing = false;
  async function probe({instanceId}) {
    probing = true;
    const times = [];
    const t0 = performance.now();
    while (probing) {
      const a = performance.now();
      await invoke('pane_relay_to_host', {envelope: {instanceId, epoch: 1, message: 0}})
          .catch(() => {});
      times.push(performance.now() - a);
    }
    return {...stats(times), total_ms: performance.now() - t0};
  }
  function stopProbe() {
    probing = false;
    return true;
  }

  // Sender pane: `count` bodies of `bytes` bytes (an envelope around a long text) posted at once
  // to `command`, as the page API sends them; answered when every one has its answer.
  async function sendBodies({command, instanceId, epoch, count, bytes}) {
    const empty = JSON.stringify({envelope: {instanceId, epoch, message: ''}});
    const body = JSON.stringify(
        {envelope: {instanceId, epoch, message: 'x'.repeat(Math.max(0, bytes - empty.length))}});
    const t0 = performance.now();
    const answers = await Promise.all(Array.from(
        {length: count},
        () => fetch('ipc://localhost/' + encodeURIComponent(command), {
                method: 'POST',
                body,
                headers: {'Content-Type': 'application/json'},
              }).then(async (r) => `${r.status} ${(await r.text()).slice(0, 80)}`,
                      (e) => `failed ${e}`)));
    return {ms: performance.now() - t0, bytes: body.length, count, answers};
  }

  const runs = {roundTrip, relayHost, relayEcho, relayGuest, relayFlood, probe, sendBodies};
  const bench = {
    result: null,
    floodAnswered: 0,
    frozen,
    freeze,
    start(name, options) {
      bench.result = null;
      Promise.resolve()
          .then(() => runs[name](options))
          .then(
              (value) => (bench.result = {ok: true, value}),
              (error) => (bench.result = {ok: false, error: errorText(error)}));
      return true;
    },
    relayCount,
    stopProbe,
  };
  Object.defineProperty(window, '__mirevoBench', {value: bench});
})();
