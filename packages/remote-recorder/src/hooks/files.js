/* File picks handed to the desktop through the __ovNativeFileRequest binding,
   one at a time; the desktop finishes them with the chosen paths. */
(() => {
  globalThis.__ovNativeFiles?.dispose?.();
  const randomId = () => {
    if (typeof globalThis.crypto?.randomUUID === "function") return globalThis.crypto.randomUUID();
    const load = typeof require === "function" ? require : process.mainModule.require.bind(process.mainModule);
    return load("node:crypto").randomUUID();
  };
  const picks = new Map();
  const hook = {
    pick(options, targetId) {
      if (picks.size > 0) return Promise.resolve([]);
      const id = randomId();
      return new Promise((resolve) => {
        const timer = setTimeout(() => hook.finish(id, []), 600000);
        picks.set(id, { resolve, timer });
        const payload = { id, options };
        if (targetId !== undefined) payload.targetId = targetId;
        try {
          globalThis.__ovNativeFileRequest(JSON.stringify(payload));
        } catch {
          hook.finish(id, []);
        }
      });
    },
    finish(id, paths) {
      const pick = picks.get(id);
      if (!pick) return false;
      picks.delete(id);
      clearTimeout(pick.timer);
      pick.resolve(paths);
      return true;
    },
    dispose() {
      for (const id of [...picks.keys()]) hook.finish(id, []);
      if (globalThis.__ovNativeFiles === hook) delete globalThis.__ovNativeFiles;
    },
  };
  globalThis.__ovNativeFiles = hook;
  return true;
})()
