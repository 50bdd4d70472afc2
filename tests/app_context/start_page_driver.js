// Runs the start page's script against a small stand-in DOM and a scripted __SHELL__, one
// scenario at a time. Prints "ok <name>" per scenario; any failed check ends with status 1.
"use strict";
const assert = require("assert/strict");
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");

function makeElement(id) {
  const classes = new Set();
  const listeners = {};
  return {
    id,
    textContent: "",
    disabled: false,
    classList: {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
    },
    addEventListener(type, handler) {
      (listeners[type] = listeners[type] || []).push(handler);
    },
    click() {
      for (const handler of listeners.click || []) handler({ type: "click" });
    },
    get innerHTML() {
      throw new Error("the page must not use markup");
    },
    set innerHTML(value) {
      throw new Error("the page must not use markup");
    },
    listenerCount: (type) => (listeners[type] || []).length,
  };
}

// A fresh page; `shell` becomes window.__SHELL__ when given.
function load(shell) {
  const ids = ["loading", "error", "err-title", "err-detail", "btn-retry", "btn-quit"];
  const elements = Object.fromEntries(ids.map((id) => [id, makeElement(id)]));
  const document = { getElementById: (id) => elements[id] || null };
  const window = {};
  if (shell !== undefined) window.__SHELL__ = shell;
  const context = vm.createContext({ document, window, console });
  vm.runInContext(source, context, { filename: "app.js" });
  return { elements, context };
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A shell that records calls and lets the scenario answer each command call.
function fakeShell() {
  const shell = {
    invocations: [],
    answers: [],
    handlers: [],
    listenNames: [],
    core: {
      invoke(...args) {
        shell.invocations.push(args);
        const answer = deferred();
        shell.answers.push(answer);
        return answer.promise;
      },
    },
    event: {
      listen(name, handler) {
        shell.listenNames.push(name);
        shell.handlers.push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
  return shell;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function isLoading(e) {
  return !e.loading.classList.contains("hidden") && !e.error.classList.contains("shown");
}
function isError(e) {
  return e.loading.classList.contains("hidden") && e.error.classList.contains("shown");
}

const scenarios = {
  async "defines showError and showLoading"() {
    const { context } = load(fakeShell());
    assert.equal(typeof context.showError, "function");
    assert.equal(typeof context.showLoading, "function");
  },

  async "starts loading and subscribes once"() {
    const shell = fakeShell();
    const { elements } = load(shell);
    assert.ok(isLoading(elements));
    assert.deepEqual(shell.listenNames, ["startup-error"]);
    assert.equal(shell.invocations.length, 0);
    assert.equal(elements["btn-retry"].listenerCount("click"), 1);
    assert.equal(elements["btn-quit"].listenerCount("click"), 1);
  },

  async "startup-error shows title and detail as plain text"() {
    const shell = fakeShell();
    const { elements } = load(shell);
    shell.handlers[0]({ event: "startup-error", payload: { detail: "a\n<b>b</b>", title: "<i>T</i>" } });
    assert.ok(isError(elements));
    assert.equal(elements["err-title"].textContent, "<i>T</i>");
    assert.equal(elements["err-detail"].textContent, "a\n<b>b</b>");
    shell.handlers[0]({ payload: { title: "second", detail: "other" } });
    assert.ok(isError(elements));
    assert.equal(elements["err-title"].textContent, "second");
    assert.equal(elements["err-detail"].textContent, "other");
  },

  async "retry disables, shows loading, and enables after the answer"() {
    const shell = fakeShell();
    const { elements } = load(shell);
    shell.handlers[0]({ payload: { title: "t", detail: "d" } });
    elements["btn-retry"].click();
    assert.deepEqual(shell.invocations, [["retry"]]);
    assert.ok(isLoading(elements));
    assert.equal(elements["btn-retry"].disabled, true);
    assert.equal(elements["btn-quit"].disabled, true);
    await settle();
    assert.equal(elements["btn-retry"].disabled, true);
    shell.answers[0].resolve(null);
    await settle();
    assert.equal(elements["btn-retry"].disabled, false);
    assert.equal(elements["btn-quit"].disabled, false);
    assert.ok(isLoading(elements));
  },

  async "a refused retry enables the buttons and shows nothing"() {
    const shell = fakeShell();
    const { elements } = load(shell);
    shell.handlers[0]({ payload: { title: "t", detail: "d" } });
    elements["btn-retry"].click();
    shell.answers[0].reject("Command retry not allowed by ACL");
    await settle();
    assert.equal(elements["btn-retry"].disabled, false);
    assert.equal(elements["btn-quit"].disabled, false);
    assert.ok(isLoading(elements));
    assert.equal(elements["err-title"].textContent, "t");
  },

  async "a failed retry run shows its error after the buttons come back"() {
    const shell = fakeShell();
    const { elements } = load(shell);
    shell.handlers[0]({ payload: { title: "t1", detail: "d1" } });
    elements["btn-retry"].click();
    shell.handlers[0]({ payload: { title: "t2", detail: "d2" } });
    shell.answers[0].resolve(null);
    await settle();
    assert.ok(isError(elements));
    assert.equal(elements["err-title"].textContent, "t2");
    assert.equal(elements["btn-retry"].disabled, false);
  },

  async "quit calls quit without waiting and leaves the buttons"() {
    const shell = fakeShell();
    const { elements } = load(shell);
    shell.handlers[0]({ payload: { title: "t", detail: "d" } });
    elements["btn-quit"].click();
    assert.deepEqual(shell.invocations, [["quit"]]);
    assert.equal(elements["btn-retry"].disabled, false);
    assert.equal(elements["btn-quit"].disabled, false);
    assert.ok(isError(elements));
    shell.answers[0].reject("gone");
    await settle();
    assert.ok(isError(elements));
  },

  async "without __SHELL__ the page loads and the buttons only toggle"() {
    const { elements } = load(undefined);
    assert.ok(isLoading(elements));
    elements["btn-retry"].click();
    assert.equal(elements["btn-retry"].disabled, false);
    assert.equal(elements["btn-quit"].disabled, false);
    elements["btn-quit"].click();
    assert.ok(isLoading(elements));
  },

  async "a shell without event or core parts raises nothing"() {
    for (const shell of [{}, { core: {} }, { event: {} }, null]) {
      const { elements } = load(shell);
      elements["btn-retry"].click();
      elements["btn-quit"].click();
      assert.ok(isLoading(elements));
      assert.equal(elements["btn-retry"].disabled, false);
    }
  },
};

let unhandled = null;
process.on("unhandledRejection", (reason) => {
  unhandled = reason;
});

(async () => {
  for (const [name, run] of Object.entries(scenarios)) {
    try {
      await run();
      await settle();
      if (unhandled !== null) throw new Error("unhandled rejection: " + unhandled);
      console.log("ok " + name);
    } catch (err) {
      console.log("FAILED " + name + ": " + (err && err.stack ? err.stack : err));
      process.exit(1);
    }
  }
  console.log("all scenarios passed");
})();
