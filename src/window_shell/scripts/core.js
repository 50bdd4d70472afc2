// The page side of the command bridge and of events: window.__SHELL__.
(() => {
  if (window.__SHELL__) return;
  const handlers = new Map(); // handler id -> { event, handler }
  const parse = JSON.parse; // as it was before any page script ran
  let nextHandlerId = 1;

  async function invoke(command, args = {}) {
    const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      body: binary ? args : JSON.stringify(args),
      headers: { 'Content-Type': binary ? 'application/octet-stream' : 'application/json' },
    });
    const text = await response.text();
    const value = text.length > 0 ? JSON.parse(text) : null;
    if (!response.ok) throw value;
    return value;
  }

  async function unlisten(event, id) {
    handlers.delete(id);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  }

  async function listen(event, handler) {
    const id = nextHandlerId++;
    handlers.set(id, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  // Called by the shell with the events this page listens to, in order: event names and
  // payloads as JSON text, alternating. Parsing the text (rather than evaluating a literal) gives
  // the page exactly the value sent, every member an own property.
  function deliver(batch) {
    for (let at = 0; at + 1 < batch.length; at += 2) {
      const event = batch[at];
      let payload;
      try {
        payload = parse(batch[at + 1]);
      } catch (error) {
        console.error(error);
        continue;
      }
      // The handlers of this event as they stand now, as DOM event dispatch does: one added
      // during delivery waits for the next event, and one that re-listens in its own call
      // is not called again for this one. One removed meanwhile is skipped.
      const matching = [];
      for (const [id, entry] of handlers) {
        if (entry.event === event) matching.push([id, entry]);
      }
      for (const [id, entry] of matching) {
        if (handlers.get(id) !== entry) continue;
        try {
          entry.handler({ event, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  const shell = {
    core: { invoke },
    event: {
      listen,
      unlisten,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
    },
  };
  Object.defineProperty(window, '__SHELL_INTERNALS__', { value: Object.freeze({ deliver }) });
  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: true });
})();
