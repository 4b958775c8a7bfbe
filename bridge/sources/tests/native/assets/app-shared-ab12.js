// The application's shared module: its attachment service picks files itself.
export const services = { fileAttachments: { pickFiles: async () => "own", limit: 3 } };
