/* Native menus shown by the desktop instead: the application's template is
   flattened and sent through the __ovMenuRequest binding; the desktop finishes
   the pick with the chosen item's key, or null. */
(() => {
  globalThis.__ovMenuRequests?.dispose?.();
  const maxItems = 200;
  const maxDepth = 8;
  let pending = null;
  const flatten = (raw) => {
    const items = [];
    const ids = new Map();
    const visit = (list, parent, parentEnabled, depth) => {
      if (!Array.isArray(list) || depth > maxDepth) return false;
      for (const item of list) {
        if (item === null || typeof item !== "object" || items.length >= maxItems) return false;
        const key = String(items.length);
        const hasSubmenu = item.submenu !== undefined && item.submenu !== null;
        const enabled = parentEnabled && item.enabled !== false && item.role == null;
        items.push({
          id: key,
          parent,
          label: item.label || "",
          type: hasSubmenu ? "submenu" : item.type || "normal",
          enabled,
          checked: item.checked === true,
          accelerator: item.accelerator || "",
        });
        if (typeof item.id === "string") ids.set(key, item.id);
        if (hasSubmenu && !visit(item.submenu, key, enabled, depth + 1)) return false;
      }
      return true;
    };
    return visit(raw, "", true, 0) ? { items, ids } : null;
  };
  const hook = {
    pick(raw) {
      if (pending) hook.finish(pending.id, null);
      const id = globalThis.crypto.randomUUID();
      const flat = flatten(raw);
      if (!flat) return Promise.resolve(null);
      return new Promise((resolve) => {
        const timer = setTimeout(() => hook.finish(id, null), 60000);
        pending = { id, resolve, timer, ids: flat.ids };
        try {
          globalThis.__ovMenuRequest(JSON.stringify({ id, items: flat.items }));
        } catch {
          hook.finish(id, null);
        }
      });
    },
    finish(id, item) {
      if (!pending || pending.id !== id) return false;
      const pick = pending;
      pending = null;
      clearTimeout(pick.timer);
      pick.resolve(item === null ? null : pick.ids.get(item) ?? null);
      return true;
    },
    dispose() {
      if (pending) hook.finish(pending.id, null);
      if (globalThis.__ovMenuRequests === hook) delete globalThis.__ovMenuRequests;
    },
  };
  globalThis.__ovMenuRequests = hook;
  return true;
})()
