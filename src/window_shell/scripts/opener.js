// The URL-opener plugin's page API; present only where the shell's API is.
(() => {
  const shell = window.__SHELL__;
  if (!shell || shell.opener) return;
  shell.opener = {
    openUrl: (url) => shell.core.invoke('plugin:opener|open_url', { url }),
  };
})();
