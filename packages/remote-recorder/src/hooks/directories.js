/* Folder picks handed to the desktop through the __ovDirectoryRequest binding;
   a new pick replaces the pending one, which gets no folder. */
(() => {
  globalThis.__ovDirectories?.dispose?.();
  const randomId = () => {
    const id = globalThis.crypto?.randomUUID?.();
    if (id) return id;
    const load = typeof require === "function" ? require : process.mainModule.require.bind(process.mainModule);
    return load("node:crypto").randomUUID();
  };
  let pending = null;
  const hook = {
    pick(options, targetId) {
      if (pending) hook.finish(pending.id, []);
      const id = randomId();
      return new Promise((resolve) => {
        const timer = setTimeout(() => hook.finish(id, []), 600000);
        pending = { id, resolve, timer };
        const payload = { id, options };
        if (targetId !== undefined) payload.targetId = targetId;
        try {
          globalThis.__ovDirectoryRequest(JSON.stringify(payload));
        } catch {
          hook.finish(id, []);
        }
      });
    },
    finish(id, paths) {
      if (!pending || pending.id !== id) return false;
      const pick = pending;
      pending = null;
      clearTimeout(pick.timer);
      pick.resolve(paths);
      return true;
    },
    dispose() {
      if (pending) hook.finish(pending.id, []);
      if (globalThis.__ovDirectories === hook) delete globalThis.__ovDirectories;
    },
  };
  globalThis.__ovDirectories = hook;
  return true;
})()
