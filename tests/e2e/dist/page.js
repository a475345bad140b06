// Tells the test site what the application's own page sees, then lets the
// test drive this page like the site's pages.
var site = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('port');
fetch(site + '/report?kind=local', {
  method: 'POST',
  body: JSON.stringify({
    href: location.href,
    keys: window.wovoConfig ? Object.keys(window.wovoConfig) : null,
    bridge: typeof window.__APP_BRIDGE__
  })
});
document.addEventListener('DOMContentLoaded', function () {
  window.__driverBase = site;
  var s = document.createElement('script');
  s.src = site + '/driver.js';
  document.body.appendChild(s);
});
