  // Single-process desktop: files open in a viewer window of their own.
  window.qvDesktopOpenViewer = function (fileId, name, address) {
    call('main.WindowService.OpenViewer', [Number(fileId) || 0, name || ('File ' + fileId), String(address)]).catch(function () {
      window.location.href = address;
    });
  };
  // Files dropped on the chat page are uploaded by the shell; the chat page's script listens on
  // the window for what was made of them.
  withShell(function (rt) {
    rt.on('qv:chat:uploaded', function (arg) {
      window.dispatchEvent(new CustomEvent('qv:chat:uploaded', { detail: window.qvBridgePayload(arg) }));
    });
  });
