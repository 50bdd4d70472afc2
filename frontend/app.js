"use strict";

// Start page: a spinner until the shell reports a start-up failure, then the failure with
// retry and quit. Without the shell's script API the page just keeps spinning.

function showError(payload) {
  const data = payload || {};
  document.getElementById("loading").classList.add("hidden");
  // Plain text on purpose: a failure detail may quote server output that looks like markup.
  document.getElementById("err-title").textContent = data.title == null ? "" : String(data.title);
  document.getElementById("err-detail").textContent =
    data.detail == null ? "" : String(data.detail);
  document.getElementById("error").classList.add("shown");
}

function showLoading() {
  document.getElementById("error").classList.remove("shown");
  document.getElementById("loading").classList.remove("hidden");
}

document.getElementById("btn-retry").addEventListener("click", () => {
  const buttons = [document.getElementById("btn-retry"), document.getElementById("btn-quit")];
  buttons.forEach((button) => {
    button.disabled = true;
  });
  showLoading();
  const enable = () => {
    buttons.forEach((button) => {
      button.disabled = false;
    });
  };
  const shell = window.__SHELL__;
  let answer = null;
  try {
    if (shell && shell.core && typeof shell.core.invoke === "function") {
      answer = shell.core.invoke("retry");
    }
  } catch (err) {
    answer = null;
  }
  if (answer && typeof answer.then === "function") {
    // A refused or failed retry is not shown; the next start-up error will be.
    answer.then(enable, enable);
  } else {
    enable();
  }
});

document.getElementById("btn-quit").addEventListener("click", () => {
  const shell = window.__SHELL__;
  try {
    if (shell && shell.core && typeof shell.core.invoke === "function") {
      const answer = shell.core.invoke("quit");
      if (answer && typeof answer.then === "function") {
        answer.then(undefined, () => {});
      }
    }
  } catch (err) {
    // Nothing to do: the page stays as it is.
  }
});

{
  const shell = window.__SHELL__;
  if (shell && shell.event && typeof shell.event.listen === "function") {
    try {
      const subscription = shell.event.listen("startup-error", (event) => {
        showError(event ? event.payload : undefined);
      });
      if (subscription && typeof subscription.then === "function") {
        subscription.then(undefined, () => {});
      }
    } catch (err) {
      // No subscription: the page stays in the loading state.
    }
  }
}
