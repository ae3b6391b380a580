  // Single-process desktop: files open in a viewer window of their own.
  window.qvDesktopOpenViewer = function (fileId, name, address) {
    call('main.WindowService.OpenViewer', [Number(fileId) || 0, name || ('File ' + fileId), String(address)]).catch(function () {
      window.location.href = address;
    });
  };
