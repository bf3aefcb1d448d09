// Starts loading the editor component at once, in parallel with the page's own modules,
// which pick the promise up when they are ready for it.
(function () {
  // The browser libraries' folder, under its content-tagged name when the server gave one.
  var vs = (document.documentElement.dataset.vendor || '/assets/vendor/') + 'monaco/min/vs';
  window.kwMonacoReady = new Promise(function (resolve, reject) {
    window.require.config({ paths: { vs: vs } });
    window.require(['vs/editor/editor.main'], function () { resolve(window.monaco); }, reject);
  });
})();
