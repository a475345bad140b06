// Tells the test site what the application's own page sees.
fetch('http://127.0.0.1:' + (new URLSearchParams(location.search).get('port') || '47811') + '/report?kind=local', {
  method: 'POST',
  body: JSON.stringify({
    href: location.href,
    keys: window.wovoConfig ? Object.keys(window.wovoConfig) : null,
    bridge: typeof window.__APP_BRIDGE__
  })
});
