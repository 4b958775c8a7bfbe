/* Called on the preload world's ipcRenderer: its folder, menu, file and
   external-link requests go to the desktop's hooks, on a 15-second lease that
   the desktop renews. */
function () {
  const ipc = this;
  globalThis.__ovChatGptExternalHook?.dispose?.();
  const saved = ipc.invoke;
  const pending = new Map();
  let counter = 0;
  let deadline = Date.now() + 15000;
  const forView = (payload) => ipc.emit("codex_desktop:message-for-view", {}, payload);
  const fromView = (channel, message, type) =>
    channel === "codex_desktop:message-from-view" && message !== null && typeof message === "object" && message.type === type;
  const entry = (p) => ({ path: p, fsPath: p, label: p.split(/[\\/]/).pop() });

  const invoke = function (channel, message) {
    if (
      fromView(channel, message, "electron-pick-workspace-root-option") &&
      (message.hostId === undefined || message.hostId === null || message.hostId === "" || message.hostId === "local") &&
      globalThis.__ovDirectories
    ) {
      return (async () => {
        const roots = await globalThis.__ovDirectories.pick({ multiple: message.allowMultiple === true });
        for (const root of roots) forView({ type: "workspace-root-option-picked", root });
        return undefined;
      })();
    }
    if (channel === "codex_desktop:show-context-menu" && globalThis.__ovMenuRequests) {
      return globalThis.__ovMenuRequests.pick(message).then((id) => ({ id: id ?? null }));
    }
    if (
      fromView(channel, message, "fetch") &&
      (message.url === "vscode://codex/pick-files" || message.url === "vscode://codex/pick-file") &&
      typeof message.requestId === "string" &&
      globalThis.__ovNativeFiles
    ) {
      let options = {};
      let readable = true;
      if (message.body !== undefined && message.body !== null && message.body !== "") {
        try {
          options = JSON.parse(message.body);
        } catch {
          readable = false;
        }
      }
      if (options === null || typeof options !== "object") options = {};
      const directory = options.kind === "directory";
      if (readable && !(directory && !globalThis.__ovDirectories)) {
        return (async () => {
          let paths;
          if (directory) {
            paths = await globalThis.__ovDirectories.pick({ multiple: options.allowMultiple === true });
          } else {
            const extensions = Array.isArray(options.acceptedFileExtensions) ? options.acceptedFileExtensions : [];
            const accept = options.imagesOnly
              ? "image/*"
              : extensions
                  .filter((e) => typeof e === "string")
                  .map((e) => (e.startsWith(".") ? e : "." + e))
                  .join(",")
                  .slice(0, 2000);
            const multiple = message.url.endsWith("/pick-files") && options.allowMultiple !== false;
            paths = await globalThis.__ovNativeFiles.pick({ multiple, accept });
          }
          const files = paths.map(entry);
          const body = message.url.endsWith("/pick-file") ? { file: files[0] ?? null } : { files };
          forView({
            type: "fetch-response",
            requestId: message.requestId,
            responseType: "success",
            status: 200,
            headers: {},
            body,
          });
          return undefined;
        })();
      }
    }
    if (
      fromView(channel, message, "open-in-browser") &&
      typeof message.url === "string" &&
      /^https?:/i.test(message.url) &&
      typeof globalThis.__ovChatGptExternal === "function"
    ) {
      return new Promise((resolve, reject) => {
        if (pending.size >= 32) {
          reject(new Error("Too many external requests"));
          return;
        }
        const id = ++counter;
        const timer = setTimeout(() => {
          pending.delete(id);
          reject(new Error("OV browser unavailable"));
        }, 30000);
        pending.set(id, { resolve, reject, timer });
        try {
          globalThis.__ovChatGptExternal(JSON.stringify({ id, url: message.url }));
        } catch {
          hook.finish(id, false);
        }
      });
    }
    return saved.apply(this, arguments);
  };

  const hook = {
    renew() {
      deadline = Date.now() + 15000;
    },
    finish(id, ok) {
      const request = pending.get(id);
      if (!request) return false;
      pending.delete(id);
      clearTimeout(request.timer);
      if (ok === true) request.resolve();
      else request.reject(new Error("OV controlled browser failed"));
      return true;
    },
    dispose() {
      if (ipc.invoke === invoke) ipc.invoke = saved;
      clearInterval(timer);
      globalThis.__ovNativeFiles?.dispose?.();
      globalThis.__ovMenuRequests?.dispose?.();
      globalThis.__ovDirectories?.dispose?.();
      for (const id of [...pending.keys()]) hook.finish(id, false);
      if (globalThis.__ovChatGptExternalHook === hook) delete globalThis.__ovChatGptExternalHook;
    },
  };
  const timer = setInterval(() => {
    if (Date.now() > deadline) hook.dispose();
  }, 1000);
  ipc.invoke = invoke;
  globalThis.__ovChatGptExternalHook = hook;
  return true;
}
