/* The application's attachment picker (fileAttachments.pickFiles of its
   "app-shared" module) answered by the desktop's file and folder hooks, on a
   15-second lease that the desktop renews. */
(async () => {
  globalThis.__ovChatGptFilesHook?.dispose?.();
  const hrefs = new Set();
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
    let url;
    try {
      url = new URL(link.href, location.href);
    } catch {
      continue;
    }
    if (url.origin === location.origin && /\/assets\/app-shared-[a-f0-9]+\.js$/.test(url.pathname)) hrefs.add(url.href);
  }
  if (hrefs.size !== 1) return false;
  const module = await import([...hrefs][0]);
  const owners = new Set();
  for (const value of Object.values(module)) {
    if (value === null || typeof value !== "object") continue;
    const own = Object.getOwnPropertyDescriptor(value, "fileAttachments");
    if (own && own.writable && typeof own.value?.pickFiles === "function") owners.add(value);
  }
  if (owners.size !== 1) return false;
  const owner = [...owners][0];
  const saved = owner.fileAttachments;

  const acceptOf = (options) => {
    if (options.imagesOnly === true) return "image/*";
    const extensions = options.acceptedFileExtensions ?? [];
    if (extensions.includes("*")) return "";
    return extensions.map((e) => (e.startsWith(".") ? e : "." + e)).join(",").slice(0, 2000);
  };
  const supported = (options) =>
    options !== null &&
    typeof options === "object" &&
    !Array.isArray(options) &&
    (options.kind === undefined || options.kind === "file" || options.kind === "directory") &&
    (options.allowMultiple === undefined || typeof options.allowMultiple === "boolean") &&
    (options.imagesOnly === undefined || typeof options.imagesOnly === "boolean") &&
    (options.acceptedFileExtensions === undefined ||
      (Array.isArray(options.acceptedFileExtensions) &&
        options.acceptedFileExtensions.length <= 100 &&
        options.acceptedFileExtensions.every((e) => typeof e === "string" && e.length <= 100)));
  const pick = async (options = {}) => {
    if (!supported(options)) throw new Error("Unsupported attachment picker options");
    const multiple = options.allowMultiple !== false;
    const directory = options.kind === "directory";
    let paths;
    if (directory) {
      const folders = globalThis.__ovDirectories;
      if (!folders) throw new Error("OV directory picker unavailable");
      paths = await folders.pick({ multiple });
    } else {
      const files = globalThis.__ovNativeFiles;
      if (!files) throw new Error("OV file picker unavailable");
      paths = await files.pick({ multiple, accept: acceptOf(options) });
    }
    return paths.map((p) => {
      const separator = p.includes("\\") ? "\\" : "/";
      const path = directory && !p.endsWith("\\") && !p.endsWith("/") ? p + separator : p;
      const label = p.split(/[\\/]/).filter((s) => s !== "").pop() ?? "";
      return { path, fsPath: p, label };
    });
  };
  const proxy = new Proxy(saved, {
    get(target, property) {
      return property === "pickFiles" ? pick : Reflect.get(target, property, target);
    },
  });
  owner.fileAttachments = proxy;

  let deadline = Date.now() + 15000;
  const hook = {
    renew() {
      if (owner.fileAttachments !== proxy || !Object.values(module).includes(owner)) return false;
      deadline = Date.now() + 15000;
      return true;
    },
    dispose() {
      if (owner.fileAttachments === proxy) owner.fileAttachments = saved;
      clearInterval(timer);
      globalThis.__ovNativeFiles?.dispose?.();
      globalThis.__ovDirectories?.dispose?.();
      if (globalThis.__ovChatGptFilesHook === hook) delete globalThis.__ovChatGptFilesHook;
    },
  };
  const timer = setInterval(() => {
    if (Date.now() > deadline) hook.dispose();
  }, 1000);
  globalThis.__ovChatGptFilesHook = hook;
  return true;
})()
