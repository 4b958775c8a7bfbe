/* Called on the objects a preload closure holds: the ipcRenderer, if this is its owner. */
function () {
  if (!Object.prototype.hasOwnProperty.call(this, "ipcRenderer")) return undefined;
  const ipc = this.ipcRenderer;
  return ipc !== null && ipc !== undefined && typeof ipc.invoke === "function" ? ipc : undefined;
}
