/* In an Electron main process: the open dialogs of the captured page's window
   go to the desktop's file and folder hooks, on a 15-second lease that the
   desktop renews. */
(() => {
  const load = typeof require === "function" ? require : process.mainModule.require.bind(process.mainModule);
  const electron = load("electron");
  const owner = electron.webContents.fromDevToolsTargetId("__OV_TARGET__");
  if (!owner) throw new Error("File dialog owner missing");
  globalThis.__ovFileDialogHook?.dispose?.();
  const original = electron.dialog.showOpenDialog;
  let deadline = Date.now() + 15000;
  const target = "__OV_TARGET__";
  const hook = async function (...args) {
    const parent = args[0]?.webContents;
    const options = (parent ? args[1] : args[0]) ?? {};
    const forPage = parent !== undefined && parent === owner;
    const properties = Array.isArray(options.properties) ? options.properties : [];
    const multiple = properties.includes("multiSelections");
    if (properties.includes("openDirectory")) {
      const folders = globalThis.__ovDirectories;
      if (!folders || !forPage) return original.apply(this, args);
      const paths = await folders.pick({ multiple, defaultPath: options.defaultPath }, target);
      return { canceled: paths.length === 0, filePaths: paths };
    }
    if (!forPage) return original.apply(this, args);
    const extensions = [];
    for (const filter of Array.isArray(options.filters) ? options.filters : [])
      for (const e of Array.isArray(filter?.extensions) ? filter.extensions : []) extensions.push(String(e));
    const accept = extensions.includes("*")
      ? ""
      : extensions
          .map((e) => "." + (e.startsWith(".") ? e.slice(1) : e))
          .join(",")
          .slice(0, 2000);
    const paths = await globalThis.__ovNativeFiles.pick({ multiple, accept }, target);
    if (paths === null) return original.apply(this, args);
    return { canceled: paths.length === 0, filePaths: paths };
  };
  const timer = setInterval(() => {
    if (Date.now() > deadline) control.dispose();
  }, 1000);
  timer.unref?.();
  electron.dialog.showOpenDialog = hook;
  const control = {
    renew() {
      deadline = Date.now() + 15000;
    },
    dispose() {
      clearInterval(timer);
      if (electron.dialog.showOpenDialog === hook) electron.dialog.showOpenDialog = original;
      globalThis.__ovNativeFiles?.dispose?.();
      globalThis.__ovDirectories?.dispose?.();
      if (globalThis.__ovFileDialogHook === control) delete globalThis.__ovFileDialogHook;
    },
  };
  globalThis.__ovFileDialogHook = control;
  return true;
})()
