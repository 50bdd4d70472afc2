// The page side of the command bridge and of events: window.__SHELL__.
(() => {
  if (window.__SHELL__) return;
  const handlers = new Map(); // handler id -> { event, handler }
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

  // Called by the shell with events this page listens to.
  function deliver(event, payload) {
    for (const [id, entry] of handlers) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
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
