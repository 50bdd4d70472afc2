// The folder-dialog plugin's page API; present only where the shell's API is.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.dialog) return;
  shell.dialog = {
    open: (options = {}) => shell.core.invoke('plugin:dialog|open', { options }),
  };
})();
