// A stand-in for the parts of Electron's main-process module that the dialog
// hook uses: two windows, the web contents of a DevTools target (the owner
// window's for OV_TEST_TARGET), and a native open dialog that says it was one.
"use strict";
const windows = { owner: { webContents: { id: 1 } }, other: { webContents: { id: 2 } } };

module.exports = {
  windows,
  webContents: {
    fromDevToolsTargetId: (id) => (id === process.env.OV_TEST_TARGET ? windows.owner.webContents : undefined),
  },
  dialog: {
    showOpenDialog: async () => ({ canceled: true, filePaths: [], native: true }),
  },
};
